// Running core work without the interpreter lock so that Ctrl-C can stop it. Python runs signal
// handlers only on its main thread, holding the lock; a core loop on that thread would run them
// only between its own work items, and not at all while it waits for the pool's workers to finish
// a long piece. So a run started on the main thread goes to a runner thread, while the main
// thread waits beside it and runs the handlers every poll interval: whatever they raise stops the
// run (the workers see the run's token within one work item) and stays set for the caller to
// return. Runs started on other threads run in place, without the lock, and cannot be stopped.
#pragma once

#include <chrono>
#include <functional>

#include "core/cancel.hpp"
#include "python/python.hpp"

namespace corvane::py {

// How often the waiting main thread runs the signal handlers.
inline constexpr std::chrono::milliseconds kSignalPollInterval{20};

// Runs `work` without the interpreter lock (see above). A run stopped by a signal handler throws
// corvane::RunCancelled here, once `work` has unwound; guarded() turns it into the pending Python
// exception (KeyboardInterrupt for Ctrl-C). Any other exception of `work` is rethrown here too.
// Call with the lock held; it is held again on return.
void run_unlocked(const std::function<void()>& work);

// For work that keeps the interpreter lock (load, save): a token current on this thread whose poll
// runs the signal handlers directly, so Ctrl-C stops a long parse or write where the reader or
// writer checks (a handler that raises stops it; its exception is the call's).
class LockedRun {
public:
    LockedRun() : token_(&LockedRun::poll_signals, nullptr), scope_(&token_) {}
    LockedRun(const LockedRun&) = delete;
    LockedRun& operator=(const LockedRun&) = delete;

private:
    static bool poll_signals(void*) { return PyErr_CheckSignals() != 0; }

    CancelToken token_;
    CancelScope scope_;
};

// The old scoped form: releases the lock for its lifetime with a token current on this thread,
// polled only where the code inside checks on this thread. Kept for work that must stay on the
// calling thread.
class UnlockedRun {
public:
    UnlockedRun();
    // Taking the lock back may end the thread by a forced unwind (interpreter shutdown).
    ~UnlockedRun() noexcept(false);
    UnlockedRun(const UnlockedRun&) = delete;
    UnlockedRun& operator=(const UnlockedRun&) = delete;

private:
    static bool poll_signals(void* self);

    CancelToken token_;
    PyThreadState* state_;
    CancelScope scope_;
};

}  // namespace corvane::py
