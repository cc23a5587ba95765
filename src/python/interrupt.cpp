// The poll hook that lets the Python signal handlers stop a run started without the lock.
#include "python/interrupt.hpp"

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

}  // namespace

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
