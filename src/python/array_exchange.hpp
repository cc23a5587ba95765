// Conversion between NumPy arrays and core mesh sequences. This is the only translation unit that
// uses the NumPy C API.
#pragma once

#include "core/mesh.hpp"
#include "python/python.hpp"

namespace corvane::py {

// import_array(); call once from module initialisation.
bool init_numpy();

// New, owned C-ordered (N, 3) float64 / (M, 3) uint32 arrays holding a copy of the mesh's data.
PyObject* positions_to_array(const Mesh& mesh);
PyObject* indices_to_array(const Mesh& mesh);

// Builds a core mesh from a float64 (N, 3) and a uint32 (M, 3) array of any strides. On failure a
// TypeError or ValueError is set and false returned.
bool mesh_from_arrays(PyObject* positions, PyObject* indices, Mesh& out);

// True when o is a NumPy boolean scalar; its truth value goes to `value`.
bool numpy_bool_value(PyObject* o, bool& value);

}  // namespace corvane::py
