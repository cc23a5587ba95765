// generate_proxy: convert the options, resolve the settings, copy the mesh (checking its indices),
// run the pipeline without the interpreter lock and wrap the result.
#include "core/proxy.hpp"
#include "core/settings.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/mesh_type.hpp"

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

// Steps of the pipeline that this build does not have yet; never skipped silently.
bool check_available(const ProxySettings& s) {
    if (!s.use_sdf) {
        PyErr_SetString(PyExc_NotImplementedError, "the voxel path (use_sdf=False) is not built yet");
        return false;
    }
    return true;
}

}  // namespace

PyObject* generate_proxy(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig{"generate_proxy()",
                                   {"mesh", "quality", "target_faces", "voxel_res", "offset", "close", "smooth",
                                    "smooth_lambda", "remesh", "adaptive_remesh", "bilateral",
                                    "bilateral_sigma_n", "project", "use_sdf"},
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
        if (!check_available(*settings)) return nullptr;

        auto input = copy_checked(*mesh);
        if (!input) return raise_value_error(message(input.error()));
        Mesh proxy;
        {
            ReleasedLock unlocked;
            proxy = build_proxy(input->positions(), input->indices(), *settings);
        }
        return wrap_mesh(std::move(proxy));
    });
}

}  // namespace corvane::py
