// generate_proxy and proxy_from_path: convert the options, resolve the settings (for the file-to-file
// run, inside the run), run the pipeline without the interpreter lock and wrap the result.
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/memory.hpp"
#include "core/proxy.hpp"
#include "core/settings.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/inspection_dict.hpp"
#include "python/interrupt.hpp"
#include "python/mesh_type.hpp"
#include "run/file_run.hpp"

namespace corvane::py {

const char* const kGenerateProxyDoc =
    "generate_proxy(mesh, *, quality=None, target_faces=None, voxel_res=128, offset=0.1, close=1, "
    "smooth=5, smooth_lambda=0.5, remesh=0, adaptive_remesh=False, bilateral=False, "
    "bilateral_sigma_n=0.3, project=2.0, use_sdf=True)\n--\n\n"
    "Generate a volume proxy mesh.\n"
    "\n"
    "Args:\n"
    "    mesh: Input mesh.\n"
    "    quality: \"fast\", \"balanced\", or \"high\". Overrides voxel_res, smooth,\n"
    "        and remesh when set.\n"
    "    target_faces: Hit a target output face count: picks the voxel\n"
    "        resolution and remesh edge length automatically.\n"
    "    voxel_res: Voxel grid resolution along the longest axis. Default 128.\n"
    "    offset: Outward offset of the proxy surface, in voxel cells.\n"
    "        0.1 = tight wrap with a small standoff; larger = looser hull.\n"
    "    close: Gap-sealing radius in cells (sign classification only).\n"
    "        Seals holes up to ~2x this size in open meshes. Default 1.\n"
    "    smooth: Taubin smoothing iterations. Default 5.\n"
    "    smooth_lambda: Smoothing strength per iteration. Default 0.5.\n"
    "    remesh: Isotropic remeshing iterations. 0 = skip. Default 0.\n"
    "    adaptive_remesh: Curvature-adaptive edge length during remesh.\n"
    "    bilateral: Use feature-preserving bilateral smoothing instead of Taubin.\n"
    "    bilateral_sigma_n: Bilateral normal weight. Lower = sharper features.\n"
    "    project: Max displacement of the final projection onto the offset\n"
    "        surface, in voxel cells. The projection places proxy vertices on\n"
    "        the true input surface. 0 disables. Default 2.0.\n"
    "    use_sdf: Use the exact signed distance field (default True). False\n"
    "        selects the legacy binary voxelization path.\n"
    "\n"
    "Returns:\n"
    "    A new Mesh with the proxy geometry.";

const char* const kProxyFromPathDoc =
    "proxy_from_path(input_path, output_path, *, quality=None, target_faces=None, voxel_res=128, "
    "offset=0.1, close=1, smooth=5, smooth_lambda=0.5, remesh=0, adaptive_remesh=False, bilateral=False, "
    "bilateral_sigma_n=0.3, project=2.0, use_sdf=True, transfer_normals=True, transfer_uvs=False)\n--\n\n"
    "One-shot file-to-file proxy generation.\n"
    "\n"
    "Reads the input mesh, runs the proxy pipeline, writes the output, and\n"
    "returns a result dict. The dict mirrors the CLI's audit JSON loosely:\n"
    "\n"
    "    {\n"
    "        \"input_path\": str,\n"
    "        \"output_path\": str,\n"
    "        \"input_vertices\": int,\n"
    "        \"input_faces\": int,\n"
    "        \"output_vertices\": int,\n"
    "        \"output_faces\": int,\n"
    "        \"wall_seconds\": float,\n"
    "    }\n"
    "\n"
    "This is the path the average pipeline TD wants: no numpy round-trip.";

const char* const kProxyFromPathInspectedDoc =
    "_proxy_from_path_inspected(input_path, output_path, **options, first_mesh=False, bake=None)\n--\n\n"
    "proxy_from_path, whose result also holds \"inspect\": inspect()'s report of\n"
    "the proxy as built, before it was written, compared with the input (so it\n"
    "holds \"inside\" and the surface distances). self_intersections is the\n"
    "count the pipeline's own last search left.\n"
    "It reads the input as load_scene does (every mesh instance in world space,\n"
    "with its normals and texture coordinates); first_mesh reads it as load.\n"
    "bake=N writes the proxy with an N x N baked texture atlas (see bake())\n"
    "and adds \"bake\": texture_size, charts and coverage.\n"
    "Used by the command line's batch for its audit log.";

namespace {

// The thirteen proxy options after `mesh`, shared in order and type with the file-to-file run.
bool convert_proxy_options(PyObject* const* v, ProxyOptions& o) {
    return convert_optional_string(v[0], "quality", o.quality) &&
           convert_optional_count(v[1], "target_faces", o.target_faces) &&
           (!v[2] || convert_count(v[2], "voxel_res", o.voxel_res)) &&
           (!v[3] || convert_real(v[3], "offset", o.offset)) && (!v[4] || convert_count(v[4], "close", o.close)) &&
           (!v[5] || convert_count(v[5], "smooth", o.smooth)) &&
           (!v[6] || convert_real(v[6], "smooth_lambda", o.smooth_lambda)) &&
           (!v[7] || convert_count(v[7], "remesh", o.remesh)) &&
           (!v[8] || convert_flag(v[8], "adaptive_remesh", o.adaptive_remesh)) &&
           (!v[9] || convert_flag(v[9], "bilateral", o.bilateral)) &&
           (!v[10] || convert_real(v[10], "bilateral_sigma_n", o.bilateral_sigma_n)) &&
           (!v[11] || convert_real(v[11], "project", o.project)) &&
           (!v[12] || convert_flag(v[12], "use_sdf", o.use_sdf));
}

// A face target that would need more memory than the machine has raises MemoryError up front.
bool face_target_fits(const ProxyOptions& o) {
    if (!o.target_faces) return true;
    if (auto shortfall = face_target_memory_shortfall(*o.target_faces)) {
        PyErr_SetString(PyExc_MemoryError, message(*shortfall).c_str());
        return false;
    }
    return true;
}

}  // namespace

PyObject* generate_proxy(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{
            "generate_proxy()",
            {"mesh", "quality", "target_faces", "voxel_res", "offset", "close", "smooth", "smooth_lambda",
             "remesh", "adaptive_remesh", "bilateral", "bilateral_sigma_n", "project", "use_sdf"},
            1,
            1};
        PyObject* v[14];
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        const Mesh* mesh = nullptr;
        ProxyOptions options;
        if (!convert_mesh(v[0], "mesh", mesh) || !convert_proxy_options(v + 1, options)) return nullptr;

        // Face-count targeting reads the caller's mesh, so its indices are checked before it, and
        // after the preset, which is reported before the mesh is touched.
        if (options.target_faces) {
            ProxyOptions preset_only = options;
            preset_only.target_faces.reset();
            if (auto s = resolve_settings(*mesh, preset_only); !s) return raise_value_error(message(s.error()));
            if (auto bad = find_invalid_index(*mesh)) return raise_value_error(message(*bad));
        }
        auto settings = resolve_settings(*mesh, options);
        if (!settings) return raise_value_error(message(settings.error()));
        if (auto bad = offset_out_of_range(options.offset)) return raise_value_error(message(*bad));
        if (!face_target_fits(options)) return nullptr;

        // The private copy of the input and the band's per-triangle records come first: an input too
        // large for them is refused before anything is copied.
        require_memory(mesh_bytes(mesh->vertex_count(), mesh->face_count()) +
                           (settings->use_sdf ? mesh->face_count() * kBandBytesPerTriangle : 0),
                       fmt::format("a proxy of {} triangles", mesh->face_count()));
        auto input = [&] {
            LockedRun checks;  // a large input's copy stops on Ctrl-C too
            return copy_checked(*mesh);
        }();
        if (!input) return raise_value_error(message(input.error()));
        Mesh proxy;
        run_unlocked([&] { proxy = build_proxy(input->positions(), input->indices(), *settings); });
        return wrap_mesh(std::move(proxy));
    });
}

namespace {

// The result dictionary, keys in their documented order; the path strings are the objects passed.
PyObject* run_summary_dict(PyObject* input_path, PyObject* output_path, const RunSummary& r, double seconds) {
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    Py_INCREF(input_path);
    Py_INCREF(output_path);
    if (dict_put(d, "input_path", input_path) && dict_put(d, "output_path", output_path) &&
        dict_put(d, "input_vertices", PyLong_FromUnsignedLongLong(r.input_vertices)) &&
        dict_put(d, "input_faces", PyLong_FromUnsignedLongLong(r.input_faces)) &&
        dict_put(d, "output_vertices", PyLong_FromUnsignedLongLong(r.output_vertices)) &&
        dict_put(d, "output_faces", PyLong_FromUnsignedLongLong(r.output_faces)) &&
        dict_put(d, "wall_seconds", PyFloat_FromDouble(seconds))) {
        return d;
    }
    Py_DECREF(d);
    return nullptr;
}

}  // namespace

namespace {

// proxy_from_path, and with `inspected` the same run that also adds "inspect": the inspection of
// the proxy as built (see run_from_path).
PyObject* run_file(PyObject* args, PyObject* kwargs, const char* name, bool inspected) {
    return guarded([&]() -> PyObject* {
        // Only the command line's run takes first_mesh (it reads whole scenes unless told
        // otherwise); proxy_from_path keeps its single-mesh reading and its signature.
        const Signature plain{
            name,
            {"input_path", "output_path", "quality", "target_faces", "voxel_res", "offset", "close", "smooth",
             "smooth_lambda", "remesh", "adaptive_remesh", "bilateral", "bilateral_sigma_n", "project",
             "use_sdf", "transfer_normals", "transfer_uvs"},
            2,
            2};
        const Signature with_reading{
            name,
            {"input_path", "output_path", "quality", "target_faces", "voxel_res", "offset", "close", "smooth",
             "smooth_lambda", "remesh", "adaptive_remesh", "bilateral", "bilateral_sigma_n", "project",
             "use_sdf", "transfer_normals", "transfer_uvs", "first_mesh", "bake"},
            2,
            2};
        const Signature& sig = inspected ? with_reading : plain;
        PyObject* v[19] = {};
        if (!match_arguments(sig, args, kwargs, v)) return nullptr;
        std::string input_text, output_text;
        ProxyOptions options;
        bool transfer_normals = true, transfer_uvs = false, first_mesh = !inspected;
        if (!convert_string(v[0], "input_path", input_text) ||
            !convert_string(v[1], "output_path", output_text) || !convert_proxy_options(v + 2, options) ||
            (v[15] && !convert_flag(v[15], "transfer_normals", transfer_normals)) ||
            (v[16] && !convert_flag(v[16], "transfer_uvs", transfer_uvs)) ||
            (v[17] && !convert_flag(v[17], "first_mesh", first_mesh))) {
            return nullptr;
        }
        if (auto bad = offset_out_of_range(options.offset)) return raise_value_error(message(*bad));
        // bake=N (None: no bake) bakes an N x N texture atlas into the output.
        std::optional<BakeRequest> bake;
        if (v[18] && v[18] != Py_None) {
            std::uint64_t size = 0;
            if (!convert_count(v[18], "bake", size)) return nullptr;
            bake.emplace().texture_size = size > kMaxTextureSize ? kMaxTextureSize + 1 : static_cast<std::uint32_t>(size);
            if (auto bad = check_bake_request(*bake)) return raise_value_error("bake: " + *bad);
        }
        BakeSummary bake_summary;
        if (!face_target_fits(options)) return nullptr;
        const std::filesystem::path input(input_text), output(output_text);

        // Reading, the pipeline and writing all run without the interpreter lock.
        const auto start = std::chrono::steady_clock::now();
        std::optional<Result<RunSummary, std::string>> run;
        MeshInspection inspection;
        ReferenceComparison comparison;
        run_unlocked([&] {
            run.emplace(run_from_path(input, output, input_text, output_text, options, transfer_normals,
                                      transfer_uvs, inspected ? &inspection : nullptr,
                                      inspected ? &comparison : nullptr,
                                      first_mesh ? InputReading::FirstMesh : InputReading::Scene,
                                      bake ? &*bake : nullptr, &bake_summary));
        });
        const auto elapsed = std::chrono::steady_clock::now() - start;

        if (!*run) return raise_value_error(run->error());
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
        const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
        PyObject* result = run_summary_dict(v[0], v[1], **run, seconds);
        if (result != nullptr && inspected &&
            !dict_put(result, "inspect", inspection_dict(inspection, comparison))) {
            Py_CLEAR(result);
        }
        if (result != nullptr && bake &&
            !dict_put(result, "bake",
                      Py_BuildValue("{s:k,s:k,s:d}", "texture_size", static_cast<unsigned long>(bake_summary.texture_size),
                                    "charts", static_cast<unsigned long>(bake_summary.charts), "coverage",
                                    bake_summary.coverage))) {
            Py_CLEAR(result);
        }
        return result;
    });
}

}  // namespace

PyObject* proxy_from_path(PyObject*, PyObject* args, PyObject* kwargs) {
    return run_file(args, kwargs, "proxy_from_path()", false);
}

PyObject* proxy_from_path_inspected(PyObject*, PyObject* args, PyObject* kwargs) {
    return run_file(args, kwargs, "_proxy_from_path_inspected()", true);
}

}  // namespace corvane::py
