// Mapping C++ failures to Python exceptions: domain errors become ValueError with their fixed
// message; InternalFault (and any other C++ exception) becomes the module's internal-fault
// exception; std::bad_alloc becomes MemoryError; a run stopped by a signal handler (RunCancelled)
// returns the exception that handler raised. No C++ exception ever crosses into CPython.
#pragma once

#include <exception>
#include <string>

#include "python/python.hpp"

namespace corvane::py {

// The module's internal-fault exception class (corvane.InternalError, derived from BaseException).
PyObject* internal_error_type();
bool init_internal_error(PyObject* module);

// Sets ValueError with the message and returns nullptr.
PyObject* raise_value_error(const std::string& message);

// Translates the exception currently being handled (call from a catch (...) block) and returns
// nullptr.
PyObject* raise_current_exception();

// Runs body() (which returns PyObject* or nullptr with an exception set), turning any C++
// exception into the matching Python exception. Every entry point goes through this.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return raise_current_exception();
    }
}

// Releases the interpreter lock for its lifetime; exception-safe.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace corvane::py
