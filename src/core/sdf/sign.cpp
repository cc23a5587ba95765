// Sign classification of the distance volume: gap sealing by Surface dilation, exterior flood
// fill from the grid corner, unsealing from the outside, and the clamped field values.
#include "core/sdf/sign.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/sdf/distance_volume.hpp"

namespace corvane {
namespace {

constexpr std::uint8_t kUnknown = static_cast<std::uint8_t>(CellClass::Unknown);
constexpr std::uint8_t kSurface = static_cast<std::uint8_t>(CellClass::Surface);
constexpr std::uint8_t kInside = static_cast<std::uint8_t>(CellClass::Inside);
constexpr std::uint8_t kOutside = static_cast<std::uint8_t>(CellClass::Outside);

// Rows of one z-slab, with the face-neighbour rows of each; a missing neighbour row reads as a
// row of Unknown cells, which no rule below looks for.
struct RowNeighbours {
    const std::uint8_t* ym;
    const std::uint8_t* yp;
    const std::uint8_t* zm;
    const std::uint8_t* zp;
};

// One double-buffered pass over every row: body(row_index, cur, neighbours, out) writes a new row
// from the previous array only. Returns whether any cell changed.
template <class RowBody>
bool row_pass(const std::uint8_t* old, std::uint8_t* out, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz,
              RowBody&& body) {
    std::vector<std::uint8_t> blank(nx, kUnknown);
    std::atomic<bool> changed{false};
    detail::parallel_ranges(ny * nz, std::max<std::uint64_t>(1, 65536 / std::max<std::uint64_t>(nx, 1)),
                            [&](std::size_t begin, std::size_t end) {
                                bool local = false;
                                for (std::size_t r = begin; r < end; ++r) {
                                    std::uint64_t j = r % ny, k = r / ny;
                                    const std::uint8_t* cur = old + r * nx;
                                    RowNeighbours n{j > 0 ? cur - nx : blank.data(),
                                                    j + 1 < ny ? cur + nx : blank.data(),
                                                    k > 0 ? cur - nx * ny : blank.data(),
                                                    k + 1 < nz ? cur + nx * ny : blank.data()};
                                    local |= body(r, cur, n, out + r * nx);
                                }
                                if (local) changed.store(true, std::memory_order_relaxed);
                            });
    return changed.load();
}

// Sealing: an Unknown cell with a Surface face neighbour becomes Surface.
bool seal_pass(const std::uint8_t* old, std::uint8_t* out, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    return row_pass(old, out, nx, ny, nz,
                    [nx](std::uint64_t, const std::uint8_t* cur, const RowNeighbours& n, std::uint8_t* dst) {
                        std::uint8_t diff = 0;
                        for (std::uint64_t i = 0; i < nx; ++i) {
                            bool near = (n.ym[i] == kSurface) | (n.yp[i] == kSurface) | (n.zm[i] == kSurface) |
                                        (n.zp[i] == kSurface) | (i > 0 && cur[i - 1] == kSurface) |
                                        (i + 1 < nx && cur[i + 1] == kSurface);
                            std::uint8_t c = cur[i];
                            std::uint8_t v = (c == kUnknown && near) ? kSurface : c;
                            dst[i] = v;
                            diff |= static_cast<std::uint8_t>(v ^ c);
                        }
                        return diff != 0;
                    });
}

// Unsealing: a Surface or Inside cell farther than half a diagonal from the input, with an
// Outside face neighbour, becomes Outside.
bool unseal_pass(const std::uint8_t* old, std::uint8_t* out, const float* band, float hd, std::uint64_t nx,
                 std::uint64_t ny, std::uint64_t nz) {
    return row_pass(old, out, nx, ny, nz,
                    [nx, band, hd](std::uint64_t r, const std::uint8_t* cur, const RowNeighbours& n,
                                   std::uint8_t* dst) {
                        const float* d = band + r * nx;
                        std::uint8_t diff = 0;
                        for (std::uint64_t i = 0; i < nx; ++i) {
                            std::uint8_t c = cur[i];
                            bool peelable = (c == kSurface || c == kInside) && !(d[i] <= hd);
                            bool outside = (n.ym[i] == kOutside) | (n.yp[i] == kOutside) | (n.zm[i] == kOutside) |
                                           (n.zp[i] == kOutside) | (i > 0 && cur[i - 1] == kOutside) |
                                           (i + 1 < nx && cur[i + 1] == kOutside);
                            std::uint8_t v = (peelable && outside) ? kOutside : c;
                            dst[i] = v;
                            diff |= static_cast<std::uint8_t>(v ^ c);
                        }
                        return diff != 0;
                    });
}

// First index in [x, end) whose byte is (want_zero ? zero : non-zero), or end.
std::uint64_t scan_right(const std::uint8_t* row, std::uint64_t x, std::uint64_t end, bool want_zero) {
    if (want_zero) {
        const void* hit = std::memchr(row + x, 0, end - x);
        return hit ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - row) : end;
    }
    while (x + 8 <= end) {
        std::uint64_t w;
        std::memcpy(&w, row + x, 8);
        if (w != 0) break;
        x += 8;
    }
    while (x < end && row[x] == 0) ++x;
    return x;
}

// Exterior flood fill over runs of Unknown cells along x: every run is claimed (set Outside) when
// it is found and pushed once; popping a run looks for Unknown cells in the four rows beside it.
// The cells reached are exactly the 6-connected Unknown component of cell (0, 0, 0).
void flood_exterior(std::uint8_t* cls, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    if (cls[0] != kUnknown) return;
    struct Run {
        std::uint32_t x0, x1, j, k;  // cells x0..x1 of row (j, k), inclusive
    };
    std::vector<Run> stack;
    auto claim = [&](std::uint8_t* row, std::uint64_t x, std::uint64_t j, std::uint64_t k) {
        std::uint64_t x0 = x;
        while (x0 > 0 && row[x0 - 1] == kUnknown) --x0;
        std::uint64_t x1 = scan_right(row, x, nx, false);
        std::memset(row + x0, kOutside, x1 - x0);
        stack.push_back({static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1 - 1),
                         static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)});
        return x1;
    };
    claim(cls, 0, 0, 0);
    while (!stack.empty()) {
        Run run = stack.back();
        stack.pop_back();
        const std::uint64_t j = run.j, k = run.k;
        const std::uint64_t side[4][2] = {{j - 1, k}, {j + 1, k}, {j, k - 1}, {j, k + 1}};
        const bool exists[4] = {j > 0, j + 1 < ny, k > 0, k + 1 < nz};
        for (int s = 0; s < 4; ++s) {
            if (!exists[s]) continue;
            std::uint8_t* row = cls + nx * (side[s][0] + ny * side[s][1]);
            std::uint64_t x = run.x0;
            const std::uint64_t end = static_cast<std::uint64_t>(run.x1) + 1;
            while (x < end) {
                x = scan_right(row, x, end, true);
                if (x >= end) break;
                x = claim(row, x, side[s][0], side[s][1]);
            }
        }
    }
}

}  // namespace

void classify_cells(DistanceVolume& volume, std::uint64_t close) {
    const std::uint64_t nx = volume.nx, ny = volume.ny, nz = volume.nz;
    const std::uint64_t cells = volume.cell_count();
    CORVANE_CHECK(volume.classes.size() == cells && volume.band_distance.size() == cells,
                  "distance volume arrays do not match its grid");
    CORVANE_CHECK(nx < (1ull << 32) && ny < (1ull << 32) && nz < (1ull << 32), "grid axis too long");
    if (cells == 0) return;
    static_assert(sizeof(CellClass) == 1);
    auto* classes = reinterpret_cast<std::uint8_t*>(volume.classes.data());
    std::vector<CellClass> second;
    if (close > 0) resize_cells(second, cells);
    auto* spare = reinterpret_cast<std::uint8_t*>(second.data());

    // 1. Sealing. Once a pass changes nothing, the remaining ones would not either.
    for (std::uint64_t r = 0; r < close; ++r) {
        bool changed = seal_pass(classes, spare, nx, ny, nz);
        volume.classes.swap(second);
        std::swap(classes, spare);
        if (!changed) break;
    }

    // 2. Exterior flood fill from the corner; 3. what it did not reach is enclosed.
    flood_exterior(classes, nx, ny, nz);
    detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            if (classes[c] == kUnknown) classes[c] = kInside;
        }
    });

    // 4. Unsealing.
    const float hd = static_cast<float>(volume.half_diagonal);
    for (std::uint64_t r = 0; r < close; ++r) {
        bool changed = unseal_pass(classes, spare, volume.band_distance.data(), hd, nx, ny, nz);
        volume.classes.swap(second);
        std::swap(classes, spare);
        if (!changed) break;
    }
}

void compute_field_values(DistanceVolume& volume, double band_world) {
    const std::uint64_t cells = volume.cell_count();
    CORVANE_CHECK(volume.classes.size() == cells && volume.band_distance.size() == cells,
                  "distance volume arrays do not match its grid");
    volume.values.resize(cells);
    const float bw = static_cast<float>(band_world);
    const float hd = static_cast<float>(volume.half_diagonal);
    const CellClass* classes = volume.classes.data();
    const float* band = volume.band_distance.data();
    float* values = volume.values.data();
    detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            float d = band[c];
            float l = (std::isfinite(d) && d < bw) ? d : bw;
            switch (classes[c]) {
                case CellClass::Surface:
                    values[c] = std::min(l, hd);
                    break;
                case CellClass::Inside:
                    values[c] = (hd + hd) - l;
                    break;
                default:
                    values[c] = l;
                    break;
            }
        }
    });
}

}  // namespace corvane
