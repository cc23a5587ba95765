// Field sampling and the two vertex projections: clamped gradient steps onto a level set of the
// distance field, and the final move onto the offset surface of the input triangles.
#include "core/sdf/projection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/sdf/band.hpp"
#include "core/sdf/sparse_volume.hpp"

namespace corvane {
namespace {

bool has_nearest_triangles(const DistanceVolume& v) {
    return v.cell_count() > 0 && v.nearest_triangle.size() == v.cell_count();
}
bool has_nearest_triangles(const SparseVolume& v) { return v.has_values(); }

constexpr std::size_t kPointGrain = 1024;

template <class Volume>
void check_values(const Volume& volume) {
    CORVANE_CHECK(volume.has_values(), "distance volume: field values do not match the grid");
}

// Two neighbouring sample indices along one axis and the weight of the second.
struct AxisSample {
    std::size_t i0, i1;
    double t;
};

// Samples sit at the cell centres, f = 0 .. n - 1 along the axis. The position is clamped to
// that range, so a point outside is evaluated on the boundary of the sample cube, and the lower
// sample index to n - 2, so that the last interval is interpolated with t up to 1.
AxisSample axis_sample(double p, double origin, double cell, std::uint64_t n) {
    // An axis of a single cell has one sample, used with full weight.
    if (n < 2) return {0, 0, 0.0};
    double f = (p - origin) / cell - 0.5;
    const double last = static_cast<double>(n) - 1.0;
    f = f > 0.0 ? f : 0.0;  // also maps NaN to the first sample
    f = f < last ? f : last;
    double fl = std::floor(f);
    const double lower_max = last - 1.0;
    fl = fl < lower_max ? fl : lower_max;
    auto i = static_cast<std::size_t>(fl);
    return {i, i + 1, f - fl};
}

using AxisSamples = std::array<AxisSample, 3>;

template <class Volume>
AxisSamples axis_samples(const Volume& v, Vec3 p) {
    return {axis_sample(p.x, v.origin.x, v.cell, v.nx), axis_sample(p.y, v.origin.y, v.cell, v.ny),
            axis_sample(p.z, v.origin.z, v.cell, v.nz)};
}

// Trilinear interpolation of the eight samples around s, widened to f64: x first, then y, then z.
template <class Volume>
double interpolate(const Volume& v, const AxisSamples& s) {
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return static_cast<double>(field_value(v, i, j, k)); };
    const AxisSample &sx = s[0], &sy = s[1], &sz = s[2];
    const double ux = 1.0 - sx.t, uy = 1.0 - sy.t, uz = 1.0 - sz.t;
    double c00 = at(sx.i0, sy.i0, sz.i0) * ux + at(sx.i1, sy.i0, sz.i0) * sx.t;
    double c10 = at(sx.i0, sy.i1, sz.i0) * ux + at(sx.i1, sy.i1, sz.i0) * sx.t;
    double c01 = at(sx.i0, sy.i0, sz.i1) * ux + at(sx.i1, sy.i0, sz.i1) * sx.t;
    double c11 = at(sx.i0, sy.i1, sz.i1) * ux + at(sx.i1, sy.i1, sz.i1) * sx.t;
    double c0 = c00 * uy + c10 * sy.t;
    double c1 = c01 * uy + c11 * sy.t;
    return c0 * uz + c1 * sz.t;
}

// Central differences at p, whose own axis samples are `base`: moving p by half a cell along one
// axis changes only that axis's sample, so the other two are reused.
template <class Volume>
Vec3 gradient_at(const Volume& v, Vec3 p, const AxisSamples& base) {
    const double h = v.cell / 2.0;
    const std::uint64_t counts[3] = {v.nx, v.ny, v.nz};
    Vec3 g;
    for (std::size_t a = 0; a < 3; ++a) {
        AxisSamples shifted = base;
        shifted[a] = axis_sample(p[a] + h, v.origin[a], v.cell, counts[a]);
        double above = interpolate(v, shifted);
        shifted[a] = axis_sample(p[a] - h, v.origin[a], v.cell, counts[a]);
        double below = interpolate(v, shifted);
        g[a] = (above - below) / v.cell;
    }
    return g;
}

// f64 to i64 as a saturating conversion: NaN gives 0, values beyond the range the nearest end.
std::int64_t saturate_to_i64(double f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// The cell whose centre is nearest to p along one axis (halves rounded away from zero), clamped
// into the grid.
std::int64_t nearest_cell(double p, double origin, double cell, std::uint64_t n) {
    std::int64_t c = saturate_to_i64(std::round((p - origin) / cell - 0.5));
    const auto last = static_cast<std::int64_t>(n) - 1;
    return c < 0 ? 0 : (c > last ? last : c);
}

// The distinct nearest triangles recorded in the 3x3x3 cells around a cell, in visiting order
// (z outer, x inner), cells outside the grid skipped.
struct CellCandidates {
    std::array<std::int64_t, 3> cell{};
    std::array<std::uint32_t, 27> triangles{};
    std::size_t count = 0;
    bool valid = false;

    template <class Volume>
    void collect(const Volume& v, const std::array<std::int64_t, 3>& c) {
        cell = c;
        valid = true;
        count = 0;
        const auto nx = static_cast<std::int64_t>(v.nx), ny = static_cast<std::int64_t>(v.ny),
                   nz = static_cast<std::int64_t>(v.nz);
        for (std::int64_t z = c[2] - 1; z <= c[2] + 1; ++z) {
            if (z < 0 || z >= nz) continue;
            for (std::int64_t y = c[1] - 1; y <= c[1] + 1; ++y) {
                if (y < 0 || y >= ny) continue;
                for (std::int64_t x = c[0] - 1; x <= c[0] + 1; ++x) {
                    if (x < 0 || x >= nx) continue;
                    std::uint32_t t =
                        nearest_triangle_at(v, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y),
                                            static_cast<std::uint64_t>(z));
                    if (t == kNoTriangle) continue;
                    if (std::find(triangles.begin(), triangles.begin() + static_cast<std::ptrdiff_t>(count),
                                  t) != triangles.begin() + static_cast<std::ptrdiff_t>(count)) {
                        continue;
                    }
                    triangles[count++] = t;
                }
            }
        }
    }
};

template <class Volume>
void project_to_level_in(std::span<Vec3> positions, const Volume& volume, double level, std::uint64_t iterations,
                         double max_move) {
    if (positions.empty() || iterations == 0 || !(max_move > 0.0)) return;
    check_values(volume);
    const double cell = volume.cell;
    const double tolerance = 1e-4 * cell;
    const double max_move2 = max_move * max_move;

    detail::parallel_ranges(positions.size(), kPointGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const Vec3 p0 = positions[i];
            Vec3 p = p0;
            for (std::uint64_t it = 0; it < iterations; ++it) {
                const AxisSamples at_p = axis_samples(volume, p);
                double g = interpolate(volume, at_p) - level;
                // A NaN mismatch (NaN level) gives no direction to move in.
                if (!(std::fabs(g) >= tolerance)) break;
                Vec3 n = gradient_at(volume, p, at_p);
                double n_len = length(n);
                if (!(n_len >= 1e-6)) break;  // flat, or NaN samples
                double s = std::signbit(g) ? 1.0 : -1.0;
                double step = std::fabs(g) < cell ? std::fabs(g) : cell;
                p = p + n * (s * step / n_len);
                Vec3 moved = p - p0;
                double moved2 = length_squared(moved);
                if (moved2 > max_move2) {
                    p = p0 + moved * (max_move / std::sqrt(moved2));
                    break;
                }
            }
            positions[i] = p;
        }
    });
}

template <class Volume>
void project_to_offset_surface_in(std::span<Vec3> proxy_positions, const Volume& volume,
                                  std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                                  double offset_world, double max_displacement) {
    if (proxy_positions.empty() || !(max_displacement > 0.0)) return;
    CORVANE_CHECK(has_nearest_triangles(volume), "distance volume: nearest-triangle record does not match the grid");
    const double max_disp2 = max_displacement * max_displacement;
    const std::size_t vertex_count = input_positions.size();

    detail::parallel_ranges(proxy_positions.size(), kPointGrain, [&](std::size_t b, std::size_t e) {
        // Neighbouring proxy vertices usually share their nearest cell, and the candidate list is a
        // function of that cell alone: keep the last one.
        CellCandidates candidates;
        for (std::size_t i = b; i < e; ++i) {
            const Vec3 p = proxy_positions[i];
            const std::array<std::int64_t, 3> c{nearest_cell(p.x, volume.origin.x, volume.cell, volume.nx),
                                                nearest_cell(p.y, volume.origin.y, volume.cell, volume.ny),
                                                nearest_cell(p.z, volume.origin.z, volume.cell, volume.nz)};
            if (!candidates.valid || c != candidates.cell) candidates.collect(volume, c);

            bool has_best = false;
            double best2 = 0.0;
            Vec3 best_q;
            for (std::size_t k = 0; k < candidates.count; ++k) {
                const std::uint32_t t = candidates.triangles[k];
                CORVANE_CHECK(t < input_triangles.size(), "offset projection: triangle index out of range");
                const Triangle& tri = input_triangles[t];
                CORVANE_CHECK(tri[0] < vertex_count && tri[1] < vertex_count && tri[2] < vertex_count,
                              "offset projection: vertex index out of range");
                Vec3 q = closest_point_on_triangle(p, input_positions[tri[0]], input_positions[tri[1]],
                                                   input_positions[tri[2]]);
                // The first candidate is always the best so far; later ones only when strictly closer.
                double d2 = length_squared(p - q);
                if (!has_best || d2 < best2) {
                    has_best = true;
                    best2 = d2;
                    best_q = q;
                }
            }
            if (!has_best || !std::isfinite(best2)) continue;
            double d = std::sqrt(best2);
            // A vertex on the input surface has no side to keep: it stays.
            if (d < 1e-12) continue;
            Vec3 target = best_q + (p - best_q) * (offset_world / d);
            Vec3 move = target - p;
            double move2 = length_squared(move);
            if (move2 > max_disp2) target = p + move * (max_displacement / std::sqrt(move2));
            proxy_positions[i] = target;
        }
    });
}


}  // namespace

double sample_field(const DistanceVolume& volume, Vec3 p) {
    check_values(volume);
    return interpolate(volume, axis_samples(volume, p));
}
double sample_field(const SparseVolume& volume, Vec3 p) {
    check_values(volume);
    return interpolate(volume, axis_samples(volume, p));
}

Vec3 field_gradient(const DistanceVolume& volume, Vec3 p) {
    check_values(volume);
    return gradient_at(volume, p, axis_samples(volume, p));
}
Vec3 field_gradient(const SparseVolume& volume, Vec3 p) {
    check_values(volume);
    return gradient_at(volume, p, axis_samples(volume, p));
}

void project_to_level(std::span<Vec3> positions, const DistanceVolume& volume, double level,
                      std::uint64_t iterations, double max_move) {
    project_to_level_in(positions, volume, level, iterations, max_move);
}
void project_to_level(std::span<Vec3> positions, const SparseVolume& volume, double level,
                      std::uint64_t iterations, double max_move) {
    project_to_level_in(positions, volume, level, iterations, max_move);
}

void project_to_offset_surface(std::span<Vec3> proxy_positions, const DistanceVolume& volume,
                               std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                               double offset_world, double max_displacement) {
    project_to_offset_surface_in(proxy_positions, volume, input_positions, input_triangles, offset_world,
                                 max_displacement);
}
void project_to_offset_surface(std::span<Vec3> proxy_positions, const SparseVolume& volume,
                               std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                               double offset_world, double max_displacement) {
    project_to_offset_surface_in(proxy_positions, volume, input_positions, input_triangles, offset_world,
                                 max_displacement);
}


}  // namespace corvane
