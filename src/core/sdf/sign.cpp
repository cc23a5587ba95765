// Sign classification of the distance volume: gap sealing by Surface dilation, exterior flood
// fill from the grid corner, unsealing from the outside, and the clamped field values.
#include "core/sdf/sign.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/sdf/cell_passes.hpp"
#include "core/fault.hpp"
#include "core/sdf/distance_volume.hpp"

namespace corvane {
namespace {

constexpr std::uint8_t kUnknown = static_cast<std::uint8_t>(CellClass::Unknown);
constexpr std::uint8_t kSurface = static_cast<std::uint8_t>(CellClass::Surface);
constexpr std::uint8_t kInside = static_cast<std::uint8_t>(CellClass::Inside);
constexpr std::uint8_t kOutside = static_cast<std::uint8_t>(CellClass::Outside);

// Sealing: an Unknown cell with a Surface face neighbour becomes Surface.
bool seal_pass(const std::uint8_t* old, std::uint8_t* out, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    static_assert(kUnknown == 0 && kSurface == 1);
    return detail::neighbour_pass(
        old, out, nx, ny, nz, [](std::uint8_t c) { return c; },
        [](std::uint8_t c) -> std::uint8_t { return c == kSurface; },
        [](std::uint64_t) {
            // Unknown is 0 and Surface 1: an Unknown cell near the surface becomes 1.
            return [](std::uint64_t, std::uint8_t c, std::uint8_t near) {
                return static_cast<std::uint8_t>(c | ((c == kUnknown) & near));
            };
        });
}

// Unsealing: a Surface or Inside cell farther than half a diagonal from the input, with an
// Outside face neighbour, becomes Outside. With `unknown_is_inside` the pass first reads every
// Unknown cell as Inside (what the flood fill left unreached is enclosed), which saves a separate
// pass over the cells; the change flag counts only cells that turn Outside.
bool unseal_pass(const std::uint8_t* old, std::uint8_t* out, const float* band, float hd, bool unknown_is_inside,
                 std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    static_assert(kSurface == 1 && kInside == 2 && kOutside == 3);
    const std::uint8_t unknown_as = unknown_is_inside ? kInside : kUnknown;
    return detail::neighbour_pass(
        old, out, nx, ny, nz,
        // Unknown is 0: OR-ing unknown_as into it alone keeps the row free of branches.
        [unknown_as](std::uint8_t raw) -> std::uint8_t {
            return static_cast<std::uint8_t>(raw | ((raw == kUnknown) * unknown_as));
        },
        [](std::uint8_t c) -> std::uint8_t { return c == kOutside; },
        [nx, band, hd](std::uint64_t r) {
            return [d = band + r * nx, hd](std::uint64_t i, std::uint8_t c, std::uint8_t outside) {
                const std::uint8_t peelable = static_cast<std::uint8_t>(
                    (static_cast<std::uint8_t>(c - kSurface) < 2) & !(d[i] <= hd));
                // Surface (1) or Inside (2) OR 3 is Outside (3).
                return static_cast<std::uint8_t>(c | ((peelable & outside) * kOutside));
            };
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

struct Run {
    std::uint32_t x0, x1, j, k;  // cells x0..x1 of row (j, k), inclusive
};

struct Seed {
    std::uint32_t x, j, k;
};

// Flood fill over runs of Unknown cells along x, confined to the slices [k0, k1), from the seed
// cells that are still Unknown: every run is claimed (set Outside) when it is found and pushed
// once; popping a run looks for Unknown cells in the rows beside it within the slab.
void flood_slab(std::uint8_t* cls, std::uint64_t nx, std::uint64_t ny, std::uint64_t k0, std::uint64_t k1,
                const std::vector<Seed>& seeds, std::vector<Run>& stack) {
    auto claim = [&](std::uint8_t* row, std::uint64_t x, std::uint64_t j, std::uint64_t k) {
        std::uint64_t x0 = x;
        while (x0 > 0 && row[x0 - 1] == kUnknown) --x0;
        std::uint64_t x1 = scan_right(row, x, nx, false);
        std::memset(row + x0, kOutside, x1 - x0);
        stack.push_back({static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1 - 1),
                         static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)});
        return x1;
    };
    for (const Seed& seed : seeds) {
        std::uint8_t* row = cls + nx * (seed.j + ny * static_cast<std::uint64_t>(seed.k));
        if (row[seed.x] != kUnknown) continue;
        claim(row, seed.x, seed.j, seed.k);
        while (!stack.empty()) {
            Run run = stack.back();
            stack.pop_back();
            const std::uint64_t j = run.j, k = run.k;
            const std::uint64_t side[4][2] = {{j - 1, k}, {j + 1, k}, {j, k - 1}, {j, k + 1}};
            const bool exists[4] = {j > 0, j + 1 < ny, k > k0, k + 1 < k1};
            for (int s = 0; s < 4; ++s) {
                if (!exists[s]) continue;
                std::uint8_t* row2 = cls + nx * (side[s][0] + ny * side[s][1]);
                std::uint64_t x = run.x0;
                const std::uint64_t end = static_cast<std::uint64_t>(run.x1) + 1;
                while (x < end) {
                    x = scan_right(row2, x, end, true);
                    if (x >= end) break;
                    x = claim(row2, x, side[s][0], side[s][1]);
                }
            }
        }
    }
}

// Seeds where slice `from` is Outside and the same cell of slice `to` is Unknown, one per stretch
// of such cells along x (a stretch lies in one run of Unknown cells, which its claim covers).
void boundary_seeds(const std::uint8_t* cls, std::uint64_t nx, std::uint64_t ny, std::uint64_t from,
                    std::uint64_t to, std::vector<Seed>& seeds) {
    for (std::uint64_t j = 0; j < ny; ++j) {
        const std::uint8_t* a = cls + nx * (j + ny * from);
        const std::uint8_t* b = cls + nx * (j + ny * to);
        bool open = false;
        for (std::uint64_t x = 0; x < nx; ++x) {
            const bool hit = a[x] == kOutside && b[x] == kUnknown;
            if (hit && !open) {
                seeds.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(j),
                                 static_cast<std::uint32_t>(to)});
            }
            open = hit;
        }
    }
}

// Exterior flood fill: marks Outside the 6-connected component of Unknown cells that holds cell
// (0, 0, 0). The grid is cut into slabs of slices that are filled in parallel; after each round
// the cells that a fill reached on one side of a slab boundary seed the next round on the other
// side, until no boundary has anything left to pass on. The first round starts every slab from
// the Unknown cells of the grid's corner column (0, 0, k) connected to the corner, so on the
// pipeline's grids (whose margin is never Surface) one or two rounds suffice. A channel that
// winds across slab boundaries would cost a round per crossing, so after kParallelFillRounds
// rounds one sequential fill over the whole grid finishes from the seeds left: linear in the
// cells it reaches. The cells reached are the component whatever the split or the order of the
// work. Returns the number of rounds, the sequential finish counting as one.
std::uint64_t flood_exterior(std::uint8_t* cls, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    if (nx == 0 || ny == 0 || nz == 0 || cls[0] != kUnknown) return 0;
    const std::uint64_t thickness = std::max<std::uint64_t>(8, (nz + 31) / 32);
    const std::uint64_t slabs = (nz + thickness - 1) / thickness;
    // below[s]: seeds in the first slice of slab s; above[s]: in its last slice; start[s]: round one.
    std::vector<std::vector<Seed>> below(slabs), above(slabs), start(slabs);
    for (std::uint64_t k = 0; k < nz && cls[nx * ny * k] == kUnknown; ++k) {
        start[k / thickness].push_back({0, 0, static_cast<std::uint32_t>(k)});
    }
    std::vector<std::vector<Seed>>* lists[3] = {&start, &below, &above};
    bool first = true;
    std::uint64_t rounds = 0;
    while (true) {
        if (rounds == kParallelFillRounds) {
            std::vector<Seed> rest;
            for (std::uint64_t s = 0; s < slabs; ++s) {
                rest.insert(rest.end(), below[s].begin(), below[s].end());
                rest.insert(rest.end(), above[s].begin(), above[s].end());
            }
            std::vector<Run> stack;
            flood_slab(cls, nx, ny, 0, nz, rest, stack);
            return rounds + 1;
        }
        ++rounds;
        detail::parallel_ranges(slabs, 1, [&](std::size_t b, std::size_t e) {
            std::vector<Run> stack;
            for (std::size_t s = b; s < e; ++s) {
                const std::uint64_t k0 = s * thickness, k1 = std::min(nz, k0 + thickness);
                for (auto* list : lists) {
                    if (!(*list)[s].empty()) flood_slab(cls, nx, ny, k0, k1, (*list)[s], stack);
                }
            }
        });
        if (first) {
            start.clear();
            start.resize(slabs);
            first = false;
        }
        // Boundary s sits between the last slice of slab s and the first of slab s + 1.
        std::atomic<bool> any{false};
        detail::parallel_ranges(slabs > 0 ? slabs - 1 : 0, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t s = b; s < e; ++s) {
                const std::uint64_t upper = (s + 1) * thickness, lower = upper - 1;
                below[s + 1].clear();
                above[s].clear();
                boundary_seeds(cls, nx, ny, lower, upper, below[s + 1]);
                boundary_seeds(cls, nx, ny, upper, lower, above[s]);
                if (!below[s + 1].empty() || !above[s].empty()) any.store(true, std::memory_order_relaxed);
            }
        });
        if (!any.load()) return rounds;
    }
}

}  // namespace

std::uint64_t fill_exterior(std::span<CellClass> classes, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    CORVANE_CHECK(classes.size() == nx * ny * nz, "cell classes do not match the grid");
    CORVANE_CHECK(nx < (1ull << 32) && ny < (1ull << 32) && nz < (1ull << 32), "grid axis too long");
    static_assert(sizeof(CellClass) == 1);
    return flood_exterior(reinterpret_cast<std::uint8_t*>(classes.data()), nx, ny, nz);
}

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

    // 2. Exterior flood fill from the corner; 3. what it did not reach is enclosed (done by the
    // first unsealing pass when there is one).
    flood_exterior(classes, nx, ny, nz);
    if (close == 0) {
        detail::parallel_ranges(cells, 1 << 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c) {
                if (classes[c] == kUnknown) classes[c] = kInside;
            }
        });
        return;
    }

    // 4. Unsealing.
    const float hd = saturating_f32(volume.half_diagonal);
    for (std::uint64_t r = 0; r < close; ++r) {
        bool changed = unseal_pass(classes, spare, volume.band_distance.data(), hd, r == 0, nx, ny, nz);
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
    const float bw = saturating_f32(band_world);
    const float hd = saturating_f32(volume.half_diagonal);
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
