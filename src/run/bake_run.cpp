// The bake run: atlas, bake, textured write.
#include "run/bake_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/appearance/bake.hpp"
#include "core/log.hpp"
#include "io/baked_writers.hpp"

namespace corvane {

std::optional<std::string> check_bake_request(const BakeRequest& request) {
    if (request.texture_size < kMinTextureSize || request.texture_size > kMaxTextureSize) {
        return fmt::format("texture_size must be from {} to {}", kMinTextureSize, kMaxTextureSize);
    }
    if (request.search_distance && !(*request.search_distance > 0.0 && std::isfinite(*request.search_distance))) {
        return std::string("search_distance must be a positive finite number");
    }
    return std::nullopt;
}

double default_search_distance(std::span<const Vec3> input_positions, std::uint64_t voxel_res, double offset_cells) {
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    // The box starts at the first point whose three coordinates are all finite. Until then `any`
    // stays false and each finite coordinate overwrites lo and hi. Non-finite coordinates are
    // skipped throughout.
    bool any = false;
    for (const Vec3& p : input_positions) {
        for (std::size_t a = 0; a < 3; ++a) {
            const double v = p[a];
            if (!std::isfinite(v)) continue;
            if (!any) lo[a] = hi[a] = v;
            lo[a] = std::min(lo[a], v), hi[a] = std::max(hi[a], v);
        }
        any = any || (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
    // With no finite point the box stays at zero, so both extent and cell come out as 0.
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // Example: a longest side of 2.0 at voxel_res 128 gives a cell of 0.015625, and offset_cells
    // 0.1 passes 0.0015625 and that cell to bake_search_distance. A voxel_res of 0 is treated as
    // 1.
    const double cell = extent / double(std::max<std::uint64_t>(voxel_res, 1));
    return bake_search_distance(offset_cells * cell, cell);
}

Result<BakeSummary, std::string> bake_to_path(const Mesh& proxy, const Mesh& in, const Appearance& appearance,
                                              const std::filesystem::path& output, std::string_view output_text,
                                              const BakeRequest& request, double search_distance) {
    AtlasSettings as;
    as.size = request.texture_size;
    Atlas atlas;
    {
        // Each stage lives in its own scope, so the atlas stage closes before the bake stage
        // opens. The report marks every face done.
        ProgressStage stage("atlas", proxy.face_count());
        atlas = build_atlas(proxy.positions(), proxy.indices(), as);
        stage.report(proxy.face_count());
    }
    BakeSettings bs;
    bs.search_distance = search_distance;
    auto baked = [&] {
        // The lambda runs at once, so the bake stage ends as soon as bake_textures returns and
        // before its result is checked. The texel total is formed in 64 bits.
        ProgressStage stage("bake", std::uint64_t{atlas.size} * atlas.size);
        auto r = bake_textures(proxy.positions(), proxy.indices(), atlas, in.positions(), in.indices(),
                               appearance, bs);
        stage.report(std::uint64_t{atlas.size} * atlas.size);
        return r;
    }();
    if (!baked) return unexpected(fmt::format("bake: {}", message(baked.error())));
    if (auto s = io::save_baked(output, proxy, *baked); !s) {
        return unexpected(fmt::format("save {}: {}", output_text, io::message(s.error())));
    }
    BakeSummary summary;
    summary.texture_size = atlas.size;
    summary.charts = atlas.chart_count;
    // Coverage counts texels whose covered byte equals exactly 1, and an empty mask gives 0.0
    // rather than dividing by zero. Example: 9830 covered out of 128 × 128 = 16384 gives 0.6.
    const auto covered = std::count(baked->covered.begin(), baked->covered.end(), std::uint8_t{1});
    summary.coverage = baked->covered.empty() ? 0.0 : double(covered) / double(baked->covered.size());
    return summary;
}

}  // namespace corvane
