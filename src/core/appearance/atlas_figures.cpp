// Figures of an atlas measured on its float coordinates: exact overlap and orientation counts,
// the spread of texel density, coverage, and the gap between charts in texels.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/appearance/atlas.hpp"
#include "core/appearance/texel_raster.hpp"
#include "core/validity/predicates.hpp"

namespace corvane {

namespace {

using P2 = std::array<double, 2>;

// The area-weighted q-quantile of values.
double weighted_quantile(std::vector<std::pair<double, double>> value_weight, double q) {
    // Sorts the pairs by value (weight breaks ties) and returns the first value at which the
    // running weight reaches q of the total. For example, with (1, weight 1) and (2, weight 3),
    // the total is 4: q = 0.05 needs 0.2 and returns 1, while q = 0.95 needs 3.8 and returns 2. An
    // empty list gives 0.0, which makes the density spread infinite.
    if (value_weight.empty()) return 0.0;
    std::sort(value_weight.begin(), value_weight.end());
    double total = 0.0;
    for (const auto& vw : value_weight) total += vw.second;
    double run = 0.0;
    for (const auto& vw : value_weight) {
        run += vw.second;
        if (run >= q * total) return vw.first;
    }
    // Reached only when rounding keeps the running sum just below q times the total.
    return value_weight.back().first;
}

}  // namespace

AtlasFigures measure_atlas(std::span<const Vec3> positions, std::span<const Triangle> triangles, const Atlas& atlas) {
    AtlasFigures fig;
    const std::size_t n = triangles.size();
    // No triangles, or a corner count other than three per triangle, gives all-zero figures.
    if (n == 0 || atlas.corner_uvs.size() != 3 * n) return fig;
    std::vector<std::array<P2, 3>> uv(n);
    std::vector<std::uint8_t> positive(n, 0);
    std::vector<std::pair<double, double>> density;
    density.reserve(n);
    const double size = atlas.size;
    for (std::size_t f = 0; f < n; ++f) {
        for (int k = 0; k < 3; ++k) uv[f][k] = {atlas.corner_uvs[3 * f + k][0], atlas.corner_uvs[3 * f + k][1]};
        // orient2d gives the exact sign of the orientation, so a triangle is counted as flipped or
        // degenerate only when its float corners really are.
        const int o = orient2d(uv[f][0][0], uv[f][0][1], uv[f][1][0], uv[f][1][1], uv[f][2][0], uv[f][2][1]);
        if (o < 0) ++fig.flipped;
        if (o == 0) ++fig.degenerate;
        // Only positively oriented triangles enter the overlap test, because uv_triangles_overlap
        // needs counter-clockwise input.
        positive[f] = o > 0;
        const Triangle& t = triangles[f];
        const double area3 = 0.5 * length(cross(positions[t[1]] - positions[t[0]], positions[t[2]] - positions[t[0]]));
        const double area2 = 0.5 * std::fabs((uv[f][1][0] - uv[f][0][0]) * (uv[f][2][1] - uv[f][0][1]) -
                                             (uv[f][1][1] - uv[f][0][1]) * (uv[f][2][0] - uv[f][0][0]));
        // Sums each triangle's (u, v) area in units of the unit square, so the total reads
        // directly as a share of the atlas.
        fig.coverage += area2;
        // sqrt(uv area / world area) * size is the number of texels per world unit of length. For
        // example, a world area of 1 with a uv area of 1e-4 at size 1024 gives 0.01 * 1024 =
        // 10.24. Faces of zero world area are skipped.
        if (area3 > 0.0) density.emplace_back(std::sqrt(area2 / area3) * size, area3);
    }
    const double p5 = weighted_quantile(density, 0.05), p95 = weighted_quantile(density, 0.95);
    // A zero 5th percentile (an empty list, or zero-area uv triangles) makes the spread infinite.
    fig.density_spread = p5 > 0.0 ? p95 / p5 : std::numeric_limits<double>::infinity();

    // Overlaps: triangles binned by their boxes on a grid over the unit square; each pair is tested
    // in the first cell both boxes reach.
    const std::size_t side = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(double(n))));
    // Maps a coordinate, clamped to [0, 1], to one of side columns; the min keeps t = 1 in the
    // last cell. For example, n = 100 gives side 10, and t = 0.37 falls in cell 3.
    const auto cell = [&](double t) {
        return std::min<std::size_t>(side - 1, static_cast<std::size_t>(std::clamp(t, 0.0, 1.0) * double(side)));
    };
    std::vector<std::array<std::size_t, 4>> ranges(n);
    // The extra leading slot lets the prefix sum below turn per-cell counts into start offsets.
    std::vector<std::uint32_t> counts(side * side + 1, 0);
    for (std::size_t f = 0; f < n; ++f) {
        const auto& p = uv[f];
        ranges[f] = {cell(std::min({p[0][0], p[1][0], p[2][0]})), cell(std::min({p[0][1], p[1][1], p[2][1]})),
                     cell(std::max({p[0][0], p[1][0], p[2][0]})), cell(std::max({p[0][1], p[1][1], p[2][1]}))};
        // Triangles that are not positive keep their ranges but are never binned, so they are
        // never paired.
        if (!positive[f]) continue;
        for (std::size_t y = ranges[f][1]; y <= ranges[f][3]; ++y)
            for (std::size_t x = ranges[f][0]; x <= ranges[f][2]; ++x) ++counts[y * side + x + 1];
    }
    // counts[c] is now the first item of cell c, and counts[side * side] is the total.
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    std::vector<std::uint32_t> items(counts.back());
    std::vector<std::uint32_t> fill(counts.begin(), counts.end() - 1);
    for (std::size_t f = 0; f < n; ++f) {
        if (!positive[f]) continue;
        for (std::size_t y = ranges[f][1]; y <= ranges[f][3]; ++y)
            for (std::size_t x = ranges[f][0]; x <= ranges[f][2]; ++x) items[fill[y * side + x]++] = static_cast<std::uint32_t>(f);
    }
    for (std::size_t c = 0; c < side * side; ++c) {
        const std::size_t cx = c % side, cy = c / side;
        for (std::uint32_t i = counts[c]; i < counts[c + 1]; ++i) {
            for (std::uint32_t j = i + 1; j < counts[c + 1]; ++j) {
                const auto& ra = ranges[items[i]];
                const auto& rb = ranges[items[j]];
                // A pair is tested only in the cell at the larger of both boxes' low corners,
                // which both boxes reach, so pairs sharing many cells count once. For example,
                // x-ranges 1..3 and 2..5 meet only in column 2.
                if (std::max(ra[0], rb[0]) != cx || std::max(ra[1], rb[1]) != cy) continue;
                if (uv_triangles_overlap(uv[items[i]].data(), uv[items[j]].data())) ++fig.overlapping_pairs;
            }
        }
    }

    // Gaps: each texel takes the chart touching it; a texel two charts touch is a gap of -1.
    constexpr std::int64_t kReach = 4;
    constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    const std::int64_t s = atlas.size;
    // One owner per texel, holding a chart index or kEmpty.
    std::vector<std::uint32_t> owner(std::size_t(s) * std::size_t(s), kEmpty);
    // Starts at the cap, so charts farther apart than kReach report kReach.
    fig.min_gap_texels = kReach;
    for (std::size_t f = 0; f < n; ++f) {
        // Without face_chart, every face is chart 0 and no gap can be found.
        const std::uint32_t chart = atlas.face_chart.empty() ? 0 : atlas.face_chart[f];
        detail::for_each_touched_texel(&atlas.corner_uvs[3 * f], atlas.size, [&](std::int64_t x, std::int64_t y) {
            std::uint32_t& o = owner[std::size_t(y) * std::size_t(s) + std::size_t(x)];
            // A texel already owned by a different chart sets -1; later faces keep overwriting the
            // owner.
            if (o != kEmpty && o != chart) fig.min_gap_texels = -1;
            o = chart;
        });
    }
    if (fig.min_gap_texels < 0) return fig;
    for (std::int64_t y = 0; y < s; ++y) {
        for (std::int64_t x = 0; x < s; ++x) {
            const std::uint32_t o = owner[std::size_t(y) * std::size_t(s) + std::size_t(x)];
            if (o == kEmpty) continue;
            // Only texels at a chart's edge can be nearest to another chart.
            const auto same = [&](std::int64_t xx, std::int64_t yy) {
                return xx < 0 || yy < 0 || xx >= s || yy >= s ||
                       owner[std::size_t(yy) * std::size_t(s) + std::size_t(xx)] == o;
            };
            // Texels outside the image count as the same chart, so a chart touching the image
            // border is not treated as an edge there.
            if (same(x - 1, y) && same(x + 1, y) && same(x, y - 1) && same(x, y + 1)) continue;
            for (std::int64_t dy = -kReach; dy <= kReach; ++dy) {
                for (std::int64_t dx = -kReach; dx <= kReach; ++dx) {
                    // The gap is the Chebyshev distance minus one: adjacent texels give 0, and dx
                    // = 3, dy = 1 gives 2 empty texels between them.
                    const std::int64_t gap = std::max(std::abs(dx), std::abs(dy)) - 1;
                    // Only offsets that would lower the current minimum are looked at, so the
                    // search narrows as it finds closer charts.
                    if (gap >= fig.min_gap_texels) continue;
                    const std::int64_t xx = x + dx, yy = y + dy;
                    if (xx < 0 || yy < 0 || xx >= s || yy >= s) continue;
                    const std::uint32_t q = owner[std::size_t(yy) * std::size_t(s) + std::size_t(xx)];
                    if (q != kEmpty && q != o) fig.min_gap_texels = gap;
                }
            }
        }
    }
    return fig;
}

}  // namespace corvane
