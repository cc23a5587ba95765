// LOD chain settings and the level loop.
#include "core/lod.hpp"

#include <algorithm>

#include "core/proxy.hpp"

namespace corvane {

std::uint64_t lod_resolution(std::uint64_t base_res, std::uint64_t level) {
    const std::uint64_t shift = level - 1;
    const std::uint64_t shifted = shift >= 64 ? 0 : base_res >> shift;
    return std::max<std::uint64_t>(shifted, 8);
}

ProxySettings lod_level_settings(const LodOptions& o, std::uint64_t level) {
    ProxySettings s;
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

std::vector<Mesh> build_lod_chain(const Mesh& input, const LodOptions& options, const LevelRunner& run) {
    std::vector<Mesh> chain;
    if (options.levels == 0) return chain;
    chain.push_back(input);
    for (std::uint64_t level = 1; level < options.levels; ++level) {
        const ProxySettings settings = lod_level_settings(options, level);
        Mesh proxy;
        auto build = [&] { proxy = build_proxy(input.positions(), input.indices(), settings); };
        if (run) {
            run(build);
        } else {
            build();
        }
        chain.push_back(std::move(proxy));
    }
    return chain;
}

}  // namespace corvane
