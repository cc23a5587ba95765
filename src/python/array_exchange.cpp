// NumPy array exchange: exactly one copy in each direction, any input strides accepted.
#include "python/array_exchange.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

// Names the table of NumPy C API pointers that _import_array fills in init_numpy; every PyArray_
// call in this file goes through that table, so init_numpy has to succeed before any conversion
// runs.
#define PY_ARRAY_UNIQUE_SYMBOL corvane_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace corvane::py {
namespace {

// Accepts only real ndarray objects: a list or another sequence is not converted and fails here.
// The dtype test compares type numbers, so a byte-swapped '>f8' array still counts as float64,
// which is why copy_rows handles swapped data; the column count is left to the caller.
bool is_2d_array_of(PyObject* o, int typenum) {
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    return PyArray_NDIM(a) == 2 && PyArray_EquivTypenums(PyArray_TYPE(a), typenum);
}

// Copies an (rows, 3) array of 8- or 4-byte elements into packed records, row by row, writing
// each element once (no zero fill before the copy). Elements stored in the other byte order (a
// '>f8' array on this machine, as read from some files) are converted to native order.
template <class Record>
void copy_rows(PyArrayObject* a, std::vector<Record>& out) {
    using Element = std::remove_reference_t<decltype(std::declval<Record&>()[0])>;
    const npy_intp rows = PyArray_DIM(a, 0);
    out.clear();
    if (rows == 0) return;
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    const bool swapped = PyArray_ISBYTESWAPPED(a);
    // Fast path: in a native-order, C-contiguous, aligned (rows, 3) array the rows already lie
    // back to back as packed records, so a single range copy fills the vector.
    if (!swapped && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
        const auto* first = reinterpret_cast<const Record*>(base);
        out.assign(first, first + rows);
        return;
    }
    // Otherwise each element is found through the byte strides. For a float64 view that transposes
    // a (3, N) array, rs = 8 and cs = 8N, so element (r, c) sits at base + 8r + 8Nc; negative
    // strides from reversed slices work because npy_intp is signed.
    const npy_intp rs = PyArray_STRIDE(a, 0), cs = PyArray_STRIDE(a, 1);
    out.reserve(static_cast<std::size_t>(rows));
    for (npy_intp r = 0; r < rows; ++r) {
        const char* row = base + r * rs;
        Record rec;
        for (int c = 0; c < 3; ++c) {
            if (swapped) {
                // The element's bytes are reversed into a local buffer and then copied into the
                // record, so no unaligned or foreign-order value is ever read as an Element.
                char bytes[sizeof(Element)];
                std::reverse_copy(row + c * cs, row + c * cs + sizeof(Element), bytes);
                std::memcpy(&rec[c], bytes, sizeof(Element));
            } else {
                std::memcpy(&rec[c], row + c * cs, sizeof(Element));
            }
        }
        out.push_back(rec);
    }
}

// PyArray_SimpleNew returns a C-ordered array with uninitialised contents, and the memcpy
// overwrites every byte of it; when bytes is zero the copy is skipped, so an empty mesh yields an
// empty (0, 3) array.
PyObject* new_array(npy_intp rows, int typenum, const void* data, std::size_t bytes) {
    npy_intp dims[2] = {rows, 3};
    PyObject* arr = PyArray_SimpleNew(2, dims, typenum);
    if (arr == nullptr) return nullptr;
    if (bytes > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), data, bytes);
    return arr;
}

}  // namespace

// _import_array returns a negative value with a Python exception already set, and that exception
// is what module initialisation reports.
bool init_numpy() {
    if (_import_array() < 0) return false;
    return true;
}

PyObject* positions_to_array(const Mesh& mesh) {
    auto p = mesh.positions();
    return new_array(static_cast<npy_intp>(p.size()), NPY_FLOAT64, p.data(), p.size_bytes());
}

PyObject* indices_to_array(const Mesh& mesh) {
    auto t = mesh.indices();
    return new_array(static_cast<npy_intp>(t.size()), NPY_UINT32, t.data(), t.size_bytes());
}

// The dtype checks come before the shape checks, so a float32 positions array raises TypeError
// before its column count is looked at. out is assigned only after every check has passed.
bool mesh_from_arrays(PyObject* positions, PyObject* indices, Mesh& out) {
    if (!is_2d_array_of(positions, NPY_FLOAT64)) {
        PyErr_SetString(PyExc_TypeError,
                        "argument 'positions': cannot convert to a 2-D numpy array of dtype float64");
        return false;
    }
    if (!is_2d_array_of(indices, NPY_UINT32)) {
        PyErr_SetString(PyExc_TypeError, "argument 'indices': cannot convert to a 2-D numpy array of dtype uint32");
        return false;
    }
    auto* pa = reinterpret_cast<PyArrayObject*>(positions);
    auto* ia = reinterpret_cast<PyArrayObject*>(indices);
    if (PyArray_DIM(pa, 1) != 3) {
        PyErr_SetString(PyExc_ValueError, "positions must have 3 columns");
        return false;
    }
    if (PyArray_DIM(ia, 1) != 3) {
        PyErr_SetString(PyExc_ValueError, "indices must have 3 columns");
        return false;
    }
    std::vector<Vec3> pos;
    std::vector<Triangle> tri;
    copy_rows(pa, pos);
    copy_rows(ia, tri);
    out = Mesh(std::move(pos), std::move(tri));
    return true;
}

bool numpy_bool_value(PyObject* o, bool& value) {
    // Only numpy.bool_ scalars match. A Python bool returns false here, which leaves the caller to
    // handle it.
    if (!PyArray_IsScalar(o, Bool)) return false;
    value = PyObject_IsTrue(o) == 1;
    return true;
}

}  // namespace corvane::py
