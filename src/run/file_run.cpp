// The file-to-file run: load, resolve settings, build the proxy, transfer attributes, save.
#include "run/file_run.hpp"

#include <fmt/format.h>
#include <tbb/task_group.h>

#include <optional>
#include <system_error>
#include <utility>

#include "core/attribute_transfer.hpp"
#include "core/cancel.hpp"
#include "core/proxy.hpp"
#include "io/baked_writers.hpp"
#include "io/mesh_io.hpp"
#include "io/scene.hpp"
#include "io/scene_appearance.hpp"

namespace corvane {
namespace {

Unexpected<std::string> failed(std::string message) { return unexpected(std::move(message)); }

// The scene with its appearance, the appearance kept apart.
Result<io::LoadedMesh, io::MeshIoError> load_with_appearance(const std::filesystem::path& path,
                                                         std::optional<Appearance>& appearance) {
    auto read = io::load_scene_appearance(path);
    if (!read) return unexpected(read.error());
    appearance = std::move(read->appearance);
    return std::move(read->loaded);
}

}  // namespace

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) return true;  // same device and inode
    std::error_code ec_a, ec_b;
    const std::filesystem::path real_a = std::filesystem::weakly_canonical(a, ec_a);
    const std::filesystem::path real_b = std::filesystem::weakly_canonical(b, ec_b);
    return !ec_a && !ec_b && real_a == real_b;
}

Result<RunSummary, std::string> run_from_path(const std::filesystem::path& input,
                                              const std::filesystem::path& output,
                                              std::string_view input_text, std::string_view output_text,
                                              const ProxyOptions& options, bool transfer_normals,
                                              bool transfer_uvs, MeshInspection* proxy_inspection,
                                              ReferenceComparison* proxy_comparison, InputReading reading,
                                              const BakeRequest* bake, BakeSummary* bake_summary) {
    // Writing the proxy over its own input would destroy the input: refused before any work.
    if (same_file(input, output)) {
        return failed(fmt::format("save {}: output is the input file", output_text));
    }
    if (bake != nullptr) {
        if (auto bad = check_bake_request(*bake)) return failed(fmt::format("bake: {}", *bad));
        if (reading != InputReading::Scene) return failed("bake: the bake reads the input's whole scene, not its first mesh");
        // An output without a textured writer is refused before any work.
        if (auto bad = io::check_baked_format(output)) {
            return failed(fmt::format("save {}: {}", output_text, io::message(*bad)));
        }
        // The textures and library written beside the output must not replace the input.
        for (const std::filesystem::path& side : io::baked_side_files(output)) {
            if (same_file(input, side)) {
                return failed(fmt::format("save {}: a file written beside it is the input file", output_text));
            }
        }
    }
    std::optional<Appearance> appearance;
    auto loaded = bake != nullptr                      ? load_with_appearance(input, appearance)
                  : reading == InputReading::Scene ? io::load_scene(input)
                                                   : io::load_mesh(input);
    if (!loaded) return failed(fmt::format("load {}: {}", input_text, io::message(loaded.error())));
    // Every stage trusts the indices; a file whose indices leave the vertex range is refused here
    // rather than failing inside the pipeline.
    if (std::optional<MeshError> invalid = find_invalid_index(loaded->mesh)) {
        return failed(fmt::format("load {}: {}", input_text,
                                  io::message(io::MeshIoError::mesh_construction(*invalid))));
    }
    const Mesh& mesh = loaded->mesh;

    auto settings = resolve_settings(mesh, options);
    if (!settings) return failed(fmt::format("settings: ValueError: {}", message(settings.error())));

    // The point grid of the attribute transfer depends only on the input, so it is built beside
    // the pipeline, on workers the pipeline's sequential parts leave idle. The pipeline itself
    // stays on this thread (its progress stages belong to it).
    const bool transfers = bake == nullptr && (transfer_normals || (transfer_uvs && loaded->corner_uvs));
    PointGrid grid;
    tbb::task_group beside;
    CancelToken* const token = current_cancel_token();
    if (transfers) {
        beside.run([&] {
            detail::WorkItemScope item(token);  // the grid's loops stop with the run
            grid = build_point_grid(mesh.positions());
        });
    }
    Mesh proxy;
    std::size_t self_intersections = 0;
    try {
        proxy = build_proxy(mesh.positions(), mesh.indices(), *settings, &self_intersections);
    } catch (...) {
        beside.wait();
        throw;
    }
    beside.wait();
    if (proxy_inspection != nullptr) {
        *proxy_inspection = inspect_mesh(proxy.positions(), proxy.indices(), self_intersections);
    }
    if (proxy_comparison != nullptr) {
        *proxy_comparison =
            compare_to_reference(proxy.positions(), proxy.indices(), mesh.positions(), mesh.indices());
    }

    if (bake != nullptr) {
        const double reach = bake->search_distance ? *bake->search_distance
                                                   : default_search_distance(mesh.positions(), settings->voxel_res,
                                                                             settings->offset);
        auto baked = bake_to_path(proxy, mesh, *appearance, output, output_text, *bake, reach);
        if (!baked) return failed(baked.error());
        if (bake_summary != nullptr) *bake_summary = *baked;
        return RunSummary{mesh.vertex_count(), mesh.face_count(), proxy.vertex_count(), proxy.face_count()};
    }

    std::optional<std::span<const Vec3>> corner_normals;
    if (loaded->corner_normals) corner_normals = *loaded->corner_normals;
    std::optional<std::span<const Uv>> corner_uvs;
    if (loaded->corner_uvs) corner_uvs = *loaded->corner_uvs;
    const TransferredAttributes attributes = transfer_attributes(
        mesh, corner_normals, corner_uvs, proxy, transfer_normals, transfer_uvs, transfers ? &grid : nullptr);

    std::optional<std::span<const Vec3>> out_normals;
    if (attributes.normals) out_normals = *attributes.normals;
    std::optional<std::span<const Uv>> out_uvs;
    if (attributes.uvs) out_uvs = *attributes.uvs;
    // save_mesh writes under a temporary name and renames: a failed or stopped write leaves no
    // partial file and never touches a file that was there before.
    const Status<io::MeshIoError> saved = io::save_mesh(proxy, output, out_normals, out_uvs);
    if (!saved) return failed(fmt::format("save {}: {}", output_text, io::message(saved.error())));

    return RunSummary{mesh.vertex_count(), mesh.face_count(), proxy.vertex_count(), proxy.face_count()};
}

}  // namespace corvane
