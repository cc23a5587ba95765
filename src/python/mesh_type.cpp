// The immutable Python class Mesh, a heap type on the stable ABI holding one core Mesh.
#include "python/mesh_type.hpp"

#include <new>
#include <string>

#include "python/args.hpp"
#include "python/array_exchange.hpp"
#include "python/errors.hpp"

namespace corvane::py {
namespace {

struct MeshObject {
    PyObject_HEAD
    Mesh* mesh;
};

PyObject* g_mesh_type = nullptr;

MeshObject* as_mesh(PyObject* o) { return reinterpret_cast<MeshObject*>(o); }

constexpr const char* kMeshDoc =
    "A mesh: positions and triangle indices.\n\n"
    "Construct one from numpy arrays via `Mesh.from_numpy(positions, indices)`,\n"
    "from a file via `load(path)`, or get one back from `generate_proxy()`.";

constexpr const char* kPositionsDoc = "positions($self)\n--\n\nPositions as a numpy array of shape (N, 3), float64.";
constexpr const char* kIndicesDoc = "indices($self)\n--\n\nTriangle indices as a numpy array of shape (M, 3), uint32.";
constexpr const char* kFromNumpyDoc =
    "from_numpy(positions, indices)\n--\n\n"
    "Build a Mesh from numpy arrays.\n\n"
    "`positions` must be (N, 3) float64; `indices` must be (M, 3) uint32.\n"
    "Use `arr.astype(np.float64)` / `arr.astype(np.uint32)` upstream if\n"
    "your data is in another dtype.";

PyObject* mesh_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for Mesh");
    return nullptr;
}

void mesh_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_mesh(self)->mesh;
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyObject* mesh_repr(PyObject* self) {
    const Mesh& m = *as_mesh(self)->mesh;
    std::string text = "Mesh(vertices=" + std::to_string(m.vertex_count()) +
                       ", faces=" + std::to_string(m.face_count()) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_vertex_count(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_mesh(self)->mesh->vertex_count());
}

PyObject* get_face_count(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_mesh(self)->mesh->face_count());
}

PyObject* mesh_positions(PyObject* self, PyObject*) {
    return guarded([&] { return positions_to_array(*as_mesh(self)->mesh); });
}

PyObject* mesh_indices(PyObject* self, PyObject*) {
    return guarded([&] { return indices_to_array(*as_mesh(self)->mesh); });
}

PyObject* mesh_from_numpy(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"Mesh.from_numpy()", {"positions", "indices"}, 2, 2};
        PyObject* values[2];
        if (!match_arguments(sig, args, kwargs, values)) return nullptr;
        Mesh mesh;
        if (!mesh_from_arrays(values[0], values[1], mesh)) return nullptr;
        return wrap_mesh(std::move(mesh));
    });
}

PyGetSetDef kGetSet[] = {
    {"vertex_count", get_vertex_count, nullptr, nullptr, nullptr},
    {"face_count", get_face_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"positions", mesh_positions, METH_NOARGS, kPositionsDoc},
    {"indices", mesh_indices, METH_NOARGS, kIndicesDoc},
    {"from_numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mesh_from_numpy)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, kFromNumpyDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kMeshDoc)},
    {Py_tp_new, reinterpret_cast<void*>(mesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mesh_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(mesh_repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"corvane.Mesh", sizeof(MeshObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

bool init_mesh_type(PyObject* module) {
    g_mesh_type = PyType_FromSpec(&kSpec);
    if (g_mesh_type == nullptr) return false;
    Py_INCREF(g_mesh_type);
    if (PyModule_AddObject(module, "Mesh", g_mesh_type) < 0) {
        Py_DECREF(g_mesh_type);
        return false;
    }
    return true;
}

PyObject* mesh_type() { return g_mesh_type; }

bool is_mesh(PyObject* o) { return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_mesh_type)) != 0; }

const Mesh& mesh_of(PyObject* o) { return *as_mesh(o)->mesh; }

PyObject* wrap_mesh(Mesh mesh) {
    auto* type = reinterpret_cast<PyTypeObject*>(g_mesh_type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_mesh(self)->mesh = nullptr;
    try {
        as_mesh(self)->mesh = new Mesh(std::move(mesh));
    } catch (const std::bad_alloc&) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

}  // namespace corvane::py
