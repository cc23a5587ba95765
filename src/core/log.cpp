// Stage log: exact line templates, throttled progress updates and the silence switch.
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/fault.hpp"

namespace corvane {
namespace {

// Relaxed loads and stores suffice because the flag publishes no other data.
std::atomic<bool> g_silenced{false};

constexpr auto kReportInterval = std::chrono::milliseconds(200);

// Whole seconds and the nanosecond remainder are converted separately, so the fraction keeps its
// precision: 2.5 s is 2 + 500000000 / 1e9.
double seconds_between(LogClock::time_point from, LogClock::time_point to) {
    auto d = to - from;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

bool is_silenced() { return g_silenced.load(std::memory_order_relaxed); }
void set_silenced(bool silenced) { g_silenced.store(silenced, std::memory_order_relaxed); }

void write_stderr(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    // write may take only part of the text, so the rest is written from where it stopped; an
    // interrupted call is retried and any other error raises a fault.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_fault(fmt::format("failed to write to standard error: {}", std::strerror(errno)));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void log_line(std::string_view text) {
    if (!is_silenced()) write_stderr(text);
}

void log_warning(std::string_view text) { write_stderr(fmt::format("  warning: {}\n", text)); }

// The unit is chosen before rounding, so 999999 items a second read 1000.0k/s.
std::string rate_text(double r) {
    if (r >= 1000000.0) return fmt::format("{:.1f}M/s", r / 1000000.0);
    if (r >= 1000.0) return fmt::format("{:.1f}k/s", r / 1000.0);
    return fmt::format("{:.0f}/s", r);
}

ProgressStage::ProgressStage(std::string name, std::uint64_t total)
    : name_(std::move(name)), started_(LogClock::now()), total_(total) {
    // Starting one second back lets the first report pass the 200 ms throttle at once.
    last_report_ = started_ - std::chrono::seconds(1);
    if (!is_silenced()) write_stderr(fmt::format("  {}: starting ({} items)\n", name_, total_));
}

ProgressStage::~ProgressStage() {
    // An owner leaving early (an exception in flight) still gets its closing line; a failed
    // write must not escape the destructor.
    try {
        finish();
    } catch (...) {
    }
}

void ProgressStage::report_at(std::uint64_t done, LogClock::time_point now) {
    if (is_silenced()) return;
    if (now - last_report_ < kReportInterval) return;
    last_report_ = now;
    // At least 1 ms, so a report at the start instant does not divide by zero.
    double elapsed = std::max(seconds_between(started_, now), 0.001);
    std::string rate = rate_text(static_cast<double>(done) / elapsed);
    if (total_ > 0) {
        double percent = static_cast<double>(done) / static_cast<double>(total_) * 100.0;
        // The carriage return and trailing spaces overwrite the previous, possibly longer update
        // on the same line; no newline is written until finish.
        write_stderr(fmt::format("\r  {}: {:5.1f}%  {} / {}  ({})        ", name_, percent, done, total_, rate));
    } else {
        write_stderr(fmt::format("\r  {}: {} items  ({})        ", name_, done, rate));
    }
}

void ProgressStage::finish_at(LogClock::time_point now) {
    if (finished_) return;
    // Marked finished before the silence check, so a silenced stage is finished too and the
    // destructor's finish writes nothing.
    finished_ = true;
    if (is_silenced()) return;
    double elapsed = seconds_between(started_, now);
    if (total_ > 0) {
        std::string rate = rate_text(static_cast<double>(total_) / std::max(elapsed, 0.001));
        write_stderr(fmt::format("\r  {}: done {} items in {:.2f}s ({})        \n", name_, total_, elapsed, rate));
    } else {
        // With no total, the closing line gives only the elapsed time.
        write_stderr(fmt::format("\r  {}: done in {:.2f}s        \n", name_, elapsed));
    }
}

}  // namespace corvane
