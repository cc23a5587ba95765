// The Python class Mesh: an immutable handle on one core Mesh.
#pragma once

#include "core/mesh.hpp"
#include "python/python.hpp"

namespace corvane::py {

bool init_mesh_type(PyObject* module);
PyObject* mesh_type();
bool is_mesh(PyObject* o);
// The core mesh held by a Python Mesh (o must be a Mesh).
const Mesh& mesh_of(PyObject* o);
// A new Python Mesh taking ownership of the core mesh; nullptr with MemoryError on failure.
PyObject* wrap_mesh(Mesh mesh);

}  // namespace corvane::py
