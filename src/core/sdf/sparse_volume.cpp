// Building the sparse distance volume: the narrow band block by block into the bricks the
// triangles reach, the gap sealing and peeling at cell level in the bricks around the surface,
// the exterior flood through uniform bricks at brick level, and the field values.
#include "core/sdf/sparse_volume.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/sdf/band.hpp"
#include "core/sdf/distance_volume.hpp"

namespace corvane {

std::uint32_t BrickPool::grow(std::uint32_t n) {
    const std::uint32_t first = count_;
    const std::uint64_t total = std::uint64_t{count_} + n;
    if (total >= kUniformBrick) throw std::bad_alloc();
    while (std::uint64_t{chunks_.size()} * kChunkBricks < total) {
        chunks_.push_back(std::make_unique_for_overwrite<VolumeBrick[]>(kChunkBricks));
    }
    count_ = static_cast<std::uint32_t>(total);
    return first;
}

float SparseVolume::band_distance(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
    const std::uint32_t s = slots[brick_of(i, j, k)];
    return s == kUniformBrick ? std::numeric_limits<float>::infinity()
                              : bricks[s].band_distance[local(i, j, k)];
}

namespace {

constexpr std::uint8_t kUnknown = static_cast<std::uint8_t>(CellClass::Unknown);
constexpr std::uint8_t kSurface = static_cast<std::uint8_t>(CellClass::Surface);
constexpr std::uint8_t kInside = static_cast<std::uint8_t>(CellClass::Inside);
constexpr std::uint8_t kOutside = static_cast<std::uint8_t>(CellClass::Outside);

// Cells along a band block's edge: a block is computed with dense scratch, then kept only in the
// bricks that hold something. At this size a block's words (256 KiB) stay in a core's cache while
// its triangles are scanned.
constexpr std::uint64_t kBlockEdge = 32;
constexpr std::uint64_t kBricksPerBlock = kBlockEdge / kBrickEdge;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

void clear_brick(VolumeBrick& b) {
    std::fill(std::begin(b.values), std::end(b.values), 0.0f);
    std::fill(std::begin(b.band_distance), std::end(b.band_distance), std::numeric_limits<float>::infinity());
    std::fill(std::begin(b.nearest_triangle), std::end(b.nearest_triangle), kNoTriangle);
    std::fill(std::begin(b.classes), std::end(b.classes), CellClass::Unknown);
}

// Floor of a cell coordinate, saturating, clamped to [0, n - 1] (as the band's boxes do it).
std::uint64_t clamped_cell(double v, std::uint64_t n) {
    const double f = std::floor(v);
    if (!(f > 0.0)) return 0;  // also NaN
    if (f >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::uint64_t>(f);
}

struct BandBricks {
    std::vector<std::uint64_t> ids;
    std::vector<VolumeBrick> bricks;
};

// The narrow band, one block of kBlockEdge^3 cells at a time over the triangles whose band box reaches
// it; the bricks of a block that hold a band distance or a Surface cell are kept.
void build_band(SparseVolume& v, std::span<const Vec3> positions, std::span<const Triangle> triangles,
                double band_world) {
    CORVANE_CHECK(triangles.size() < kNoTriangle, "too many triangles for the narrow band");
    const std::uint64_t counts[3] = {v.nx, v.ny, v.nz};
    const std::uint64_t blocks[3] = {ceil_div(v.nx, kBlockEdge), ceil_div(v.ny, kBlockEdge),
                                     ceil_div(v.nz, kBlockEdge)};
    const std::uint64_t block_count = blocks[0] * blocks[1] * blocks[2];

    // Block range of every triangle's band box; then the triangles of each block in mesh order,
    // counted and placed per fixed chunk of triangles (no shared counters, no sorting).
    const std::size_t chunk_count = std::clamp<std::size_t>(triangles.size() / 8192, 1, 256);
    const std::size_t chunk_size = (triangles.size() + chunk_count - 1) / chunk_count;
    std::vector<std::array<std::uint32_t, 6>> range(triangles.size());
    std::vector<std::uint64_t> place(chunk_count * block_count, 0);  // counts, then next free slot
    auto for_blocks = [&](const std::array<std::uint32_t, 6>& r, auto&& body) {
        for (std::uint64_t z = r[2]; z <= r[5]; ++z)
            for (std::uint64_t y = r[1]; y <= r[4]; ++y)
                for (std::uint64_t x = r[0]; x <= r[3]; ++x) body(x + blocks[0] * (y + blocks[1] * z));
    };
    detail::parallel_each(chunk_count, 1, [&](std::size_t chunk) {
        std::uint64_t* count = place.data() + chunk * block_count;
        for (std::size_t t = chunk * chunk_size; t < std::min(triangles.size(), (chunk + 1) * chunk_size);
             ++t) {
            const Triangle& tri = triangles[t];
            const Vec3 p[3] = {checked_position(positions, tri[0]), checked_position(positions, tri[1]),
                               checked_position(positions, tri[2])};
            std::array<std::uint32_t, 6>& r = range[t];
            for (std::size_t a = 0; a < 3; ++a) {
                const double mn = std::min(p[0][a], std::min(p[1][a], p[2][a]));
                const double mx = std::max(p[0][a], std::max(p[1][a], p[2][a]));
                r[a] = static_cast<std::uint32_t>(
                    clamped_cell((mn - band_world - v.origin[a]) / v.cell, counts[a]) / kBlockEdge);
                r[a + 3] = static_cast<std::uint32_t>(
                    clamped_cell((mx + band_world - v.origin[a]) / v.cell, counts[a]) / kBlockEdge);
            }
            for_blocks(r, [&](std::uint64_t blk) { ++count[blk]; });
        }
    });
    std::vector<std::uint64_t> start(block_count + 1, 0), size(block_count, 0);
    std::vector<std::uint64_t> busy;
    {
        std::uint64_t offset = 0;
        for (std::uint64_t b = 0; b < block_count; ++b) {
            start[b] = offset;
            for (std::size_t c = 0; c < chunk_count; ++c) {
                const std::uint64_t n = place[c * block_count + b];
                place[c * block_count + b] = offset;
                offset += n;
            }
            size[b] = offset - start[b];
            if (size[b] > 0) busy.push_back(b);
        }
        start[block_count] = offset;
    }
    std::vector<std::uint32_t> members(start[block_count]);
    detail::parallel_each(chunk_count, 1, [&](std::size_t chunk) {
        std::uint64_t* next = place.data() + chunk * block_count;
        for (std::size_t t = chunk * chunk_size; t < std::min(triangles.size(), (chunk + 1) * chunk_size);
             ++t) {
            for_blocks(range[t],
                       [&](std::uint64_t blk) { members[next[blk]++] = static_cast<std::uint32_t>(t); });
        }
    });
    std::vector<std::uint64_t>().swap(place);
    std::vector<std::array<std::uint32_t, 6>>().swap(range);

    // Small triangles reach band_world plus half a cell from their centroid.
    const std::uint64_t halo = static_cast<std::uint64_t>(std::ceil(band_world / v.cell)) + 1;
    std::vector<BandBricks> found(busy.size());
    detail::parallel_each(busy.size(), 1, [&](std::size_t n) {
        const std::uint64_t b = busy[n];
        const std::uint64_t bi = b % blocks[0], bj = (b / blocks[0]) % blocks[1],
                            bk = b / (blocks[0] * blocks[1]);
        const std::array<std::uint64_t, 3> first{bi * kBlockEdge, bj * kBlockEdge, bk * kBlockEdge};
        ProxyGrid block;
        block.nx = std::min(kBlockEdge, v.nx - first[0]);
        block.ny = std::min(kBlockEdge, v.ny - first[1]);
        block.nz = std::min(kBlockEdge, v.nz - first[2]);
        block.origin = v.origin;
        block.cell = v.cell;
        const std::uint32_t* ids = members.data() + start[b];
        const std::size_t m = size[b];
        std::vector<Triangle> subset(m);
        for (std::size_t t = 0; t < m; ++t) subset[t] = triangles[ids[t]];
        const std::uint64_t cells = block.cell_count();
        std::vector<std::uint64_t> words(cells, kEmptyBandWord);
        std::vector<CellClass> classes(cells, CellClass::Unknown);
        compute_narrow_band_block(positions, subset, block, first, halo, band_world, v.half_diagonal, words,
                                  classes);

        BandBricks& out = found[n];
        for (std::uint64_t z = 0; z < block.nz; z += kBrickEdge) {
            for (std::uint64_t y = 0; y < block.ny; y += kBrickEdge) {
                for (std::uint64_t x = 0; x < block.nx; x += kBrickEdge) {
                    const std::uint64_t ex = std::min(kBrickEdge, block.nx - x),
                                        ey = std::min(kBrickEdge, block.ny - y),
                                        ez = std::min(kBrickEdge, block.nz - z);
                    bool any = false;
                    for (std::uint64_t c = 0; c < ez && !any; ++c)
                        for (std::uint64_t r = 0; r < ey && !any; ++r) {
                            const std::uint64_t row = x + block.nx * ((y + r) + block.ny * (z + c));
                            for (std::uint64_t i = 0; i < ex; ++i) {
                                if (words[row + i] != kEmptyBandWord ||
                                    classes[row + i] != CellClass::Unknown) {
                                    any = true;
                                    break;
                                }
                            }
                        }
                    if (!any) continue;
                    out.ids.push_back(v.brick_of(first[0] + x, first[1] + y, first[2] + z));
                    VolumeBrick& brick = out.bricks.emplace_back();
                    clear_brick(brick);
                    for (std::uint64_t c = 0; c < ez; ++c)
                        for (std::uint64_t r = 0; r < ey; ++r) {
                            const std::uint64_t row = x + block.nx * ((y + r) + block.ny * (z + c));
                            for (std::uint64_t i = 0; i < ex; ++i) {
                                const std::uint32_t l =
                                    static_cast<std::uint32_t>(i + kBrickEdge * (r + kBrickEdge * c));
                                const std::uint64_t w = words[row + i];
                                brick.band_distance[l] =
                                    std::bit_cast<float>(static_cast<std::uint32_t>(w >> 32));
                                const std::uint32_t t = static_cast<std::uint32_t>(w);
                                brick.nearest_triangle[l] = t == kNoTriangle ? kNoTriangle : ids[t];
                                brick.classes[l] = classes[row + i];
                            }
                        }
                }
            }
        }
    });

    // Slots in block order; the blocks' bricks are copied in parallel (each brick id belongs to
    // one block).
    std::vector<std::uint64_t> first_slot(found.size() + 1, 0);
    for (std::size_t n = 0; n < found.size(); ++n) first_slot[n + 1] = first_slot[n] + found[n].ids.size();
    const std::uint64_t total = first_slot[found.size()];
    require_available_memory(total * sizeof(VolumeBrick));
    const std::uint32_t base = v.bricks.grow(static_cast<std::uint32_t>(total));
    detail::parallel_each(found.size(), 1, [&](std::size_t n) {
        BandBricks& f = found[n];
        std::uint32_t slot = base + static_cast<std::uint32_t>(first_slot[n]);
        for (std::size_t i = 0; i < f.ids.size(); ++i, ++slot) {
            v.slots[f.ids[i]] = slot;
            v.bricks[slot] = f.bricks[i];
        }
        f = BandBricks();
    });
}

// Per-brick flag array grown by r bricks along every axis (Chebyshev), one axis at a time: along
// each line the distance to the nearest mark is swept forwards and backwards.
void dilate_bricks(std::vector<std::uint8_t>& mark, std::uint64_t bx, std::uint64_t by, std::uint64_t bz,
                   std::uint64_t r) {
    if (r == 0) return;
    const std::uint64_t n[3] = {bx, by, bz};
    const std::uint64_t stride[3] = {1, bx, bx * by};
    std::vector<std::uint8_t> next(mark.size());
    for (std::size_t a = 0; a < 3; ++a) {
        const std::uint64_t len = n[a], lines = mark.size() / len;
        detail::parallel_ranges(lines, 256, [&](std::size_t b, std::size_t e) {
            for (std::size_t line = b; line < e; ++line) {
                // The line's first brick: `line` enumerates the positions of the other two axes.
                const std::uint64_t low = line % stride[a], high = line / stride[a];
                const std::uint64_t base = low + high * stride[a] * len;
                std::uint64_t since = std::numeric_limits<std::uint64_t>::max();
                for (std::uint64_t p = 0; p < len; ++p) {
                    since = mark[base + p * stride[a]]
                                ? 0
                                : (since == std::numeric_limits<std::uint64_t>::max() ? since : since + 1);
                    next[base + p * stride[a]] = since <= r;
                }
                since = std::numeric_limits<std::uint64_t>::max();
                for (std::uint64_t p = len; p-- > 0;) {
                    since = mark[base + p * stride[a]]
                                ? 0
                                : (since == std::numeric_limits<std::uint64_t>::max() ? since : since + 1);
                    next[base + p * stride[a]] |= since <= r;
                }
            }
        });
        mark.swap(next);
    }
}

// One brick's classes with a layer of its face neighbours around it (10^3, cell (x, y, z) of the
// brick at (x + 1) + 10 * ((y + 1) + 10 * (z + 1))); cells outside the grid read as Unknown.
constexpr std::uint64_t kPad = kBrickEdge + 2;
void gather_padded(const SparseVolume& v, std::uint64_t brick, std::uint8_t* out) {
    const std::uint64_t bi = brick % v.bx, bj = (brick / v.bx) % v.by, bk = brick / (v.bx * v.by);
    const std::int64_t gx = static_cast<std::int64_t>(bi * kBrickEdge) - 1,
                       gy = static_cast<std::int64_t>(bj * kBrickEdge) - 1,
                       gz = static_cast<std::int64_t>(bk * kBrickEdge) - 1;
    const auto* own = reinterpret_cast<const std::uint8_t*>(v.bricks[v.slots[brick]].classes);
    for (std::uint64_t z = 0; z < kPad; ++z) {
        for (std::uint64_t y = 0; y < kPad; ++y) {
            std::uint8_t* row = out + kPad * (y + kPad * z);
            const bool inner_row = z >= 1 && z <= kBrickEdge && y >= 1 && y <= kBrickEdge;
            if (inner_row)
                std::memcpy(row + 1, own + kBrickEdge * ((y - 1) + kBrickEdge * (z - 1)), kBrickEdge);
            for (std::uint64_t x = 0; x < kPad; ++x) {
                if (inner_row && x >= 1 && x <= kBrickEdge) continue;
                const std::int64_t i = gx + static_cast<std::int64_t>(x),
                                   j = gy + static_cast<std::int64_t>(y),
                                   k = gz + static_cast<std::int64_t>(z);
                if (i < 0 || j < 0 || k < 0 || i >= static_cast<std::int64_t>(v.nx) ||
                    j >= static_cast<std::int64_t>(v.ny) || k >= static_cast<std::int64_t>(v.nz)) {
                    row[x] = kUnknown;
                    continue;
                }
                row[x] = static_cast<std::uint8_t>(v.cell_class(static_cast<std::uint64_t>(i),
                                                                static_cast<std::uint64_t>(j),
                                                                static_cast<std::uint64_t>(k)));
            }
        }
    }
}

// One double-buffered pass of a face-neighbour rule over the cells of the listed bricks that lie
// in the grid: rule(brick slot, local cell, class, padded neighbourhood, padded index) gives the
// new class. Returns whether any cell changed.
template <class Rule>
bool brick_pass(SparseVolume& v, const std::vector<std::uint64_t>& active, Rule rule) {
    std::vector<std::array<std::uint8_t, kBrickCells>> next(active.size());
    std::atomic<bool> changed{false};
    detail::parallel_ranges(active.size(), 16, [&](std::size_t b, std::size_t e) {
        std::uint8_t pad[kPad * kPad * kPad];
        bool local_change = false;
        for (std::size_t n = b; n < e; ++n) {
            const std::uint64_t brick = active[n];
            gather_padded(v, brick, pad);
            const std::uint32_t slot = v.slots[brick];
            const std::uint64_t bi = brick % v.bx, bj = (brick / v.bx) % v.by, bk = brick / (v.bx * v.by);
            const std::uint64_t ex = std::min(kBrickEdge, v.nx - bi * kBrickEdge),
                                ey = std::min(kBrickEdge, v.ny - bj * kBrickEdge),
                                ez = std::min(kBrickEdge, v.nz - bk * kBrickEdge);
            std::array<std::uint8_t, kBrickCells>& out = next[n];
            std::memcpy(out.data(), v.bricks[slot].classes, kBrickCells);
            for (std::uint64_t z = 0; z < ez; ++z)
                for (std::uint64_t y = 0; y < ey; ++y)
                    for (std::uint64_t x = 0; x < ex; ++x) {
                        const std::uint32_t l =
                            static_cast<std::uint32_t>(x + kBrickEdge * (y + kBrickEdge * z));
                        const std::uint64_t p = (x + 1) + kPad * ((y + 1) + kPad * (z + 1));
                        const std::uint8_t c = pad[p];
                        const std::uint8_t nc = rule(slot, l, c, pad, p);
                        out[l] = nc;
                        local_change |= nc != c;
                    }
        }
        if (local_change) changed.store(true, std::memory_order_relaxed);
    });
    detail::parallel_each(active.size(), 64, [&](std::size_t n) {
        std::memcpy(v.bricks[v.slots[active[n]]].classes, next[n].data(), kBrickCells);
    });
    return changed.load();
}

template <class Pred>
bool any_neighbour(const std::uint8_t* pad, std::uint64_t p, Pred pred) {
    return pred(pad[p - 1]) || pred(pad[p + 1]) || pred(pad[p - kPad]) || pred(pad[p + kPad]) ||
           pred(pad[p - kPad * kPad]) || pred(pad[p + kPad * kPad]);
}

// Exterior flood from cell (0, 0, 0) through Unknown cells: uniform Unknown bricks are claimed
// whole, bricks with cell records cell by cell. The cells reached are the 6-connected component of
// the corner, whatever the order of the work.
void flood_exterior(SparseVolume& v) {
    if (v.cell_count() == 0 || v.cell_class(0, 0, 0) != CellClass::Unknown) return;
    std::vector<std::uint64_t> bricks;  // uniform bricks claimed, their neighbours still to visit
    std::vector<std::uint64_t> cells;   // cells claimed: i + nx * (j + ny * k)
    auto claim = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) {
        const std::uint64_t b = v.brick_of(i, j, k);
        const std::uint32_t s = v.slots[b];
        if (s == kUniformBrick) {
            if (v.uniform[b] != CellClass::Unknown) return;
            v.uniform[b] = CellClass::Outside;
            bricks.push_back(b);
            return;
        }
        CellClass& c = v.bricks[s].classes[SparseVolume::local(i, j, k)];
        if (c != CellClass::Unknown) return;
        c = CellClass::Outside;
        cells.push_back(i + v.nx * (j + v.ny * k));
    };
    auto visit = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) {
        if (i > 0) claim(i - 1, j, k);
        if (i + 1 < v.nx) claim(i + 1, j, k);
        if (j > 0) claim(i, j - 1, k);
        if (j + 1 < v.ny) claim(i, j + 1, k);
        if (k > 0) claim(i, j, k - 1);
        if (k + 1 < v.nz) claim(i, j, k + 1);
    };
    claim(0, 0, 0);
    while (!bricks.empty() || !cells.empty()) {
        if (!cells.empty()) {
            const std::uint64_t c = cells.back();
            cells.pop_back();
            visit(c % v.nx, (c / v.nx) % v.ny, c / (v.nx * v.ny));
            continue;
        }
        check_cancel();
        const std::uint64_t b = bricks.back();
        bricks.pop_back();
        // Every cell of the brick is now Outside: offer the cells just beyond each of its faces.
        const std::uint64_t bi = b % v.bx, bj = (b / v.bx) % v.by, bk = b / (v.bx * v.by);
        const std::uint64_t x0 = bi * kBrickEdge, y0 = bj * kBrickEdge, z0 = bk * kBrickEdge;
        const std::uint64_t x1 = std::min(v.nx, x0 + kBrickEdge), y1 = std::min(v.ny, y0 + kBrickEdge),
                            z1 = std::min(v.nz, z0 + kBrickEdge);
        for (std::uint64_t k = z0; k < z1; ++k)
            for (std::uint64_t j = y0; j < y1; ++j) {
                if (x0 > 0) claim(x0 - 1, j, k);
                if (x1 < v.nx) claim(x1, j, k);
            }
        for (std::uint64_t k = z0; k < z1; ++k)
            for (std::uint64_t i = x0; i < x1; ++i) {
                if (y0 > 0) claim(i, y0 - 1, k);
                if (y1 < v.ny) claim(i, y1, k);
            }
        for (std::uint64_t j = y0; j < y1; ++j)
            for (std::uint64_t i = x0; i < x1; ++i) {
                if (z0 > 0) claim(i, j, z0 - 1);
                if (z1 < v.nz) claim(i, j, z1);
            }
    }
}

void classify(SparseVolume& v, std::uint64_t close) {
    const std::uint64_t bricks = v.brick_count();
    // Bricks with cell records for the passes: the band's, and with sealing every brick within
    // reach of a Surface cell of what sealing grows and peeling takes back (2 * close + 1 cells:
    // the peeled cells lie within close of the sealed ones, and the passes read one further).
    if (close > 0) {
        std::vector<std::uint8_t> mark(bricks, 0);
        const std::uint64_t reach_cells = close > (std::numeric_limits<std::uint64_t>::max() - 1) / 2
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : 2 * close + 1;
        if (reach_cells <= kBrickEdge) {
            // Within a brick of the surface: a neighbour is needed only when the brick's Surface
            // cells come within reach of the face, edge or corner they share.
            std::vector<std::uint64_t> held;
            for (std::uint64_t n = 0; n < bricks; ++n) {
                if (v.slots[n] != kUniformBrick) held.push_back(n);
            }
            std::vector<std::array<std::uint8_t, 6>> box(held.size());
            detail::parallel_each(held.size(), 64, [&](std::size_t n) {
                const CellClass* c = v.bricks[v.slots[held[n]]].classes;
                std::array<std::uint8_t, 6> b{kBrickEdge, kBrickEdge, kBrickEdge, 0, 0, 0};
                for (std::uint64_t l = 0; l < kBrickCells; ++l) {
                    if (c[l] != CellClass::Surface) continue;
                    const std::uint8_t x = l % kBrickEdge, y = (l / kBrickEdge) % kBrickEdge,
                                       z = l / (kBrickEdge * kBrickEdge);
                    b = {std::min(b[0], x), std::min(b[1], y), std::min(b[2], z),
                         std::max(b[3], x), std::max(b[4], y), std::max(b[5], z)};
                }
                box[n] = b;
            });
            for (std::size_t n = 0; n < held.size(); ++n) {
                const std::array<std::uint8_t, 6>& b = box[n];
                if (b[0] == kBrickEdge) continue;  // no Surface cell
                const std::uint64_t id = held[n];
                const std::uint64_t at[3] = {id % v.bx, (id / v.bx) % v.by, id / (v.bx * v.by)};
                const std::uint64_t len[3] = {v.bx, v.by, v.bz};
                std::int64_t lo[3], hi[3];
                for (std::size_t a = 0; a < 3; ++a) {
                    lo[a] = b[a] < reach_cells && at[a] > 0 ? -1 : 0;
                    hi[a] = b[a + 3] + reach_cells >= kBrickEdge && at[a] + 1 < len[a] ? 1 : 0;
                }
                for (std::int64_t dz = lo[2]; dz <= hi[2]; ++dz)
                    for (std::int64_t dy = lo[1]; dy <= hi[1]; ++dy)
                        for (std::int64_t dx = lo[0]; dx <= hi[0]; ++dx) {
                            mark[(at[0] + dx) + v.bx * ((at[1] + dy) + v.by * (at[2] + dz))] = 1;
                        }
            }
        } else {
            detail::parallel_ranges(bricks, 1024, [&](std::size_t b, std::size_t e) {
                for (std::size_t n = b; n < e; ++n) {
                    const std::uint32_t s = v.slots[n];
                    if (s == kUniformBrick) continue;
                    const CellClass* c = v.bricks[s].classes;
                    mark[n] = std::find(c, c + kBrickCells, CellClass::Surface) != c + kBrickCells;
                }
            });
            const std::uint64_t reach = reach_cells / kBrickEdge + (reach_cells % kBrickEdge != 0);
            dilate_bricks(mark, v.bx, v.by, v.bz, std::min(reach, std::max({v.bx, v.by, v.bz})));
        }
        std::uint64_t added = 0;
        for (std::uint64_t n = 0; n < bricks; ++n) added += mark[n] && v.slots[n] == kUniformBrick;
        // The new bricks, and the passes' second set of classes for every brick with records.
        require_available_memory(added * sizeof(VolumeBrick) + (v.bricks.size() + added) * kBrickCells);
        std::uint32_t slot = v.bricks.grow(static_cast<std::uint32_t>(added));
        for (std::uint64_t n = 0; n < bricks; ++n) {
            if (mark[n] && v.slots[n] == kUniformBrick) v.slots[n] = slot++;
        }
        detail::parallel_each(added, 64, [&](std::size_t n) { clear_brick(v.bricks[slot - added + n]); });
    }
    std::vector<std::uint64_t> active;
    for (std::uint64_t n = 0; n < bricks; ++n) {
        if (v.slots[n] != kUniformBrick) active.push_back(n);
    }

    // 1. Sealing: an Unknown cell with a Surface face neighbour becomes Surface.
    for (std::uint64_t r = 0; r < close; ++r) {
        const bool changed = brick_pass(
            v, active,
            [](std::uint32_t, std::uint32_t, std::uint8_t c, const std::uint8_t* pad, std::uint64_t p) {
                const bool near = any_neighbour(pad, p, [](std::uint8_t n) { return n == kSurface; });
                return static_cast<std::uint8_t>(c == kUnknown && near ? kSurface : c);
            });
        if (!changed) break;
    }

    // 2. Exterior flood fill; 3. what it did not reach is enclosed.
    flood_exterior(v);
    for (std::uint64_t n = 0; n < bricks; ++n) {
        if (v.slots[n] == kUniformBrick && v.uniform[n] == CellClass::Unknown)
            v.uniform[n] = CellClass::Inside;
    }
    detail::parallel_each(active.size(), 64, [&](std::size_t n) {
        CellClass* c = v.bricks[v.slots[active[n]]].classes;
        for (std::uint64_t l = 0; l < kBrickCells; ++l) {
            if (c[l] == CellClass::Unknown) c[l] = CellClass::Inside;
        }
    });

    // 4. Peeling the sealing back: a Surface or Inside cell farther than half a diagonal from the
    // input, with an Outside face neighbour, becomes Outside.
    const float hd = saturating_f32(v.half_diagonal);
    for (std::uint64_t r = 0; r < close; ++r) {
        const bool changed = brick_pass(
            v, active,
            [&](std::uint32_t slot, std::uint32_t l, std::uint8_t c, const std::uint8_t* pad,
                std::uint64_t p) {
                if ((c != kSurface && c != kInside) || v.bricks[slot].band_distance[l] <= hd) return c;
                const bool near = any_neighbour(pad, p, [](std::uint8_t n) { return n == kOutside; });
                return near ? kOutside : c;
            });
        if (!changed) break;
    }
    // Cells sticking out of the grid were left Unknown by the passes; they read as Inside like
    // every other leftover Unknown cell, which keeps a brick's records free of Unknown.
    detail::parallel_each(active.size(), 64, [&](std::size_t n) {
        CellClass* c = v.bricks[v.slots[active[n]]].classes;
        for (std::uint64_t l = 0; l < kBrickCells; ++l) {
            if (c[l] == CellClass::Unknown) c[l] = CellClass::Inside;
        }
    });
}

// Field values from classes and band distances, clamped to band_world: unsigned distance outside,
// at most half_diagonal on the surface, mirrored about half_diagonal inside.
void field_values(SparseVolume& v, double band_world) {
    const float bw = saturating_f32(band_world);
    const float hd = saturating_f32(v.half_diagonal);
    v.uniform_value = {bw, bw, (hd + hd) - bw, bw};
    detail::parallel_each(v.bricks.size(), 64, [&](std::size_t s) {
        VolumeBrick& b = v.bricks[static_cast<std::uint32_t>(s)];
        for (std::uint64_t c = 0; c < kBrickCells; ++c) {
            const float d = b.band_distance[c];
            const float l = (std::isfinite(d) && d < bw) ? d : bw;
            switch (b.classes[c]) {
                case CellClass::Surface:
                    b.values[c] = std::min(l, hd);
                    break;
                case CellClass::Inside:
                    b.values[c] = (hd + hd) - l;
                    break;
                default:
                    b.values[c] = l;
                    break;
            }
        }
    });
}

}  // namespace

SparseVolume build_sparse_volume(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                 std::uint64_t resolution, double band, std::uint64_t close) {
    const ProxyGrid grid = plan_volume_grid(positions, resolution, band, close);
    SparseVolume v;
    static_cast<VolumeFrame&>(v) = volume_frame(grid, band);
    v.bx = ceil_div(v.nx, kBrickEdge);
    v.by = ceil_div(v.ny, kBrickEdge);
    v.bz = ceil_div(v.nz, kBrickEdge);
    const double band_world = grid.cell * v.band_cells;

    // The per-brick tables, and marching cubes' scratch later, must fit; the bricks are checked
    // as their number becomes known.
    // (at most 2^40 bricks, so that the tables' sizes stay far from overflowing)
    constexpr std::uint64_t kMaxBricks = std::uint64_t{1} << 40;
    if (v.bx > kMaxBricks || v.by > kMaxBricks / v.bx || v.bz > kMaxBricks / (v.bx * v.by))
        throw std::bad_alloc();
    const std::uint64_t brick_count = v.bx * v.by * v.bz;
    require_available_memory(brick_count * (sizeof(std::uint32_t) + sizeof(CellClass)) +
                             marching_cubes_scratch_bytes(v.nx, v.ny, v.nz));
    v.slots.assign(brick_count, kUniformBrick);
    v.uniform.assign(brick_count, CellClass::Unknown);

    {
        ProgressStage stage("sdf band", 0);
        if (!triangles.empty()) build_band(v, positions, triangles, band_world);
        stage.finish();
    }
    {
        ProgressStage stage("sdf sign", 0);
        classify(v, close);
        stage.finish();
    }
    field_values(v, band_world);
    return v;
}

}  // namespace corvane
