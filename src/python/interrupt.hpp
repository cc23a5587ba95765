// Running core work without the interpreter lock so that Ctrl-C can stop it: on the main thread
// (the only one Python delivers signals to) the run's poll hook takes the lock back briefly every
// poll interval to run the Python signal handlers; whatever they raise stops the run, and the
// exception stays set for the caller to return. Runs on other threads get no hook and pay nothing.
#pragma once

#include "core/cancel.hpp"
#include "python/python.hpp"

namespace corvane::py {

// Releases the interpreter lock for its lifetime and installs a cancel token for the core work
// done meanwhile on this thread. A stopped run throws corvane::RunCancelled out of that work;
// guarded() turns it into the pending Python exception (KeyboardInterrupt for Ctrl-C).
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
