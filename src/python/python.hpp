// Python.h under the stable ABI (CPython 3.9 and later); include this instead of Python.h.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
