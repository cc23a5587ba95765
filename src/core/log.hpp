// The stage log: progress and timing lines on standard error, one write per line or update, and
// the process-wide silence switch. A failed write to standard error is an InternalFault.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using LogClock = std::chrono::steady_clock;

bool is_silenced();
// Off at start-up; nothing in the Python module turns it on. Set it only before a run starts.
void set_silenced(bool silenced);

// Writes text to standard error in one piece, whatever the silence switch says.
void write_stderr(std::string_view text);
// Writes a free-standing pipeline line unless the log is silenced.
void log_line(std::string_view text);
// Writes "  warning: {text}\n" whatever the silence switch says: a warning tells the caller that a
// result is not what was asked for, which silencing the progress log must not hide.
void log_warning(std::string_view text);

// "1.5k/s", "2.5M/s", "1000/s": the throughput text of progress and closing lines.
std::string rate_text(double items_per_second);

// One announced step of a run. Opening writes the start line; report() rewrites a progress
// update in place at most five times a second; finish() writes the closing line once. Dropping a
// stage finishes it, so every opened stage gets exactly one closing line.
class ProgressStage {
public:
    ProgressStage(std::string name, std::uint64_t total);
    ~ProgressStage();
    ProgressStage(const ProgressStage&) = delete;
    ProgressStage& operator=(const ProgressStage&) = delete;

    void report(std::uint64_t done) { report_at(done, LogClock::now()); }
    void finish() { finish_at(LogClock::now()); }

    // The same, at a given instant (tests drive the throttle with these).
    void report_at(std::uint64_t done, LogClock::time_point now);
    void finish_at(LogClock::time_point now);

    LogClock::time_point started() const { return started_; }
    bool finished() const { return finished_; }

private:
    std::string name_;
    LogClock::time_point started_;
    LogClock::time_point last_report_;
    std::uint64_t total_;
    bool finished_ = false;
};

}  // namespace corvane
