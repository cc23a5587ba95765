// Far-field extension of the distance volume: a separable Euclidean distance transform
// (Felzenszwalb and Huttenlocher, "Distance Transforms of Sampled Functions") of the band's
// squared distances along x, then y, then z in one f64 array, skipping the lines that hold no seed.
#include "core/sdf/far_field.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/sparse_volume.hpp"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Envelope scratch for lines of up to n samples: parabola apexes v, their heights f(v[k]), the
// lifted heights f(v[k]) + v[k]^2 that every intersection with a later parabola starts from, the
// breakpoints z and the evaluation marks.
struct LineScratch {
    std::vector<double> v;
    std::vector<double> fv;
    std::vector<double> lifted;
    std::vector<double> z;
    std::vector<std::uint32_t> owner;  // evaluation marks, n + 1
    explicit LineScratch(std::size_t n) : v(n), fv(n), lifted(n), z(n + 1), owner(n + 1) {}
};

// The envelope's parabolas from the first finite sample i on (n > 1): apexes in s.v, heights in
// s.fv, breakpoints in s.z; returns the index of the last parabola.
std::size_t build_envelope(const std::uint32_t* q, const double* f, std::size_t i, std::size_t m, LineScratch& s) {
    double* v = s.v.data();
    double* fv = s.fv.data();
    double* lifted = s.lifted.data();
    double* z = s.z.data();
    std::size_t k = 0;
    v[0] = static_cast<double>(q[i]);
    fv[0] = f[i];
    lifted[0] = fv[0] + v[0] * v[0];
    z[0] = -kInf;
    z[1] = kInf;
    for (++i; i < m; ++i) {
        const double fq = f[i];
        if (!std::isfinite(fq)) continue;
        const double qd = static_cast<double>(q[i]);
        const double lift = fq + qd * qd;
        const double twice = 2.0 * qd;
        double sx = (lift - lifted[k]) / (twice - 2.0 * v[k]);
        // k > 0: an intersection at -infinity (only from samples near the f64 limit) replaces
        // the first parabola instead of stepping before the start of the envelope.
        while (k > 0 && sx <= z[k]) {
            --k;
            sx = (lift - lifted[k]) / (twice - 2.0 * v[k]);
        }
        if (k == 0 && sx <= z[0]) {
            v[0] = qd;
            fv[0] = fq;
            lifted[0] = lift;
            continue;
        }
        ++k;
        v[k] = qd;
        fv[k] = fq;
        lifted[k] = lift;
        z[k] = sx;
        z[k + 1] = kInf;
    }
    return k;
}

// The first x in [0, n] that parabola k (k >= 1) of the envelope owns; n when it owns none.
inline std::size_t parabola_start(double zk, std::size_t n) {
    // Never NaN: samples are finite and positions distinct, so the lifted heights are finite
    // and an intersection is at worst infinite.
    const double last = static_cast<double>(n - 1);
    if (!(zk >= 0.0)) return 0;
    if (zk >= last) return n;
    return static_cast<std::size_t>(std::floor(zk)) + 1;
}

// Lower envelope of the parabolas (x - q[i])^2 + f[i] over the samples i < m whose f is finite
// (positions strictly increasing, every other position of the line counts as +infinity),
// evaluated at x = 0 .. n - 1 into out. Returns false and writes nothing when no sample is
// finite: the whole line is +infinity.
bool envelope(const std::uint32_t* q, const double* f, std::size_t m, double* out, std::size_t n,
              LineScratch& s) {
    std::size_t i = 0;
    while (i < m && !std::isfinite(f[i])) ++i;
    if (i == m) return false;
    if (n == 1) {  // a single sample passes through unchanged
        out[0] = f[i];
        return true;
    }
    std::size_t k = build_envelope(q, f, i, m, s);
    const double* v = s.v.data();
    const double* fv = s.fv.data();
    const double* z = s.z.data();
    // Evaluation: x lies on parabola k(x) = the number of breakpoints z[1..top] below x (a
    // parabola is only pushed above the previous breakpoint, so they increase strictly).
    // Parabola k starts at the first x above z[k]; marking each start with its k (a later
    // parabola starting at the same x wins) and carrying the largest mark along x assigns every
    // x without a data-dependent branch.
    const std::size_t top = k;
    std::uint32_t* owner = s.owner.data();
    std::fill(owner, owner + n + 1, 0u);
    for (k = 1; k <= top; ++k) owner[parabola_start(z[k], n)] = static_cast<std::uint32_t>(k);
    std::uint32_t current = 0;
    for (std::size_t xi = 0; xi < n; ++xi) {
        current = std::max(current, owner[xi]);
        const double t = static_cast<double>(xi) - v[current];
        out[xi] = t * t + fv[current];
    }
    return true;
}

// envelope() evaluated only at the ascending positions xs[0 .. count - 1] into out[0 .. count - 1]:
// the same parabolas, the same choice among them at each position, the same arithmetic.
bool envelope_at(const std::uint32_t* q, const double* f, std::size_t m, std::size_t n, const std::uint32_t* xs,
                 std::size_t count, double* out, LineScratch& s) {
    std::size_t i = 0;
    while (i < m && !std::isfinite(f[i])) ++i;
    if (i == m) return false;
    if (n == 1) {  // a single sample passes through unchanged
        std::fill(out, out + count, f[i]);
        return true;
    }
    const std::size_t top = build_envelope(q, f, i, m, s);
    // Parabola k owns the positions from its start on; the starts do not decrease with k.
    std::size_t k = 0;
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t x = xs[c];
        while (k < top && parabola_start(s.z[k + 1], n) <= x) ++k;
        const double t = static_cast<double>(x) - s.v[k];
        out[c] = t * t + s.fv[k];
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

void extend_far_field(DistanceVolume& volume, double iso_level) {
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
    volume.far_field_done = true;
    stage.finish();
}

namespace {

// Cells beyond the level within which the sparse far field gives exact values: extraction reads
// the cells next to the level set, smoothing and the level projection move vertices by a cell or
// two at most.
constexpr double kFarMargin = 8.0;

// Largest slab of y-transformed values one task keeps for its z envelopes.
constexpr std::size_t kSlabBytes = std::size_t{32} << 20;

// The x pass of one seeded row, kept as its envelope: parabola k has its apex at `apex[k]`,
// height `height[k]`, and owns the cells from `start[k]` up to the next parabola's start.
struct RowEnvelopes {
    std::vector<std::uint32_t> apex;
    std::vector<double> height;
    std::vector<std::uint32_t> start;
};

struct RowRef {
    std::uint32_t first = 0, count = 0;  // parabolas in the row's chunk; count 0: no seed
};

}  // namespace

// The separable transform restricted to what the needed bricks depend on: every seeded row's x
// envelope (kept as parabolas, a size that grows with the band), then per grid column x = i the
// y envelopes of the seeded slices and the z envelopes of the columns (i, j) that hold needed
// cells. Each line runs exactly the envelope the full transform runs over it, so the values are
// the same bits.
void extend_far_field(SparseVolume& v, double iso_level) {
    if (!v.needs_far_field(iso_level)) return;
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

    // 1. Row envelopes, one chunk per row of bricks (bj, bk) holding its 64 cell rows.
    std::vector<RowEnvelopes> chunks(by * bz);
    std::vector<RowRef> rows(ny * nz);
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
                RowRef& ref = rows[(bj * kBrickEdge + jl) + ny * (bk * kBrickEdge + kl)];
                ref.first = static_cast<std::uint32_t>(out.apex.size());
                if (nx == 1) {  // a single sample passes through unchanged
                    out.apex.push_back(0);
                    out.height.push_back(f[0]);
                    out.start.push_back(0);
                    ref.count = 1;
                    continue;
                }
                const std::size_t top = build_envelope(q.data(), f.data(), 0, q.size(), scratch);
                for (std::size_t k = 0; k <= top; ++k) {
                    out.apex.push_back(static_cast<std::uint32_t>(scratch.v[k]));
                    out.height.push_back(scratch.fv[k]);
                    out.start.push_back(
                        k == 0 ? 0u : static_cast<std::uint32_t>(parabola_start(scratch.z[k], nx)));
                }
                ref.count = static_cast<std::uint32_t>(top + 1);
            }
        }
    });
    auto row_chunk = [&](std::size_t j, std::size_t k) -> const RowEnvelopes& {
        return chunks[(j >> kBrickShift) + by * (k >> kBrickShift)];
    };

    // Seeded rows per slice and the seeded slices.
    std::vector<std::vector<std::uint32_t>> slice_rows(nz);
    std::vector<std::uint32_t> seeded;
    for (std::size_t k = 0; k < nz; ++k) {
        for (std::size_t j = 0; j < ny; ++j) {
            if (rows[j + ny * k].count > 0) slice_rows[k].push_back(static_cast<std::uint32_t>(j));
        }
        if (!slice_rows[k].empty()) seeded.push_back(static_cast<std::uint32_t>(k));
    }

    // 2. The bricks whose values are needed: every brick with cell records, and every uniform
    // brick that may lie within reach of the level. A brick at Chebyshev distance D >= 1 bricks
    // from the nearest brick with a band distance is at least 8 (D - 1) + 1 cells from every
    // seed, and the field there is at least that far.
    const double reach_cells = std::fabs(iso_level) / cell + kFarMargin;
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
    std::uint64_t added = 0;
    for (std::uint64_t b = 0; b < bricks; ++b) added += distance[b] != kFar && v.slots[b] == kUniformBrick;
    require_available_memory(added * sizeof(VolumeBrick));
    {
        std::vector<std::uint64_t> fresh;
        fresh.reserve(added);
        for (std::uint64_t b = 0; b < bricks; ++b) {
            if (distance[b] != kFar && v.slots[b] == kUniformBrick) fresh.push_back(b);
        }
        const std::uint32_t first = v.bricks.grow(static_cast<std::uint32_t>(added));
        detail::parallel_each(fresh.size(), 64, [&](std::size_t n) {
            VolumeBrick& brick = v.bricks[first + static_cast<std::uint32_t>(n)];
            std::fill(std::begin(brick.band_distance), std::end(brick.band_distance), kInf);
            std::fill(std::begin(brick.nearest_triangle), std::end(brick.nearest_triangle), kNoTriangle);
            std::fill(std::begin(brick.classes), std::end(brick.classes), v.uniform[fresh[n]]);
            std::fill(std::begin(brick.values), std::end(brick.values),
                      v.uniform_value[static_cast<std::size_t>(v.uniform[fresh[n]])]);
        });
        for (std::size_t n = 0; n < fresh.size(); ++n)
            v.slots[fresh[n]] = first + static_cast<std::uint32_t>(n);
    }
    std::vector<std::uint16_t>().swap(distance);
    // What the uniform bricks left read: a bound the field lies beyond there.
    const float far =
        seeded.empty() ? std::numeric_limits<float>::infinity() : saturating_f32(reach_cells * cell);
    v.uniform_value[static_cast<std::size_t>(CellClass::Outside)] = far;
    v.uniform_value[static_cast<std::size_t>(CellClass::Inside)] = (hd + hd) - far;

    // 3. Per brick column along x (eight grid columns x = i at once, so that each row envelope is
    // read once for all of them): the y envelopes of the seeded slices, then the z envelopes of
    // the columns (i, j) that hold needed cells, straight into the bricks.
    const std::size_t slices = seeded.size();
    detail::parallel_ranges(bx, 1, [&](std::size_t b, std::size_t e) {
        LineScratch scratch(std::max({nx, ny, nz}));
        std::vector<double> in(kBrickEdge * ny), out(std::max(ny, nz));
        std::vector<std::uint32_t> needed_j, needed_k;
        std::vector<double> g2;
        for (std::size_t bi = b; bi < e; ++bi) {
            const std::size_t i0 = bi * kBrickEdge, brick_width = std::min<std::size_t>(kBrickEdge, nx - i0);
            needed_j.clear();
            for (std::uint64_t bj = 0; bj < by; ++bj) {
                bool any = false;
                for (std::uint64_t bk = 0; bk < bz && !any; ++bk)
                    any = v.slots[bi + bx * (bj + by * bk)] != kUniformBrick;
                if (!any) continue;
                for (std::uint64_t j = bj * kBrickEdge;
                     j < std::min<std::uint64_t>(ny, (bj + 1) * kBrickEdge); ++j)
                    needed_j.push_back(static_cast<std::uint32_t>(j));
            }
            if (needed_j.empty()) continue;
            const std::size_t columns = needed_j.size();
            // Up to eight grid columns at once, fewer where a slab of (j, slice) values would
            // take more than kSlabBytes (wide, deep grids).
            const std::size_t per_column = std::max<std::size_t>(1, columns * slices * sizeof(double));
            const std::size_t step = std::clamp<std::size_t>(kSlabBytes / per_column, 1, kBrickEdge);
            for (std::size_t i_first = i0; i_first < i0 + brick_width; i_first += step) {
                const std::size_t width = std::min(step, i0 + brick_width - i_first);
                g2.assign(width * columns * slices, 0.0);
                for (std::size_t s = 0; s < slices; ++s) {
                    const std::size_t k = seeded[s];
                    const std::vector<std::uint32_t>& rs = slice_rows[k];
                    const std::size_t m = rs.size();
                    // in[w * m + r]: row rs[r] of the slice evaluated at x = i_first + w.
                    for (std::size_t r = 0; r < m; ++r) {
                        const RowEnvelopes& env = row_chunk(rs[r], k);
                        const RowRef& ref = rows[rs[r] + ny * k];
                        const std::uint32_t* starts = env.start.data() + ref.first;
                        std::size_t p =
                            static_cast<std::size_t>(std::upper_bound(starts, starts + ref.count,
                                                                      static_cast<std::uint32_t>(i_first)) -
                                                     starts) -
                            1;
                        for (std::size_t w = 0; w < width; ++w) {
                            const std::uint32_t x = static_cast<std::uint32_t>(i_first + w);
                            while (p + 1 < ref.count && starts[p + 1] <= x) ++p;
                            const double t =
                                static_cast<double>(x) - static_cast<double>(env.apex[ref.first + p]);
                            in[w * m + r] = t * t + env.height[ref.first + p];
                        }
                    }
                    for (std::size_t w = 0; w < width; ++w) {
                        double* dst = g2.data() + w * columns * slices;
                        if (ny == 1) {  // the row is its own transform
                            dst[s] = in[w * m];
                            continue;
                        }
                        envelope_at(rs.data(), in.data() + w * m, m, ny, needed_j.data(), columns, out.data(),
                                    scratch);
                        for (std::size_t n = 0; n < columns; ++n) dst[n * slices + s] = out[n];
                    }
                }
                for (std::size_t w = 0; w < width; ++w) {
                    const std::uint64_t i = i_first + w;
                    for (std::size_t n = 0; n < columns; ++n) {
                        const std::uint64_t j = needed_j[n];
                        // The column's cells in bricks with records, in ascending order.
                        needed_k.clear();
                        for (std::uint64_t bk = 0; bk < bz; ++bk) {
                            if (v.slots[bi + bx * ((j >> kBrickShift) + by * bk)] == kUniformBrick) continue;
                            for (std::uint64_t k = bk * kBrickEdge;
                                 k < std::min<std::uint64_t>(nz, (bk + 1) * kBrickEdge); ++k)
                                needed_k.push_back(static_cast<std::uint32_t>(k));
                        }
                        if (!envelope_at(seeded.data(), g2.data() + (w * columns + n) * slices, slices, nz,
                                         needed_k.data(), needed_k.size(), out.data(), scratch))
                            std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(needed_k.size()),
                                      kInf);
                        for (std::size_t c = 0; c < needed_k.size(); ++c) {
                            const std::uint64_t k = needed_k[c];
                            VolumeBrick& brick =
                                v.bricks[v.slots[bi + bx * ((j >> kBrickShift) + by * (k >> kBrickShift))]];
                            const std::uint32_t l = SparseVolume::local(i, j, k);
                            brick.values[l] = far_value(brick.classes[l], out[c], cell32, hd);
                        }
                    }
                }
            }
        }
    });
    v.far_field_done = true;
    stage.finish();
}

}  // namespace corvane
