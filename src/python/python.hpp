// Python.h under the stable ABI (CPython 3.9 and later); include this instead of Python.h.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

// Sets d[key] = value and takes over the new reference `value`; false when value is nullptr (a
// failed construction) or the store fails, with the Python exception set.
inline bool dict_put(PyObject* d, const char* key, PyObject* value) {
    if (value == nullptr) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
}

}  // namespace corvane::py
