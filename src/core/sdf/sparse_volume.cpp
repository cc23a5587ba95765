// Building the sparse distance volume: the narrow band block by block into the bricks the
// triangles reach, the gap sealing and peeling in the bricks around the surface, the exterior
// flood through the bricks in parallel rounds (uniform bricks whole, the others on bit sets of
// their cells), and the field values.
#include "core/sdf/sparse_volume.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/marching_cubes.hpp"
#include "core/memory.hpp"
#include "core/sdf/band.hpp"
#include "core/sdf/distance_volume.hpp"

namespace corvane {

std::uint32_t BrickPool::grow(std::uint32_t n) {
    const std::uint32_t first = count_;
    const std::uint64_t total = std::uint64_t{count_} + n;
    if (total >= kUniformBrick) throw std::bad_alloc();
    while (std::uint64_t{chunks_.size()} * kChunkBricks < total) {
        // Anonymous memory: untouched pages cost nothing until written, as with new[].
        void* p = ::mmap(nullptr, kChunkBricks * sizeof(VolumeBrick), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        std::unique_ptr<VolumeBrick[], Unmap> chunk(static_cast<VolumeBrick*>(p));
        chunks_.push_back(std::move(chunk));
    }
    count_ = static_cast<std::uint32_t>(total);
    return first;
}

void BrickPool::Unmap::operator()(VolumeBrick* chunk) const {
    ::munmap(chunk, kChunkBricks * sizeof(VolumeBrick));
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

// The bricks one band block keeps: their ids, and their records in exactly the memory they need.
struct BandBricks {
    std::vector<std::uint64_t> ids;
    std::unique_ptr<VolumeBrick[]> bricks;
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

    // The triangles of each block in mesh order, counted and placed per fixed chunk of triangles
    // (no shared counters, no sorting). A triangle's blocks (the block range of its band box) are
    // worked out in both passes rather than kept: recomputing costs far less than the 24 bytes per
    // triangle a stored range would hold.
    const std::size_t chunk_count = std::clamp<std::size_t>(triangles.size() / 8192, 1, 256);
    const std::size_t chunk_size = (triangles.size() + chunk_count - 1) / chunk_count;
    std::vector<std::uint64_t> place(chunk_count * block_count, 0);  // counts, then next free slot
    auto for_blocks = [&](std::size_t t, auto&& body) {
        const Triangle& tri = triangles[t];
        const Vec3 p[3] = {checked_position(positions, tri[0]), checked_position(positions, tri[1]),
                           checked_position(positions, tri[2])};
        std::array<std::uint64_t, 6> r;
        for (std::size_t a = 0; a < 3; ++a) {
            const double mn = std::min(p[0][a], std::min(p[1][a], p[2][a]));
            const double mx = std::max(p[0][a], std::max(p[1][a], p[2][a]));
            r[a] = clamped_cell((mn - band_world - v.origin[a]) / v.cell, counts[a]) / kBlockEdge;
            r[a + 3] = clamped_cell((mx + band_world - v.origin[a]) / v.cell, counts[a]) / kBlockEdge;
        }
        for (std::uint64_t z = r[2]; z <= r[5]; ++z)
            for (std::uint64_t y = r[1]; y <= r[4]; ++y)
                for (std::uint64_t x = r[0]; x <= r[3]; ++x) body(x + blocks[0] * (y + blocks[1] * z));
    };
    detail::parallel_each(chunk_count, 1, [&](std::size_t chunk) {
        std::uint64_t* count = place.data() + chunk * block_count;
        for (std::size_t t = chunk * chunk_size; t < std::min(triangles.size(), (chunk + 1) * chunk_size);
             ++t) {
            for_blocks(t, [&](std::uint64_t blk) { ++count[blk]; });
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
            for_blocks(t, [&](std::uint64_t blk) { members[next[blk]++] = static_cast<std::uint32_t>(t); });
        }
    });
    std::vector<std::uint64_t>().swap(place);

    // Where neighbours are sure to be nearer past an edge, the scans stop short of it. Only the
    // scanned triangles use that, and triangles under a cell across are mostly searched from the
    // cells instead: the clips are worked out when a sample says most triangles are larger.
    std::vector<std::array<float, 3>> clips;
    {
        constexpr std::size_t kSampleStep = 61;
        const double small = 0.98 * v.cell;
        std::size_t sampled = 0, large = 0;
        for (std::size_t t = 0; t < triangles.size(); t += kSampleStep) {
            const Triangle& tri = triangles[t];
            const Vec3 a = checked_position(positions, tri[0]), b = checked_position(positions, tri[1]),
                       c = checked_position(positions, tri[2]);
            ++sampled;
            large += std::max({length_squared(b - a), length_squared(c - b), length_squared(a - c)}) >
                     small * small;
        }
        if (2 * large > sampled) {
            clips = edge_clips(positions, triangles, frame_grid(v), band_world);
        }
    }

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
        std::vector<std::array<float, 3>> subset_clips(clips.empty() ? 0 : m);
        for (std::size_t t = 0; t < m; ++t) subset[t] = triangles[ids[t]];
        for (std::size_t t = 0; t < subset_clips.size(); ++t) subset_clips[t] = clips[ids[t]];
        const std::uint64_t cells = block.cell_count();
        std::vector<std::uint64_t> words(cells, kEmptyBandWord);
        std::vector<CellClass> classes(cells, CellClass::Unknown);
        compute_narrow_band_block(positions, subset, block, first, halo, band_world, v.half_diagonal, words,
                                  classes, BandScan::OneThread, subset_clips);

        // The bricks to keep (at most kBricksPerBlock^3, in z, y, x order), then their records.
        BandBricks& out = found[n];
        std::array<std::array<std::uint64_t, 3>, kBricksPerBlock * kBricksPerBlock * kBricksPerBlock> kept;
        std::size_t kept_count = 0;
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
                    if (any) kept[kept_count++] = {x, y, z};
                }
            }
        }
        out.ids.resize(kept_count);
        out.bricks = std::make_unique_for_overwrite<VolumeBrick[]>(kept_count);
        for (std::size_t b = 0; b < kept_count; ++b) {
            const auto [x, y, z] = kept[b];
            const std::uint64_t ex = std::min(kBrickEdge, block.nx - x), ey = std::min(kBrickEdge, block.ny - y),
                                ez = std::min(kBrickEdge, block.nz - z);
            out.ids[b] = v.brick_of(first[0] + x, first[1] + y, first[2] + z);
            VolumeBrick& brick = out.bricks[b];
            clear_brick(brick);
            for (std::uint64_t c = 0; c < ez; ++c)
                for (std::uint64_t r = 0; r < ey; ++r) {
                    const std::uint64_t row = x + block.nx * ((y + r) + block.ny * (z + c));
                    for (std::uint64_t i = 0; i < ex; ++i) {
                        const std::uint32_t l = static_cast<std::uint32_t>(i + kBrickEdge * (r + kBrickEdge * c));
                        const std::uint64_t w = words[row + i];
                        brick.band_distance[l] = std::bit_cast<float>(static_cast<std::uint32_t>(w >> 32));
                        const std::uint32_t t = static_cast<std::uint32_t>(w);
                        brick.nearest_triangle[l] = t == kNoTriangle ? kNoTriangle : ids[t];
                        brick.classes[l] = classes[row + i];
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
    // The blocks' bricks were freed into the heaps of the threads that computed them.
    release_free_memory();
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

// The classes of a brick's cells as bit sets, one bit per cell: word z, bit x + 8 * y (the cell
// order of the brick's records). The sealing, the flood and the peeling work on these sets, a
// whole row of cells per shift.
using CellBits = std::array<std::uint64_t, kBrickEdge>;
static_assert(kBrickEdge == 8, "a brick's slice of cells must fill one 64-bit word");

constexpr std::uint64_t kFirstColumn = 0x0101010101010101u;  // x = 0
constexpr std::uint64_t kLastColumn = 0x8080808080808080u;   // x = 7
constexpr std::uint64_t kFirstRow = 0x00000000000000FFu;     // y = 0
constexpr std::uint64_t kLastRow = 0xFF00000000000000u;      // y = 7
constexpr CellBits kAllCells = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
constexpr std::uint64_t kNoBrick = std::numeric_limits<std::uint64_t>::max();

bool any(const CellBits& b) {
    std::uint64_t u = 0;
    for (const std::uint64_t w : b) u |= w;
    return u != 0;
}

// The cells of a brick that lie in the grid (all of them but in the last brick along an axis).
CellBits cells_in_grid(const SparseVolume& v, std::uint64_t brick) {
    const std::uint64_t bi = brick % v.bx, bj = (brick / v.bx) % v.by, bk = brick / (v.bx * v.by);
    const std::uint64_t ex = std::min(kBrickEdge, v.nx - bi * kBrickEdge),
                        ey = std::min(kBrickEdge, v.ny - bj * kBrickEdge),
                        ez = std::min(kBrickEdge, v.nz - bk * kBrickEdge);
    if (ex == kBrickEdge && ey == kBrickEdge && ez == kBrickEdge) return kAllCells;
    const std::uint64_t row = ex == kBrickEdge ? kFirstRow : (std::uint64_t{1} << ex) - 1;
    std::uint64_t slice = 0;
    for (std::uint64_t y = 0; y < ey; ++y) slice |= row << (kBrickEdge * y);
    CellBits b{};
    for (std::uint64_t z = 0; z < ez; ++z) b[z] = slice;
    return b;
}

// The face neighbours of a brick in the order -x, +x, -y, +y, -z, +z; kNoBrick beyond the grid.
std::array<std::uint64_t, 6> brick_neighbours(const SparseVolume& v, std::uint64_t brick) {
    const std::uint64_t bi = brick % v.bx, bj = (brick / v.bx) % v.by, bk = brick / (v.bx * v.by);
    const std::uint64_t slice = v.bx * v.by;
    return {bi > 0 ? brick - 1 : kNoBrick,     bi + 1 < v.bx ? brick + 1 : kNoBrick,
            bj > 0 ? brick - v.bx : kNoBrick,  bj + 1 < v.by ? brick + v.bx : kNoBrick,
            bk > 0 ? brick - slice : kNoBrick, bk + 1 < v.bz ? brick + slice : kNoBrick};
}

// The cells of the brick with a face neighbour in m, within the brick.
CellBits spread(const CellBits& m) {
    CellBits d;
    for (std::size_t z = 0; z < kBrickEdge; ++z) {
        d[z] = ((m[z] << 1) & ~kFirstColumn) | ((m[z] >> 1) & ~kLastColumn) | (m[z] << kBrickEdge) |
               (m[z] >> kBrickEdge) | (z > 0 ? m[z - 1] : 0) | (z + 1 < kBrickEdge ? m[z + 1] : 0);
    }
    return d;
}

// The sets in `layer` of a brick's face neighbours, for spread_across: a neighbour with records
// gives its own set, a uniform neighbour of class `whole` every cell, any other none.
std::array<const CellBits*, 6> neighbour_sets(const SparseVolume& v, std::uint64_t brick,
                                              const std::vector<CellBits>& layer, CellClass whole) {
    std::array<const CellBits*, 6> across{};
    const std::array<std::uint64_t, 6> around = brick_neighbours(v, brick);
    for (std::size_t d = 0; d < 6; ++d) {
        const std::uint64_t m = around[d];
        if (m == kNoBrick) continue;
        if (v.slots[m] != kUniformBrick) {
            across[d] = &layer[v.slots[m]];
        } else if (v.uniform[m] == whole) {
            across[d] = &kAllCells;
        }
    }
    return across;
}

// Adds to d the cells of the brick next to a cell of a face neighbour's set (the neighbours in the
// order of brick_neighbours; null for none).
void spread_across(CellBits& d, const std::array<const CellBits*, 6>& across) {
    if (const CellBits* m = across[0])
        for (std::size_t z = 0; z < kBrickEdge; ++z) d[z] |= ((*m)[z] & kLastColumn) >> (kBrickEdge - 1);
    if (const CellBits* m = across[1])
        for (std::size_t z = 0; z < kBrickEdge; ++z) d[z] |= ((*m)[z] & kFirstColumn) << (kBrickEdge - 1);
    if (const CellBits* m = across[2])
        for (std::size_t z = 0; z < kBrickEdge; ++z) d[z] |= ((*m)[z] & kLastRow) >> (64 - kBrickEdge);
    if (const CellBits* m = across[3])
        for (std::size_t z = 0; z < kBrickEdge; ++z) d[z] |= ((*m)[z] & kFirstRow) << (64 - kBrickEdge);
    if (const CellBits* m = across[4]) d[0] |= (*m)[kBrickEdge - 1];
    if (const CellBits* m = across[5]) d[kBrickEdge - 1] |= (*m)[0];
}

// The classes of every brick with records as bit sets, by slot; a cell in none of them is Unknown.
struct ClassBits {
    std::vector<CellBits> surface, outside, inside;

    CellBits unknown(std::uint32_t s) const {
        CellBits u;
        for (std::size_t z = 0; z < kBrickEdge; ++z) u[z] = ~(surface[s][z] | outside[s][z] | inside[s][z]);
        return u;
    }
};

// A brick's classes as bit sets, eight cells (a row along x) at a time: the two bits of a class
// byte (Surface 1, Inside 2, Outside 3) read as whole rows.
void classes_to_bits(const CellClass* classes, CellBits& surface, CellBits& outside, CellBits& inside) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(classes);
    constexpr std::uint64_t kLowBits = 0x0101010101010101u;
    // Gathers bit 0 of each byte into one byte, byte x into bit x.
    auto pack = [](std::uint64_t m) { return (m * 0x0102040810204080u) >> 56; };
    for (std::size_t z = 0; z < kBrickEdge; ++z) {
        std::uint64_t sw = 0, ow = 0, iw = 0;
        for (std::size_t y = 0; y < kBrickEdge; ++y) {
            const std::uint8_t* row = bytes + kBrickEdge * (y + kBrickEdge * z);
            std::uint64_t w = 0;
            for (std::size_t x = 0; x < kBrickEdge; ++x) w |= std::uint64_t{row[x]} << (8 * x);
            const std::uint64_t lo = w & kLowBits, hi = (w >> 1) & kLowBits;
            sw |= pack(lo & ~hi) << (kBrickEdge * y);
            iw |= pack(hi & ~lo) << (kBrickEdge * y);
            ow |= pack(lo & hi) << (kBrickEdge * y);
        }
        surface[z] = sw;
        outside[z] = ow;
        inside[z] = iw;
    }
}

// The classes back from the bit sets; cells in none of them are Unknown.
void bits_to_classes(const CellBits& surface, const CellBits& outside, const CellBits& inside,
                     CellClass* classes) {
    // Byte x of kSpread[b] is bit x of b.
    static constexpr auto kSpread = [] {
        std::array<std::uint64_t, 256> t{};
        for (std::uint64_t b = 0; b < 256; ++b)
            for (std::uint64_t x = 0; x < 8; ++x) t[b] |= ((b >> x) & 1) << (8 * x);
        return t;
    }();
    auto* bytes = reinterpret_cast<std::uint8_t*>(classes);
    for (std::size_t z = 0; z < kBrickEdge; ++z) {
        for (std::size_t y = 0; y < kBrickEdge; ++y) {
            const unsigned shift = static_cast<unsigned>(kBrickEdge * y);
            const std::uint64_t w = kSpread[(surface[z] >> shift) & 0xFF] * kSurface +
                                    kSpread[(inside[z] >> shift) & 0xFF] * kInside +
                                    kSpread[(outside[z] >> shift) & 0xFF] * kOutside;
            std::uint8_t* row = bytes + kBrickEdge * (y + kBrickEdge * z);
            for (std::size_t x = 0; x < kBrickEdge; ++x) row[x] = static_cast<std::uint8_t>(w >> (8 * x));
        }
    }
}

// Exterior flood from cell (0, 0, 0) through Unknown cells, in rounds over a front of bricks: each
// brick of the front takes the cells its seeds reach within it (a uniform Unknown brick all of
// them), then every neighbour of the front gathers as its next seeds its Unknown cells next to
// the cells reached in this round. Bricks of one round are taken side by side; the cells reached
// are the 6-connected component of the corner, whatever the order of the work.
void flood_exterior(SparseVolume& v, ClassBits& c) {
    if (v.cell_count() == 0 || v.cell_class(0, 0, 0) != CellClass::Unknown) return;
    struct Seeds {
        std::uint64_t brick;
        CellBits cells;
    };
    constexpr std::size_t kFrontGrain = 64;
    // Per brick, the last round that reached it and the last that gathered its seeds.
    std::vector<std::uint32_t> reached(v.brick_count(), 0), gathered(v.brick_count(), 0);
    std::vector<CellBits> fresh(c.surface.size());  // per slot, the cells of its last round
    std::vector<Seeds> front{{0, CellBits{1}}};
    for (std::uint32_t round = 1; !front.empty(); ++round) {
        check_cancel();
        detail::parallel_each(front.size(), kFrontGrain, [&](std::size_t n) {
            const std::uint64_t b = front[n].brick;
            reached[b] = round;
            const std::uint32_t s = v.slots[b];
            if (s == kUniformBrick) {
                v.uniform[b] = CellClass::Outside;
                return;
            }
            CellBits open = c.unknown(s);
            const CellBits grid = cells_in_grid(v, b);
            for (std::size_t z = 0; z < kBrickEdge; ++z) open[z] &= grid[z];
            CellBits got = front[n].cells;
            for (bool grew = true; grew;) {
                const CellBits d = spread(got);
                grew = false;
                for (std::size_t z = 0; z < kBrickEdge; ++z) {
                    const std::uint64_t w = got[z] | (d[z] & open[z]);
                    grew |= w != got[z];
                    got[z] = w;
                }
            }
            for (std::size_t z = 0; z < kBrickEdge; ++z) c.outside[s][z] |= got[z];
            fresh[s] = got;
        });
        // Each neighbour of the front is gathered once, by whichever front brick comes to it first.
        const std::size_t chunks = (front.size() + kFrontGrain - 1) / kFrontGrain;
        auto parts = detail::parallel_collect<std::vector<Seeds>>(chunks, [&](std::size_t chunk) {
            std::vector<Seeds> out;
            for (std::size_t n = chunk * kFrontGrain; n < std::min(front.size(), (chunk + 1) * kFrontGrain);
                 ++n) {
                for (const std::uint64_t nb : brick_neighbours(v, front[n].brick)) {
                    if (nb == kNoBrick) continue;
                    const std::uint32_t s = v.slots[nb];
                    if (s == kUniformBrick && v.uniform[nb] != CellClass::Unknown) continue;
                    if (std::atomic_ref<std::uint32_t>(gathered[nb])
                            .exchange(round, std::memory_order_relaxed) == round)
                        continue;
                    std::array<const CellBits*, 6> across{};
                    const std::array<std::uint64_t, 6> around = brick_neighbours(v, nb);
                    for (std::size_t d = 0; d < 6; ++d) {
                        const std::uint64_t m = around[d];
                        if (m == kNoBrick || reached[m] != round) continue;
                        across[d] = v.slots[m] == kUniformBrick ? &kAllCells : &fresh[v.slots[m]];
                    }
                    CellBits seeds{};
                    spread_across(seeds, across);
                    const CellBits grid = cells_in_grid(v, nb);
                    const CellBits open = s == kUniformBrick ? kAllCells : c.unknown(s);
                    for (std::size_t z = 0; z < kBrickEdge; ++z) seeds[z] &= grid[z] & open[z];
                    if (any(seeds)) out.push_back({nb, seeds});
                }
            }
            return out;
        });
        front.clear();
        for (const auto& part : parts) front.insert(front.end(), part.begin(), part.end());
    }
}

void classify(SparseVolume& v, std::uint64_t close) {
    const std::uint64_t bricks = v.brick_count();
    // The band's classes as bit sets (the bricks sealing adds come in all Unknown).
    ClassBits c;
    const std::uint32_t band_slots = v.bricks.size();
    auto resize_bits = [&](std::uint32_t n) {
        c.surface.resize(n);
        c.outside.resize(n);
        c.inside.resize(n);
    };
    require_available_memory(std::uint64_t{band_slots} * 3 * sizeof(CellBits));
    resize_bits(band_slots);
    detail::parallel_each(band_slots, 64, [&](std::size_t s) {
        classes_to_bits(v.bricks[static_cast<std::uint32_t>(s)].classes, c.surface[s], c.outside[s],
                        c.inside[s]);
    });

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
            for (const std::uint64_t id : held) {
                // The box of the Surface cells: the slices, rows and columns holding one.
                const CellBits& sb = c.surface[v.slots[id]];
                std::uint64_t slices = 0, rows = 0;
                for (std::size_t z = 0; z < kBrickEdge; ++z) {
                    slices |= std::uint64_t{sb[z] != 0} << z;
                    rows |= sb[z];
                }
                if (slices == 0) continue;  // no Surface cell
                std::uint64_t columns = rows | (rows >> 32);
                columns |= columns >> 16;
                columns = (columns | (columns >> 8)) & 0xFF;
                std::uint64_t ys = 0;
                for (std::size_t y = 0; y < kBrickEdge; ++y)
                    ys |= std::uint64_t{((rows >> (kBrickEdge * y)) & 0xFF) != 0} << y;
                const std::uint64_t along[3] = {columns, ys, slices};
                const std::uint64_t at[3] = {id % v.bx, (id / v.bx) % v.by, id / (v.bx * v.by)};
                const std::uint64_t len[3] = {v.bx, v.by, v.bz};
                std::int64_t lo[3], hi[3];
                for (std::size_t a = 0; a < 3; ++a) {
                    const std::uint64_t first = static_cast<std::uint64_t>(std::countr_zero(along[a]));
                    const std::uint64_t last = static_cast<std::uint64_t>(std::bit_width(along[a])) - 1;
                    lo[a] = first < reach_cells && at[a] > 0 ? -1 : 0;
                    hi[a] = last + reach_cells >= kBrickEdge && at[a] + 1 < len[a] ? 1 : 0;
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
                    if (s != kUniformBrick) mark[n] = any(c.surface[s]);
                }
            });
            const std::uint64_t reach = reach_cells / kBrickEdge + (reach_cells % kBrickEdge != 0);
            dilate_bricks(mark, v.bx, v.by, v.bz, std::min(reach, std::max({v.bx, v.by, v.bz})));
        }
        std::uint64_t added = 0;
        for (std::uint64_t n = 0; n < bricks; ++n) added += mark[n] && v.slots[n] == kUniformBrick;
        require_available_memory(added * sizeof(VolumeBrick));
        std::uint32_t slot = v.bricks.grow(static_cast<std::uint32_t>(added));
        for (std::uint64_t n = 0; n < bricks; ++n) {
            if (mark[n] && v.slots[n] == kUniformBrick) v.slots[n] = slot++;
        }
        detail::parallel_each(added, 64, [&](std::size_t n) { clear_brick(v.bricks[slot - added + n]); });
    }
    std::vector<std::uint64_t> active;  // the bricks with records, one per slot
    for (std::uint64_t n = 0; n < bricks; ++n) {
        if (v.slots[n] != kUniformBrick) active.push_back(n);
    }
    const std::uint32_t slot_count = v.bricks.size();
    CORVANE_CHECK(active.size() == slot_count, "every brick slot belongs to one brick");

    // The classes as bit sets: three of them, the passes' second buffer, the flood's cells of the
    // latest round, and with sealing the cells far enough from the input to be peeled; then the
    // flood's two round numbers per brick.
    require_available_memory(std::uint64_t{slot_count} * sizeof(CellBits) * (close > 0 ? 6 : 5) +
                             bricks * 2 * sizeof(std::uint32_t));
    resize_bits(slot_count);
    std::vector<CellBits> next;
    if (close > 0) next.resize(slot_count);

    // One double-buffered pass over every brick with records: rule(slot, brick, neighbour slots)
    // writes the slot's new cells into `next`; returns whether any brick changed.
    auto pass = [&](auto rule) {
        std::atomic<bool> changed{false};
        detail::parallel_ranges(active.size(), 64, [&](std::size_t b, std::size_t e) {
            bool local_change = false;
            for (std::size_t n = b; n < e; ++n) local_change |= rule(active[n]);
            if (local_change) changed.store(true, std::memory_order_relaxed);
        });
        return changed.load();
    };

    // 1. Sealing: an Unknown cell with a Surface face neighbour becomes Surface.
    for (std::uint64_t r = 0; r < close; ++r) {
        const bool changed = pass([&](std::uint64_t brick) {
            const std::uint32_t s = v.slots[brick];
            CellBits near = spread(c.surface[s]);
            // Uniform bricks hold no Surface cell.
            spread_across(near, neighbour_sets(v, brick, c.surface, CellClass::Surface));
            const CellBits grid = cells_in_grid(v, brick);
            const CellBits open = c.unknown(s);
            bool grew = false;
            for (std::size_t z = 0; z < kBrickEdge; ++z) {
                const std::uint64_t w = c.surface[s][z] | (near[z] & open[z] & grid[z]);
                grew |= w != c.surface[s][z];
                next[s][z] = w;
            }
            return grew;
        });
        c.surface.swap(next);
        if (!changed) break;
    }

    // 2. Exterior flood fill; 3. what it did not reach is enclosed (with the cells of the bricks
    // that stick out of the grid, which no pass takes and nothing reads).
    flood_exterior(v, c);
    detail::parallel_ranges(bricks, 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t n = b; n < e; ++n) {
            if (v.slots[n] == kUniformBrick && v.uniform[n] == CellClass::Unknown)
                v.uniform[n] = CellClass::Inside;
        }
    });
    detail::parallel_each(slot_count, 256, [&](std::size_t s) {
        const CellBits u = c.unknown(static_cast<std::uint32_t>(s));
        for (std::size_t z = 0; z < kBrickEdge; ++z) c.inside[s][z] |= u[z];
    });

    // 4. Peeling the sealing back: a Surface or Inside cell farther than half a diagonal from the
    // input, with an Outside face neighbour, becomes Outside.
    if (close > 0) {
        const float hd = saturating_f32(v.half_diagonal);
        std::vector<CellBits> far(slot_count);
        detail::parallel_each(slot_count, 64, [&](std::size_t s) {
            const float* d = v.bricks[static_cast<std::uint32_t>(s)].band_distance;
            CellBits fb{};
            for (std::uint64_t l = 0; l < kBrickCells; ++l)
                fb[l / 64] |= d[l] <= hd ? 0 : std::uint64_t{1} << (l % 64);
            far[s] = fb;
        });
        for (std::uint64_t r = 0; r < close; ++r) {
            const bool changed = pass([&](std::uint64_t brick) {
                const std::uint32_t s = v.slots[brick];
                CellBits near = spread(c.outside[s]);
                spread_across(near, neighbour_sets(v, brick, c.outside, CellClass::Outside));
                const CellBits grid = cells_in_grid(v, brick);
                bool grew = false;
                for (std::size_t z = 0; z < kBrickEdge; ++z) {
                    const std::uint64_t peel =
                        near[z] & (c.surface[s][z] | c.inside[s][z]) & far[s][z] & grid[z];
                    next[s][z] = c.outside[s][z] | peel;
                    grew |= (peel & ~c.outside[s][z]) != 0;
                    // Only this brick reads its own Surface and Inside cells in a peeling pass.
                    c.surface[s][z] &= ~peel;
                    c.inside[s][z] &= ~peel;
                }
                return grew;
            });
            c.outside.swap(next);
            if (!changed) break;
        }
    }

    detail::parallel_each(slot_count, 64, [&](std::size_t s) {
        bits_to_classes(c.surface[s], c.outside[s], c.inside[s],
                        v.bricks[static_cast<std::uint32_t>(s)].classes);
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
                                 std::uint64_t resolution, double band, std::uint64_t close,
                                 double level_cells) {
    const ProxyGrid grid = plan_volume_grid(positions, resolution, band, close, level_cells);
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
    require_memory(brick_count * (sizeof(std::uint32_t) + sizeof(CellClass)) +
                       marching_cubes_scratch_bytes(v.nx, v.ny, v.nz) + triangles.size() * kBandBytesPerTriangle,
                   fmt::format("the distance volume of {} triangles on a grid of {}x{}x{} cells", triangles.size(),
                               v.nx, v.ny, v.nz));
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
