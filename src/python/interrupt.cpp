// The runner thread and poll hook that let the Python signal handlers stop a run started
// without the lock.
#include "python/interrupt.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace corvane::py {
namespace {

// True when the calling thread (holding the lock) is the interpreter's main thread. A lookup
// that fails counts as "not the main thread": the run then simply cannot be interrupted.
bool on_main_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    Py_DECREF(threading);
    PyObject* ident = main != nullptr ? PyObject_GetAttrString(main, "ident") : nullptr;
    Py_XDECREF(main);
    const unsigned long id = ident != nullptr ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    return id == PyThread_get_thread_ident();
}

// Releases the lock for its lifetime.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() noexcept(false) { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Takes the lock back for a moment to run the signal handlers; true when one raised (its
    // exception stays set on this thread).
    bool check_signals() {
        PyEval_RestoreThread(state_);
        const bool raised = PyErr_CheckSignals() != 0;
        state_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* state_;
};

}  // namespace

void run_unlocked(const std::function<void()>& work) {
    if (!on_main_thread()) {
        CancelToken token;
        Unlocked unlocked;
        CancelScope scope(&token);
        work();
        return;
    }
    CancelToken token;  // no hook: the waiting main thread cancels it
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
    bool interrupted = false;
    {
        Unlocked unlocked;
        std::thread runner([&] {
            try {
                CancelScope scope(&token);
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ended.notify_one();
        });
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (ended.wait_for(lock, kSignalPollInterval, [&] { return done; })) break;
            }
            if (!interrupted && unlocked.check_signals()) {
                interrupted = true;
                token.cancel();
            }
        }
        runner.join();
    }
    // A handler raised: the run ends with its exception, whether the work noticed the stop or had
    // just finished.
    if (interrupted) throw RunCancelled{};
    if (failure) std::rethrow_exception(failure);
}

UnlockedRun::UnlockedRun()
    : token_(on_main_thread() ? &UnlockedRun::poll_signals : nullptr, this),
      state_(PyEval_SaveThread()),
      scope_(&token_) {}

UnlockedRun::~UnlockedRun() noexcept(false) { PyEval_RestoreThread(state_); }

bool UnlockedRun::poll_signals(void* self) {
    auto* run = static_cast<UnlockedRun*>(self);
    PyEval_RestoreThread(run->state_);
    // Runs the handlers of signals that arrived meanwhile; -1 means one raised, and its exception
    // stays set on this thread for the caller to return once the run has unwound.
    const bool stop = PyErr_CheckSignals() != 0;
    run->state_ = PyEval_SaveThread();
    return stop;
}

}  // namespace corvane::py
