// load and save: the file layer seen from Python. Both keep the interpreter lock throughout.
#include "io/mesh_io.hpp"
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

const char* const kSaveDoc =
    "save(mesh, path)\n--\n\n"
    "Save a mesh to a supported format (.obj, .glb, .gltf, .usd, .usda,\n"
    ".usdc). `.usd` and `.usdc` write the binary crate format; `.usda`\n"
    "writes ASCII.";

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"load()", {"path"}, 1, 1};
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
        Py_RETURN_NONE;
    });
}

const char* const kFileAttributesDoc =
    "_file_attributes(path)\n--\n\n"
    "Which per-corner attributes a mesh file stores beside its positions:\n"
    "a dict {\"normals\": bool, \"uvs\": bool}. Used by the command line's info.";

PyObject* file_attributes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"_file_attributes()", {"path"}, 1, 1};
        PyObject* v[1];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        std::string path;
        if (!convert_string(v[0], "path", path)) return nullptr;

        auto loaded = io::load_mesh(path);
        if (!loaded) return raise_value_error(io::message(loaded.error()));
        return Py_BuildValue("{s:O,s:O}", "normals", loaded->corner_normals ? Py_True : Py_False, "uvs",
                             loaded->corner_uvs ? Py_True : Py_False);
    });
}

}  // namespace corvane::py
