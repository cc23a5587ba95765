// Stopping a run early: a run's CancelToken carries a poll hook that its caller fills (the Python
// layer asks the interpreter for a pending signal there), and check_cancel() between work items
// ends the run by throwing RunCancelled, which unwinds every stage and frees what it built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace corvane {

// Thrown by check_cancel() once the run's poll hook asked for a stop. Not an InternalFault and not
// a std::exception, so no handler for either swallows it; the caller of the run catches it (the
// poll hook has already recorded why, e.g. the Python exception to raise).
struct RunCancelled {};

// One run's stop flag and poll hook. The hook is called only on the thread that created the token
// (the thread that started the run), at most once per poll interval; returning true stops the run.
// Workers of the pool only read the flag. A token without a hook never stops by itself, but
// cancel() stops it from any thread.
class CancelToken {
public:
    using PollHook = bool (*)(void* context);
    static constexpr std::chrono::milliseconds kDefaultInterval{50};

    CancelToken() = default;
    CancelToken(PollHook hook, void* context, std::chrono::milliseconds interval = kDefaultInterval);
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    std::thread::id owner() const { return owner_; }
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

    // Throws RunCancelled if the run is stopped; on the owner thread (`may_poll`), calls the hook
    // first when the poll interval has passed.
    void check(bool may_poll) {
        if (may_poll && hook_ != nullptr) poll_if_due();
        if (cancelled()) throw RunCancelled{};
    }

private:
    void poll_if_due();

    PollHook hook_ = nullptr;
    void* context_ = nullptr;
    std::thread::id owner_ = std::this_thread::get_id();
    std::chrono::steady_clock::duration interval_{kDefaultInterval};
    std::chrono::steady_clock::time_point next_poll_{};
    std::atomic<bool> cancelled_{false};
};

// Makes `token` the current run's token on this thread for its lifetime (the driver installs the
// token it was given, so the stages below it need no extra parameter). Scopes nest.
class CancelScope {
public:
    explicit CancelScope(CancelToken* token);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    CancelToken* saved_token_;
    bool saved_own_;
};

// The calling thread's current run token (nullptr outside a run).
CancelToken* current_cancel_token();

// Between work items: throws RunCancelled if the current run is stopped. Costs a thread-local
// read and a flag read; on the thread that started the run also a clock read, and every poll
// interval one call of the poll hook.
void check_cancel();

// For serial loops whose items take microseconds: tick() once per item checks every 1024 items.
class CancelTicker {
public:
    void tick() {
        if ((++count_ & 1023u) == 0) check_cancel();
    }

private:
    std::uint32_t count_ = 0;
};

namespace detail {

// Runs work items of `token`'s run on this thread (a pool worker, or a thread that stole them):
// makes the token current for the guard's lifetime, and notes whether this thread may poll (only
// the token's owner, and only when no other run's work item sits below on this thread's stack:
// the hook may wait for the interpreter lock, which that other run's thread could hold).
class WorkItemScope {
public:
    explicit WorkItemScope(CancelToken* token);
    ~WorkItemScope();
    WorkItemScope(const WorkItemScope&) = delete;
    WorkItemScope& operator=(const WorkItemScope&) = delete;

private:
    CancelToken* saved_token_;
    bool saved_own_;
    bool changed_;
};

}  // namespace detail
}  // namespace corvane
