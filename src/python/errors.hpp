// Mapping C++ failures to Python exceptions: domain errors become ValueError with their fixed
// message; InternalFault (and any other C++ exception) becomes the module's internal-fault
// exception; std::bad_alloc becomes MemoryError; a run stopped by a signal handler (RunCancelled)
// returns the exception that handler raised. No C++ exception ever crosses into CPython.
#pragma once

#include <cxxabi.h>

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
// The one exception let through is the forced unwind with which the runtime ends a thread (a
// daemon thread that takes the interpreter lock back while the interpreter exits): it must reach
// the thread's start, so it is rethrown, and this function is not noexcept.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return raise_current_exception();
    }
}

}  // namespace corvane::py
