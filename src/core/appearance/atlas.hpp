// A texture atlas for a closed proxy: the surface split into charts whose normals stay within a
// cone, each flattened one-to-one with an even texel density (a least-squares conformal map, or a
// projection onto its mean plane), and all charts packed into one square image with empty gutters
// between them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/appearance/appearance.hpp"
#include "core/mesh.hpp"

namespace corvane {

struct AtlasSettings {
    std::uint32_t size = 1024;     // texels per side of the square atlas
    std::uint32_t gutter = 2;      // empty texels at least between the texels of two charts
    double max_chart_angle = 70.0;  // degrees between a face's normal and its chart's axis
};

struct Atlas {
    std::uint32_t size = 0;
    std::uint32_t chart_count = 0;
    double texels_per_unit = 0.0;          // the one scale of every chart, texels per world unit
    std::vector<Uv> corner_uvs;            // three per triangle, in [0, 1]
    std::vector<std::uint32_t> face_chart;  // the chart of each triangle
};

// Lays out the atlas. Corners that share a vertex within one chart share their coordinates; every
// triangle of positive area keeps a positive orientation in (u, v). Deterministic: the same input
// gives the same atlas on any number of workers. An empty mesh gives an empty atlas.
Atlas build_atlas(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                  const AtlasSettings& settings = {});

// The charts' faces: a chart index per triangle (edge-connected, normals within the cone of the
// chart's mean normal). Exposed for tests and figures.
std::vector<std::uint32_t> segment_charts(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                          double max_angle_degrees);

// Whether the interiors of two triangles in the plane meet, decided exactly. Both must be
// counter-clockwise (positive orientation); triangles that only touch do not overlap.
bool uv_triangles_overlap(const std::array<double, 2>* a, const std::array<double, 2>* b);

// Figures of an atlas, measured exactly on its float coordinates.
struct AtlasFigures {
    std::size_t overlapping_pairs = 0;  // pairs of triangles whose (u, v) interiors meet
    std::size_t flipped = 0;            // triangles of negative orientation in (u, v)
    std::size_t degenerate = 0;         // triangles of zero area in (u, v)
    double density_spread = 0.0;        // 95th over 5th percentile of texels per unit length, by area
    double coverage = 0.0;              // the share of the atlas inside some triangle
    std::int64_t min_gap_texels = 0;    // the fewest empty texels between two charts' texels (-1:
                                        // some texel is touched by two charts), counted up to 4
};
AtlasFigures measure_atlas(std::span<const Vec3> positions, std::span<const Triangle> triangles, const Atlas& atlas);

}  // namespace corvane
