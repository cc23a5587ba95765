// The file-to-file run step by step on one mesh file: load, index check, settings, pipeline,
// attribute transfer (point grid included), save, one after another, each timed, and the share of
// the attribute transfer in the whole run.
// usage: file_run_bench INPUT OUTPUT [voxel_res] [transfer_uvs 0/1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/attribute_transfer.hpp"
#include "core/log.hpp"
#include "core/proxy.hpp"
#include "core/settings.hpp"
#include "io/mesh_io.hpp"

using namespace corvane;

namespace {

// Wall-clock seconds on the steady clock since start.
double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT [voxel_res] [transfer_uvs]\n", argv[0]);
        return 2;
    }
    ProxyOptions options;
    // Only voxel_res can be set from the command line; every other option keeps its ProxyOptions
    // value.
    if (argc > 3) options.voxel_res = std::strtoull(argv[3], nullptr, 10);
    // UV transfer turns on only for the exact text "1"; any other value leaves it off.
    const bool transfer_uvs = argc > 4 && std::string(argv[4]) == "1";
    set_silenced(true);

    auto t = std::chrono::steady_clock::now();
    // This loads through load_mesh with its default arguments, and the corner normals and UVs it
    // returns feed the transfer below.
    auto loaded = io::load_mesh(argv[1]);
    if (!loaded) {
        std::fprintf(stderr, "load: %s\n", io::message(loaded.error()).c_str());
        return 1;
    }
    const double t_load = since(t);

    t = std::chrono::steady_clock::now();
    // A truthy result ends the run with status 1. Logging is silenced, so nothing says why.
    if (find_invalid_index(loaded->mesh)) return 1;
    const double t_check = since(t);
    const Mesh& mesh = loaded->mesh;

    t = std::chrono::steady_clock::now();
    auto settings = resolve_settings(mesh, options);
    if (!settings) return 1;
    const Mesh proxy = build_proxy(mesh.positions(), mesh.indices(), *settings);
    const double t_proxy = since(t);

    // These spans view storage owned by loaded, which stays alive until main returns.
    std::optional<std::span<const Vec3>> normals;
    if (loaded->corner_normals) normals = *loaded->corner_normals;
    std::optional<std::span<const Uv>> uvs;
    if (loaded->corner_uvs) uvs = *loaded->corner_uvs;
    t = std::chrono::steady_clock::now();
    const TransferredAttributes attributes =
        transfer_attributes(mesh, normals, uvs, proxy, true, transfer_uvs);
    const double t_transfer = since(t);

    // The save timing also covers wrapping the transferred attributes in spans.
    t = std::chrono::steady_clock::now();
    std::optional<std::span<const Vec3>> out_normals;
    if (attributes.normals) out_normals = *attributes.normals;
    std::optional<std::span<const Uv>> out_uvs;
    if (attributes.uvs) out_uvs = *attributes.uvs;
    auto saved = io::save_mesh(proxy, argv[2], out_normals, out_uvs);
    const double t_save = since(t);
    // Saving is timed before its result is checked, so a failed save still ends with status 1 and
    // no timing output.
    if (!saved) return 1;

    // whole is the sum of the five timed stages, not the process's wall time, so the percentage
    // leaves out setup and printing.
    const double whole = t_load + t_check + t_proxy + t_transfer + t_save;
    std::printf("input %llu vertices, %llu faces; proxy %llu vertices, %llu faces (voxel_res %llu)\n",
                static_cast<unsigned long long>(mesh.vertex_count()),
                static_cast<unsigned long long>(mesh.face_count()),
                static_cast<unsigned long long>(proxy.vertex_count()),
                static_cast<unsigned long long>(proxy.face_count()),
                static_cast<unsigned long long>(options.voxel_res));
    std::printf("load %.3f s, index check %.3f s, pipeline %.3f s, attribute transfer %.3f s, save %.3f s\n",
                t_load, t_check, t_proxy, t_transfer, t_save);
    std::printf("attribute transfer: %.1f%% of the whole run (%.3f s)\n", 100.0 * t_transfer / whole, whole);
    return 0;
}
