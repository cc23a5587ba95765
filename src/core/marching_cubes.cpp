// Marching cubes over a sampled grid: slabs of cubes are extracted in parallel with dense
// grid-edge index tables, then merged in parallel so that vertices on the face shared by two
// neighbouring slabs are unified, in the vertex order of first appearance.
#include "core/marching_cubes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/marching_cubes_tables.hpp"
#include "core/memory.hpp"
#include "core/sdf/distance_volume.hpp"
#include "core/sdf/sparse_volume.hpp"

namespace corvane {
namespace {

using detail::kMcEdgeTable;
using detail::kMcTriangleTable;

// Corner offsets from the cube's minimum sample.
constexpr std::uint8_t kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                        {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};

// A cube edge: its corners A -> B, and the grid edge it lies on (offset of the lower sample, axis).
struct CubeEdge {
    std::uint8_t a, b;
    std::uint8_t dx, dy, dz, axis;
};
constexpr CubeEdge kEdges[12] = {{0, 1, 0, 0, 0, 0}, {1, 2, 1, 0, 0, 1}, {2, 3, 0, 1, 0, 0},
                                 {3, 0, 0, 0, 0, 1}, {4, 5, 0, 0, 1, 0}, {5, 6, 1, 0, 1, 1},
                                 {6, 7, 0, 1, 1, 0}, {7, 4, 0, 0, 1, 1}, {0, 4, 0, 0, 0, 2},
                                 {1, 5, 1, 0, 0, 2}, {2, 6, 1, 1, 0, 2}, {3, 7, 0, 1, 0, 2}};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Flag of a slab-local vertex reference naming a vertex on the slab's lower face, which the slab
// below emitted first; the low bits are the face slot 2 * (x + nx * y) + axis.
constexpr std::uint32_t kShared = 0x80000000u;

struct GridShape {
    std::uint64_t nx, ny, nz;
    std::uint64_t sample(std::uint64_t x, std::uint64_t y, std::uint64_t z) const {
        return x + nx * (y + ny * z);
    }
};

// One slab's output. Vertices on the lower face (for k > 0) are not stored: the slab below owns
// them. Triangle corners are either an own rank or kShared | face slot.
struct SlabResult {
    std::vector<Vec3> positions;
    std::vector<std::array<std::uint32_t, 2>> upper;  // (face slot, own rank) on the face z = k + 1
    std::vector<Triangle> triangles;
};

// Grid-edge -> own rank tables of one slab, a grid row wide: the x and z edges of the two row
// lines y = j and y = j + 1 that the current cube row touches (by parity of y), and the y edges
// of the cube row itself. Own ranks grow through the slab, so an entry is current when it was set
// since the first cube row that can see its edge (its floor); older entries are left in place
// instead of being reset.
struct RowTables {
    std::vector<std::uint32_t> x_lower[2], x_upper[2], vertical[2];  // by line parity
    std::vector<std::uint32_t> y_lower, y_upper;                     // this cube row's y edges
    std::vector<std::uint64_t> mixed;  // per word of two cube rows (by parity): cubes with a crossing

    explicit RowTables(std::uint64_t nx) {
        for (int p = 0; p < 2; ++p) {
            x_lower[p].resize(nx);
            x_upper[p].resize(nx);
            vertical[p].resize(nx);
        }
        y_lower.resize(nx);
        y_upper.resize(nx);
        mixed.resize(2 * ((nx + 63) / 64));
    }

    // Before a slab: no entry is current.
    void clear() {
        for (int p = 0; p < 2; ++p) {
            std::fill(x_lower[p].begin(), x_lower[p].end(), kNone);
            std::fill(x_upper[p].begin(), x_upper[p].end(), kNone);
            std::fill(vertical[p].begin(), vertical[p].end(), kNone);
        }
        std::fill(y_lower.begin(), y_lower.end(), kNone);
        std::fill(y_upper.begin(), y_upper.end(), kNone);
    }
};

// Distance-field samples at cell centres; a corner is set when its value lies below the level.
struct VolumeSampler {
    const float* values;
    float iso;
    Vec3 origin;
    double cell;

    bool is_set(std::uint64_t s) const { return values[s] - iso < 0.0f; }

    // The states of samples s .. s + 63 as bits 0 .. 63 (same f32 arithmetic as is_set).
    std::uint64_t pack64(std::uint64_t s) const {
        std::uint64_t bits = 0;
#if defined(__SSE2__)
        const __m128 level = _mm_set1_ps(iso);
        const __m128 zero = _mm_setzero_ps();
        for (unsigned q = 0; q < 16; ++q) {
            const __m128 d = _mm_sub_ps(_mm_loadu_ps(values + s + 4 * q), level);
            bits |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(d, zero))) << (4 * q);
        }
#else
        for (unsigned b = 0; b < 64; ++b) bits |= std::uint64_t{is_set(s + b)} << b;
#endif
        return bits;
    }

    Vec3 position(const GridShape& g, std::uint64_t i, std::uint64_t j, std::uint64_t k,
                  const CubeEdge& e) const {
        const std::uint8_t* a = kCorner[e.a];
        const std::uint8_t* b = kCorner[e.b];
        return vertex(values[g.sample(i + a[0], j + a[1], k + a[2])],
                      values[g.sample(i + b[0], j + b[1], k + b[2])], iso, origin, cell, i, j, k, e);
    }

    // The vertex on cube (i, j, k)'s edge e between samples of values a and b.
    static Vec3 vertex(float a_value, float b_value, float iso, Vec3 origin, double cell, std::uint64_t i,
                       std::uint64_t j, std::uint64_t k, const CubeEdge& e) {
        float da = a_value - iso;
        float db = b_value - iso;
        float delta = db - da;
        double t = std::fabs(delta) > 1e-10f ? static_cast<double>(-da / delta) : 0.5;
        // Keeps the vertex at least 1 % of a cell from either sample; a NaN ratio takes the low clamp.
        if (!(t >= 0.01)) t = 0.01;
        if (t > 0.99) t = 0.99;
        const std::uint8_t* a = kCorner[e.a];
        const std::uint8_t* b = kCorner[e.b];
        auto coord = [&](std::uint64_t base, int c) {
            return (static_cast<double>(base) + 0.5 + a[c]) + t * static_cast<double>(b[c] - a[c]);
        };
        return {origin.x + cell * coord(i, 0), origin.y + cell * coord(j, 1), origin.z + cell * coord(k, 2)};
    }
};

// The sparse volume's samples: the same states and positions as VolumeSampler gives the dense
// volume with the same values. A z slice's states are packed brick by brick: a uniform brick sets
// eight rows of eight bits at once, a stored one compares its eight rows eight values at a time.
struct SparseSampler {
    const SparseVolume* volume;
    float iso;
    Vec3 origin;
    double cell;

    // The states of slices first .. first + count - 1, slice z's row y in
    // words[words_per_row * (ny * (z - first) + y) ...]. Each brick layer's bricks are visited
    // once, a stored brick's values read in memory order.
    void pack_slices(std::uint64_t first, std::uint64_t count, std::uint64_t words_per_row,
                     std::uint64_t* words) const {
        const SparseVolume& v = *volume;
        const std::uint64_t slice_words = words_per_row * v.ny;
        std::fill(words, words + slice_words * count, std::uint64_t{0});
        std::array<bool, 4> uniform_set{};
        for (std::size_t c = 0; c < uniform_set.size(); ++c) uniform_set[c] = v.uniform_value[c] - iso < 0.0f;
        for (std::uint64_t z0 = first; z0 < first + count;) {
            const std::uint64_t bz = z0 >> kBrickShift;
            const std::uint64_t z1 = std::min(first + count, (bz + 1) * kBrickEdge);
            std::uint64_t* layer = words + slice_words * (z0 - first);
            for (std::uint64_t by = 0; by < v.by; ++by) {
                const std::uint64_t y0 = by * kBrickEdge, rows = std::min(kBrickEdge, v.ny - y0);
                const std::uint64_t base = v.bx * (by + v.by * bz);
                std::uint64_t* row0 = layer + words_per_row * y0;
                for (std::uint64_t bx = 0; bx < v.bx; ++bx) {
                    const std::uint64_t x0 = bx * kBrickEdge, n = std::min(kBrickEdge, v.nx - x0);
                    const std::uint64_t word = x0 / 64, shift = x0 % 64;
                    const std::uint32_t slot = v.slots[base + bx];
                    // The bricks lie far apart in memory: the next stored one's values are fetched
                    // while this one is packed.
                    if (bx + 1 < v.bx && v.slots[base + bx + 1] != kUniformBrick) {
                        const char* next =
                            reinterpret_cast<const char*>(v.bricks[v.slots[base + bx + 1]].values);
                        const std::size_t from = sizeof(float) * SparseVolume::local(0, 0, z0);
                        const std::size_t to = sizeof(float) * SparseVolume::local(0, 0, z1);
                        for (std::size_t b = from; b < to; b += 64) __builtin_prefetch(next + b);
                    }
                    if (slot == kUniformBrick) {
                        if (!uniform_set[static_cast<std::size_t>(v.uniform[base + bx])]) continue;
                        const std::uint64_t lanes = ((std::uint64_t{1} << n) - 1) << shift;
                        for (std::uint64_t z = z0; z < z1; ++z) {
                            std::uint64_t* slice = row0 + slice_words * (z - z0);
                            for (std::uint64_t r = 0; r < rows; ++r) slice[words_per_row * r + word] |= lanes;
                        }
                        continue;
                    }
                    const float* brick = v.bricks[slot].values;
                    for (std::uint64_t z = z0; z < z1; ++z) {
                        std::uint64_t* slice = row0 + slice_words * (z - z0);
                        const float* values = brick + SparseVolume::local(0, 0, z);
                        for (std::uint64_t r = 0; r < rows; ++r, values += kBrickEdge) {
                            slice[words_per_row * r + word] |= pack8(values, n) << shift;
                        }
                    }
                }
            }
            z0 = z1;
        }
    }

    // Starts fetching the samples of the cubes in bits b of `mixed`, cubes (64 w + b, j, k): one
    // cache line of values covers two rows of a brick.
    void prefetch(std::uint64_t w, std::uint64_t mixed, std::uint64_t j, std::uint64_t k) const {
        const SparseVolume& v = *volume;
        for (unsigned brick = 0; brick < 64 / kBrickEdge; ++brick) {
            if (((mixed >> (kBrickEdge * brick)) & 0xFFu) == 0) continue;
            const std::uint64_t x = 64 * w + kBrickEdge * brick;
            for (std::uint64_t z = k; z <= k + 1; ++z) {
                for (std::uint64_t y = j; y <= j + 1; ++y) {
                    const std::uint32_t slot = v.slots[v.brick_of(x, y, z)];
                    if (slot != kUniformBrick)
                        __builtin_prefetch(v.bricks[slot].values + SparseVolume::local(x, y, z));
                }
            }
        }
    }

    // The states of the first `count` (at most 8) of values[0 .. 7]; the others are not read.
    std::uint64_t pack8(const float* values, std::uint64_t count) const {
#if defined(__SSE2__)
        if (count == kBrickEdge) {
            const __m128 level = _mm_set1_ps(iso);
            const __m128 zero = _mm_setzero_ps();
            const int lo = _mm_movemask_ps(_mm_cmplt_ps(_mm_sub_ps(_mm_loadu_ps(values), level), zero));
            const int hi = _mm_movemask_ps(_mm_cmplt_ps(_mm_sub_ps(_mm_loadu_ps(values + 4), level), zero));
            return static_cast<std::uint64_t>(lo | (hi << 4));
        }
#endif
        std::uint64_t bits = 0;
        for (std::uint64_t b = 0; b < count; ++b) bits |= std::uint64_t{values[b] - iso < 0.0f} << b;
        return bits;
    }

    Vec3 position(const GridShape&, std::uint64_t i, std::uint64_t j, std::uint64_t k,
                  const CubeEdge& e) const {
        const std::uint8_t* a = kCorner[e.a];
        const std::uint8_t* b = kCorner[e.b];
        return VolumeSampler::vertex(volume->value(i + a[0], j + a[1], k + a[2]),
                                     volume->value(i + b[0], j + b[1], k + b[2]), iso, origin, cell, i, j, k,
                                     e);
    }
};

// Occupancy samples at cell corners; a corner is set for Surface and Inside cells. Vertices sit at
// grid-edge midpoints.
struct VoxelSampler {
    const CellClass* occupancy;
    Vec3 origin;
    double voxel;

    bool is_set(std::uint64_t s) const {
        return occupancy[s] == CellClass::Surface || occupancy[s] == CellClass::Inside;
    }

    // The states of samples s .. s + 63 as bits 0 .. 63: class - 1 <= 1 as an unsigned byte.
    std::uint64_t pack64(std::uint64_t s) const {
        std::uint64_t bits = 0;
#if defined(__SSE2__)
        static_assert(static_cast<int>(CellClass::Surface) == 1 && static_cast<int>(CellClass::Inside) == 2);
        const __m128i one = _mm_set1_epi8(1);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(occupancy + s);
        for (unsigned q = 0; q < 4; ++q) {
            const __m128i c =
                _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * q)), one);
            const __m128i solid = _mm_cmpeq_epi8(_mm_min_epu8(c, one), c);
            bits |= static_cast<std::uint64_t>(_mm_movemask_epi8(solid) & 0xFFFF) << (16 * q);
        }
#else
        for (unsigned b = 0; b < 64; ++b) bits |= std::uint64_t{is_set(s + b)} << b;
#endif
        return bits;
    }

    Vec3 position(const GridShape&, std::uint64_t i, std::uint64_t j, std::uint64_t k,
                  const CubeEdge& e) const {
        double x = static_cast<double>(i + e.dx) + (e.axis == 0 ? 0.5 : 0.0);
        double y = static_cast<double>(j + e.dy) + (e.axis == 1 ? 0.5 : 0.0);
        double z = static_cast<double>(k + e.dz) + (e.axis == 2 ? 0.5 : 0.0);
        return {origin.x + voxel * x, origin.y + voxel * y, origin.z + voxel * z};
    }
};

// Per-sample bits of z slices first .. first + count - 1, 64 samples to a word: set(x, y, z) is
// bit x % 64 of word words_per_row * (ny * (z - first) + y) + x / 64.
template <class Sampler>
void pack_slices(const Sampler& sampler, const GridShape& g, std::uint64_t first, std::uint64_t count,
                 std::uint64_t words_per_row, std::uint64_t* words) {
    if constexpr (requires { sampler.pack_slices(first, count, words_per_row, words); }) {
        sampler.pack_slices(first, count, words_per_row, words);
    } else {
        for (std::uint64_t z = first; z < first + count; ++z) {
            for (std::uint64_t y = 0; y < g.ny; ++y) {
                const std::uint64_t sample = g.sample(0, y, z);
                std::uint64_t* row = words + words_per_row * (g.ny * (z - first) + y);
                std::uint64_t x = 0;
                for (; x + 64 <= g.nx; x += 64) row[x / 64] = sampler.pack64(sample + x);
                if (x < g.nx) {
                    std::uint64_t bits = 0;
                    for (std::uint64_t b = 0; x + b < g.nx; ++b)
                        bits |= std::uint64_t{sampler.is_set(sample + x + b)} << b;
                    row[x / 64] = bits;
                }
            }
        }
    }
}

// The own ranks at which the cube rows of a slab start: line y = j's edges are first seen by cube
// row j - 1, the cube row's own y edges and line j + 1's edges by cube row j.
struct RowFloors {
    std::uint32_t line_j, line_j1;
};

// The vertex of cube (i, j, k)'s edge E: looked up in the row tables or created, in which case
// its position is computed and, on the upper face, recorded for the slab above.
template <unsigned E, class Sampler>
std::uint32_t edge_vertex(const Sampler& sampler, const GridShape& g, std::uint64_t i, std::uint64_t j,
                          std::uint64_t k, RowTables& tables, RowFloors floors, SlabResult& out) {
    constexpr CubeEdge edge = kEdges[E];
    const std::uint64_t x = i + edge.dx, y = j + edge.dy;
    const std::uint32_t slot = static_cast<std::uint32_t>(2 * (x + g.nx * y) + edge.axis);
    if constexpr (edge.axis != 2 && edge.dz == 0) {
        if (k > 0) return kShared | slot;
    }
    std::uint32_t* entry;
    std::uint32_t floor = edge.dy ? floors.line_j1 : floors.line_j;
    if constexpr (edge.axis == 2) {
        entry = &tables.vertical[y & 1][x];
    } else if constexpr (edge.axis == 0) {
        entry = edge.dz ? &tables.x_upper[y & 1][x] : &tables.x_lower[y & 1][x];
    } else {
        entry = edge.dz ? &tables.y_upper[x] : &tables.y_lower[x];
        floor = floors.line_j1;
    }
    if (*entry == kNone || *entry < floor) {
        const std::uint32_t rank = static_cast<std::uint32_t>(out.positions.size());
        out.positions.push_back(sampler.position(g, i, j, k, edge));
        if constexpr (edge.axis != 2 && edge.dz == 1) out.upper.push_back({slot, rank});
        *entry = rank;
    }
    return *entry;
}

// Cubes of slab k, rows j outer and i inner; per cube its crossed edges in increasing order, then
// the row's triangles reversed to (e0, e2, e1) so they are counter-clockwise seen from outside.
// Corner states come from the packed sample states, so runs of cubes with all corners alike are
// skipped 64 at a time.
template <class Sampler>
void extract_slab(const Sampler& sampler, const GridShape& g, const std::uint64_t* lower,
                  const std::uint64_t* upper, std::uint64_t k, RowTables& tables, SlabResult& out) {
    const std::uint64_t nx = g.nx;
    tables.clear();
    RowFloors floors{0, 0};
    const std::uint64_t words = (nx + 63) / 64;
    // Bit x of next(r, w) is the state of sample 64w + x + 1.
    auto next = [&](const std::uint64_t* r, std::uint64_t w) {
        return (r[w] >> 1) | (w + 1 < words ? r[w + 1] << 63 : 0);
    };
    // Per cube i = 64w + b of cube row j, the state of corners 0..7 is bit b of corners(j, w)[0..7],
    // from the bit rows of the corner lines (j, k), (j+1, k), (j, k+1), (j+1, k+1).
    auto corners = [&](std::uint64_t j, std::uint64_t w) {
        const std::uint64_t* r00 = lower + words * j;
        const std::uint64_t* r10 = r00 + words;
        const std::uint64_t* r01 = upper + words * j;
        const std::uint64_t* r11 = r01 + words;
        return std::array<std::uint64_t, 8>{r00[w], next(r00, w), next(r10, w), r10[w],
                                            r01[w], next(r01, w), next(r11, w), r11[w]};
    };
    // Cube row j's cubes with corners on both sides, per word, into dst; whether there are any.
    // The sampler may start fetching their samples, a row before they are needed.
    auto find_mixed = [&](std::uint64_t j, std::uint64_t* dst) {
        bool crossed = false;
        for (std::uint64_t w = 0; w < words; ++w) {
            const std::array<std::uint64_t, 8> c = corners(j, w);
            const std::uint64_t any = c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7];
            const std::uint64_t all = c[0] & c[1] & c[2] & c[3] & c[4] & c[5] & c[6] & c[7];
            std::uint64_t mixed = any & ~all;
            const std::uint64_t cubes_left = nx - 1 - 64 * w;  // cubes i <= nx - 2
            if (cubes_left < 64) mixed &= (std::uint64_t{1} << cubes_left) - 1;
            dst[w] = mixed;
            if (mixed == 0) continue;
            crossed = true;
            if constexpr (requires { sampler.prefetch(w, mixed, j, k); }) sampler.prefetch(w, mixed, j, k);
        }
        return crossed;
    };
    bool next_crossed = find_mixed(0, tables.mixed.data());
    for (std::uint64_t j = 0; j + 1 < g.ny; ++j) {
        floors = {floors.line_j1, static_cast<std::uint32_t>(out.positions.size())};
        const std::uint64_t* row_mixed = tables.mixed.data() + words * (j & 1);
        const bool crossed = next_crossed;
        if (j + 2 < g.ny) next_crossed = find_mixed(j + 1, tables.mixed.data() + words * ((j + 1) & 1));
        if (!crossed) continue;
        for (std::uint64_t w = 0; w < words; ++w) {
            std::uint64_t mixed = row_mixed[w];
            if (mixed == 0) continue;
            const std::array<std::uint64_t, 8> c = corners(j, w);
            while (mixed) {
                const unsigned b = static_cast<unsigned>(std::countr_zero(mixed));
                mixed &= mixed - 1;
                unsigned cube = 0;
                for (unsigned corner = 0; corner < 8; ++corner) {
                    cube |= static_cast<unsigned>((c[corner] >> b) & 1u) << corner;
                }
                const std::uint64_t i = 64 * w + b;
                const std::uint16_t mask = kMcEdgeTable[cube];
                std::uint32_t ref[12];
                [&]<unsigned... E>(std::integer_sequence<unsigned, E...>) {
                    ((mask & (1u << E)
                          ? void(ref[E] = edge_vertex<E>(sampler, g, i, j, k, tables, floors, out))
                          : void()),
                     ...);
                }
                (std::make_integer_sequence<unsigned, 12>{});
                const std::int8_t* row = kMcTriangleTable[cube];
                for (int t = 0; t < 15 && row[t] >= 0; t += 3) {
                    out.triangles.push_back({ref[row[t]], ref[row[t + 2]], ref[row[t + 1]]});
                }
            }
        }
    }
}

// Tasks take runs of slabs so their tables are set up a few dozen times, not once per slab.
std::size_t slab_grain(std::size_t slabs) { return std::max<std::size_t>(1, slabs / 32); }

// Slabs per extraction work item: one brick layer, so the sparse volume's bricks are read once.
constexpr std::size_t kLayerSlabs = kBrickEdge;
std::size_t layer_grain(std::size_t layers) { return std::max<std::size_t>(1, layers / 32); }

// Bytes of one task's tables per cell of a z slice: the face table of the translation (two u32).
constexpr std::uint64_t kTableBytesPerFaceCell = 8;

template <class Sampler>
Mesh run_marching_cubes(const Sampler& sampler, const GridShape& g) {
    const std::uint64_t face_cells = g.nx * g.ny;
    // Above slab 0, own ranks (at most 3 per face cell) and face slots share a u32 with kShared.
    CORVANE_CHECK(3 * face_cells < kShared, "marching cubes: grid face too large for vertex references");
    // A clean std::bad_alloc rather than a process killed part way through the tables.
    require_available_memory(marching_cubes_scratch_bytes(g.nx, g.ny, g.nz));
    ProgressStage stage("marching cubes", 0);
    const std::size_t slabs = static_cast<std::size_t>(g.nz - 1);
    const std::size_t grain = slab_grain(slabs);

    // 1-2. Extract every slab independently, eight slabs (one brick layer) to a work item. The
    // samples' states are packed 64 to a word per grid row, the nine slices around an item's
    // slabs at once; the last is the next item's first.
    const std::uint64_t words = (g.nx + 63) / 64, slice_words = words * g.ny;
    const std::size_t layers = (slabs + kLayerSlabs - 1) / kLayerSlabs;
    std::vector<SlabResult> results(slabs);
    detail::parallel_ranges(layers, layer_grain(layers), [&](std::size_t first_layer, std::size_t end_layer) {
        RowTables tables(g.nx);
        std::vector<std::uint64_t> states((kLayerSlabs + 1) * slice_words);
        for (std::size_t layer = first_layer; layer < end_layer; ++layer) {
            const std::size_t begin = layer * kLayerSlabs, end = std::min(begin + kLayerSlabs, slabs);
            if (layer == first_layer) {
                pack_slices(sampler, g, begin, end + 1 - begin, words, states.data());
            } else {
                std::copy(states.end() - static_cast<std::ptrdiff_t>(slice_words), states.end(),
                          states.begin());
                pack_slices(sampler, g, begin + 1, end - begin, words, states.data() + slice_words);
            }
            for (std::size_t k = begin; k < end; ++k) {
                check_cancel();  // per slab: a work item's layers can take a large grid seconds
                if (k > begin) {
                    // Neighbouring slabs hold about as much: room for that and a little more.
                    const SlabResult& prev = results[k - 1];
                    auto room = [](std::size_t n) { return n + n / 8 + 64; };
                    results[k].positions.reserve(room(prev.positions.size()));
                    results[k].upper.reserve(room(prev.upper.size()));
                    results[k].triangles.reserve(room(prev.triangles.size()));
                }
                const std::uint64_t* lower = states.data() + slice_words * (k - begin);
                extract_slab(sampler, g, lower, lower + slice_words, k, tables, results[k]);
            }
        }
    });

    // 3. Output offsets of each slab's own vertices and triangles, in slab order.
    std::vector<std::uint64_t> vertex_offset(slabs + 1, 0), triangle_offset(slabs + 1, 0);
    for (std::size_t k = 0; k < slabs; ++k) {
        vertex_offset[k + 1] = vertex_offset[k] + results[k].positions.size();
        triangle_offset[k + 1] = triangle_offset[k] + results[k].triangles.size();
    }
    CORVANE_CHECK(vertex_offset[slabs] <= kNone, "marching cubes: vertex count exceeds 32-bit indices");
    // The output arrays are zeroed (and their pages first touched) side by side.
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    detail::parallel_pair([&] { positions.resize(vertex_offset[slabs]); },
                          [&] { triangles.resize(triangle_offset[slabs]); });

    // 4. Translate every slab: own ranks by the slab's offset, lower-face references through the
    //    slab below's upper-face vertices.
    // Each worker's face table is set up once and left clean after every slab.
    tbb::enumerable_thread_specific<std::vector<std::uint32_t>> faces(
        [&] { return std::vector<std::uint32_t>(2 * face_cells, kNone); });
    detail::parallel_ranges(slabs, grain, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t>& face = faces.local();
        for (std::size_t k = begin; k < end; ++k) {
            check_cancel();
            const SlabResult& slab = results[k];
            const std::uint32_t base = static_cast<std::uint32_t>(vertex_offset[k]);
            if (k > 0) {
                const std::uint32_t below = static_cast<std::uint32_t>(vertex_offset[k - 1]);
                for (const auto& u : results[k - 1].upper) face[u[0]] = below + u[1];
            }
            auto translate = [&](std::uint32_t r) {
                if (k == 0 || !(r & kShared)) return base + r;
                const std::uint32_t v = face[r & ~kShared];
                CORVANE_CHECK(v != kNone, "marching cubes: lower-face vertex missing from the slab below");
                return v;
            };
            Triangle* dst = triangles.data() + triangle_offset[k];
            for (const Triangle& t : slab.triangles)
                *dst++ = {translate(t[0]), translate(t[1]), translate(t[2])};
            std::copy(slab.positions.begin(), slab.positions.end(), positions.begin() + vertex_offset[k]);
            if (k > 0) {
                for (const auto& u : results[k - 1].upper) face[u[0]] = kNone;
            }
        }
    });
    Mesh mesh(std::move(positions), std::move(triangles));
    stage.finish();
    return mesh;
}

}  // namespace

std::uint64_t marching_cubes_scratch_bytes(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    if (nx <= 1 || ny <= 1 || nz <= 1) return 0;
    const std::uint64_t slabs = nz - 1, grain = slab_grain(slabs);
    const std::uint64_t tasks = std::min<std::uint64_t>(
        (slabs + grain - 1) / grain,
        static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
    const std::uint64_t states = (kLayerSlabs + 1) * 8 * ((nx + 63) / 64) * ny;  // packed slices per task
    const std::uint64_t rows = sizeof(RowTables) + 8 * 4 * nx + 2 * 8 * ((nx + 63) / 64);  // row tables
    return tasks * (kTableBytesPerFaceCell * nx * ny + states + rows);
}

Mesh marching_cubes_volume(const DistanceVolume& volume, double iso_level) {
    if (volume.nx <= 1 || volume.ny <= 1 || volume.nz <= 1) return Mesh();
    CORVANE_CHECK(volume.values.size() == volume.cell_count(),
                  "marching cubes: value count does not match the grid");
    VolumeSampler sampler{volume.values.data(), saturating_f32(iso_level), volume.origin, volume.cell};
    return run_marching_cubes(sampler, GridShape{volume.nx, volume.ny, volume.nz});
}

Mesh marching_cubes_volume(const SparseVolume& volume, double iso_level) {
    if (volume.nx <= 1 || volume.ny <= 1 || volume.nz <= 1) return Mesh();
    CORVANE_CHECK(volume.has_values(), "marching cubes: brick table does not match the grid");
    SparseSampler sampler{&volume, saturating_f32(iso_level), volume.origin, volume.cell};
    Mesh mesh = run_marching_cubes(sampler, GridShape{volume.nx, volume.ny, volume.nz});
    // The slabs' results, and what the volume's stages left free, go back before the stages on the
    // mesh allocate theirs.
    release_free_memory();
    return mesh;
}

Mesh marching_cubes_voxels(const VoxelGrid& grid) {
    if (grid.nx <= 1 || grid.ny <= 1 || grid.nz <= 1) return Mesh();
    CORVANE_CHECK(grid.occupancy.size() == grid.nx * grid.ny * grid.nz,
                  "marching cubes: occupancy count does not match the grid");
    VoxelSampler sampler{grid.occupancy.data(), grid.origin, grid.voxel};
    return run_marching_cubes(sampler, GridShape{grid.nx, grid.ny, grid.nz});
}

}  // namespace corvane
