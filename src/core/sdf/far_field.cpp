// Far-field extension of the distance volume: a separable Euclidean distance transform
// (Felzenszwalb and Huttenlocher, "Distance Transforms of Sampled Functions") of the band's
// squared distances along x, then y, then z in one f64 array, skipping the lines that hold no seed.
// Each line's envelope is settled on the rounded values themselves, so every cell ends with the
// smallest rounded sum over all seeds; the sparse volume's far field relies on that to look only
// within reach of the cells it needs.
#include "core/sdf/far_field.hpp"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "core/cancel.hpp"
#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/band.hpp"
#include "core/sdf/sparse_volume.hpp"
#include "core/sdf/triangle_tree.hpp"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Envelope scratch for lines of up to n samples: parabola apexes v, their heights f(v[k]), the
// lifted heights f(v[k]) + v[k]^2 that every intersection with a later parabola starts from, the
// first position each parabola owns, and the evaluation marks.
struct LineScratch {
    std::vector<double> v;
    std::vector<double> fv;
    std::vector<double> lifted;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> owner;  // evaluation marks, n + 1
    explicit LineScratch(std::size_t n) : v(n), fv(n), lifted(n), start(n + 1), owner(n + 1) {}
};

// A parabola's value at x, computed exactly as the transform's output is.
inline double parabola_at(double apex, double height, double x) {
    const double t = x - apex;
    return t * t + height;
}

// The first whole position x in [lo, hi] from which the parabola (vb, fb) is at most the parabola
// (va, fa), va < vb, comparing the rounded values the output would hold; hi when there is none.
// The exact difference of the two falls by at least 2 per step, so the positions where b wins
// form a half-line and rounding (monotone) keeps it one: the envelope then picks at every
// position a parabola whose rounded value is the smallest, which the floating-point breakpoint
// alone does not guarantee. The breakpoint only gives the first guess.
std::size_t takeover(double va, double fa, double lifted_a, double vb, double fb, double lifted_b,
                     std::size_t lo, std::size_t hi) {
    auto wins = [&](std::size_t x) {
        const double xd = static_cast<double>(x);
        return parabola_at(vb, fb, xd) <= parabola_at(va, fa, xd);
    };
    const double s = std::ceil((lifted_b - lifted_a) / (2.0 * vb - 2.0 * va));
    std::size_t x = !(s > static_cast<double>(lo)) ? lo  // also NaN
                    : s >= static_cast<double>(hi) ? hi
                                                   : static_cast<std::size_t>(s);
    // The guess is off by at most a step unless the values are near the f64 limit.
    for (int step = 0; step < 4; ++step) {
        if (x > lo && wins(x - 1)) {
            --x;
        } else if (x < hi && !wins(x)) {
            ++x;
        } else {
            return x;
        }
    }
    std::size_t a = lo, b = hi;
    while (a < b) {
        const std::size_t mid = a + (b - a) / 2;
        if (wins(mid)) {
            b = mid;
        } else {
            a = mid + 1;
        }
    }
    return a;
}

// The lower envelope on the positions 0 .. n - 1 of the parabolas (x - q[i])^2 + f[i] from the
// first finite sample i on (positions strictly increasing): apexes in s.v, heights in s.fv, the
// first position each owns in s.start (s.start[0] = 0, strictly increasing). Returns the index of
// the last parabola. A parabola that is nowhere the lowest is left out.
std::size_t build_envelope(const std::uint32_t* q, const double* f, std::size_t i, std::size_t m, std::size_t n,
                           LineScratch& s) {
    double* v = s.v.data();
    double* fv = s.fv.data();
    double* lifted = s.lifted.data();
    std::uint32_t* start = s.start.data();
    std::size_t k = 0;
    v[0] = static_cast<double>(q[i]);
    fv[0] = f[i];
    lifted[0] = fv[0] + v[0] * v[0];
    start[0] = 0;
    for (++i; i < m; ++i) {
        const double fq = f[i];
        if (!std::isfinite(fq)) continue;
        const double qd = static_cast<double>(q[i]);
        const double lift = fq + qd * qd;
        std::size_t x = takeover(v[k], fv[k], lifted[k], qd, fq, lift, 0, n);
        while (k > 0 && x <= start[k]) {
            --k;
            x = takeover(v[k], fv[k], lifted[k], qd, fq, lift, 0, n);
        }
        if (x >= n) continue;  // never the lowest here
        if (x == 0) {          // the lowest everywhere: k is 0 now
            v[0] = qd;
            fv[0] = fq;
            lifted[0] = lift;
            continue;
        }
        ++k;
        v[k] = qd;
        fv[k] = fq;
        lifted[k] = lift;
        start[k] = static_cast<std::uint32_t>(x);
    }
    return k;
}

// Lower envelope of the parabolas (x - q[i])^2 + f[i] over the samples i < m whose f is finite
// (positions strictly increasing, every other position of the line counts as +infinity),
// evaluated at x = 0 .. n - 1 into out: at every x the smallest of the rounded values. Returns
// false and writes nothing when no sample is finite: the whole line is +infinity.
bool envelope(const std::uint32_t* q, const double* f, std::size_t m, double* out, std::size_t n,
              LineScratch& s) {
    std::size_t i = 0;
    while (i < m && !std::isfinite(f[i])) ++i;
    if (i == m) return false;
    if (n == 1) {  // a single sample passes through unchanged
        out[0] = f[i];
        return true;
    }
    const std::size_t top = build_envelope(q, f, i, m, n, s);
    const double* v = s.v.data();
    const double* fv = s.fv.data();
    // Parabola k owns the positions from its start on; marking each start with its k and
    // carrying the largest mark along x assigns every x without a data-dependent branch.
    std::uint32_t* owner = s.owner.data();
    std::fill(owner, owner + n + 1, 0u);
    for (std::size_t k = 1; k <= top; ++k) owner[s.start[k]] = static_cast<std::uint32_t>(k);
    std::uint32_t current = 0;
    for (std::size_t xi = 0; xi < n; ++xi) {
        current = std::max(current, owner[xi]);
        out[xi] = parabola_at(v[current], fv[current], static_cast<double>(xi));
    }
    return true;
}

// Transforms `width` neighbouring lines of n samples at `stride` starting at base, of which only
// the m positions in q hold values (all others are +infinity and are not read): the values are
// gathered into `in` (one line after the other), transformed into `out` (n per line, all
// +infinity for a line without a finite value).
void transform_columns(const double* base, std::size_t width, std::size_t stride, const std::uint32_t* q,
                       std::size_t m, std::size_t n, double* in, double* out, LineScratch& scratch) {
    for (std::size_t idx = 0; idx < m; ++idx) {
        const double* src = base + static_cast<std::size_t>(q[idx]) * stride;
        for (std::size_t b = 0; b < width; ++b) in[b * m + idx] = src[b];
    }
    for (std::size_t b = 0; b < width; ++b) {
        if (!envelope(q, in + b * m, m, out + b * n, n, scratch))
            std::fill(out + b * n, out + (b + 1) * n, kInf);
    }
}

// The new field value of a cell from its class and squared distance in cells (never negative
// and never NaN, so comparing with 0 is the same as a maximum with 0).
inline float far_value(CellClass cls, double squared, float cell32, float hd) {
    const float h = static_cast<float>(std::sqrt(squared > 0.0 ? squared : 0.0)) * cell32;
    switch (cls) {
        case CellClass::Surface:
            return std::min(h, hd);
        case CellClass::Inside:
            return (hd + hd) - h;
        default:
            return h;
    }
}

// How far (cells) the transform's value of a cell can exceed the cell's true distance D: the
// cell centre s nearest to the closest surface point is a seed (its own distance is at most half
// a cell diagonal) and at most D + sqrt(3)/2 cells away, so the value is at most
// sqrt((D + 0.866)^2 + 0.75) <= D + 1.07 for D >= 1; with room for the f32 roundings.
constexpr double kTransformExcess = 1.25;

// The transform's values (world units) of the Outside cells whose true distance may lie within
// kExactLevelReach cells of the level. Below lo the true distance D is surely short of it: the
// seed that gives a cell its value h lies |c - s| from it and its closest surface point d(s) from
// the seed, so D <= |c - s| + d(s) <= sqrt(2) h. Above hi it is surely past it (D >= h - 1.07).
struct ExactShell {
    double lo, hi;
    bool contains(float value) const {
        const double v = static_cast<double>(value);
        return v >= lo && v <= hi;
    }
};

ExactShell exact_shell(double iso_level, double cell) {
    const double level = std::fabs(iso_level) / cell;
    return {(level - kExactLevelReach) / std::sqrt(2.0) * (1.0 - 1e-6) * cell,
            (level + kExactLevelReach + kTransformExcess) * cell};
}

// The exact value of an Outside cell of the shell at centre p: its band distance where the band
// reached it (the nearest triangle is recorded already), else the nearest triangle's distance,
// which becomes its nearest triangle too. `hint` is the nearest triangle of the cell measured
// before in the same sweep (kNoTriangle for none), and becomes this cell's: neighbouring cells
// have near nearest triangles, and the search starts from that distance.
inline void exact_value(const TriangleTree& tree, Vec3 p, float band_distance, float& value,
                        std::uint32_t& nearest, std::uint32_t& hint) {
    if (std::isfinite(band_distance)) {
        value = band_distance;
        hint = nearest;
        return;
    }
    const std::uint64_t word = tree.nearest(p, hint);
    if (word == kEmptyBandWord) return;
    value = std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32));
    nearest = static_cast<std::uint32_t>(word);
    hint = nearest;
}

// The centre of cell (i, j, k), as the narrow band computes it.
inline Vec3 cell_centre(const VolumeFrame& v, std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return {v.origin.x + (static_cast<double>(i) + 0.5) * v.cell, v.origin.y + (static_cast<double>(j) + 0.5) * v.cell,
            v.origin.z + (static_cast<double>(k) + 0.5) * v.cell};
}

// Exact distances near the level over the dense volume, after the transform.
void exact_near_level(DistanceVolume& v, const InputSurface& surface, double iso_level) {
    const ExactShell shell = exact_shell(iso_level, v.cell);
    const TriangleTree tree(surface.positions, surface.triangles, v.cell);
    const std::size_t nx = v.nx, ny = v.ny;
    detail::parallel_ranges(
        ny * v.nz, std::max<std::size_t>(1, 4096 / nx), [&](std::size_t b, std::size_t e) {
            // Rows back and forth, so that each cell follows a neighbour.
            std::uint32_t hint = kNoTriangle;
            for (std::size_t r = b; r < e; ++r) {
                for (std::size_t ii = 0; ii < nx; ++ii) {
                    const std::size_t i = r % 2 == 0 ? ii : nx - 1 - ii;
                    const std::size_t c = r * nx + i;
                    if (v.classes[c] != CellClass::Outside || !shell.contains(v.values[c])) continue;
                    exact_value(tree, cell_centre(v, i, r % ny, r / ny), v.band_distance[c], v.values[c],
                                v.nearest_triangle[c], hint);
                }
            }
        });
}

// The same over the sparse volume's bricks with records: the shell lies within the far field's
// reach, where every brick has them and holds the dense volume's values.
void exact_near_level(SparseVolume& v, const InputSurface& surface, double iso_level) {
    const ExactShell shell = exact_shell(iso_level, v.cell);
    const TriangleTree tree(surface.positions, surface.triangles, v.cell);
    std::vector<std::uint64_t> held;
    for (std::uint64_t b = 0; b < v.brick_count(); ++b) {
        if (v.slots[b] != kUniformBrick) held.push_back(b);
    }
    detail::parallel_each(held.size(), 4, [&](std::size_t n) {
        const std::uint64_t b = held[n];
        const std::uint64_t i0 = (b % v.bx) * kBrickEdge, j0 = ((b / v.bx) % v.by) * kBrickEdge,
                            k0 = (b / (v.bx * v.by)) * kBrickEdge;
        VolumeBrick& brick = v.bricks[v.slots[b]];
        // A serpentine walk through the brick's cells in the grid, so that each cell follows a
        // neighbour.
        const std::uint64_t ex = std::min(kBrickEdge, v.nx - i0), ey = std::min(kBrickEdge, v.ny - j0),
                            ez = std::min(kBrickEdge, v.nz - k0);
        std::uint32_t hint = kNoTriangle;
        for (std::uint64_t z = 0; z < ez; ++z)
            for (std::uint64_t yy = 0; yy < ey; ++yy) {
                const std::uint64_t y = z % 2 == 0 ? yy : ey - 1 - yy;
                for (std::uint64_t xx = 0; xx < ex; ++xx) {
                    const std::uint64_t x = (z * ey + yy) % 2 == 0 ? xx : ex - 1 - xx;
                    const std::uint32_t l = SparseVolume::local(x, y, z);
                    if (brick.classes[l] != CellClass::Outside || !shell.contains(brick.values[l])) continue;
                    exact_value(tree, cell_centre(v, i0 + x, j0 + y, k0 + z), brick.band_distance[l],
                                brick.values[l], brick.nearest_triangle[l], hint);
                }
            }
    });
}

}  // namespace

std::vector<double> distance_transform_1d(std::span<const double> f) {
    std::vector<double> out(f.begin(), f.end());
    if (out.size() <= 1) return out;
    std::vector<std::uint32_t> q(out.size());
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::uint32_t>(i);
    LineScratch scratch(out.size());
    if (!envelope(q.data(), f.data(), f.size(), out.data(), out.size(), scratch))
        std::fill(out.begin(), out.end(), kInf);
    return out;
}

void extend_far_field(DistanceVolume& volume, double iso_level, InputSurface surface) {
    if (!volume.needs_far_field(iso_level)) return;
    const double cell = volume.cell;

    ProgressStage stage("sdf far field (EDT)", 0);
    const std::size_t nx = volume.nx, ny = volume.ny, nz = volume.nz;
    const std::size_t cells = volume.cell_count();
    CORVANE_CHECK(volume.band_distance.size() == cells && volume.classes.size() == cells &&
                      volume.values.size() == cells,
                  "distance volume arrays do not match its grid");
    CORVANE_CHECK(nx < (1ull << 32) && ny < (1ull << 32) && nz < (1ull << 32), "grid axis too long");
    if (cells == 0) {
        volume.far_field_done = true;
        return;
    }
    // The volume was sized for this array; memory may have been taken since.
    require_available_memory(cells * sizeof(double));
    // Squared distances in cells. Only lines that hold a finite value are ever written: a row
    // without a seed, and after the y pass a slice without one, stays +infinity and is tracked
    // by a flag instead (most of a large grid is far from the surface).
    CellBuffer<double> grid = allocate_cells<double>(cells);
    double* g = grid.get();
    const std::size_t slice = nx * ny;
    const float hd = saturating_f32(volume.half_diagonal);
    const float cell32 = saturating_f32(cell);
    const CellClass* classes = volume.classes.data();
    float* values = volume.values.data();

    // Seeds, (d / cell)^2 for a finite band distance d, and the pass along x.
    const double inv_cell = 1.0 / cell;
    const float* band = volume.band_distance.data();
    std::vector<std::uint8_t> row_seeded(ny * nz, 0);
    detail::parallel_ranges(ny * nz, std::max<std::size_t>(1, 16384 / nx), [&](std::size_t b, std::size_t e) {
        LineScratch scratch(nx);
        std::vector<std::uint32_t> q(nx);
        std::vector<double> f(nx);
        for (std::size_t r = b; r < e; ++r) {
            const float* d = band + r * nx;
            std::size_t m = 0;
            for (std::size_t i = 0; i < nx; ++i) {
                if (std::isfinite(d[i])) {
                    const double t = static_cast<double>(d[i]) * inv_cell;
                    q[m] = static_cast<std::uint32_t>(i);
                    f[m] = t * t;
                    ++m;
                }
            }
            if (m > 0) row_seeded[r] = envelope(q.data(), f.data(), m, g + r * nx, nx, scratch) ? 1 : 0;
        }
    });

    // Along y, one z-slice per item, blocks of neighbouring columns at a time over the seeded rows.
    constexpr std::size_t kBlockY = 16, kBlockZ = 32;
    std::vector<std::uint8_t> slice_seeded(nz, 0);
    detail::parallel_ranges(nz, 1, [&](std::size_t b, std::size_t e) {
        LineScratch scratch(ny);
        std::vector<std::uint32_t> rows(ny);
        std::vector<double> in(kBlockY * ny), out(kBlockY * ny);
        for (std::size_t k = b; k < e; ++k) {
            std::size_t m = 0;
            for (std::size_t j = 0; j < ny; ++j) {
                if (row_seeded[j + ny * k]) rows[m++] = static_cast<std::uint32_t>(j);
            }
            if (m == 0) continue;
            slice_seeded[k] = 1;
            if (ny == 1) continue;  // the row is its own transform
            double* s = g + k * slice;
            for (std::size_t i = 0; i < nx; i += kBlockY) {
                const std::size_t w = std::min(kBlockY, nx - i);
                transform_columns(s + i, w, nx, rows.data(), m, ny, in.data(), out.data(), scratch);
                for (std::size_t j = 0; j < ny; ++j) {
                    double* dst = s + j * nx + i;
                    for (std::size_t c = 0; c < w; ++c) dst[c] = out[c * ny + j];
                }
            }
        }
    });

    // Along z over the seeded slices, one block of columns per item, and the new values of the
    // block's cells straight from the transformed columns.
    std::vector<std::uint32_t> seeded;
    for (std::size_t k = 0; k < nz; ++k) {
        if (slice_seeded[k]) seeded.push_back(static_cast<std::uint32_t>(k));
    }
    if (seeded.empty()) {
        // No seed anywhere: every squared distance stays +infinity.
        detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c) values[c] = far_value(classes[c], kInf, cell32, hd);
        });
    } else {
        const std::size_t blocks_x = (nx + kBlockZ - 1) / kBlockZ;
        detail::parallel_ranges(ny * blocks_x, 1, [&](std::size_t b, std::size_t e) {
            LineScratch scratch(nz);
            std::vector<double> in(kBlockZ * nz), out(kBlockZ * nz);
            for (std::size_t item = b; item < e; ++item) {
                const std::size_t j = item / blocks_x, i = (item % blocks_x) * kBlockZ;
                const std::size_t w = std::min(kBlockZ, nx - i);
                const std::size_t first = j * nx + i;
                transform_columns(g + first, w, slice, seeded.data(), seeded.size(), nz, in.data(),
                                  out.data(), scratch);
                for (std::size_t k = 0; k < nz; ++k) {
                    const std::size_t c0 = first + k * slice;
                    for (std::size_t c = 0; c < w; ++c) {
                        values[c0 + c] = far_value(classes[c0 + c], out[c * nz + k], cell32, hd);
                    }
                }
            }
        });
    }
    grid.reset();
    if (!surface.triangles.empty()) exact_near_level(volume, surface, iso_level);
    volume.far_field_done = true;
    stage.finish();
}

namespace {

// The x pass of a seeded row, kept as its envelope: each parabola owns the cells from its start
// up to the next parabola's start (one record, so that evaluating a row touches one place).
struct RowParabola {
    std::uint32_t start, apex;
    double height;
};
using RowEnvelopes = std::vector<RowParabola>;

struct RowRef {
    std::uint32_t first = 0, count = 0;  // parabolas in the row's chunk; count 0: no seed
};

}  // namespace

double far_field_reach_cells(const VolumeFrame& volume, double iso_level, double margin_cells) {
    return std::fabs(iso_level) / volume.cell + margin_cells;
}

// The separable transform restricted to what the needed bricks depend on: every seeded row's x
// envelope (kept as parabolas, a size that grows with the band), then per brick column the y
// envelopes within reach of its needed cells and their z envelopes. Every line envelope gives
// the smallest rounded value over its samples and rounding is monotone, so the full transform
// holds at each cell the smallest rounded sum over all seeds; the restricted lines keep the seed
// that gives it wherever that lies within reach, so the values there are the same bits.
void extend_far_field(SparseVolume& v, double iso_level, double margin_cells, InputSurface surface) {
    if (!v.needs_far_field(iso_level)) return;
    if (!surface.triangles.empty()) margin_cells = std::max(margin_cells, kExactFarMargin);
    const double cell = v.cell;

    ProgressStage stage("sdf far field (EDT)", 0);
    const std::size_t nx = v.nx, ny = v.ny, nz = v.nz;
    CORVANE_CHECK(nx < (1ull << 32) && ny < (1ull << 32) && nz < (1ull << 32), "grid axis too long");
    CORVANE_CHECK(v.slots.size() == v.brick_count(), "sparse volume tables do not match its grid");
    if (v.cell_count() == 0) {
        v.far_field_done = true;
        return;
    }
    const float hd = saturating_f32(v.half_diagonal);
    const float cell32 = saturating_f32(cell);
    const double inv_cell = 1.0 / cell;
    const std::uint64_t bx = v.bx, by = v.by, bz = v.bz, bricks = v.brick_count();

    // Exact values within reach_cells past the level; the passes below look `window` cells along
    // y and z for them. A window as long as the grid holds every row and slice, and then nothing
    // needs a bound.
    const double reach_cells = far_field_reach_cells(v, iso_level, margin_cells);
    const std::size_t longest = std::max(ny, nz);
    const bool whole = !(reach_cells < static_cast<double>(longest));
    const std::size_t window = whole ? longest : static_cast<std::size_t>(std::ceil(reach_cells));
    const double limit = whole ? kInf : static_cast<double>(window + 1) * static_cast<double>(window + 1);

    // 1. Row envelopes, one chunk per row of bricks (bj, bk) holding its 64 cell rows, and per row
    // the strips of bricks along x with an apex within window + 1 cells: elsewhere the row's values
    // are at least limit.
    std::vector<RowEnvelopes> chunks(by * bz);
    std::vector<RowRef> rows(ny * nz);
    const std::size_t strip_words = (bx + 63) / 64;
    std::vector<std::uint64_t> near_strips(ny * nz * strip_words, 0);
    detail::parallel_each(by * bz, 1, [&](std::size_t chunk) {
        const std::uint64_t bj = chunk % by, bk = chunk / by;
        RowEnvelopes& out = chunks[chunk];
        LineScratch scratch(nx);
        std::vector<std::uint32_t> q;
        std::vector<double> f;
        for (std::uint64_t kl = 0; kl < kBrickEdge && bk * kBrickEdge + kl < nz; ++kl) {
            for (std::uint64_t jl = 0; jl < kBrickEdge && bj * kBrickEdge + jl < ny; ++jl) {
                q.clear();
                f.clear();
                for (std::uint64_t bi = 0; bi < bx; ++bi) {
                    const std::uint32_t slot = v.slots[bi + bx * (bj + by * bk)];
                    if (slot == kUniformBrick) continue;
                    const float* d = v.bricks[slot].band_distance + kBrickEdge * (jl + kBrickEdge * kl);
                    for (std::uint64_t il = 0; il < kBrickEdge && bi * kBrickEdge + il < nx; ++il) {
                        if (std::isfinite(d[il])) {
                            const double t = static_cast<double>(d[il]) * inv_cell;
                            q.push_back(static_cast<std::uint32_t>(bi * kBrickEdge + il));
                            f.push_back(t * t);
                        }
                    }
                }
                if (q.empty()) continue;
                const std::size_t row = (bj * kBrickEdge + jl) + ny * (bk * kBrickEdge + kl);
                RowRef& ref = rows[row];
                ref.first = static_cast<std::uint32_t>(out.size());
                const std::size_t top = build_envelope(q.data(), f.data(), 0, q.size(), nx, scratch);
                for (std::size_t k = 0; k <= top; ++k) {
                    out.push_back({scratch.start[k], static_cast<std::uint32_t>(scratch.v[k]), scratch.fv[k]});
                }
                ref.count = static_cast<std::uint32_t>(top + 1);
                std::uint64_t* strips = near_strips.data() + row * strip_words;
                std::size_t marked = 0;  // strips below this one are marked already
                for (std::size_t k = 0; k <= top; ++k) {
                    const std::size_t a = static_cast<std::size_t>(scratch.v[k]);
                    const std::size_t lo = std::max(marked, (a > window + 1 ? a - window - 1 : 0) >> kBrickShift);
                    const std::size_t hi = std::min<std::size_t>(bx - 1, (a + window + 1) >> kBrickShift);
                    for (std::size_t b = lo; b <= hi; ++b) strips[b >> 6] |= std::uint64_t{1} << (b & 63);
                    marked = std::max(marked, hi + 1);
                }
            }
        }
    });
    auto row_chunk = [&](std::size_t j, std::size_t k) -> const RowEnvelopes& {
        return chunks[(j >> kBrickShift) + by * (k >> kBrickShift)];
    };

    const bool any_seed = std::any_of(rows.begin(), rows.end(), [](const RowRef& r) { return r.count > 0; });

    // 2. The bricks whose values are needed: every brick with cell records, and every uniform
    // brick that may lie within reach of the level. A brick at Chebyshev distance D >= 1 bricks
    // from the nearest brick with a band distance is at least 8 (D - 1) + 1 cells from every
    // seed, and the field there is at least that far.
    constexpr std::uint16_t kFar = 0xFFFF;
    std::vector<std::uint16_t> distance(bricks, kFar);
    {
        std::deque<std::uint64_t> queue;
        for (std::uint64_t b = 0; b < bricks; ++b) {
            const std::uint32_t s = v.slots[b];
            if (s == kUniformBrick) continue;
            const float* d = v.bricks[s].band_distance;
            if (std::any_of(d, d + kBrickCells, [](float x) { return std::isfinite(x); })) {
                distance[b] = 0;
                queue.push_back(b);
            }
        }
        while (!queue.empty()) {
            const std::uint64_t b = queue.front();
            queue.pop_front();
            const std::uint16_t next = static_cast<std::uint16_t>(distance[b] + 1);
            if (8.0 * (next - 1) + 1.0 >= reach_cells || next == kFar) continue;
            const std::int64_t i = static_cast<std::int64_t>(b % bx),
                               j = static_cast<std::int64_t>((b / bx) % by),
                               k = static_cast<std::int64_t>(b / (bx * by));
            for (std::int64_t dz = -1; dz <= 1; ++dz)
                for (std::int64_t dy = -1; dy <= 1; ++dy)
                    for (std::int64_t dx = -1; dx <= 1; ++dx) {
                        const std::int64_t a = i + dx, c = j + dy, e = k + dz;
                        if (a < 0 || c < 0 || e < 0 || a >= static_cast<std::int64_t>(bx) ||
                            c >= static_cast<std::int64_t>(by) || e >= static_cast<std::int64_t>(bz))
                            continue;
                        const std::uint64_t n =
                            static_cast<std::uint64_t>(a) +
                            bx * (static_cast<std::uint64_t>(c) + by * static_cast<std::uint64_t>(e));
                        if (distance[n] != kFar) continue;
                        distance[n] = next;
                        queue.push_back(n);
                    }
        }
    }
    // Extraction and projection read the neighbours of cells with records too.
    for (std::uint64_t b = 0; b < bricks; ++b) {
        if (v.slots[b] == kUniformBrick) continue;
        const std::uint64_t i = b % bx, j = (b / bx) % by, k = b / (bx * by);
        for (std::uint64_t c = k > 0 ? k - 1 : 0; c <= std::min(bz - 1, k + 1); ++c)
            for (std::uint64_t r = j > 0 ? j - 1 : 0; r <= std::min(by - 1, j + 1); ++r)
                for (std::uint64_t a = i > 0 ? i - 1 : 0; a <= std::min(bx - 1, i + 1); ++a) {
                    std::uint16_t& d = distance[a + bx * (r + by * c)];
                    if (d == kFar) d = kFar - 1;
                }
    }
    {
        // Their values are all written below, with those of the bricks that had records.
        std::vector<std::uint64_t> fresh;
        for (std::uint64_t b = 0; b < bricks; ++b) {
            if (distance[b] != kFar && v.slots[b] == kUniformBrick) fresh.push_back(b);
        }
        require_available_memory(fresh.size() * sizeof(VolumeBrick));
        const std::uint32_t first = v.bricks.grow(static_cast<std::uint32_t>(fresh.size()));
        detail::parallel_each(fresh.size(), 64, [&](std::size_t n) {
            VolumeBrick& brick = v.bricks[first + static_cast<std::uint32_t>(n)];
            std::fill(std::begin(brick.band_distance), std::end(brick.band_distance), kInf);
            std::fill(std::begin(brick.nearest_triangle), std::end(brick.nearest_triangle), kNoTriangle);
            std::fill(std::begin(brick.classes), std::end(brick.classes), v.uniform[fresh[n]]);
        });
        for (std::size_t n = 0; n < fresh.size(); ++n)
            v.slots[fresh[n]] = first + static_cast<std::uint32_t>(n);
    }
    std::vector<std::uint16_t>().swap(distance);
    // What the uniform bricks left read: a bound the field lies beyond there.
    const float far = any_seed ? saturating_f32(reach_cells * cell) : std::numeric_limits<float>::infinity();
    v.uniform_value[static_cast<std::size_t>(CellClass::Outside)] = far;
    v.uniform_value[static_cast<std::size_t>(CellClass::Inside)] = (hd + hd) - far;

    // 3. Per brick column along z (bi, bj): the y pass over the slices its needed cells look at,
    // then the z pass at its needed cells, each as the smallest rounded sum over the rows or
    // slices within `window` cells. Every seed's contribution to a cell is at least its squared
    // distance from the cell, so a cell whose smallest contribution is below limit = (window + 1)^2
    // takes it from a seed within `window` cells along y and z, through a row and a slice whose
    // partial minima are below limit too: such a cell gets the bits of the full transform. Any
    // other cell lies at least window + 1 cells from every seed, beyond reach, and reads as that
    // bound; so a slice whose rows are all at or above limit can be passed over.
    constexpr std::size_t kPlane = kBrickEdge * kBrickEdge;  // (x, y) cells of a column slice
    // Slices of y-pass results a column keeps: every window of a brick fits without wrapping.
    const std::size_t slice_ring = std::min(std::bit_ceil(2 * window + 2 * kBrickEdge), std::bit_ceil(nz));
    // Rows evaluated at a strip's eight x positions, kept while a task moves along y through the
    // strip (neighbouring columns share most of their window): slot (k mod cached_slices,
    // j mod row_ring). All slices are kept while that takes at most 32 MiB, else a ring of them.
    const std::size_t row_ring = std::bit_ceil(std::min(2 * window + 2 * kBrickEdge, ny + kBrickEdge));
    const std::size_t cached_slices =
        nz * row_ring * kBrickEdge * sizeof(double) <= (std::size_t{32} << 20) ? nz : slice_ring;
    // Scratch per worker for the whole pass; cached rows are keyed by strip, row and slice, so
    // whatever a worker kept from its last strip is either still right or never matched.
    struct ColumnScratch {
        std::vector<double> g2, slice_min, g1_cache, g1_least;
        std::vector<std::uint64_t> g2_slice, g1_key;
    };
    tbb::enumerable_thread_specific<ColumnScratch> scratches([&] {
        ColumnScratch c;
        c.g2.resize(slice_ring * kPlane);
        c.slice_min.resize(slice_ring);
        c.g2_slice.resize(slice_ring);
        c.g1_cache.resize(cached_slices * row_ring * kBrickEdge);
        c.g1_least.resize(cached_slices * row_ring);
        c.g1_key.assign(cached_slices * row_ring, ~std::uint64_t{0});
        return c;
    });
    // One strip of columns along y per item, so that a worker keeps the rows it evaluated.
    detail::parallel_ranges(any_seed ? bx : 0, 1, [&](std::size_t first_strip, std::size_t end_strip) {
        ColumnScratch& scratch = scratches.local();
        std::vector<double>& g2 = scratch.g2;
        std::vector<double>& slice_min = scratch.slice_min;
        std::vector<double>& g1_cache = scratch.g1_cache;
        std::vector<double>& g1_least = scratch.g1_least;
        std::vector<std::uint64_t>& g2_slice = scratch.g2_slice;
        std::vector<std::uint64_t>& g1_key = scratch.g1_key;
        double acc[kBrickCells];
        for (std::size_t column = first_strip * by; column < end_strip * by; ++column) {
            const std::uint64_t bi = column / by, bj = column % by;
            const std::size_t i0 = bi * kBrickEdge, j0 = bj * kBrickEdge;
            const std::size_t width = std::min<std::size_t>(kBrickEdge, nx - i0);
            const std::size_t jlo = j0 > window ? j0 - window : 0,
                              jhi = std::min(ny, j0 + kBrickEdge + window);
            std::fill(g2_slice.begin(), g2_slice.end(), ~std::uint64_t{0});
            // The y pass at the column's cells of slice k, (x, y) at x + 8 y: the smallest rounded
            // sum over the seeded rows of the window, all eight x at once.
            auto y_pass = [&](std::size_t k) -> const double* {
                const std::size_t s = k & (slice_ring - 1);
                double* dst = g2.data() + s * kPlane;
                if (g2_slice[s] == k) return dst;
                g2_slice[s] = k;
                std::fill(dst, dst + kPlane, kInf);
                for (std::size_t j = jlo; j < jhi; ++j) {
                    const RowRef& ref = rows[j + ny * k];
                    if (!((near_strips[(j + ny * k) * strip_words + (bi >> 6)] >> (bi & 63)) & 1)) continue;
                    const std::size_t slot = (k % cached_slices) * row_ring + (j & (row_ring - 1));
                    const std::uint64_t key = (bi * ny + j) * nz + k;
                    double* g1 = g1_cache.data() + slot * kBrickEdge;
                    if (g1_key[slot] != key) {
                        const RowParabola* row = row_chunk(j, k).data() + ref.first;
                        std::size_t p = static_cast<std::size_t>(
                                            std::upper_bound(row, row + ref.count, static_cast<std::uint32_t>(i0),
                                                             [](std::uint32_t x, const RowParabola& r) {
                                                                 return x < r.start;
                                                             }) -
                                            row) -
                                        1;
                        double least = kInf;
                        for (std::size_t w = 0; w < kBrickEdge; ++w) {
                            const std::size_t x = i0 + w;
                            while (p + 1 < ref.count && row[p + 1].start <= x) ++p;
                            g1[w] = w < width ? parabola_at(static_cast<double>(row[p].apex), row[p].height,
                                                            static_cast<double>(x))
                                              : kInf;
                            least = std::min(least, g1[w]);
                        }
                        g1_key[slot] = key;
                        g1_least[slot] = least;
                    }
                    if (!(g1_least[slot] < limit)) continue;  // every sum through this row is past reach
                    for (std::size_t jl = 0; jl < kBrickEdge; ++jl) {
                        const double t = static_cast<double>(j0 + jl) - static_cast<double>(j);
                        const double tt = t * t;
                        // Sums at or past the limit read as the bound whatever their value.
                        if (!(tt + g1_least[slot] < limit)) continue;
                        double* a = dst + jl * kBrickEdge;
                        for (std::size_t w = 0; w < kBrickEdge; ++w) a[w] = std::min(a[w], tt + g1[w]);
                    }
                }
                slice_min[s] = *std::min_element(dst, dst + kPlane);
                return dst;
            };
            // The z pass at the needed bricks, bottom to top, so that each slice's y pass runs once:
            // the smallest rounded sum over the slices of the window, a whole (x, y) plane at once.
            for (std::uint64_t bk = 0; bk < bz; ++bk) {
                const std::uint32_t slot = v.slots[bi + bx * (bj + by * bk)];
                if (slot == kUniformBrick) continue;
                check_cancel();  // per brick: with a long window one column is seconds of work
                const std::size_t k0 = bk * kBrickEdge;
                const std::int64_t lo = static_cast<std::int64_t>(k0 > window ? k0 - window : 0),
                                   hi = static_cast<std::int64_t>(std::min(nz, k0 + kBrickEdge + window));
                for (std::int64_t k = lo; k < hi; ++k) y_pass(static_cast<std::size_t>(k));
                for (std::size_t kl = 0; kl < kBrickEdge; ++kl) {
                    // The nearest slices first; then a slice whose smallest value plus its squared
                    // step cannot beat the largest sum so far (nor the limit) is passed over.
                    double* a = acc + kl * kPlane;
                    std::fill(a, a + kPlane, kInf);
                    const std::int64_t here = static_cast<std::int64_t>(k0 + kl);
                    auto add = [&](std::int64_t k, double bound) {
                        if (k < lo || k >= hi) return;
                        const std::size_t s = static_cast<std::size_t>(k) & (slice_ring - 1);
                        const double t = static_cast<double>(here - k);
                        const double tt = t * t;
                        if (!(tt + slice_min[s] < bound)) return;
                        const double* g = g2.data() + s * kPlane;
                        for (std::size_t c = 0; c < kPlane; ++c) a[c] = std::min(a[c], tt + g[c]);
                    };
                    constexpr std::int64_t kNear = 2;
                    for (std::int64_t t = -kNear; t <= kNear; ++t) add(here + t, limit);
                    const double largest = std::min(*std::max_element(a, a + kPlane), limit);
                    for (std::int64_t t = kNear + 1; t < hi - lo; ++t) {
                        if (static_cast<double>(t) * static_cast<double>(t) >= largest) break;
                        add(here - t, largest);
                        add(here + t, largest);
                    }
                }
                VolumeBrick& brick = v.bricks[slot];
                for (std::size_t l = 0; l < kBrickCells; ++l)
                    brick.values[l] = far_value(brick.classes[l], std::min(acc[l], limit), cell32, hd);
            }
        }
    });
    if (!any_seed) {
        // No seed anywhere: every squared distance stays +infinity.
        detail::parallel_each(v.bricks.size(), 64, [&](std::size_t n) {
            VolumeBrick& brick = v.bricks[static_cast<std::uint32_t>(n)];
            for (std::size_t l = 0; l < kBrickCells; ++l)
                brick.values[l] = far_value(brick.classes[l], kInf, cell32, hd);
        });
    }
    if (!surface.triangles.empty()) exact_near_level(v, surface, iso_level);
    v.far_field_done = true;
    stage.finish();
}

}  // namespace corvane
