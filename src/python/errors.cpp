// The internal-fault exception class and the translation of C++ exceptions into Python ones.
#include "python/errors.hpp"

#include <new>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/memory.hpp"

namespace corvane::py {
namespace {

// Owned by the module object (added to it at initialisation); the module is initialised once per
// process, so one pointer serves.
PyObject* g_internal_error = nullptr;

constexpr const char* kInternalErrorDoc =
    "Raised when corvane hits a broken internal assumption (an index out of range, a failed\n"
    "write to standard error). Derived from BaseException so `except Exception` does not\n"
    "swallow it.";

}  // namespace

PyObject* internal_error_type() { return g_internal_error; }

bool init_internal_error(PyObject* module) {
    g_internal_error =
        PyErr_NewExceptionWithDoc("corvane.InternalError", kInternalErrorDoc, PyExc_BaseException, nullptr);
    if (g_internal_error == nullptr) return false;
    Py_INCREF(g_internal_error);
    if (PyModule_AddObject(module, "InternalError", g_internal_error) < 0) {
        Py_DECREF(g_internal_error);
        return false;
    }
    return true;
}

PyObject* raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

PyObject* raise_current_exception() {
    try {
        throw;
    } catch (const RunCancelled&) {
        // The run's poll hook stopped it and left the signal handler's exception set.
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const MemoryShortage& e) {
        // Refused before allocating: the message says what was needed and what was available.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // InternalFault and anything else a stage may throw (oneTBB rethrows the original
        // exception of a failed loop body on the calling thread).
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, "unknown internal fault");
    }
    return nullptr;
}

}  // namespace corvane::py
