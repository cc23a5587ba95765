// Far-field extension of the distance volume: a separable Euclidean distance transform
// (Felzenszwalb and Huttenlocher, "Distance Transforms of Sampled Functions") of the band's
// squared distances along x, then y, then z in one f64 array, skipping the lines that hold no seed.
#include "core/sdf/far_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/sdf/distance_volume.hpp"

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
    // Evaluation: x lies on parabola k(x) = the number of breakpoints z[1..top] below x (a
    // parabola is only pushed above the previous breakpoint, so they increase strictly).
    // Parabola k starts at the first x above z[k]; marking each start with its k (a later
    // parabola starting at the same x wins) and carrying the largest mark along x assigns every
    // x without a data-dependent branch.
    const std::size_t top = k;
    std::uint32_t* owner = s.owner.data();
    std::fill(owner, owner + n + 1, 0u);
    const double last = static_cast<double>(n - 1);
    for (k = 1; k <= top; ++k) {
        // Never NaN: samples are finite and positions distinct, so the lifted heights are finite
        // and an intersection is at worst infinite.
        const double zk = z[k];
        std::size_t start;
        if (!(zk >= 0.0)) {
            start = 0;
        } else if (zk >= last) {
            start = n;
        } else {
            start = static_cast<std::size_t>(std::floor(zk)) + 1;
        }
        owner[start] = static_cast<std::uint32_t>(k);
    }
    std::uint32_t current = 0;
    for (std::size_t xi = 0; xi < n; ++xi) {
        current = std::max(current, owner[xi]);
        const double t = static_cast<double>(xi) - v[current];
        out[xi] = t * t + fv[current];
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
    if (volume.far_field_done) return;
    const double cell = volume.cell;
    if (volume.band_cells * cell > std::fabs(iso_level) + cell) return;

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

}  // namespace corvane
