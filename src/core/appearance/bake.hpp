// Baking an input's appearance onto a proxy's atlas: for every texel a point of the proxy, a
// search along the proxy's normal (both ways) for the input surface, and the input's colour and
// normal there, written to a base colour texture and a tangent-space normal map.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/appearance/appearance.hpp"
#include "core/appearance/atlas.hpp"
#include "core/appearance/image.hpp"
#include "core/mesh.hpp"

namespace corvane {

struct BakeSettings {
    // How far the search along the proxy normal reaches each way, in world units; where it finds
    // nothing the nearest point of the input is taken. Zero or less: 2% of the proxy's box
    // diagonal. bake_search_distance gives the natural reach of a proxy built at an offset.
    double search_distance = 0.0;
    // Passes that spread the charts' border texels into the empty texels around them.
    std::uint32_t dilation = 4;
};

// The search reach for a proxy built at `offset` (world units) on a grid of `cell_size`: the
// offset itself (NaN and negatives as 0) plus two cells of surface error from the extraction,
// smoothing and fit.
double bake_search_distance(double offset, double cell_size);

// The textured proxy: one vertex per proxy vertex and chart (the atlas cuts the surface along
// chart borders), with its atlas coordinates and the smooth shading frame the normal map is
// relative to: the area-weighted vertex normal (shared across chart borders) and a unit tangent
// along +u, orthogonal to the normal, with the handedness of +v in w (+1 or -1), as glTF's
// NORMAL and TANGENT. A renderer's bitangent cross(normal, tangent) * w is the bake's.
struct ShadingFrame {
    std::vector<std::uint32_t> corner_vertex;            // three per triangle
    std::vector<std::uint32_t> vertex_source;            // the proxy vertex of each textured vertex
    std::vector<Uv> vertex_uv;
    std::vector<Vec3> vertex_normal;
    std::vector<std::array<double, 4>> vertex_tangent;
};
ShadingFrame shading_frame(std::span<const Vec3> positions, std::span<const Triangle> triangles, const Atlas& atlas);

struct BakedTextures {
    Image base_color;                   // sRGB-encoded RGBA
    Image normal;                       // tangent-space unit normals as (n + 1) / 2, alpha 255
    std::vector<std::uint8_t> covered;  // 1 for texels that belong to a chart, before dilation
    ShadingFrame frame;
};

// Bakes `appearance` of the input mesh into the proxy's atlas (atlas.size texels a side). The
// result does not depend on the number of workers. Fails when the appearance record does not
// match the input mesh; an input without triangles bakes white and flat normals.
Result<BakedTextures, AppearanceError> bake_textures(std::span<const Vec3> proxy_positions,
                                                     std::span<const Triangle> proxy_triangles, const Atlas& atlas,
                                                     std::span<const Vec3> input_positions,
                                                     std::span<const Triangle> input_triangles,
                                                     const Appearance& appearance, const BakeSettings& settings = {});

}  // namespace corvane
