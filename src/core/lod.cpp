// LOD chain settings and the level loop.
#include "core/lod.hpp"

#include <algorithm>

#include "core/proxy.hpp"

namespace corvane {

std::uint64_t lod_resolution(std::uint64_t base_res, std::uint64_t level) {
    const std::uint64_t shift = level - 1;
    // Shifts of 64 or more are undefined in C++, so they give 0 here; level 0 wraps the shift past
    // 63 and lands here too. With base_res 128, level 3 gives 32 and level 6 gives 4, which is
    // raised to 8.
    const std::uint64_t shifted = shift >= 64 ? 0 : base_res >> shift;
    return std::max<std::uint64_t>(shifted, 8);
}

ProxySettings lod_level_settings(const LodOptions& o, std::uint64_t level) {
    ProxySettings s;
    // Plain levels carry no edge or face target.
    s.target_edge.reset();
    s.target_faces.reset();
    s.voxel_res = lod_resolution(o.base_res, level);
    s.offset = o.offset;
    s.close = o.close;
    s.smooth = o.smooth;
    s.smooth_lambda = 0.5;
    s.remesh = o.remesh;
    s.bilateral_sigma_n = 0.3;
    s.project = o.project;
    s.adaptive_remesh = false;
    s.bilateral = false;
    s.use_sdf = true;
    return s;
}

std::optional<ProxySettings> lod_lighter_settings(const Mesh& input, const LodOptions& options,
                                                  std::uint64_t level, std::size_t previous_faces) {
    // Three quarters rounded down, without forming 3 * previous_faces: 10 faces give 10 / 4 * 3 =
    // 6 plus 2 * 3 / 4 = 1, so 7.
    const std::size_t target = previous_faces / 4 * 3 + previous_faces % 4 * 3 / 4;
    if (target < kLodMinTarget) return std::nullopt;
    ProxySettings s = lod_level_settings(options, level);
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(target, 4294967295u));
    const ResolutionTarget t = target_resolution(input.positions(), input.indices(), count);
    s.voxel_res = t.resolution;
    s.remesh = std::max<std::uint64_t>(s.remesh, 3);
    s.target_edge = t.edge_length;
    s.target_faces = target;
    return s;
}

std::vector<Mesh> build_lod_chain(const Mesh& input, const LodOptions& options, const LevelRunner& run) {
    std::vector<Mesh> chain;
    if (options.levels == 0) return chain;
    chain.push_back(input);
    // The proxy is captured by reference so the result outlives the runner's call; a runner that
    // never calls build leaves it an empty Mesh.
    auto build_with = [&](const ProxySettings& settings) {
        Mesh proxy;
        auto build = [&] { proxy = build_proxy(input.positions(), input.indices(), settings); };
        if (run) {
            run(build);
        } else {
            build();
        }
        return proxy;
    };
    std::size_t previous = input.face_count();
    for (std::uint64_t level = 1; level < options.levels; ++level) {
        Mesh proxy = build_with(lod_level_settings(options, level));
        // When lod_lighter_settings gives nothing, the first proxy is kept as built; the rebuilt
        // one is not compared again.
        if (proxy.face_count() >= previous) {
            if (auto lighter = lod_lighter_settings(input, options, level, previous)) proxy = build_with(*lighter);
        }
        // The next level is compared with the proxy kept here, not with the input.
        previous = proxy.face_count();
        chain.push_back(std::move(proxy));
    }
    return chain;
}

}  // namespace corvane
