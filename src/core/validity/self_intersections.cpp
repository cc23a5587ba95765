// Self-intersection search. Pairs of triangles that share a vertex index are taken up around that
// vertex: where the triangles around a vertex form one closed fan that a projection onto a
// coordinate plane maps one-to-one (decided with the exact orientation tests), no two of them can
// meet beyond their shared edges and the vertex, so none of their pairs needs a test; around the
// other vertices every pair is tested, each at the smallest vertex it shares. Pairs without a
// shared index come from a uniform grid where the triangles' boxes are of similar size (see the
// grid below), else from the hierarchy. Over the whole mesh, pairs of nodes are walked together
// from the root (a node with itself, or two overlapping nodes), so each pair of overlapping leaves
// is reached once; the upper levels are expanded in order into tasks run in parallel. The walk
// reads the boxes in floats rounded outward and the corner indices, packed in leaf order, and
// compares four items at once; only the candidates it leaves (boxes that reach, no shared corner)
// meet the exact test, and their double boxes are compared too, so the result is that of the double
// boxes. On finite coordinates the result is a set decided by exact predicates, so tree shape, grid
// and float filters change nothing but the time. With active triangles (untangling), each leaf holding
// one walks the hierarchy with its own box and tests its triangles against those of the leaves it
// reaches; a pair of leaves is taken up from the smaller one, or from the one holding active
// triangles. Either way each pair of triangles is tested once, and the results are concatenated in
// task order and sorted.
#include "core/validity/self_intersections.hpp"

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/detail/parallel.hpp"
#include "core/validity/predicates.hpp"
#include "core/validity/triangle_test.hpp"

namespace corvane {
namespace {

constexpr std::size_t kLeavesPerChunk = 512;
// The node pairs of the upper levels are expanded in order until there are this many to share out.
constexpr std::size_t kPairTasks = 1024;
// Vertices per task of the neighbouring-pair pass.
constexpr std::size_t kVertexChunk = 4096;
// Fans with more triangles than this are tested pair by pair.
constexpr std::size_t kMaxFan = 32;

using Node = TriangleBvh::Node;

std::vector<TrianglePair> sorted_pairs(const std::vector<std::vector<TrianglePair>>& found) {
    // Sorted as one 64-bit key per pair, which orders them as the pairs themselves and sorts
    // several times faster than comparing the pairs element by element. The keys are distinct, so
    // the parallel sort's result does not depend on the split of the work.
    std::size_t count = 0;
    for (const auto& part : found) count += part.size();
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    for (const auto& part : found) {
        for (const TrianglePair& p : part) keys.push_back(std::uint64_t{p[0]} << 32 | p[1]);
    }
    tbb::parallel_sort(keys.begin(), keys.end());
    std::vector<TrianglePair> pairs(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        pairs[i] = {static_cast<std::uint32_t>(keys[i] >> 32), static_cast<std::uint32_t>(keys[i])};
    }
    return pairs;
}

// A node with itself (a == b), or two nodes whose subtrees are disjoint.
struct NodePair {
    std::uint32_t a, b;
};

float extent(const FloatBox& box) {
    return (box.hi[0] - box.lo[0]) + (box.hi[1] - box.lo[1]) + (box.hi[2] - box.lo[2]);
}

bool boxes_overlap(const FloatBox& a, const FloatBox& b) {
    return (a.lo[0] <= b.hi[0]) & (b.lo[0] <= a.hi[0]) & (a.lo[1] <= b.hi[1]) & (b.lo[1] <= a.hi[1]) &
           (a.lo[2] <= b.hi[2]) & (b.lo[2] <= a.hi[2]);
}

// Appends the node pairs that `pair` stands for one level down: a node with itself gives its
// children with themselves and with each other; two overlapping nodes give the larger one's children
// against the other. Returns false (appending nothing) for a pair of leaves.
bool expand(const TriangleBvh& bvh, std::span<const FloatBox> boxes, NodePair pair,
            std::vector<NodePair>& out) {
    const Node &a = bvh.nodes[pair.a], &b = bvh.nodes[pair.b];
    if (pair.a == pair.b) {
        if (a.count > 0) return false;
        out.push_back({a.first, a.first});
        out.push_back({a.first + 1, a.first + 1});
        if (boxes_overlap(boxes[a.first], boxes[a.first + 1])) out.push_back({a.first, a.first + 1});
        return true;
    }
    if (a.count > 0 && b.count > 0) return false;
    const bool split_a = b.count > 0 || (a.count == 0 && extent(boxes[pair.a]) >= extent(boxes[pair.b]));
    const Node& split = split_a ? a : b;
    const std::uint32_t other = split_a ? pair.b : pair.a;
    for (std::uint32_t c = split.first; c < split.first + 2; ++c) {
        if (boxes_overlap(boxes[c], boxes[other])) out.push_back({c, other});
    }
    return true;
}

// Whether the triangles around v meet one another only along the edges they share and at v. That
// holds when they form one closed fan which the projection along some coordinate axis maps
// one-to-one: every triangle keeps its orientation (all turn the same way seen along the axis) and
// the wedges they span at v go around v exactly once. The wedges of a fan whose far edges form
// closed loops go around a whole number of times, counted exactly as the wedges that hold a fixed
// direction from v (each wedge taken half-open, so a direction along a shared edge counts once).
// Wedges that cover the plane once overlap only along shared edges, so their triangles do too,
// and a projection one-to-one on each triangle carries that back. Every sign comes from the exact
// predicates; a fan that fails on every axis is left to the pair tests.
bool fan_is_embedded(std::span<const Vec3> positions, std::span<const Triangle> triangles, std::uint32_t v,
                     std::span<const std::uint32_t> star) {
    const std::size_t k = star.size();
    if (k < 3 || k > kMaxFan) return false;
    std::uint32_t a[kMaxFan], b[kMaxFan];  // far edge (a, b) of each triangle, in its winding
    // Its corners less v (plain arrays: Vec3's initialisers would clear them on every call).
    double da[kMaxFan][3], db[kMaxFan][3];
    const Vec3 pv = positions[v];
    Vec3 normal;
    for (std::size_t i = 0; i < k; ++i) {
        const Triangle& t = triangles[star[i]];
        const int c = t[0] == v ? 0 : (t[1] == v ? 1 : 2);
        a[i] = t[(c + 1) % 3];
        b[i] = t[(c + 2) % 3];
        if (a[i] == b[i] || a[i] == v || b[i] == v) return false;
        const Vec3 pa = positions[a[i]] - pv, pb = positions[b[i]] - pv;
        normal += cross(pa, pb);
        for (int d = 0; d < 3; ++d) {
            da[i][d] = pa[d];
            db[i][d] = pb[d];
        }
    }
    // Non-finite corners (or products) leave the normal non-finite; every sign below then comes from
    // finite coordinates.
    if (!std::isfinite(normal.x + normal.y + normal.z)) return false;
    // Closed loops: the far edges start at k distinct vertices and end at the same k vertices. That
    // holds exactly when each edge's end is some edge's start and no two edges end at one vertex
    // (k distinct ends among at most k starts): the first edge starting at each end, as a bit,
    // must be taken once.
    static_assert(kMaxFan <= 32);
    std::uint32_t taken = 0;
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t j = 0;
        while (j < k && a[j] != b[i]) ++j;
        if (j == k || (taken >> j & 1u)) return false;
        taken |= 1u << j;
    }
    // The axes in the order of the fan's normal, most aligned first.
    int axes[3] = {0, 1, 2};
    const double weight[3] = {std::fabs(normal.x), std::fabs(normal.y), std::fabs(normal.z)};
    if (weight[axes[1]] > weight[axes[0]]) std::swap(axes[0], axes[1]);
    if (weight[axes[2]] > weight[axes[1]]) std::swap(axes[1], axes[2]);
    if (weight[axes[1]] > weight[axes[0]]) std::swap(axes[0], axes[1]);
    for (const int axis : axes) {
        const int x = axis == 0 ? 1 : 0, y = axis == 2 ? 1 : 2;
        int turn = 0, windings = 0;
        bool one_way = true;
        for (std::size_t i = 0; i < k && one_way; ++i) {
            // The turn of (v, a, b) seen along the axis, as the turn of (a, b, v): the plain
            // determinant about v where its rounding cannot change the sign, else the exact test.
            const double left = da[i][x] * db[i][y], right = da[i][y] * db[i][x];
            const double det = left - right;
            const double bound = kOrient2dErrorBound * (std::fabs(left) + std::fabs(right));
            int o = det > bound ? 1 : (-det > bound ? -1 : 0);
            if (o == 0) {
                const Vec3 &pa = positions[a[i]], &pb = positions[b[i]];
                o = orient2d(pa[x], pa[y], pb[x], pb[y], pv[x], pv[y]);
            }
            if (o == 0 || (turn != 0 && o != turn)) {
                one_way = false;
                break;
            }
            turn = o;
            // Wedges holding the direction +x from v: counter-clockwise ones from [a, b), clockwise
            // ones (the mirror image) likewise. A rounded difference has the sign of the exact one.
            const double ay = da[i][y], by = db[i][y];
            windings += turn > 0 ? (ay <= 0.0 && by > 0.0) : (ay >= 0.0 && by < 0.0);
        }
        if (one_way && windings == 1) return true;
    }
    return false;
}

// The intersecting pairs of triangles that share a vertex index, per chunk of vertices.
std::vector<std::vector<TrianglePair>> neighbour_pairs(std::span<const Vec3> positions,
                                                       std::span<const Triangle> triangles,
                                                       const VertexStars& stars) {
    const std::size_t n = positions.size();
    std::vector<std::uint8_t> embedded(n);
    detail::parallel_each(n, kVertexChunk, [&](std::size_t v) {
        embedded[v] = fan_is_embedded(positions, triangles, static_cast<std::uint32_t>(v), stars.of(v));
    });
    const std::size_t chunks = (n + kVertexChunk - 1) / kVertexChunk;
    return detail::parallel_collect<std::vector<TrianglePair>>(chunks, [&](std::size_t chunk) {
        std::vector<TrianglePair> out;
        const std::size_t end = std::min(n, (chunk + 1) * kVertexChunk);
        for (std::size_t v = chunk * kVertexChunk; v < end; ++v) {
            if (embedded[v]) continue;
            const std::span<const std::uint32_t> star = stars.of(v);
            for (std::size_t i = 0; i < star.size(); ++i) {
                const Triangle& s = triangles[star[i]];
                for (std::size_t j = i + 1; j < star.size(); ++j) {
                    const Triangle& t = triangles[star[j]];
                    // Tested here only when v is the smallest vertex they share and no shared
                    // vertex has an embedded fan (which already rules the pair out).
                    bool here = true;
                    for (std::uint32_t c : s) {
                        if (c != v && (c == t[0] || c == t[1] || c == t[2]) && (c < v || embedded[c]))
                            here = false;
                    }
                    if (here && triangle_pair_intersects(positions, s, t)) out.push_back({star[i], star[j]});
                }
            }
        }
        return out;
    });
}

// The packed items of a hierarchy built without them.
PackedItems pack_items(const TriangleBvh& bvh, std::span<const Vec3> positions,
                       std::span<const Triangle> triangles) {
    PackedItems p;
    p.allocate(bvh.order.size());
    detail::parallel_each(bvh.order.size(), 4096, [&](std::size_t i) {
        const Triangle& t = triangles[bvh.order[i]];
        p.set(i, triangle_box(positions, t), t);
    });
    return p;
}

// The items whose boxes reach one box and, with `apart`, that share no corner index with one
// triangle: the box and corners are set up once for the ranges of items tested against them.
template <bool apart>
struct Reach {
#if defined(__SSE2__)
    __m128 lo[3], hi[3];
    __m128i mine[3];
    Reach(const FloatBox& box, const Triangle& t) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = _mm_set1_ps(box.lo[a]);
            hi[a] = _mm_set1_ps(box.hi[a]);
            mine[a] = _mm_set1_epi32(static_cast<int>(t[a]));
        }
    }
#else
    FloatBox box;
    Triangle t;
    Reach(const FloatBox& b, const Triangle& corners) : box(b), t(corners) {}
#endif

    // Bit k set for each of the items first + k (k < 32, first + k < stop) that reach.
    [[gnu::always_inline]] std::uint32_t operator()(const PackedItems& p, std::uint32_t first,
                                                    std::uint32_t stop) const {
        std::uint32_t bits = 0;
#if defined(__SSE2__)
        for (std::uint32_t j = first; j < stop; j += 4) {
            __m128 in = _mm_and_ps(_mm_cmple_ps(_mm_loadu_ps(p.lo(0) + j), hi[0]),
                                   _mm_cmple_ps(lo[0], _mm_loadu_ps(p.hi(0) + j)));
            for (int a = 1; a < 3; ++a) {
                in = _mm_and_ps(in, _mm_and_ps(_mm_cmple_ps(_mm_loadu_ps(p.lo(a) + j), hi[a]),
                                               _mm_cmple_ps(lo[a], _mm_loadu_ps(p.hi(a) + j))));
            }
            if constexpr (apart) {
                __m128i shared = _mm_setzero_si128();
                for (int c = 0; c < 3; ++c) {
                    const __m128i theirs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.corner(c) + j));
                    shared = _mm_or_si128(shared, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(theirs, mine[0]),
                                                                            _mm_cmpeq_epi32(theirs, mine[1])),
                                                               _mm_cmpeq_epi32(theirs, mine[2])));
                }
                in = _mm_andnot_ps(_mm_castsi128_ps(shared), in);
            }
            bits |= static_cast<std::uint32_t>(_mm_movemask_ps(in)) << (j - first);
        }
#else
        for (std::uint32_t j = first; j < stop; ++j) {
            bool in = true;
            for (int a = 0; a < 3; ++a) in &= (p.lo(a)[j] <= box.hi[a]) & (box.lo[a] <= p.hi(a)[j]);
            if constexpr (apart) {
                for (int c = 0; c < 3; ++c) {
                    const std::uint32_t x = p.corner(c)[j];
                    in &= (x != t[0]) & (x != t[1]) & (x != t[2]);
                }
            }
            bits |= std::uint32_t{in} << (j - first);
        }
#endif
        const std::uint32_t count = stop - first;
        return count >= 32 ? bits : bits & ((1u << count) - 1);
    }
};

// Bit k set for each of the items first + k (k < 32, first + k < stop) whose boxes reach `box`
// and, with `apart`, that share no corner index with t.
template <bool apart>
std::uint32_t reaching(const PackedItems& p, std::uint32_t first, std::uint32_t stop, const FloatBox& box,
                       const Triangle& t = {}) {
    return Reach<apart>(box, t)(p, first, stop);
}

// A candidate pair of triangles without a shared corner, whose float boxes overlap: whether they
// intersect. Their double boxes must overlap too: on finite coordinates that follows from an
// intersection, and elsewhere it keeps the result that of the double boxes.
bool candidate_intersects(std::span<const Vec3> positions, const Triangle& s, const Triangle& t) {
    return unshared_triangles_intersect(positions, s, t) &&
           boxes_overlap(triangle_box(positions, s), triangle_box(positions, t));
}

// Every intersecting pair: the neighbouring ones around their shared vertices, the others by walking
// pairs of nodes together, so each pair of overlapping leaves is reached once and the upper levels
// are not walked again per leaf.
std::vector<TrianglePair> all_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                 std::span<const Triangle> triangles,
                                                 const VertexStars& stars) {
    if (bvh.nodes.empty()) return {};
    // The node boxes in floats, which hold the double ones: the walk reads less, and still reaches
    // every pair of leaves whose boxes overlap (and those that only the float boxes take in, whose
    // triangles' own boxes are then found apart).
    std::vector<FloatBox> node_boxes(bvh.nodes.size());
    detail::parallel_each(node_boxes.size(), 4096,
                          [&](std::size_t k) { node_boxes[k] = float_box(bvh.nodes[k].box); });
    std::vector<NodePair> tasks{{0, 0}};
    while (tasks.size() < kPairTasks) {
        std::vector<NodePair> next;
        bool grew = false;
        for (const NodePair& t : tasks) {
            if (expand(bvh, node_boxes, t, next)) {
                grew = true;
            } else {
                next.push_back(t);
            }
        }
        tasks = std::move(next);
        if (!grew) break;
    }
    const PackedItems own = bvh.packed.stride != 0 ? PackedItems{} : pack_items(bvh, positions, triangles);
    const PackedItems& items = bvh.packed.stride != 0 ? bvh.packed : own;
    auto triangle_at = [&](std::uint32_t i) {
        return Triangle{items.corner(0)[i], items.corner(1)[i], items.corner(2)[i]};
    };
    auto item_box = [&](std::uint32_t i) {
        return FloatBox{{items.lo(0)[i], items.lo(1)[i], items.lo(2)[i]},
                        {items.hi(0)[i], items.hi(1)[i], items.hi(2)[i]}};
    };
    // The walk and the pairs around shared vertices side by side: each fills the other's idle
    // moments (the walk's tasks are uneven).
    std::vector<std::vector<TrianglePair>> found, around;
    auto walk = [&](std::size_t task) {
        std::vector<TrianglePair> out;
        std::vector<NodePair> stack{tasks[task]};
        while (!stack.empty()) {
            const NodePair pair = stack.back();
            stack.pop_back();
            if (expand(bvh, node_boxes, pair, stack)) continue;
            const Node &a = bvh.nodes[pair.a], &b = bvh.nodes[pair.b];
            const bool same = pair.a == pair.b;
            const FloatBox &a_box = node_boxes[pair.a], &b_box = node_boxes[pair.b];
            // In blocks of 32 items as bit masks: the items of b whose boxes reach a's box (`near`,
            // all of them for a node with itself), the items of a that reach b's box (`rows`), then
            // per row the candidates among the near ones: boxes that reach its own, without a shared
            // corner (most overlapping pairs are neighbours, settled around their shared vertices).
            // The float boxes hold the double ones, which then decide.
            auto rows_against = [&](std::uint32_t a_block, std::uint32_t rows, std::uint32_t block,
                                    std::uint32_t near) {
                for (; rows != 0; rows &= rows - 1) {
                    const std::uint32_t i = a_block + static_cast<std::uint32_t>(std::countr_zero(rows));
                    std::uint32_t reach = near;
                    if (same && i >= block) {
                        // Each pair once: only the items after i.
                        reach = i - block >= 31 ? 0 : reach & (~0u << (i - block + 1));
                    }
                    if (reach == 0) continue;
                    const Triangle ti = triangle_at(i);
                    // Only the groups of four from the first to the last item in reach.
                    const auto from = static_cast<std::uint32_t>(std::countr_zero(reach)) & ~3u;
                    const auto to = block + 32 - static_cast<std::uint32_t>(std::countl_zero(reach));
                    std::uint32_t candidates =
                        reach & (reaching<true>(items, block + from, to, item_box(i), ti) << from);
                    for (; candidates != 0; candidates &= candidates - 1) {
                        const std::uint32_t j =
                            block + static_cast<std::uint32_t>(std::countr_zero(candidates));
                        if (candidate_intersects(positions, ti, triangle_at(j))) {
                            const std::uint32_t s = bvh.order[i], t = bvh.order[j];
                            out.push_back({std::min(s, t), std::max(s, t)});
                        }
                    }
                }
            };
            auto all_of = [](std::uint32_t count) { return count >= 32 ? ~0u : (1u << count) - 1; };
            if (!same && a.count <= 32 && b.count <= 32) {
                // Two leaves in one block each: the side with fewer items in reach gives the rows.
                const std::uint32_t near = reaching<false>(items, b.first, b.first + b.count, a_box);
                if (near == 0) continue;
                const std::uint32_t rows = reaching<false>(items, a.first, a.first + a.count, b_box);
                if (std::popcount(rows) <= std::popcount(near)) {
                    rows_against(a.first, rows, b.first, near);
                } else {
                    rows_against(b.first, near, a.first, rows);
                }
                continue;
            }
            const std::uint32_t end = b.first + b.count, a_end = a.first + a.count;
            for (std::uint32_t block = b.first; block < end; block += 32) {
                const std::uint32_t stop = std::min(end, block + 32);
                const std::uint32_t near =
                    same ? all_of(stop - block) : reaching<false>(items, block, stop, a_box);
                if (near == 0) continue;
                for (std::uint32_t a_block = a.first; a_block < a_end; a_block += 32) {
                    const std::uint32_t a_stop = std::min(a_end, a_block + 32);
                    rows_against(
                        a_block,
                        same ? all_of(a_stop - a_block) : reaching<false>(items, a_block, a_stop, b_box),
                        block, near);
                }
            }
        }
        return out;
    };
    detail::parallel_pair(
        [&] { found = detail::parallel_collect<std::vector<TrianglePair>>(tasks.size(), walk); },
        [&] { around = neighbour_pairs(positions, triangles, stars); });
    for (auto& part : around) found.push_back(std::move(part));
    return sorted_pairs(found);
}

// The broad phase on a uniform grid. Each triangle is binned by the low corner of its box into
// cubic cells at least as wide as the widest box binned, so two binned boxes that overlap lie in the
// same cell or in cells next to each other; each cell meets its own items and those of half of its
// 26 neighbours, so each pair of cells is taken up once. The few boxes much wider than the average
// are not binned: each meets the cells that may reach it, and the other wide ones. The triangles
// are packed in cell order (the wide ones last), as the hierarchy packs its leaves, and meet the
// same tests.

// Triangles per piece of the statistics and key passes.
constexpr std::size_t kGridChunk = 65536;
// Cells per task of the grid walk.
constexpr std::size_t kCellsPerTask = 1024;
// Wide items per task.
constexpr std::size_t kWidePerTask = 16;
// Cells at most (cell numbers stay below 2^30, for the sort by code; one more marks the triangles
// whose boxes hold a NaN, which overlap nothing and are left out).
constexpr double kMaxCells = double(1u << 29);
// Boxes wider than this many times the average (of their widest axis, over a sample) are kept out
// of the cells and meet the cells they reach one by one; the grid is used when there are at most
// kMaxWide of them, and its cells hold at most kMaxCrowd items on average (weighted by their own
// count).
constexpr double kWideFactor = 2.0;
constexpr std::size_t kMaxWide = 4096;
constexpr double kMaxCrowd = 12.0;
// The rows of cells the wide boxes look up, at most, per item in cells.
constexpr double kMaxWideRows = 0.25;
// Every this many triangles give the average size, on large meshes.
constexpr std::size_t kSampleStride = 61;

bool has_nan(const Box& b) {
    return std::isnan(b.lo.x) || std::isnan(b.lo.y) || std::isnan(b.lo.z) || std::isnan(b.hi.x) ||
           std::isnan(b.hi.y) || std::isnan(b.hi.z);
}

double width(const Box& b) { return std::max({b.hi.x - b.lo.x, b.hi.y - b.lo.y, b.hi.z - b.lo.z}); }

struct BoxStats {
    double lo[3], hi[3];
    double widest = 0.0;  // of the boxes in cells
    std::size_t boxes = 0, wide = 0;
};

struct PairGrid {
    std::uint32_t dims[3] = {0, 0, 0};
    double origin[3] = {0, 0, 0};
    double cell = 1.0;
    std::size_t count = 0;                 // items: the triangles without a NaN in their box
    std::size_t in_cells = 0;              // the items in cells; the wide ones follow them
    CellBuffer<std::uint64_t> keys;        // cell << 32 | triangle, in cell order
    PackedItems items;                     // the triangles in that order
    std::vector<std::uint32_t> run_cell;   // each occupied cell, ascending
    std::vector<std::uint32_t> run_first;  // its first item (and `in_cells` at the end)
};

// The cells whose items may reach the box from lo to hi: from two below its low corner to one past
// its high corner (a margin of a cell over the rounding of the cell numbers), per axis.
template <class Corner>
void cells_reaching(const PairGrid& grid, const Corner& lo_corner, const Corner& hi_corner,
                    std::int64_t lo[3], std::int64_t hi[3]) {
    const double scale = 1.0 / grid.cell;
    for (int a = 0; a < 3; ++a) {
        const double last = grid.dims[a] - 1;
        auto at = [&](double x, double shift) {
            return static_cast<std::int64_t>(
                std::clamp(std::floor((x - grid.origin[a]) * scale) + shift, 0.0, last));
        };
        lo[a] = at(lo_corner[a], -2.0);
        hi[a] = at(hi_corner[a], 1.0);
    }
}

// The grid over the triangles' boxes, or nothing when they do not suit one: an infinite coordinate,
// or (with `only_when_uniform`) too many wide boxes or too crowded cells.
std::optional<PairGrid> build_pair_grid(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                        bool only_when_uniform) {
    const std::size_t n = triangles.size();
    const double inf = std::numeric_limits<double>::infinity();
    // The average width, from every so many triangles on large meshes.
    const std::size_t stride = n >= 64 * kSampleStride ? kSampleStride : 1;
    double sum = 0.0, sampled = 0.0;
    for (std::size_t t = 0; t < n; t += stride) {
        const Box b = triangle_box(positions, triangles[t]);
        if (has_nan(b)) continue;
        sum += width(b);
        ++sampled;
    }
    const double wide = kWideFactor * (sum / std::max(sampled, 1.0));
    auto is_wide = [wide](const Box& b) { return !(width(b) <= wide); };
    if (only_when_uniform && stride > 1) {
        // Far more wide boxes in the sample than the grid takes: no need for the full pass.
        std::size_t wide_sampled = 0;
        for (std::size_t t = 0; t < n; t += stride)
            wide_sampled += is_wide(triangle_box(positions, triangles[t]));
        if (wide_sampled * stride > 2 * kMaxWide) return std::nullopt;
    }
    const auto parts =
        detail::parallel_collect<BoxStats>((n + kGridChunk - 1) / kGridChunk, [&](std::size_t c) {
            BoxStats st{{inf, inf, inf}, {-inf, -inf, -inf}};
            for (std::size_t t = c * kGridChunk; t < std::min(n, (c + 1) * kGridChunk); ++t) {
                const Box b = triangle_box(positions, triangles[t]);
                if (has_nan(b)) continue;
                for (int a = 0; a < 3; ++a) {
                    st.lo[a] = std::min(st.lo[a], b.lo[a]);
                    st.hi[a] = std::max(st.hi[a], b.hi[a]);
                }
                ++st.boxes;
                if (is_wide(b)) {
                    ++st.wide;
                } else {
                    st.widest = std::max(st.widest, width(b));
                }
            }
            return st;
        });
    BoxStats all{{inf, inf, inf}, {-inf, -inf, -inf}};
    for (const BoxStats& st : parts) {
        for (int a = 0; a < 3; ++a) {
            all.lo[a] = std::min(all.lo[a], st.lo[a]);
            all.hi[a] = std::max(all.hi[a], st.hi[a]);
        }
        all.widest = std::max(all.widest, st.widest);
        all.boxes += st.boxes;
        all.wide += st.wide;
    }
    double span = 0.0;
    for (int a = 0; a < 3; ++a) span = std::max(span, all.hi[a] - all.lo[a]);
    if (all.boxes == 0 || !std::isfinite(span)) return std::nullopt;
    if (only_when_uniform && all.wide > kMaxWide) return std::nullopt;

    // The cell: a little wider than the widest box in cells (so that boxes in cells two apart cannot
    // overlap, whatever the rounding of the cell numbers), and wide enough to keep the cell count in
    // bounds.
    double cell = std::max(all.widest * (1.0 + 0x1p-20), span * 0x1p-29);
    if (!(cell > 0.0)) cell = 1.0;
    PairGrid grid;
    for (;;) {
        double cells = 1.0;
        for (int a = 0; a < 3; ++a) cells *= std::floor((all.hi[a] - all.lo[a]) / cell) + 1.0;
        if (cells <= kMaxCells) break;
        cell *= 1.01 * std::cbrt(cells / kMaxCells);
    }
    const double scale = 1.0 / cell;
    grid.cell = cell;
    for (int a = 0; a < 3; ++a) grid.origin[a] = all.lo[a];
    for (int a = 0; a < 3; ++a)
        grid.dims[a] = static_cast<std::uint32_t>(std::floor((all.hi[a] - all.lo[a]) * scale)) + 1;
    const std::uint64_t row = grid.dims[0], layer = std::uint64_t{grid.dims[0]} * grid.dims[1];
    // After the cells: the wide boxes, then those with a NaN.
    const std::uint64_t wide_cell = layer * grid.dims[2], no_cell = wide_cell + 1;

    grid.keys = allocate_cells<std::uint64_t>(n);
    detail::parallel_each(n, 4096, [&](std::size_t t) {
        const Box b = triangle_box(positions, triangles[t]);
        std::uint64_t cell_number = no_cell;
        if (!has_nan(b) && is_wide(b)) {
            cell_number = wide_cell;
        } else if (!has_nan(b)) {
            std::uint64_t at[3];
            for (int a = 0; a < 3; ++a) {
                // Not below the lowest corner, so never negative; rounding is monotonic, so never
                // past the last cell either.
                at[a] = std::min<std::uint64_t>(static_cast<std::uint64_t>((b.lo[a] - all.lo[a]) * scale),
                                                grid.dims[a] - 1);
            }
            cell_number = at[0] + row * at[1] + layer * at[2];
        }
        grid.keys[t] = cell_number << 32 | t;
    });
    sort_by_code(grid.keys, n);
    auto items_below = [&](std::uint64_t cell_number) {
        return static_cast<std::size_t>(
            std::partition_point(grid.keys.get(), grid.keys.get() + n,
                                 [&](std::uint64_t k) { return (k >> 32) < cell_number; }) -
            grid.keys.get());
    };
    grid.count = items_below(no_cell);
    grid.in_cells = items_below(wide_cell);
    if (only_when_uniform) {
        // Each wide box looks up the rows of cells it may reach: very wide ones reach so many that
        // the hierarchy is quicker.
        double rows = 0.0;
        for (std::size_t i = grid.in_cells; i < grid.count; ++i) {
            const Box b = triangle_box(positions, triangles[static_cast<std::uint32_t>(grid.keys[i])]);
            std::int64_t lo[3], hi[3];
            cells_reaching(grid, b.lo, b.hi, lo, hi);
            rows += double(hi[1] - lo[1] + 1) * double(hi[2] - lo[2] + 1);
        }
        if (rows > kMaxWideRows * double(grid.in_cells)) return std::nullopt;
    }

    // The runs of one cell, found per chunk side by side.
    const std::size_t count = grid.in_cells;
    const auto runs = detail::parallel_collect<std::vector<std::uint32_t>>(
        (count + kGridChunk - 1) / kGridChunk, [&](std::size_t c) {
            std::vector<std::uint32_t> starts;
            for (std::size_t i = c * kGridChunk; i < std::min(count, (c + 1) * kGridChunk); ++i) {
                if (i == 0 || (grid.keys[i] >> 32) != (grid.keys[i - 1] >> 32))
                    starts.push_back(static_cast<std::uint32_t>(i));
            }
            return starts;
        });
    double crowd = 0.0;
    for (const auto& starts : runs) {
        for (const std::uint32_t i : starts) {
            if (!grid.run_first.empty()) crowd += std::pow(double(i - grid.run_first.back()), 2.0);
            grid.run_first.push_back(i);
            grid.run_cell.push_back(static_cast<std::uint32_t>(grid.keys[i] >> 32));
        }
    }
    if (!grid.run_first.empty()) crowd += std::pow(double(count - grid.run_first.back()), 2.0);
    grid.run_first.push_back(static_cast<std::uint32_t>(count));
    if (only_when_uniform && crowd > kMaxCrowd * double(count)) return std::nullopt;

    grid.items.allocate(grid.count);
    detail::parallel_each(grid.count, 4096, [&](std::size_t i) {
        const Triangle& t = triangles[static_cast<std::uint32_t>(grid.keys[i])];
        grid.items.set(i, triangle_box(positions, t), t);
    });
    return grid;
}

// The lower bound of the cells after `at` along axis a, less a margin: a box whose lowest corner
// lies in one of those cells reaches at least this far (the cell numbers round by far less).
void grid_bound(const PairGrid& grid, int a, std::int64_t at, double& bound) {
    bound = grid.origin[a] + double(at + 1) * grid.cell - grid.cell * 0x1p-16;
}

// Meets item i (its box and corners in `reach`, its corners ti) with the items [first, stop): the
// candidates meet the exact test, and the intersecting pairs are appended to out.
[[gnu::always_inline]] inline void meet_items(const PairGrid& grid, std::span<const Vec3> positions,
                                              std::uint32_t i, const Triangle& ti, const Reach<true>& reach,
                                              std::uint32_t first, std::uint32_t stop,
                                              std::vector<TrianglePair>& out) {
    const PackedItems& items = grid.items;
    for (std::uint32_t block = first; block < stop; block += 32) {
        std::uint32_t candidates = reach(items, block, std::min(stop, block + 32));
        for (; candidates != 0; candidates &= candidates - 1) {
            const std::uint32_t j = block + static_cast<std::uint32_t>(std::countr_zero(candidates));
            const Triangle tj{items.corner(0)[j], items.corner(1)[j], items.corner(2)[j]};
            if (candidate_intersects(positions, ti, tj)) {
                const auto s = static_cast<std::uint32_t>(grid.keys[i]);
                const auto t = static_cast<std::uint32_t>(grid.keys[j]);
                out.push_back({std::min(s, t), std::max(s, t)});
            }
        }
    }
}

// The intersecting pairs of the wide items without a shared corner, a few wide items per task: each
// against the items of the cells that may reach its box (an item in a cell reaches less than one
// cell past it), then against the wide items after it.
std::vector<std::vector<TrianglePair>> wide_pairs(const PairGrid& grid, std::span<const Vec3> positions) {
    const PackedItems& items = grid.items;
    const std::size_t runs = grid.run_cell.size();
    const std::int64_t nx = grid.dims[0], ny = grid.dims[1];
    const std::size_t wide = grid.count - grid.in_cells;
    return detail::parallel_collect<std::vector<TrianglePair>>(
        (wide + kWidePerTask - 1) / kWidePerTask, [&](std::size_t task) {
            std::vector<TrianglePair> out;
            const std::size_t first = grid.in_cells + task * kWidePerTask;
            for (std::size_t w = first; w < std::min(grid.count, first + kWidePerTask); ++w) {
                const auto i = static_cast<std::uint32_t>(w);
                const Triangle ti{items.corner(0)[i], items.corner(1)[i], items.corner(2)[i]};
                const FloatBox box{{items.lo(0)[i], items.lo(1)[i], items.lo(2)[i]},
                                   {items.hi(0)[i], items.hi(1)[i], items.hi(2)[i]}};
                const Reach<true> reach(box, ti);
                std::int64_t lo[3], hi[3];
                cells_reaching(grid, box.lo, box.hi, lo, hi);
                for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
                    for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
                        const std::int64_t row = nx * (y + ny * z);
                        auto run = std::lower_bound(grid.run_cell.begin(), grid.run_cell.end(), row + lo[0]);
                        const std::size_t from = static_cast<std::size_t>(run - grid.run_cell.begin());
                        std::size_t to = from;
                        while (to < runs && grid.run_cell[to] <= row + hi[0]) ++to;
                        if (to > from)
                            meet_items(grid, positions, i, ti, reach, grid.run_first[from],
                                       grid.run_first[to], out);
                    }
                }
                meet_items(grid, positions, i, ti, reach, i + 1, static_cast<std::uint32_t>(grid.count), out);
            }
            return out;
        });
}

// The intersecting pairs without a shared corner, per task of cells.
std::vector<std::vector<TrianglePair>> grid_pairs(const PairGrid& grid, std::span<const Vec3> positions) {
    const PackedItems& items = grid.items;
    const std::size_t runs = grid.run_cell.size();
    const std::int64_t nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
    // The rows of three cells along x (about the cell's own x) that follow the cell in its half of
    // the neighbourhood, besides the next cell along x: y + 1 in its layer, y - 1 to y + 1 in the next.
    constexpr int kRows[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    auto walk = [&](std::size_t task) {
        std::vector<TrianglePair> out;
        const std::size_t first_run = task * kCellsPerTask,
                          last_run = std::min(runs, first_run + kCellsPerTask);
        // Per row, the first run not before the row's cells; they only move forward, as the rows'
        // first cells grow with the cell.
        std::size_t cursor[4];
        for (int r = 0; r < 4; ++r) {
            const std::int64_t from =
                std::int64_t{grid.run_cell[first_run]} + kRows[r][0] * nx + kRows[r][1] * nx * ny - 1;
            cursor[r] = static_cast<std::size_t>(std::lower_bound(grid.run_cell.begin(), grid.run_cell.end(),
                                                                  std::max<std::int64_t>(from, 0)) -
                                                 grid.run_cell.begin());
        }
        for (std::size_t r = first_run; r < last_run; ++r) {
            const std::int64_t c = grid.run_cell[r];
            const std::int64_t at[3] = {c % nx, c / nx % ny, c / (nx * ny)};
            const std::int64_t x = at[0], y = at[1];
            // An item reaches the cells above its own along an axis only when its box reaches their
            // lower bound (less a margin far above the rounding of the cell numbers).
            double bound[3];
            for (int a = 0; a < 3; ++a) grid_bound(grid, a, at[a], bound[a]);
            const std::uint32_t own_first = grid.run_first[r], own_stop = grid.run_first[r + 1];
            // The own items and those of the next cell along x follow each other.
            std::uint32_t next_stop = own_stop;
            if (x + 1 < nx && r + 1 < runs && grid.run_cell[r + 1] == c + 1)
                next_stop = grid.run_first[r + 2];
            // The rows: their first item, and their end without and with the cell at x + 1.
            struct Row {
                std::uint32_t first, stop, next_stop;
                bool up_y, up_z;
            } rows[4];
            int row_count = 0;
            for (int k = 0; k < 4; ++k) {
                const std::int64_t ry = y + kRows[k][0], rz = at[2] + kRows[k][1];
                if (ry < 0 || ry >= ny || rz >= nz) continue;
                const std::int64_t middle = c + kRows[k][0] * nx + kRows[k][1] * nx * ny;
                const std::int64_t lo = middle - (x > 0), hi = middle + (x + 1 < nx);
                std::size_t& first = cursor[k];
                while (first < runs && grid.run_cell[first] < lo) ++first;
                std::size_t end = first;
                while (end < runs && grid.run_cell[end] <= hi) ++end;
                if (end == first) continue;
                const bool has_next = x + 1 < nx && grid.run_cell[end - 1] == middle + 1;
                rows[row_count++] = {grid.run_first[first], grid.run_first[has_next ? end - 1 : end],
                                     grid.run_first[end], kRows[k][0] > 0, kRows[k][1] > 0};
            }
            for (std::uint32_t i = own_first; i < own_stop; ++i) {
                const Triangle ti{items.corner(0)[i], items.corner(1)[i], items.corner(2)[i]};
                const FloatBox box{{items.lo(0)[i], items.lo(1)[i], items.lo(2)[i]},
                                   {items.hi(0)[i], items.hi(1)[i], items.hi(2)[i]}};
                const Reach<true> reach(box, ti);
                const bool up[3] = {box.hi[0] >= bound[0], box.hi[1] >= bound[1], box.hi[2] >= bound[2]};
                auto meet = [&](std::uint32_t first, std::uint32_t stop) {
                    meet_items(grid, positions, i, ti, reach, first, stop, out);
                };
                meet(i + 1, up[0] ? next_stop : own_stop);
                for (int k = 0; k < row_count; ++k) {
                    const Row& row = rows[k];
                    if ((row.up_y && !up[1]) || (row.up_z && !up[2])) continue;
                    meet(row.first, up[0] ? row.next_stop : row.stop);
                }
            }
        }
        return out;
    };
    return detail::parallel_collect<std::vector<TrianglePair>>((runs + kCellsPerTask - 1) / kCellsPerTask,
                                                               walk);
}

// Every intersecting pair: the grid's tasks and the pairs around shared vertices side by side, as
// on the hierarchy.
std::vector<TrianglePair> grid_search(const PairGrid& grid, std::span<const Vec3> positions,
                                      std::span<const Triangle> triangles, const VertexStars& stars) {
    std::vector<std::vector<TrianglePair>> found, around;
    detail::parallel_pair(
        [&] {
            found = grid_pairs(grid, positions);
            for (auto& part : wide_pairs(grid, positions)) found.push_back(std::move(part));
        },
        [&] { around = neighbour_pairs(positions, triangles, stars); });
    for (auto& part : around) found.push_back(std::move(part));
    return sorted_pairs(found);
}

}  // namespace

VertexStars vertex_stars(std::size_t vertex_count, std::span<const Triangle> triangles) {
    VertexStars s;
    s.first.assign(vertex_count + 1, 0);
    // The vertices in one part per worker: each part counts, then places, the triangles of its own
    // vertices in a scan of all triangles in order (so every star comes out ascending, however many
    // parts there are).
    const std::size_t parts = std::clamp<std::size_t>(
        std::min<std::size_t>(vertex_count / 65536, tbb::this_task_arena::max_concurrency()), 1, 64);
    const std::size_t part_size = (vertex_count + parts - 1) / parts;
    auto corners = [&](std::size_t part, auto&& body) {
        const std::size_t lo = part * part_size, hi = std::min(vertex_count, lo + part_size);
        CancelTicker ticker;  // one part is a scan of every triangle
        for (std::size_t i = 0; i < triangles.size(); ++i) {
            ticker.tick();
            const Triangle& t = triangles[i];
            const auto index = static_cast<std::uint32_t>(i);
            if (t[0] >= lo && t[0] < hi) body(t[0], index);
            if (t[1] != t[0] && t[1] >= lo && t[1] < hi) body(t[1], index);
            if (t[2] != t[0] && t[2] != t[1] && t[2] >= lo && t[2] < hi) body(t[2], index);
        }
    };
    detail::parallel_each(parts, 1, [&](std::size_t part) {
        corners(part, [&](std::uint32_t v, std::uint32_t) { ++s.first[v + 1]; });
    });
    CancelTicker ticker;
    for (std::size_t v = 0; v < vertex_count; ++v) {
        ticker.tick();
        s.first[v + 1] += s.first[v];
    }
    s.triangles = allocate_cells<std::uint32_t>(s.first[vertex_count]);
    std::vector<std::uint32_t> at(s.first.begin(), s.first.end() - 1);
    detail::parallel_each(parts, 1, [&](std::size_t part) {
        corners(part, [&](std::uint32_t v, std::uint32_t index) { s.triangles[at[v]++] = index; });
    });
    return s;
}

std::vector<TrianglePair> find_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  std::span<const std::uint8_t> active) {
    if (active.empty()) {
        return all_intersecting_pairs(bvh, positions, triangles, vertex_stars(positions.size(), triangles));
    }
    // Per node (leaves only), whether it holds an active triangle.
    std::vector<std::uint8_t> leaf_active(bvh.nodes.size(), 0);
    for (std::uint32_t l : bvh.leaves) {
        const Node& node = bvh.nodes[l];
        for (std::uint32_t i = node.first; i < node.first + node.count; ++i)
            leaf_active[l] |= active[bvh.order[i]];
    }
    auto current_box = [&](std::uint32_t i) {
        // Untangling's hierarchy holds wider boxes than the triangles' current ones.
        return triangle_box(positions, triangles[bvh.order[i]]);
    };

    const std::size_t leaves = bvh.leaves.size();
    const std::size_t chunks = (leaves + kLeavesPerChunk - 1) / kLeavesPerChunk;
    auto found = detail::parallel_collect<std::vector<TrianglePair>>(chunks, [&](std::size_t chunk) {
        std::vector<TrianglePair> out;
        // The current boxes of this leaf's items and of the other leaf's, each taken once per leaf.
        std::vector<Box> mine_boxes, other_boxes;
        const std::size_t end = std::min(leaves, (chunk + 1) * kLeavesPerChunk);
        for (std::size_t li = chunk * kLeavesPerChunk; li < end; ++li) {
            const std::uint32_t l = bvh.leaves[li];
            if (!leaf_active[l]) continue;
            const Node& mine = bvh.nodes[l];
            mine_boxes.resize(mine.count);
            for (std::uint32_t i = 0; i < mine.count; ++i) mine_boxes[i] = current_box(mine.first + i);
            Box reach = mine_boxes[0];
            for (std::uint32_t i = 1; i < mine.count; ++i) {
                const Box& b = mine_boxes[i];
                for (int a = 0; a < 3; ++a) {
                    reach.lo[a] = std::min(reach.lo[a], b.lo[a]);
                    reach.hi[a] = std::max(reach.hi[a], b.hi[a]);
                }
            }
            auto test_leaf = [&](const Node& other, bool same) {
                other_boxes.clear();
                for (std::uint32_t i = mine.first; i < mine.first + mine.count; ++i) {
                    const std::uint32_t s = bvh.order[i];
                    const Box& bs = mine_boxes[i - mine.first];
                    if (!boxes_overlap(bs, other.box)) continue;
                    if (other_boxes.empty()) {
                        for (std::uint32_t j = other.first; j < other.first + other.count; ++j)
                            other_boxes.push_back(current_box(j));
                    }
                    for (std::uint32_t j = same ? i + 1 : other.first; j < other.first + other.count; ++j) {
                        const std::uint32_t t = bvh.order[j];
                        if (!active[s] && !active[t]) continue;
                        if (!boxes_overlap(bs, other_boxes[j - other.first])) continue;
                        if (triangle_pair_intersects(positions, triangles[s], triangles[t])) {
                            out.push_back({std::min(s, t), std::max(s, t)});
                        }
                    }
                }
            };
            // Walk the hierarchy; reach every other leaf by its index.
            std::uint32_t stack[160];
            int top = 0;
            stack[top++] = 0;
            while (top > 0) {
                const std::uint32_t k = stack[--top];
                const Node& node = bvh.nodes[k];
                if (!boxes_overlap(reach, node.box)) continue;
                if (node.count == 0) {
                    stack[top++] = node.first + 1;
                    stack[top++] = node.first;
                    continue;
                }
                // Each pair of leaves once: from the smaller, unless only this one holds active triangles.
                const bool take = k >= l || !leaf_active[k];
                if (take) test_leaf(node, k == l);
            }
        }
        return out;
    });
    return sorted_pairs(found);
}

std::vector<TrianglePair> find_self_intersections(std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles) {
    return find_self_intersections(positions, triangles, vertex_stars(positions.size(), triangles));
}

std::vector<TrianglePair> find_self_intersections(std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  const VertexStars& stars) {
    if (std::optional<PairGrid> grid = build_pair_grid(positions, triangles, true))
        return grid_search(*grid, positions, triangles, stars);
    return all_intersecting_pairs(build_pair_bvh(positions, triangles), positions, triangles, stars);
}

std::optional<std::vector<TrianglePair>> find_self_intersections_on_grid(std::span<const Vec3> positions,
                                                                         std::span<const Triangle> triangles,
                                                                         const VertexStars& stars,
                                                                         bool only_when_uniform) {
    if (triangles.empty()) return std::vector<TrianglePair>{};
    std::optional<PairGrid> grid = build_pair_grid(positions, triangles, only_when_uniform);
    if (!grid) return std::nullopt;
    return grid_search(*grid, positions, triangles, stars);
}

std::vector<TrianglePair> find_self_intersections(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  const VertexStars& stars) {
    return all_intersecting_pairs(bvh, positions, triangles, stars);
}

}  // namespace corvane
