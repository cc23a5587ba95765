// generate_lod_chain: the input as level 0 and proxies at halved resolutions, each level built
// without the interpreter lock, the Python meshes created after the last level.
#include <fmt/format.h>

#include "core/lod.hpp"
#include "core/memory.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/interrupt.hpp"
#include "python/mesh_type.hpp"

namespace corvane::py {

const char* const kGenerateLodChainDoc =
    "generate_lod_chain(mesh, *, levels=4, base_res=128, smooth=5, remesh=3, offset=0.1, close=1, "
    "project=2.0)\n--\n\n"
    "Generate a full LOD chain.\n"
    "\n"
    "LOD0 is the original mesh; LOD1..N are progressively coarser proxies.\n"
    "Each level has fewer faces than the one before: a level whose proxy\n"
    "would have as many faces as the level before it or more is built with\n"
    "target_faces set to half that level's face count (never below 16).";

PyObject* generate_lod_chain(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{
            "generate_lod_chain()",
            {"mesh", "levels", "base_res", "smooth", "remesh", "offset", "close", "project"},
            1,
            1};
        PyObject* v[8];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        const Mesh* mesh = nullptr;
        LodOptions o;
        if (!convert_mesh(v[0], "mesh", mesh) || (v[1] && !convert_count(v[1], "levels", o.levels)) ||
            (v[2] && !convert_count(v[2], "base_res", o.base_res)) ||
            (v[3] && !convert_count(v[3], "smooth", o.smooth)) ||
            (v[4] && !convert_count(v[4], "remesh", o.remesh)) ||
            (v[5] && !convert_real(v[5], "offset", o.offset)) ||
            (v[6] && !convert_count(v[6], "close", o.close)) ||
            (v[7] && !convert_real(v[7], "project", o.project))) {
            return nullptr;
        }

        std::vector<Mesh> chain;
        if (o.levels > 0) {
            // The private source of every proxy level, copied (and its indices checked) under the
            // lock like generate_proxy's input; build_lod_chain copies it again for level 0.
            require_memory(mesh_bytes(mesh->vertex_count(), mesh->face_count()) * 2 +
                               mesh->face_count() * kBandBytesPerTriangle,
                           fmt::format("a proxy of {} triangles", mesh->face_count()));
            auto input = copy_checked(*mesh);
            if (!input) return raise_value_error(message(input.error()));
            chain = build_lod_chain(*input, o, [](const std::function<void()>& build_level) {
                run_unlocked(build_level);
            });
        }

        PyObject* list = PyList_New(static_cast<Py_ssize_t>(chain.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            PyObject* item = wrap_mesh(std::move(chain[i]));
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals the reference
        }
        return list;
    });
}

}  // namespace corvane::py
