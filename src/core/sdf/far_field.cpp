// Far-field extension of the distance volume: a separable Euclidean distance transform
// (Felzenszwalb and Huttenlocher, "Distance Transforms of Sampled Functions") of the band's
// squared distances along x, then y, then z, in one f64 array transformed in place.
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

// Envelope scratch for lines of up to n samples: parabola apexes v, their heights f(v[k]) (kept
// so the line can be overwritten in place) and the breakpoints z.
struct LineScratch {
    std::vector<std::uint32_t> v;
    std::vector<double> fv;
    std::vector<double> z;
    explicit LineScratch(std::size_t n) : v(n), fv(n), z(n + 1) {}
};

// Lower envelope of the parabolas (x - q)^2 + f[q] over the finite samples, evaluated at every x
// and written over f. A line without finite samples becomes all +infinity.
void transform_line(double* f, std::size_t n, LineScratch& s) {
    if (n <= 1) return;
    std::size_t first = 0;
    while (first < n && !std::isfinite(f[first])) ++first;
    if (first == n) {
        std::fill(f, f + n, kInf);
        return;
    }
    std::uint32_t* v = s.v.data();
    double* fv = s.fv.data();
    double* z = s.z.data();
    std::size_t k = 0;
    v[0] = static_cast<std::uint32_t>(first);
    fv[0] = f[first];
    z[0] = -kInf;
    z[1] = kInf;
    for (std::size_t qi = first + 1; qi < n; ++qi) {
        const double fq = f[qi];
        if (!std::isfinite(fq)) continue;
        const double q = static_cast<double>(qi);
        double vk = static_cast<double>(v[k]);
        double sx = ((fq + q * q) - (fv[k] + vk * vk)) / (2.0 * q - 2.0 * vk);
        // k > 0: an intersection at -infinity (only from samples near the f64 limit) replaces
        // the first parabola instead of stepping before the start of the envelope.
        while (k > 0 && sx <= z[k]) {
            --k;
            vk = static_cast<double>(v[k]);
            sx = ((fq + q * q) - (fv[k] + vk * vk)) / (2.0 * q - 2.0 * vk);
        }
        if (k == 0 && sx <= z[0]) {
            v[0] = static_cast<std::uint32_t>(qi);
            fv[0] = fq;
            continue;
        }
        ++k;
        v[k] = static_cast<std::uint32_t>(qi);
        fv[k] = fq;
        z[k] = sx;
        z[k + 1] = kInf;
    }
    k = 0;
    for (std::size_t xi = 0; xi < n; ++xi) {
        const double x = static_cast<double>(xi);
        while (z[k + 1] < x) ++k;
        const double t = x - static_cast<double>(v[k]);
        f[xi] = t * t + fv[k];
    }
}

bool has_finite(const double* f, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(f[i])) return true;
    }
    return false;
}

// Transforms every line of `count` samples at `stride` that starts at base + b for b in
// [0, width), gathering the block into `buffer` so the strided reads are whole cache lines.
void transform_block(double* base, std::size_t width, std::size_t count, std::size_t stride, double* buffer,
                     LineScratch& scratch) {
    for (std::size_t q = 0; q < count; ++q) {
        const double* src = base + q * stride;
        for (std::size_t b = 0; b < width; ++b) buffer[b * count + q] = src[b];
    }
    bool any = false;
    for (std::size_t b = 0; b < width; ++b) {
        double* line = buffer + b * count;
        if (!has_finite(line, count)) continue;
        transform_line(line, count, scratch);
        any = true;
    }
    if (!any) return;
    for (std::size_t q = 0; q < count; ++q) {
        double* dst = base + q * stride;
        for (std::size_t b = 0; b < width; ++b) dst[b] = buffer[b * count + q];
    }
}

}  // namespace

std::vector<double> distance_transform_1d(std::span<const double> f) {
    std::vector<double> out(f.begin(), f.end());
    LineScratch scratch(out.size());
    transform_line(out.data(), out.size(), scratch);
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
    std::unique_ptr<double[]> grid(new double[cells]);
    double* g = grid.get();

    // Seeds: squared band distance in cells.
    const double inv_cell = 1.0 / cell;
    const float* band = volume.band_distance.data();
    detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            const float d = band[c];
            if (std::isfinite(d)) {
                const double t = static_cast<double>(d) * inv_cell;
                g[c] = t * t;
            } else {
                g[c] = kInf;
            }
        }
    });

    // Along x: rows are contiguous; a row without a seed stays +infinity.
    detail::parallel_ranges(ny * nz, std::max<std::size_t>(1, 16384 / nx), [&](std::size_t b, std::size_t e) {
        LineScratch scratch(nx);
        for (std::size_t r = b; r < e; ++r) {
            double* row = g + r * nx;
            if (has_finite(row, nx)) transform_line(row, nx, scratch);
        }
    });

    // Along y, one z-slice per item, and along z, one block of columns per item. Every line is
    // transformed on its own, so any split of the work gives the same numbers.
    constexpr std::size_t kBlockY = 16, kBlockZ = 32;
    detail::parallel_ranges(nz, 1, [&](std::size_t b, std::size_t e) {
        LineScratch scratch(ny);
        std::vector<double> buffer(kBlockY * ny);
        for (std::size_t k = b; k < e; ++k) {
            double* slice = g + k * nx * ny;
            for (std::size_t i = 0; i < nx; i += kBlockY) {
                transform_block(slice + i, std::min(kBlockY, nx - i), ny, nx, buffer.data(), scratch);
            }
        }
    });
    const std::size_t blocks_x = (nx + kBlockZ - 1) / kBlockZ;
    detail::parallel_ranges(ny * blocks_x, 1, [&](std::size_t b, std::size_t e) {
        LineScratch scratch(nz);
        std::vector<double> buffer(kBlockZ * nz);
        for (std::size_t item = b; item < e; ++item) {
            const std::size_t j = item / blocks_x, i = (item % blocks_x) * kBlockZ;
            transform_block(g + j * nx + i, std::min(kBlockZ, nx - i), nz, nx * ny, buffer.data(), scratch);
        }
    });

    // New values straight into the volume.
    const float hd = static_cast<float>(volume.half_diagonal);
    const float cell32 = static_cast<float>(cell);
    const CellClass* classes = volume.classes.data();
    float* values = volume.values.data();
    detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            // fmax maps a NaN to 0, as a maximum that ignores NaN does.
            const float h = static_cast<float>(std::sqrt(std::fmax(g[c], 0.0))) * cell32;
            switch (classes[c]) {
                case CellClass::Surface:
                    values[c] = std::min(h, hd);
                    break;
                case CellClass::Inside:
                    values[c] = (hd + hd) - h;
                    break;
                default:
                    values[c] = h;
                    break;
            }
        }
    });
    volume.far_field_done = true;
    stage.finish();
}

}  // namespace corvane
