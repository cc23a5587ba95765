// The bake run: lay out a proxy's atlas, bake the appearance of its input into it and write the
// textured proxy file, with a progress stage for the atlas and one for the bake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/appearance/atlas.hpp"
#include "core/mesh.hpp"
#include "core/result.hpp"
#include "core/appearance/appearance.hpp"

namespace corvane {

inline constexpr std::uint32_t kMinTextureSize = 16;
inline constexpr std::uint32_t kMaxTextureSize = 16384;

struct BakeRequest {
    std::uint32_t texture_size = 1024;
    // How far the search along the proxy normal reaches (world units); nothing: the reach of a
    // proxy built with the default grid (bake_search_distance of 0.1 of a cell of 128 along the
    // input's longest side).
    std::optional<double> search_distance;
};

struct BakeSummary {
    std::uint32_t texture_size = 0;
    std::uint32_t charts = 0;
    double coverage = 0.0;  // the share of the atlas's texels that some chart touches
};

// "texture_size must be from 16 to 16384" when the size is out of range, else nothing.
std::optional<std::string> check_bake_request(const BakeRequest& request);

// The search reach for a proxy of the input built on a grid of `voxel_res` cells along the
// input's longest box side at an offset of `offset_cells`.
double default_search_distance(std::span<const Vec3> input_positions, std::uint64_t voxel_res, double offset_cells);

// Atlas, bake and textured write of `proxy` for the input mesh with its appearance. Fails with
// "bake: {}" when the appearance does not match the mesh, and "save {}: {}" (the output text) when
// writing fails.
Result<BakeSummary, std::string> bake_to_path(const Mesh& proxy, const Mesh& input, const Appearance& appearance,
                                              const std::filesystem::path& output, std::string_view output_text,
                                              const BakeRequest& request, double search_distance);

}  // namespace corvane
