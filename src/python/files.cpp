// load and save: the file layer seen from Python. Both keep the interpreter lock throughout; Ctrl-C
// stops them where the readers and writers check.
#include "io/mesh_io.hpp"
#include "io/scene.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/interrupt.hpp"
#include "python/mesh_type.hpp"

namespace corvane::py {

const char* const kLoadDoc =
    "load(path)\n--\n\n"
    "Load a mesh from a supported format (.obj, .glb, .gltf, .usd, .usda,\n"
    ".usdc). USD files are sniffed, so both crate and ASCII layers work.";

const char* const kLoadSceneDoc =
    "load_scene(path)\n--\n\n"
    "Load every mesh instance of a scene file as one mesh in world space\n"
    "(.obj, .glb, .gltf, .usd, .usda, .usdc): glTF node hierarchies with\n"
    "their transforms and instancing, USD stages with their transforms and\n"
    "instances, every group and object of an OBJ. Mirrored instances keep\n"
    "their faces outward. `load` reads the first mesh as stored instead.";

const char* const kSaveDoc =
    "save(mesh, path)\n--\n\n"
    "Save a mesh to a supported format (.obj, .glb, .gltf, .usd, .usda,\n"
    ".usdc). `.usd` and `.usdc` write the binary crate format; `.usda`\n"
    "writes ASCII.";

// Holds the interpreter lock for the whole read, which LockedRun marks so that Ctrl-C can stop the
// reader; the loaded mesh is moved into a new Python Mesh.
PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"load()", {"path"}, 1, 1};
        // Left uninitialised because match_arguments writes every slot; path is required, so v[0]
        // is always set when matching succeeds.
        PyObject* v[1];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        std::string path;
        if (!convert_string(v[0], "path", path)) return nullptr;

        // Only the mesh is kept, so the readers skip per-corner normals and texture coordinates.
        LockedRun checks;
        auto loaded = io::load_mesh(path, /*corner_attributes=*/false);
        if (!loaded) return raise_value_error(io::message(loaded.error()));
        return wrap_mesh(std::move(loaded->mesh));
    });
}

// A null SceneInfo pointer tells the scene reader that no statistics are wanted.
PyObject* load_scene(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"load_scene()", {"path"}, 1, 1};
        PyObject* v[1];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        std::string path;
        if (!convert_string(v[0], "path", path)) return nullptr;

        // Only the mesh is kept, so the readers skip per-corner normals and texture coordinates.
        LockedRun checks;
        auto loaded = io::load_scene(path, nullptr, /*corner_attributes=*/false);
        if (!loaded) return raise_value_error(io::message(loaded.error()));
        return wrap_mesh(std::move(loaded->mesh));
    });
}

// No copy is taken, unlike in bake and inspect: the lock stays held for the whole save, so the
// mesh is written straight from the Python object.
PyObject* save(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"save()", {"mesh", "path"}, 2, 2};
        PyObject* v[2];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        const Mesh* mesh = nullptr;
        std::string path;
        if (!convert_mesh(v[0], "mesh", mesh) || !convert_string(v[1], "path", path)) return nullptr;

        LockedRun checks;
        auto saved = io::save_mesh(*mesh, path);
        if (!saved) return raise_value_error(io::message(saved.error()));
        // Returns a new reference to None.
        Py_RETURN_NONE;
    });
}

// The leading underscore marks this as a helper for the command line rather than public API.
const char* const kFileAttributesDoc =
    "_file_attributes(path)\n--\n\n"
    "Which per-corner attributes a mesh file stores beside its positions:\n"
    "a dict {\"normals\": bool, \"uvs\": bool}. Used by the command line's info.";

// Uses the default load_mesh call, which reads per-corner attributes, so that their presence can
// be reported; the "O" format adds a reference to Py_True or Py_False.
PyObject* file_attributes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"_file_attributes()", {"path"}, 1, 1};
        PyObject* v[1];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        std::string path;
        if (!convert_string(v[0], "path", path)) return nullptr;

        LockedRun checks;
        auto loaded = io::load_mesh(path);
        if (!loaded) return raise_value_error(io::message(loaded.error()));
        return Py_BuildValue("{s:O,s:O}", "normals", loaded->corner_normals ? Py_True : Py_False, "uvs",
                             loaded->corner_uvs ? Py_True : Py_False);
    });
}

const char* const kReadForInfoDoc =
    "_read_for_info(path, first_mesh=False)\n--\n\n"
    "The file read as load_scene (or as load, with first_mesh) and what the\n"
    "reader saw: a dict {\"mesh\": Mesh, \"mesh_instances\": int,\n"
    "\"distinct_meshes\": int, \"nodes\": int, \"unsupported\": [str],\n"
    "\"normals\": bool, \"uvs\": bool}. Used by the command line's info.";

PyObject* read_for_info(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // first_mesh may be passed by position or by keyword; only path is required.
        static const Signature sig{"_read_for_info()", {"path", "first_mesh"}, 2, 1};
        PyObject* v[2];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        std::string path;
        bool first_mesh = false;
        if (!convert_string(v[0], "path", path) || (v[1] && !convert_flag(v[1], "first_mesh", first_mesh))) {
            return nullptr;
        }

        // load_mesh does not fill info, so with first_mesh the instance counts are set to 1 below,
        // while nodes and unsupported keep their default values.
        io::SceneInfo info;
        LockedRun checks;
        // Both readers return the same result type, so the fields read below do not depend on the
        // branch taken.
        auto loaded = first_mesh ? io::load_mesh(path) : io::load_scene(path, &info);
        if (!loaded) return raise_value_error(io::message(loaded.error()));
        if (first_mesh) info.mesh_instances = info.distinct_meshes = 1;
        const bool normals = loaded->corner_normals.has_value(), uvs = loaded->corner_uvs.has_value();
        PyObject* d = PyDict_New();
        if (d == nullptr) return nullptr;
        PyObject* unsupported = PyList_New(0);
        bool ok = unsupported != nullptr;
        // The loop stops at the first failed string or append; Py_XDECREF also covers a text that
        // could not be created.
        for (std::size_t i = 0; ok && i < info.unsupported.size(); ++i) {
            PyObject* text = PyUnicode_FromStringAndSize(info.unsupported[i].data(),
                                                         static_cast<Py_ssize_t>(info.unsupported[i].size()));
            ok = text != nullptr && PyList_Append(unsupported, text) == 0;
            Py_XDECREF(text);
        }
        if (!ok) {
            Py_XDECREF(unsupported);
            Py_DECREF(d);
            return nullptr;
        }
        // unsupported is put first: until then the failure branch above frees it on its own, and
        // after that d owns it. The && chain stops at the first failed put, and freeing d releases
        // everything already stored.
        ok = dict_put(d, "unsupported", unsupported) && dict_put(d, "mesh", wrap_mesh(std::move(loaded->mesh))) &&
             dict_put(d, "mesh_instances", PyLong_FromUnsignedLongLong(info.mesh_instances)) &&
             dict_put(d, "distinct_meshes", PyLong_FromUnsignedLongLong(info.distinct_meshes)) &&
             dict_put(d, "nodes", PyLong_FromUnsignedLongLong(info.nodes)) &&
             dict_put(d, "normals", PyBool_FromLong(normals)) &&
             dict_put(d, "uvs", PyBool_FromLong(uvs));
        if (!ok) {
            Py_DECREF(d);
            return nullptr;
        }
        return d;
    });
}

}  // namespace corvane::py
