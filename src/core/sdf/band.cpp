// Narrow band: exact distances from cell centres to nearby triangles, merged per cell by an
// atomic minimum on packed (distance, triangle index) words.
#include "core/sdf/band.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"

namespace corvane {
namespace {

// Closest point with the edge vectors precomputed; the same operations in the same order as
// closest_point_on_triangle, so both give the same bits.
inline Vec3 closest_point(Vec3 p, Vec3 a, Vec3 b, Vec3 c, Vec3 ab, Vec3 ac, Vec3 bc) {
    Vec3 ap = p - a;
    double d1 = dot(ab, ap);
    double d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;

    Vec3 bp = p - b;
    double d3 = dot(ab, bp);
    double d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b;

    double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return a + (d1 / (d1 - d3)) * ab;

    Vec3 cp = p - c;
    double d5 = dot(ab, cp);
    double d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c;

    double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + (d2 / (d2 - d6)) * ac;

    double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        return b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * bc;
    }

    double s = 1.0 / (va + vb + vc);
    double v = vb * s;
    double w = vc * s;
    return a + v * ab + w * ac;
}

// Floor of v as a signed 64-bit integer (saturating, NaN gives 0), clamped to [0, n - 1].
std::int64_t clamped_floor(double v, std::uint64_t n) {
    double f = std::floor(v);
    std::int64_t i;
    if (std::isnan(f)) {
        i = 0;
    } else if (f <= -9223372036854775808.0) {
        i = std::numeric_limits<std::int64_t>::min();
    } else if (f >= 9223372036854775808.0) {
        i = std::numeric_limits<std::int64_t>::max();
    } else {
        i = static_cast<std::int64_t>(f);
    }
    return std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(n) - 1);
}

// floor(v) and ceil(v) as integers, for finite v well inside the 64-bit range.
inline std::int64_t floor_to_int(double v) {
    const std::int64_t i = static_cast<std::int64_t>(v);
    return i - (v < static_cast<double>(i));
}
inline std::int64_t ceil_to_int(double v) {
    const std::int64_t i = static_cast<std::int64_t>(v);
    return i + (v > static_cast<double>(i));
}

// Block-local index of the global cell floor(v) on an axis whose block starts at global index
// `first` and holds n cells, clamped into the block.
std::int64_t block_floor(double v, std::int64_t first, std::uint64_t n) {
    const double f = std::floor(v) - static_cast<double>(first);
    return clamped_floor(f, n);
}

// The cells a band pass covers: `grid` holds the block's cell counts with the whole grid's origin
// and cell edge, and `first` the global index of the block's first cell on each axis. Cell
// centres and every triangle box are computed from global indices, so a cell gets the same bits
// whichever block it is computed in.
struct BandContext {
    const ProxyGrid* grid;
    std::int64_t first[3];
    // Buckets reach this many cells beyond the block on every side, so that small triangles
    // just outside it are searched like those inside.
    std::uint64_t halo;
    double band_world;
    double half_diagonal;
    std::vector<double> centre[3];  // cell-centre coordinate per index along each axis
    std::uint64_t* words;
    CellClass* classes;
    const std::array<float, 3>* clips;  // per triangle of the pass, or null (see edge_clips)
};

// The distance below which a triangle can still change a cell: it can only lower the word with a
// distance at or below the next f32 above the stored one (stored distances are never negative nor
// NaN), and only within band_world; below half_diagonal it may still have to mark the cell.
inline double cell_need(std::uint64_t word, bool marked, double band_world, double half_diagonal) {
    std::uint32_t above = static_cast<std::uint32_t>(word >> 32);
    above += above < 0x7F800000u;
    const double need = std::min(band_world, static_cast<double>(std::bit_cast<float>(above)));
    return marked ? need : std::max(need, half_diagonal);
}

// Word and class reads and updates of a pass: atomic where several threads scan triangles into
// the same cells; plain where one thread has the cells to itself, which then also keeps every
// cell's need up to date in `needs`.
template <bool Shared>
struct CellAccess {
    std::uint64_t* words;
    CellClass* classes;
    double* needs;  // only without sharing
    double band_world, half_diagonal;

    double need(std::uint64_t cell) const {
        if constexpr (Shared) {
            return cell_need(std::atomic_ref<std::uint64_t>(words[cell]).load(std::memory_order_relaxed),
                             std::atomic_ref<CellClass>(classes[cell]).load(std::memory_order_relaxed) ==
                                 CellClass::Surface,
                             band_world, half_diagonal);
        }
        return needs[cell];
    }
    void lower(std::uint64_t cell, std::uint64_t word) const {
        if constexpr (Shared) {
            std::atomic_ref<std::uint64_t> stored(words[cell]);
            std::uint64_t current = stored.load(std::memory_order_relaxed);
            while (word < current &&
                   !stored.compare_exchange_weak(current, word, std::memory_order_relaxed)) {
            }
        } else if (word < words[cell]) {
            words[cell] = word;
            needs[cell] = cell_need(word, classes[cell] == CellClass::Surface, band_world, half_diagonal);
        }
    }
    void mark(std::uint64_t cell) const {
        if constexpr (Shared) {
            std::atomic_ref<CellClass>(classes[cell]).store(CellClass::Surface, std::memory_order_relaxed);
        } else {
            classes[cell] = CellClass::Surface;
            needs[cell] = cell_need(words[cell], true, band_world, half_diagonal);
        }
    }
};

// Exact test of one cell centre against one triangle.
template <bool Shared>
inline void visit_cell(const BandContext& ctx, const CellAccess<Shared>& cells, std::uint64_t cell, Vec3 p,
                       Vec3 a, Vec3 b, Vec3 c, Vec3 ab, Vec3 ac, Vec3 bc, std::uint32_t t) {
    Vec3 q = closest_point(p, a, b, c, ab, ac, bc);
    double d = length(p - q);
    // A NaN distance (degenerate triangle) would form a word above every stored one: skipping
    // it is the same as offering it.
    if (!(d <= ctx.band_world)) return;
    cells.lower(cell,
                (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(saturating_f32(d))) << 32) | t);
    if (d <= ctx.half_diagonal) cells.mark(cell);
}

// What the culling needs to know about a triangle. `exact_margin` bounds how far the computed
// distance of the closest-point arithmetic can fall below the true distance from any cell centre
// of the grown box; it grows for tiny or needle-like triangles far from the origin. Where that
// bound is not small (or the triangle is degenerate or not finite) `cullable` is false and every
// cell of the grown box gets the exact test.
struct TriangleShape {
    Vec3 centroid;
    Vec3 unit_normal;
    double radius = 0.0;  // every point of the triangle lies within radius of the centroid
    double exact_margin = 0.0;
    bool cullable = false;
};

TriangleShape analyse(Vec3 a, Vec3 b, Vec3 c, const ProxyGrid& g, double bw) {
    constexpr double kEps = std::numeric_limits<double>::epsilon();
    TriangleShape shape;
    const Vec3 ab = b - a, ac = c - a;
    const double ab2 = dot(ab, ab), ac2 = dot(ac, ac);
    const Vec3 normal = cross(ab, ac);
    const double n2 = dot(normal, normal);
    shape.centroid = (a + b + c) * (1.0 / 3.0);
    const double r2 = std::max(
        {length_squared(a - shape.centroid), length_squared(b - shape.centroid), length_squared(c - shape.centroid)});
    shape.radius = std::sqrt(r2) * (1.0 + 1e-9);
    // Bound on |p - corner| over the grown box, with room to spare.
    const double reach = 4.0 * (bw + shape.radius + g.cell);
    double magnitude = std::max({std::fabs(g.origin.x), std::fabs(g.origin.y), std::fabs(g.origin.z)});
    for (const Vec3& v : {a, b, c}) {
        magnitude = std::max({magnitude, std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    }
    magnitude += reach;
    const double sin2 = n2 / (ab2 * ac2);
    const double min_edge2 = std::min(ab2, ac2);
    const double relative_error = 64.0 * kEps * (reach * reach + magnitude * reach) / (min_edge2 * sin2);
    shape.cullable = std::isfinite(magnitude) && std::isfinite(relative_error) && min_edge2 > 0.0 && sin2 > 0.0 &&
                     relative_error <= 1e-6;
    shape.exact_margin = 1e-6 * g.cell + 16.0 * relative_error * reach;
    if (shape.cullable) shape.unit_normal = normal * (1.0 / std::sqrt(n2));
    return shape;
}

constexpr float kNoReach = std::numeric_limits<float>::infinity();
constexpr std::array<float, 3> kNoClip = {kNoReach, kNoReach, kNoReach};

// Per-triangle pass: the triangle's grown box, restricted slice by slice and row by row to the
// cells within reach of its bounding sphere, of its plane and of its edge lines. A cell gets the
// exact test only where a lower bound on its distance (height over the plane, distance beyond the
// edge lines) leaves the triangle a chance to lower the cell's word or to mark it Surface.
// Rows of a slice whose cell ranges are worked out together.
constexpr std::int64_t kRowChunk = 16;

template <bool Shared>
void process_triangle(const BandContext& ctx, const CellAccess<Shared>& cells, Vec3 a, Vec3 b, Vec3 c,
                      std::uint32_t t, std::array<float, 3> clip) {
    const ProxyGrid& g = *ctx.grid;
    const double bw = ctx.band_world;
    const std::uint64_t counts[3] = {g.nx, g.ny, g.nz};
    std::int64_t lo[3], hi[3];
    for (std::size_t axis = 0; axis < 3; ++axis) {
        double mn = std::min(a[axis], std::min(b[axis], c[axis]));
        double mx = std::max(a[axis], std::max(b[axis], c[axis]));
        lo[axis] = block_floor((mn - bw - g.origin[axis]) / g.cell, ctx.first[axis], counts[axis]);
        hi[axis] = block_floor((mx + bw - g.origin[axis]) / g.cell, ctx.first[axis], counts[axis]);
    }
    const Vec3 ab = b - a, ac = c - a, bc = c - b;
    const std::vector<double>& px = ctx.centre[0];
    const std::vector<double>& py = ctx.centre[1];
    const std::vector<double>& pz = ctx.centre[2];
    const TriangleShape shape = analyse(a, b, c, g, bw);

    if (!shape.cullable) {
        for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
            check_cancel();  // a triangle across the grid is a long piece of work: stop per slice
            for (std::int64_t j = lo[1]; j <= hi[1]; ++j) {
                std::uint64_t row =
                    g.nx * (static_cast<std::uint64_t>(j) + g.ny * static_cast<std::uint64_t>(k));
                for (std::int64_t i = lo[0]; i <= hi[0]; ++i) {
                    visit_cell(ctx, cells, row + static_cast<std::uint64_t>(i), Vec3{px[i], py[j], pz[k]}, a,
                               b, c, ab, ac, bc, t);
                }
            }
        }
        return;
    }

    const Vec3 centroid = shape.centroid;
    const double margin = shape.exact_margin;
    const double sphere = bw + shape.radius + margin;
    const double sphere2 = sphere * sphere;
    const double slab = bw + margin;
    const Vec3 unit = shape.unit_normal;
    const double plane = dot(unit, a);
    const bool x_crosses = std::fabs(unit.x) > 1e-3;
    const double inv_unit_x = x_crosses ? 1.0 / unit.x : 0.0;
    const double inv_cell = 1.0 / g.cell;
    const double hd = ctx.half_diagonal;
    // The per-cell filter compares two bounds that are each computed with rounding.
    const double filter_margin = 2.0 * margin;
    const double shift[3] = {static_cast<double>(ctx.first[0]), static_cast<double>(ctx.first[1]),
                             static_cast<double>(ctx.first[2])};
    const double first_x = static_cast<double>(lo[0]) + shift[0],
                 last_x = static_cast<double>(hi[0]) + shift[0];
    // In-plane outward normals of the edges and the centroid's (negative) distance to each edge
    // line: a point whose projection onto the plane lies e > 0 beyond an edge line is at least
    // sqrt(h^2 + e^2) from the triangle, h being its height over the plane.
    const Vec3 edge_dir[3] = {ab, bc, a - c};
    const Vec3 edge_start[3] = {a, b, c};
    Vec3 edge_normal[3];
    double edge_offset[3], inv_edge_x[3], inv_edge_y[3];
    bool edge_crosses[3], edge_crosses_y[3];
    for (std::size_t e = 0; e < 3; ++e) {
        const Vec3 m = cross(edge_dir[e], unit);
        edge_normal[e] = m * (1.0 / length(m));
        edge_offset[e] = dot(centroid - edge_start[e], edge_normal[e]);
        edge_crosses[e] = std::fabs(edge_normal[e].x) > 1e-3;
        inv_edge_x[e] = edge_crosses[e] ? 1.0 / edge_normal[e].x : 0.0;
        edge_crosses_y[e] = std::fabs(edge_normal[e].y) > 1e-3;
        inv_edge_y[e] = edge_crosses_y[e] ? 1.0 / edge_normal[e].y : 0.0;
    }
    const bool y_crosses = std::fabs(unit.y) > 1e-3;
    const double inv_unit_y = y_crosses ? 1.0 / unit.y : 0.0;
    const double height_offset = dot(unit, centroid) - plane;
    // No cell farther than this beyond an edge line can be accepted (band_world exceeds
    // half_diagonal), nor farther than the edge's clip, past which a neighbour is strictly nearer;
    // with room for the rounding of the row's end points.
    double edge_reach[3];
    for (std::size_t e = 0; e < 3; ++e) {
        edge_reach[e] = std::min(std::max(bw, hd), static_cast<double>(clip[e])) + filter_margin + margin;
    }

    for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
        check_cancel();
        const double z = pz[k];
        const double dz = z - centroid.z;
        const double rest_z = sphere2 - dz * dz;
        if (rest_z < 0.0) continue;
        // Rows of this slice whose centre line can meet the sphere, the plane slab and the edge
        // slabs, in dy = y - centroid.y: each bound on the height or on an edge distance, with dx
        // anywhere in the sphere's reach, limits coef * dy from one or both sides. (The bounds
        // carry one more margin than the row tests below, which covers their rounding.)
        const double reach = std::sqrt(rest_z) + margin;
        double dy_lo = -reach, dy_hi = reach;
        bool slice_empty = false;
        auto limit_dy = [&](double coef, double inv_coef, bool crosses, double below, double above) {
            // below <= coef * dy <= above
            if (crosses) {
                double d0 = below * inv_coef, d1 = above * inv_coef;
                if (coef < 0.0) std::swap(d0, d1);
                dy_lo = std::max(dy_lo, d0);
                dy_hi = std::min(dy_hi, d1);
            } else {
                slice_empty =
                    slice_empty || below > std::fabs(coef) * reach || above < -std::fabs(coef) * reach;
            }
        };
        {
            const double base = unit.z * dz + height_offset;
            const double spread = std::fabs(unit.x) * reach + margin;
            limit_dy(unit.y, inv_unit_y, y_crosses, -slab - spread - base, slab + spread - base);
        }
        for (std::size_t e = 0; e < 3; ++e) {
            const double base = edge_normal[e].z * dz + edge_offset[e];
            const double spread = std::fabs(edge_normal[e].x) * reach + margin;
            limit_dy(edge_normal[e].y, inv_edge_y[e], edge_crosses_y[e],
                     -std::numeric_limits<double>::infinity(), edge_reach[e] + spread - base);
        }
        if (slice_empty || dy_lo > dy_hi) continue;
        const std::int64_t j_lo = std::max(
            lo[1], ceil_to_int(std::clamp((centroid.y + dy_lo - g.origin.y) * inv_cell - 0.5 - shift[1],
                                          static_cast<double>(lo[1]), static_cast<double>(hi[1]) + 1.0)));
        const std::int64_t j_hi = std::min(
            hi[1], floor_to_int(std::clamp((centroid.y + dy_hi - g.origin.y) * inv_cell - 0.5 - shift[1],
                                           static_cast<double>(lo[1]) - 1.0, static_cast<double>(hi[1]))));
        // Cell ranges of the rows, without branches on the data: an empty row gets i1 < i0.
        for (std::int64_t j_first = j_lo; j_first <= j_hi; j_first += kRowChunk) {
            const std::int64_t rows = std::min<std::int64_t>(kRowChunk, j_hi - j_first + 1);
            std::int64_t row_i0[kRowChunk], row_i1[kRowChunk];
            double row_h[kRowChunk], row_e[kRowChunk][3];
            for (std::int64_t r = 0; r < rows; ++r) {
                const double y = py[j_first + r];
                const double dy = y - centroid.y;
                const double rest = rest_z - dy * dy;
                const double half = std::sqrt(std::max(rest, 0.0));
                bool empty = rest < 0.0;
                double x0 = centroid.x - half, x1 = centroid.x + half;
                // Plane slab along the row: |unit.x * x + off| <= slab.
                const double off = unit.y * y + unit.z * z - plane;
                if (x_crosses) {
                    const double s0 = (-slab - off) * inv_unit_x, s1 = (slab - off) * inv_unit_x;
                    x0 = std::max(x0, unit.x > 0.0 ? s0 : s1);
                    x1 = std::min(x1, unit.x > 0.0 ? s1 : s0);
                } else {
                    empty |= std::fabs(off + unit.x * centroid.x) - std::fabs(unit.x) * half > slab;
                }
                // Edge slabs along the row: beyond each edge line by at most `reach`.
                for (std::size_t e = 0; e < 3; ++e) {
                    const double e_row = edge_normal[e].y * dy + edge_normal[e].z * dz + edge_offset[e];
                    row_e[r][e] = e_row;
                    if (edge_crosses[e]) {
                        const double s = centroid.x + (edge_reach[e] - e_row) * inv_edge_x[e];
                        if (edge_normal[e].x > 0.0) {
                            x1 = std::min(x1, s);
                        } else {
                            x0 = std::max(x0, s);
                        }
                    } else {
                        empty |= e_row - std::fabs(edge_normal[e].x) * half > edge_reach[e];
                    }
                }
                // Cells whose centre origin + (i + 0.5) * cell lies in [x0, x1] (global indices,
                // clamped to the box, then made block-local).
                const std::int64_t i0 =
                    ceil_to_int(std::clamp((x0 - g.origin.x) * inv_cell - 0.5, first_x, last_x + 1.0)) -
                    ctx.first[0];
                const std::int64_t i1 =
                    floor_to_int(std::clamp((x1 - g.origin.x) * inv_cell - 0.5, first_x - 1.0, last_x)) -
                    ctx.first[0];
                row_i0[r] = i0;
                row_i1[r] = empty ? i0 - 1 : i1;
                row_h[r] = unit.y * dy + unit.z * dz;
            }
            for (std::int64_t r = 0; r < rows; ++r) {
                const std::int64_t j = j_first + r;
                const std::uint64_t row =
                    g.nx * (static_cast<std::uint64_t>(j) + g.ny * static_cast<std::uint64_t>(k));
                const double h_row = row_h[r];
                const double* e_row = row_e[r];
                for (std::int64_t i_first = row_i0[r]; i_first <= row_i1[r]; i_first += 64) {
                    const std::int64_t n = std::min<std::int64_t>(64, row_i1[r] - i_first + 1);
                    // The cells of the row (up to 64 at a time) where the triangle may lower the
                    // word or have to mark the cell, as bits; then their exact tests.
                    const double* need = nullptr;
                    double shared_need[64];
                    if constexpr (Shared) {
                        for (std::int64_t m = 0; m < n; ++m) shared_need[m] = cells.need(row + i_first + m);
                        need = shared_need;
                    } else {
                        need = cells.needs + row + i_first;
                    }
                    const double* cx = px.data() + i_first;
                    const double ox = centroid.x, ux = unit.x, fm = filter_margin;
                    const double e0 = e_row[0], e1 = e_row[1], e2 = e_row[2];
                    const double n0 = edge_normal[0].x, n1 = edge_normal[1].x, n2 = edge_normal[2].x;
                    // Lower bound on the distance: height over the plane and how far the projection
                    // lies beyond the edge lines.
                    std::uint64_t wanted = 0;
                    for (std::int64_t m = 0; m < n; ++m) {
                        const double dx = cx[m] - ox;
                        const double h = h_row + ux * dx;
                        const double beyond =
                            std::max(std::max(0.0, e0 + n0 * dx), std::max(e1 + n1 * dx, e2 + n2 * dx));
                        const double limit = need[m] + fm;
                        wanted |= static_cast<std::uint64_t>(h * h + beyond * beyond <= limit * limit) << m;
                    }
                    while (wanted != 0) {
                        const std::int64_t i = i_first + std::countr_zero(wanted);
                        wanted &= wanted - 1;
                        visit_cell(ctx, cells, row + static_cast<std::uint64_t>(i), Vec3{px[i], py[j], z}, a,
                                   b, c, ab, ac, bc, t);
                    }
                }
            }
        }
    }
}

constexpr std::uint32_t kNotBucketed = 0xFFFFFFFFu;
// The bucketed search runs when at least one bucket cell in this many holds a small triangle.
constexpr std::uint64_t kMinBucketedShare = 64;

struct SearchBounds {
    std::uint64_t bucketed = 0;  // triangles in buckets
    double max_radius = 0.0;     // largest bounding radius among them
    double max_margin = 0.0;     // largest exact_margin among them
};

// Atomic maximum of non-negative doubles through their bit patterns (which order like them).
void atomic_max(std::atomic<std::uint64_t>& slot, double v) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    std::uint64_t cur = slot.load(std::memory_order_relaxed);
    while (bits > cur && !slot.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
}

// Chooses the bucketed triangles: finite, well conditioned, bounding radius at most half a cell,
// centroid inside the grid. bucket[t] = the centroid's cell, or kNotBucketed.
SearchBounds assign_buckets(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                            const ProxyGrid& g, const std::int64_t* first, double bw,
                            std::span<std::uint32_t> bucket) {
    std::atomic<std::uint64_t> count{0}, radius_bits{0}, margin_bits{0};
    const double small = 0.49 * g.cell, margin_limit = 1e-5 * g.cell;
    const double counts[3] = {static_cast<double>(g.nx), static_cast<double>(g.ny), static_cast<double>(g.nz)};
    detail::parallel_ranges(triangles.size(), 1024, [&](std::size_t begin, std::size_t end) {
        std::uint64_t local = 0;
        double radius = 0.0, margin = 0.0;
        for (std::size_t t = begin; t < end; ++t) {
            const Triangle& tri = triangles[t];
            const Vec3 a = checked_position(positions, tri[0]), b = checked_position(positions, tri[1]),
                       c = checked_position(positions, tri[2]);
            // The bounding radius is at least half the longest edge: most triangles are ruled out
            // before the full analysis.
            const double longest2 = std::max({length_squared(b - a), length_squared(c - b), length_squared(a - c)});
            if (longest2 > 4.0 * small * small) continue;
            const TriangleShape shape = analyse(a, b, c, g, bw);
            if (!shape.cullable || !(shape.radius <= small) || !(shape.exact_margin <= margin_limit)) continue;
            double index[3];
            bool inside = true;
            for (std::size_t axis = 0; axis < 3; ++axis) {
                index[axis] = std::floor((shape.centroid[axis] - g.origin[axis]) / g.cell) -
                              static_cast<double>(first[axis]);
                inside = inside && index[axis] >= 0.0 && index[axis] < counts[axis];
            }
            if (!inside) continue;
            bucket[t] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(index[0]) +
                                                   g.nx * (static_cast<std::uint64_t>(index[1]) +
                                                           g.ny * static_cast<std::uint64_t>(index[2])));
            ++local;
            radius = std::max(radius, shape.radius);
            margin = std::max(margin, shape.exact_margin);
        }
        count.fetch_add(local, std::memory_order_relaxed);
        atomic_max(radius_bits, radius);
        atomic_max(margin_bits, margin);
    });
    return {count.load(), std::bit_cast<double>(radius_bits.load()), std::bit_cast<double>(margin_bits.load())};
}

// In-place inclusive prefix sum, in fixed chunks (integer sums, so any split gives the same).
void inclusive_scan(std::uint32_t* a, std::size_t n) {
    constexpr std::size_t kChunks = 256;
    const std::size_t chunk = (n + kChunks - 1) / kChunks;
    std::vector<std::uint64_t> sums(kChunks + 1, 0);
    detail::parallel_each(kChunks, 1, [&](std::size_t c) {
        std::uint64_t s = 0;
        for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) s += a[i];
        sums[c + 1] = s;
    });
    for (std::size_t c = 0; c < kChunks; ++c) sums[c + 1] += sums[c];
    detail::parallel_each(kChunks, 1, [&](std::size_t c) {
        std::uint64_t s = sums[c];
        for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
            s += a[i];
            a[i] = static_cast<std::uint32_t>(s);
        }
    });
}

// Grows the 0/1 cells of `mask` by r cells (Chebyshev) along lines of `len` samples at `stride`,
// `width` neighbouring lines at a time (contiguous), starting at base: distances to the nearest
// marked sample are swept forwards and backwards, saturating at 255.
void dilate_lines(std::uint8_t* base, std::size_t len, std::size_t stride, std::size_t width, std::uint8_t r,
                  std::vector<std::uint8_t>& back) {
    for (std::size_t p = 0; p < len; ++p) {
        std::uint8_t* row = base + p * stride;
        const std::uint8_t* prev = row - stride;
        for (std::size_t w = 0; w < width; ++w) {
            std::uint8_t before = p == 0 ? 255 : static_cast<std::uint8_t>(prev[w] + (prev[w] != 255));
            row[w] = row[w] ? 0 : before;
        }
    }
    back.assign(width, 255);
    for (std::size_t p = len; p-- > 0;) {
        std::uint8_t* row = base + p * stride;
        for (std::size_t w = 0; w < width; ++w) {
            std::uint8_t f = row[w];
            std::uint8_t b = f == 0 ? 0 : static_cast<std::uint8_t>(back[w] + (back[w] != 255));
            back[w] = b;
            row[w] = std::min(f, b) <= r ? 1 : 0;
        }
    }
}

void dilate(std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, std::uint8_t r) {
    detail::parallel_ranges(ny * nz, std::max<std::uint64_t>(1, 4096 / nx), [&](std::size_t b, std::size_t e) {
        std::vector<std::uint8_t> back;
        for (std::size_t row = b; row < e; ++row) dilate_lines(mask + row * nx, nx, 1, 1, r, back);
    });
    detail::parallel_ranges(nz, 1, [&](std::size_t b, std::size_t e) {
        std::vector<std::uint8_t> back;
        for (std::size_t k = b; k < e; ++k) dilate_lines(mask + k * nx * ny, ny, nx, nx, r, back);
    });
    detail::parallel_ranges(ny, 1, [&](std::size_t b, std::size_t e) {
        std::vector<std::uint8_t> back;
        for (std::size_t j = b; j < e; ++j) dilate_lines(mask + j * nx, nz, nx * ny, nx, r, back);
    });
}

// A bucketed triangle lies in the disc of `radius` around its centroid in its plane; the distance
// from a point to that disc is a tight lower bound for triangles much smaller than a cell.
struct BucketEntry {
    double x, y, z, radius;
    float nx, ny, nz;  // unit normal (its f32 rounding is covered by the search margin)
    std::uint32_t triangle;
};

// Bounding sphere of eight consecutive entries (a group may straddle buckets; it still bounds
// every member). The radius is measured from the stored f32 centre and rounded up.
constexpr std::size_t kGroup = 8;
struct GroupBound {
    float x, y, z, radius;
};

struct SearchOffset {
    std::int32_t di, dj, dk;
    std::int64_t delta;  // the same step as a change of linear cell index
    double distance;  // lower bound on the distance from a cell centre to the offset cell
};

// Nearest-first search: every cell within reach of a bucket finds the smallest word among the
// bucketed triangles by visiting buckets in order of distance and stopping once no triangle
// further out can reach the best distance so far (or the band). Only the cell's own entries are
// written, so no atomics are needed here.
void search_buckets(const BandContext& ctx, std::span<const Vec3> positions, std::span<const Triangle> triangles,
                    std::span<const std::uint32_t> bucket, const SearchBounds& bounds) {
    const ProxyGrid& g = *ctx.grid;
    const std::uint64_t nx = g.nx, ny = g.ny, nz = g.nz;
    const std::uint64_t h = ctx.halo;
    // The bucket grid: the block and its halo.
    const std::uint64_t bnx = nx + 2 * h, bny = ny + 2 * h, bnz = nz + 2 * h, cells = bnx * bny * bnz;
    const double bw = ctx.band_world;

    // Counting sort by bucket: start[b] ends as the first entry of bucket b, start[b + 1] its end.
    std::unique_ptr<std::uint32_t[]> start(new std::uint32_t[cells + 1]);
    detail::parallel_ranges(cells + 1, 1 << 16, [&](std::size_t b, std::size_t e) {
        std::fill(start.get() + b, start.get() + e, 0u);
    });
    detail::parallel_ranges(triangles.size(), 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            if (bucket[t] != kNotBucketed) {
                std::atomic_ref<std::uint32_t>(start[bucket[t]]).fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    inclusive_scan(start.get(), cells);
    start[cells] = static_cast<std::uint32_t>(bounds.bucketed);
    std::vector<BucketEntry> entries(bounds.bucketed);
    detail::parallel_ranges(triangles.size(), 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            if (bucket[t] == kNotBucketed) continue;
            const Triangle& tri = triangles[t];
            const Vec3 a = positions[tri[0]], bb = positions[tri[1]], c = positions[tri[2]];
            const TriangleShape shape = analyse(a, bb, c, g, bw);
            std::uint32_t slot =
                std::atomic_ref<std::uint32_t>(start[bucket[t]]).fetch_sub(1, std::memory_order_relaxed) - 1;
            entries[slot] = {shape.centroid.x,
                             shape.centroid.y,
                             shape.centroid.z,
                             shape.radius,
                             static_cast<float>(shape.unit_normal.x),
                             static_cast<float>(shape.unit_normal.y),
                             static_cast<float>(shape.unit_normal.z),
                             static_cast<std::uint32_t>(t)};
        }
    });

    std::vector<GroupBound> groups((entries.size() + kGroup - 1) / kGroup);
    detail::parallel_ranges(groups.size(), 1024, [&](std::size_t b, std::size_t e) {
        for (std::size_t gi = b; gi < e; ++gi) {
            const std::size_t first = gi * kGroup, last = std::min(entries.size(), first + kGroup);
            Vec3 mean;
            for (std::size_t n = first; n < last; ++n) mean += Vec3{entries[n].x, entries[n].y, entries[n].z};
            mean = mean * (1.0 / static_cast<double>(last - first));
            GroupBound gb{static_cast<float>(mean.x), static_cast<float>(mean.y), static_cast<float>(mean.z), 0.0f};
            const Vec3 centre{gb.x, gb.y, gb.z};
            double radius = 0.0;
            for (std::size_t n = first; n < last; ++n) {
                radius = std::max(radius, length(Vec3{entries[n].x, entries[n].y, entries[n].z} - centre) +
                                              entries[n].radius);
            }
            radius = radius * (1.0 + 1e-6) + 1e-6 * g.cell;
            float r32 = static_cast<float>(radius);
            if (static_cast<double>(r32) < radius) r32 = std::nextafter(r32, std::numeric_limits<float>::infinity());
            gb.radius = r32;
            groups[gi] = gb;
        }
    });

    // Cells that can be within band_world of a bucketed triangle: a centroid in bucket b is at
    // least (|i - b| - 0.5) cells from the centre of cell i along each axis, so only cells with
    // every |i - b| <= r can be reached.
    const double margin = bounds.max_margin;
    const double reach_cells = (bw + bounds.max_radius + margin) / g.cell + 0.5 + 1e-6;
    const std::int32_t r = static_cast<std::int32_t>(std::floor(reach_cells));
    CORVANE_CHECK(r >= 0 && r < 250, "narrow band search radius out of range");
    // Cells to search, over the bucket grid; without a halo the class array serves as the mask
    // (a searched cell's class is written after its mask entry is read).
    std::vector<std::uint8_t> own_mask(h > 0 ? cells : 0);
    auto* mask = h > 0 ? own_mask.data() : reinterpret_cast<std::uint8_t*>(ctx.classes);
    detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) mask[c] = start[c + 1] > start[c] ? 1 : 0;
    });
    dilate(mask, bnx, bny, bnz, static_cast<std::uint8_t>(r));

    std::vector<SearchOffset> offsets;
    const std::int64_t row_step = static_cast<std::int64_t>(bnx), slice_step = static_cast<std::int64_t>(bnx * bny);
    for (std::int32_t dk = -r; dk <= r; ++dk) {
        for (std::int32_t dj = -r; dj <= r; ++dj) {
            for (std::int32_t di = -r; di <= r; ++di) {
                auto gap = [](std::int32_t d) { return std::max(0.0, std::abs(d) - 0.5); };
                double dist = std::sqrt(gap(di) * gap(di) + gap(dj) * gap(dj) + gap(dk) * gap(dk)) * g.cell;
                offsets.push_back({di, dj, dk, di + row_step * dj + slice_step * dk, dist * (1.0 - 1e-9)});
            }
        }
    }
    std::stable_sort(offsets.begin(), offsets.end(),
                     [](const SearchOffset& p, const SearchOffset& q) { return p.distance < q.distance; });

    const double hd = ctx.half_diagonal;
    const std::vector<double>& px = ctx.centre[0];
    const std::vector<double>& py = ctx.centre[1];
    const std::vector<double>& pz = ctx.centre[2];
    // The disc bound uses an f32 normal: allow for its rounding over the search reach.
    const double disc_margin = margin + 1e-5 * g.cell;
    detail::parallel_ranges(ny * nz, std::max<std::uint64_t>(1, 2048 / nx), [&](std::size_t b, std::size_t e) {
        for (std::size_t row = b; row < e; ++row) {
            const std::int64_t j = static_cast<std::int64_t>(row % ny), k = static_cast<std::int64_t>(row / ny);
            // The row in the bucket grid, from its first cell inside the block.
            const std::int64_t bj0 = j + static_cast<std::int64_t>(h), bk0 = k + static_cast<std::int64_t>(h);
            const std::uint64_t bucket_row =
                h + bnx * (static_cast<std::uint64_t>(bj0) + bny * static_cast<std::uint64_t>(bk0));
            const std::uint8_t* mrow = mask + bucket_row;
            std::uint32_t previous = kNoTriangle;  // nearest triangle of the last cell of this row
            const bool row_interior = bj0 >= r && bk0 >= r && bj0 + r < static_cast<std::int64_t>(bny) &&
                                      bk0 + r < static_cast<std::int64_t>(bnz);
            for (std::uint64_t i = 0; i < nx; ++i) {
                if (mrow[i] == 0) {
                    previous = kNoTriangle;
                    continue;
                }
                const Vec3 p{px[i], py[static_cast<std::size_t>(j)], pz[static_cast<std::size_t>(k)]};
                const std::uint64_t cell_index = row * nx + i;
                const std::uint64_t bucket_index = bucket_row + i;
                const std::uint64_t bi0 = i + h;
                const bool interior = row_interior && bi0 >= static_cast<std::uint64_t>(r) && bi0 + r < bnx;
                std::uint64_t best = kEmptyBandWord;
                double best_distance = std::numeric_limits<double>::infinity();
                double limit = bw;  // triangles surely farther than this cannot change the result
                auto offer = [&](std::uint32_t t) {
                    const Triangle& tri = triangles[t];
                    const Vec3 a = positions[tri[0]], tb = positions[tri[1]], tc = positions[tri[2]];
                    const double d = length(p - closest_point(p, a, tb, tc, tb - a, tc - a, tc - tb));
                    best_distance = std::min(best_distance, d);
                    if (!(d <= bw)) return;
                    const float d32 = saturating_f32(d);
                    const std::uint64_t word = (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(d32)) << 32) | t;
                    if (word < best) {
                        best = word;
                        // A later triangle can only win with the same f32 distance (and a lower
                        // index), so anything beyond the next f32 up is out.
                        limit = std::min(bw,
                                         static_cast<double>(std::nextafter(d32, std::numeric_limits<float>::infinity())));
                    }
                };
                // The neighbour's nearest triangle is usually (nearly) this cell's too: trying it
                // first tightens the limit before the search starts.
                if (previous != kNoTriangle) offer(previous);
                for (const SearchOffset& o : offsets) {
                    if (o.distance - bounds.max_radius - disc_margin > limit) break;
                    if (!interior) {
                        const std::int64_t bi = static_cast<std::int64_t>(bi0) + o.di, bj = bj0 + o.dj,
                                           bk = bk0 + o.dk;
                        if (bi < 0 || bj < 0 || bk < 0 || bi >= static_cast<std::int64_t>(bnx) ||
                            bj >= static_cast<std::int64_t>(bny) || bk >= static_cast<std::int64_t>(bnz)) {
                            continue;
                        }
                    }
                    const std::uint64_t cb =
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(bucket_index) + o.delta);
                    const std::uint32_t end = start[cb + 1];
                    for (std::uint32_t n = start[cb]; n < end;) {
                        const std::uint32_t group_end =
                            std::min<std::uint32_t>(end, static_cast<std::uint32_t>((n / kGroup + 1) * kGroup));
                        const GroupBound& gb = groups[n / kGroup];
                        const double gx = p.x - gb.x, gy = p.y - gb.y, gz = p.z - gb.z;
                        const double group_reach = limit + gb.radius + disc_margin;
                        if (gx * gx + gy * gy + gz * gz > group_reach * group_reach) {
                            n = group_end;
                            continue;
                        }
                        for (; n < group_end; ++n) {
                            const BucketEntry& en = entries[n];
                            const double dx = p.x - en.x, dy = p.y - en.y, dz = p.z - en.z;
                            const double s2 = dx * dx + dy * dy + dz * dz;
                            const double reach = limit + en.radius + disc_margin;
                            if (s2 > reach * reach) continue;
                            // Distance to the triangle's disc: height over its plane, and how far
                            // the foot point lies beyond the disc's rim.
                            const double h = dx * en.nx + dy * en.ny + dz * en.nz;
                            const double rim = std::max(0.0, std::sqrt(std::max(0.0, s2 - h * h)) - en.radius);
                            const double bound = limit + disc_margin;
                            if (h * h + rim * rim > bound * bound) continue;
                            if (en.triangle != previous) offer(en.triangle);
                        }
                    }
                }
                ctx.words[cell_index] = best;
                ctx.classes[cell_index] = best_distance <= hd ? CellClass::Surface : CellClass::Unknown;
                previous = best != kEmptyBandWord ? static_cast<std::uint32_t>(best) : kNoTriangle;
            }
        }
    });
}

// Corner positions of a triangle, read through checked_position.
std::array<Vec3, 3> corners(std::span<const Vec3> positions, const Triangle& t) {
    return {checked_position(positions, t[0]), checked_position(positions, t[1]),
            checked_position(positions, t[2])};
}

}  // namespace

std::vector<std::array<float, 3>> edge_clips(std::span<const Vec3> positions,
                                             std::span<const Triangle> triangles, const ProxyGrid& grid,
                                             double band_world) {
    const std::size_t n = triangles.size();
    std::vector<std::array<float, 3>> clips(n, kNoClip);
    const double cell = grid.cell;
    // A triangle can only change cells within `affects` of it (a word, or a Surface mark).
    // Triangles whose computed distances are within `trust` of the true ones take part. A step of
    // `step` into a neighbour from the point nearest the cell shortens the squared distance by
    // step^2, so the neighbour is nearer by step^2 / (2 reach) at least: more than both
    // distances' rounding and two f32 steps of the words, with a factor two to spare.
    const double affects = std::max(band_world, cell * 0.5 * std::sqrt(3.0));
    const double trust = 1e-5 * cell;
    const double reach = affects + 2.0 * trust;
    const double step = 0.05 * cell;
    const bool usable = std::isfinite(reach) && cell > 0.0 &&
                        step * step / (2.0 * reach) > 2.0 * (2.0 * trust + 4.0 * std::ldexp(reach, -23));
    if (n == 0 || !usable || positions.size() >= kNoTriangle) return clips;

    // Whether each triangle is trusted.
    std::vector<std::uint8_t> trusted(n);
    detail::parallel_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const auto [a, b, c] = corners(positions, triangles[t]);
            const TriangleShape shape = analyse(a, b, c, grid, band_world);
            trusted[t] = shape.cullable && shape.exact_margin <= trust;
        }
    });

    // Triangles around each vertex, each
    // with the corners that follow the vertex in it (the fan's directed rim edge), the vertex's
    // corner and whether the triangle is trusted, so that the pass over the fans reads no triangle.
    struct FanEntry {
        std::uint32_t packed;  // triangle | corner << 29 | trusted << 31
        std::uint32_t rim_from, rim_to;
    };
    if (n >= (std::size_t{1} << 29)) return clips;
    const std::size_t vn = positions.size();
    // Counted and placed by vertex range, each range's task reading all triangles (in order, so
    // the fans list their triangles in index order) and touching only its own vertices.
    constexpr std::size_t kRanges = 8;
    const std::size_t range_size = (vn + kRanges - 1) / kRanges;
    std::vector<std::uint32_t> fan_start(vn + 1, 0);
    detail::parallel_each(kRanges, 1, [&](std::size_t r) {
        const std::uint32_t first = static_cast<std::uint32_t>(std::min(vn, r * range_size)),
                            last = static_cast<std::uint32_t>(std::min(vn, (r + 1) * range_size));
        for (const Triangle& tri : triangles)
            for (const std::uint32_t v : tri)
                if (v >= first && v < last) ++fan_start[v + 1];
    });
    for (std::size_t v = 0; v < vn; ++v) fan_start[v + 1] += fan_start[v];
    std::vector<FanEntry> fan(fan_start[vn]);
    {
        std::vector<std::uint32_t> next(fan_start.begin(), fan_start.end() - 1);
        detail::parallel_each(kRanges, 1, [&](std::size_t r) {
            const std::uint32_t first = static_cast<std::uint32_t>(std::min(vn, r * range_size)),
                                last = static_cast<std::uint32_t>(std::min(vn, (r + 1) * range_size));
            for (std::size_t t = 0; t < n; ++t) {
                const Triangle& tri = triangles[t];
                for (std::uint32_t at = 0; at < 3; ++at) {
                    const std::uint32_t v = tri[at];
                    if (v < first || v >= last) continue;
                    fan[next[v]++] = {
                        static_cast<std::uint32_t>(t) | std::uint32_t{trusted[t]} << 31 | at << 29,
                        tri[(at + 1) % 3], tri[(at + 2) % 3]};
                }
            }
        });
    }

    // The pass over each vertex's fan writes, for each triangle of the fan (nothing else writes
    // them): at the vertex's corner, its fan's part (`corner_part`) and whether the triangle's
    // angle there is obtuse; for the edge that starts there, the part from the triangle across it
    // (`clips`, combined with the rest below).
    std::vector<std::array<float, 3>> corner_part(n, kNoClip);
    std::vector<std::array<std::uint8_t, 3>> obtuse(n, {0, 0, 0});
    // For positive finite x (the parts are): the next f32 up is one step of the bit pattern.
    auto round_up = [](double x) {
        const float f = static_cast<float>(x);
        return static_cast<double>(f) < x ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) + 1u) : f;
    };
    detail::parallel_ranges(vn, 1024, [&](std::size_t begin, std::size_t end) {
        constexpr std::size_t kMaxFan = 32;
        std::size_t across[kMaxFan];
        Vec3 rim_start[kMaxFan], rim_end[kMaxFan], normal[kMaxFan];  // relative to v; unit normals
        // The rim corners lie anywhere in memory: fetch them a few vertices ahead.
        constexpr std::size_t kAhead = 8;
        auto fetch_corners = [&](std::size_t u) {
            if (u >= end) return;
            for (std::uint32_t k = fan_start[u]; k < fan_start[u + 1]; ++k) {
                __builtin_prefetch(&positions[fan[k].rim_from]);
                __builtin_prefetch(&positions[fan[k].rim_to]);
            }
        };
        for (std::size_t u = begin; u < std::min(end, begin + kAhead); ++u) fetch_corners(u);
        for (std::size_t v = begin; v < end; ++v) {
            fetch_corners(v + kAhead);
            const FanEntry* f = fan.data() + fan_start[v];
            const std::size_t count = fan_start[v + 1] - fan_start[v];
            if (count < 3 || count > kMaxFan) continue;
            // A fan that closes around v, every triangle trusted and within 30 degrees of the
            // fan's mean normal: projected onto the plane normal to it, the fan covers every
            // direction, so any direction in the plane of one of its triangles (within 30 degrees
            // of that plane too) lies within 60 degrees of a direction into one of them, which
            // runs at least the fan's least altitude at v inside that triangle.
            bool ok = true;
            Vec3 mean;
            const Vec3 p = positions[v];
            for (std::size_t i = 0; i < count && ok; ++i) {
                const Vec3 x = positions[f[i].rim_from] - p, y = positions[f[i].rim_to] - p;
                const Vec3 area = cross(x, y);
                const double area2 = length_squared(area);
                rim_start[i] = x;
                rim_end[i] = y;
                normal[i] = area * (1.0 / std::sqrt(area2));
                mean += normal[i];
                // Trusted, and the altitude at v at least a step.
                ok = (f[i].packed >> 31) != 0 && area2 >= step * step * length_squared(y - x);
            }
            // Closed: the rim edges chain up one to one (the triangle across the edge from v to
            // the start of triangle i's rim is the one whose rim ends there).
            std::uint32_t matched = 0;
            for (std::size_t i = 0; i < count && ok; ++i) {
                std::size_t found = 0;
                for (std::size_t k = 0; k < count; ++k) {
                    if (f[k].rim_to == f[i].rim_from) {
                        across[i] = k;
                        ++found;
                    }
                }
                ok = found == 1 && !((matched >> across[i]) & 1u);
                matched |= std::uint32_t{1} << across[i];
            }
            const double mean_length = length(mean);
            if (!ok || !(mean_length > 0.0)) continue;
            mean = mean * (1.0 / mean_length);
            double cos_tilt = 1.0;
            for (std::size_t i = 0; i < count; ++i) cos_tilt = std::min(cos_tilt, dot(mean, normal[i]));
            cos_tilt -= 1e-9;  // rounding
            if (!(cos_tilt >= 0.8660254037844387)) continue;
            const double cos_turn = 2.0 * cos_tilt * cos_tilt - 1.0;  // twice the tilt
            const double sin_turn = std::sqrt(std::max(0.0, 1.0 - cos_turn * cos_turn));
            // A cell past an edge line at v by more than this whose nearest point of the
            // triangle is v is nearer to the fan by a step's square.
            const double at_vertex = (step + reach * sin_turn) / cos_turn;
            if (!(at_vertex < affects)) continue;

            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t t = f[i].packed & ((std::uint32_t{1} << 29) - 1);
                const std::size_t at = (f[i].packed >> 29) & 3u;
                corner_part[t][at] = round_up(at_vertex * (1.0 + 1e-6) + 1e-6 * cell);
                // The edge that starts at v, to b = the start of its rim, c the rim's end: for a
                // cell whose nearest point of the triangle lies inside the edge, the triangle
                // across it (the fan's one whose rim ends at b; its third corner is that rim's
                // start) holds a step from that point towards its third corner.
                const Vec3 a, b = rim_start[i], c = rim_end[i];
                obtuse[t][at] = dot(b, c) < 0.0;
                const Vec3 opposite = rim_start[across[i]];
                const Vec3 unit = normal[i];
                const Vec3 along = (b - a) * (1.0 / length(b - a));
                Vec3 outward = cross(along, unit);
                outward = outward * (1.0 / length(outward));
                if (dot(outward, c - a) > 0.0) outward = outward * -1.0;
                const Vec3 rise = (opposite - a) - along * dot(opposite - a, along);
                const double height = length(rise);
                if (!(height >= step)) continue;
                const Vec3 into = rise * (1.0 / height);
                const double cos_bend = dot(into, outward) - 1e-9,
                             sin_bend = std::fabs(dot(into, unit)) + 1e-9;
                if (!(cos_bend >= 0.5)) continue;
                const double farthest =
                    std::sqrt(std::max(length_squared(opposite - a), length_squared(opposite - b)));
                const double inside = (step * farthest / height + reach * sin_bend) / cos_bend;
                clips[t][at] = round_up(inside * (1.0 + 1e-6) + 1e-6 * cell);
            }
        }
    });
    std::vector<FanEntry>().swap(fan);
    std::vector<std::uint32_t>().swap(fan_start);
    // A cell past the line of edge e (from corner e to corner e + 1) has its nearest point of
    // the triangle inside e or at e's ends; where the angle at one end is obtuse, also inside the
    // other edge there or at the third corner.
    detail::parallel_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::array<float, 3> inside = clips[t], part = corner_part[t];
            for (std::size_t e = 0; e < 3; ++e) {
                const std::size_t b = (e + 1) % 3, c = (e + 2) % 3;
                float clip = std::max({inside[e], part[e], part[b]});
                if (obtuse[t][e]) clip = std::max({clip, inside[c], part[c]});
                if (obtuse[t][b]) clip = std::max({clip, inside[b], part[c]});
                clips[t][e] = static_cast<double>(clip) < affects ? clip : kNoReach;
            }
        }
    });
    return clips;
}

Vec3 closest_point_on_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
    return closest_point(p, a, b, c, b - a, c - a, c - b);
}

void compute_narrow_band(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                         const ProxyGrid& grid, double band_world, double half_diagonal,
                         std::span<std::uint64_t> words, std::span<CellClass> classes) {
    compute_narrow_band_block(positions, triangles, grid, {0, 0, 0}, 0, band_world, half_diagonal, words, classes);
}

void compute_narrow_band_block(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                               const ProxyGrid& block, std::array<std::uint64_t, 3> first, std::uint64_t halo,
                               double band_world, double half_diagonal, std::span<std::uint64_t> words,
                               std::span<CellClass> classes, BandScan scan_threads,
                               std::span<const std::array<float, 3>> clips) {
    const ProxyGrid& grid = block;
    const std::uint64_t cells = grid.cell_count();
    CORVANE_CHECK(words.size() == cells && classes.size() == cells, "narrow band arrays do not match the grid");
    // The low half of a word holds the triangle index, with 0xFFFFFFFF reserved for "none".
    CORVANE_CHECK(triangles.size() < kNoTriangle, "too many triangles for the narrow band");
    if (triangles.empty() || cells == 0) return;

    BandContext ctx{&grid,
                    {static_cast<std::int64_t>(first[0]), static_cast<std::int64_t>(first[1]),
                     static_cast<std::int64_t>(first[2])},
                    halo,
                    band_world,
                    half_diagonal,
                    {},
                    words.data(),
                    classes.data(),
                    clips.empty() ? nullptr : clips.data()};
    CORVANE_CHECK(clips.empty() || clips.size() == triangles.size(), "edge clips do not match the triangles");
    const std::uint64_t counts[3] = {grid.nx, grid.ny, grid.nz};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        ctx.centre[axis].resize(counts[axis]);
        for (std::uint64_t i = 0; i < counts[axis]; ++i) {
            ctx.centre[axis][i] = grid.origin[axis] + (static_cast<double>(first[axis] + i) + 0.5) * grid.cell;
        }
    }

    // Triangles much smaller than a cell (the common case for detailed meshes) are bucketed by
    // the cell that holds their centroid and found by a nearest-first search from each cell;
    // the others are scanned triangle by triangle.
    std::vector<std::uint32_t> bucket(triangles.size(), kNotBucketed);
    SearchBounds bounds;
    ProxyGrid buckets = grid;
    buckets.nx += 2 * halo;
    buckets.ny += 2 * halo;
    buckets.nz += 2 * halo;
    const std::int64_t h = static_cast<std::int64_t>(halo);
    const std::int64_t bucket_first[3] = {ctx.first[0] - h, ctx.first[1] - h, ctx.first[2] - h};
    if (buckets.cell_count() < kNotBucketed)
        bounds = assign_buckets(positions, triangles, buckets, bucket_first, band_world, bucket);

    // The search's set-up and masks cost a few steps per bucket cell: where the small triangles
    // are sparse it is cheaper to scan them like the others.
    if (bounds.bucketed > 0 && bounds.bucketed < buckets.cell_count() / kMinBucketedShare) {
        std::fill(bucket.begin(), bucket.end(), kNotBucketed);
        bounds.bucketed = 0;
    }
    if (bounds.bucketed > 0) search_buckets(ctx, positions, triangles, bucket, bounds);

    auto scan = [&]<bool Shared>(const CellAccess<Shared>& cells, std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            if (bucket[t] != kNotBucketed) continue;
            const Triangle& tri = triangles[t];
            process_triangle<Shared>(ctx, cells, checked_position(positions, tri[0]),
                                     checked_position(positions, tri[1]), checked_position(positions, tri[2]),
                                     static_cast<std::uint32_t>(t),
                                     ctx.clips != nullptr ? ctx.clips[t] : kNoClip);
        }
    };
    if (scan_threads == BandScan::OneThread) {
        std::vector<double> needs(cells);
        for (std::uint64_t c = 0; c < cells; ++c) {
            needs[c] = cell_need(words[c], classes[c] == CellClass::Surface, band_world, half_diagonal);
        }
        scan(CellAccess<false>{words.data(), classes.data(), needs.data(), band_world, half_diagonal}, 0,
             triangles.size());
    } else {
        const CellAccess<true> shared{words.data(), classes.data(), nullptr, band_world, half_diagonal};
        detail::parallel_ranges(triangles.size(), 64,
                                [&](std::size_t begin, std::size_t end) { scan(shared, begin, end); });
    }
}

}  // namespace corvane
