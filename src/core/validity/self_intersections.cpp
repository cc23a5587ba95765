// Self-intersection search. Pairs of triangles that share a vertex index are taken up around that
// vertex: where the triangles around a vertex form one closed fan that a projection onto a
// coordinate plane maps one-to-one (decided with the exact orientation tests), no two of them can
// meet beyond their shared edges and the vertex, so none of their pairs needs a test; around the
// other vertices every pair is tested, each at the smallest vertex it shares. Pairs without a
// shared index come from the hierarchy. Over the whole mesh, pairs of nodes are walked together
// from the root (a node with itself, or two overlapping nodes), so each pair of overlapping leaves
// is reached once; the upper levels are expanded in order into tasks run in parallel. With active
// triangles (untangling), each leaf holding one walks the hierarchy with its own box and tests its
// triangles against those of the leaves it reaches; a pair of leaves is taken up from the smaller
// one, or from the one holding active triangles. Either way each pair of triangles is tested once,
// and the results are concatenated in task order and sorted.
#include "core/validity/self_intersections.hpp"

#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>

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

double extent(const Box& box) {
    return (box.hi.x - box.lo.x) + (box.hi.y - box.lo.y) + (box.hi.z - box.lo.z);
}

// Appends the node pairs that `pair` stands for one level down: a node with itself gives its
// children with themselves and with each other; two overlapping nodes give the larger one's children
// against the other. Returns false (appending nothing) for a pair of leaves.
bool expand(const TriangleBvh& bvh, NodePair pair, std::vector<NodePair>& out) {
    const Node &a = bvh.nodes[pair.a], &b = bvh.nodes[pair.b];
    if (pair.a == pair.b) {
        if (a.count > 0) return false;
        out.push_back({a.first, a.first});
        out.push_back({a.first + 1, a.first + 1});
        if (boxes_overlap(bvh.nodes[a.first].box, bvh.nodes[a.first + 1].box))
            out.push_back({a.first, a.first + 1});
        return true;
    }
    if (a.count > 0 && b.count > 0) return false;
    const bool split_a = b.count > 0 || (a.count == 0 && extent(a.box) >= extent(b.box));
    const Node& split = split_a ? a : b;
    const std::uint32_t other = split_a ? pair.b : pair.a;
    for (std::uint32_t c = split.first; c < split.first + 2; ++c) {
        if (boxes_overlap(bvh.nodes[c].box, bvh.nodes[other].box)) out.push_back({c, other});
    }
    return true;
}

bool share_a_vertex(const Triangle& s, const Triangle& t) {
    bool shared = false;
    for (const std::uint32_t x : s) shared |= (x == t[0]) | (x == t[1]) | (x == t[2]);
    return shared;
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
    const Vec3& pv = positions[v];
    Vec3 normal;
    for (std::size_t i = 0; i < k; ++i) {
        const Triangle& t = triangles[star[i]];
        const int c = t[0] == v ? 0 : (t[1] == v ? 1 : 2);
        a[i] = t[(c + 1) % 3];
        b[i] = t[(c + 2) % 3];
        if (a[i] == b[i] || a[i] == v || b[i] == v) return false;
        normal += cross(positions[a[i]] - pv, positions[b[i]] - pv);
    }
    if (!std::isfinite(normal.x + normal.y + normal.z)) return false;
    // Closed loops: the far edges start at k distinct vertices and end at the same k vertices.
    for (std::size_t i = 0; i < k; ++i) {
        bool continued = false;
        for (std::size_t j = 0; j < k; ++j) {
            if (j < i && (a[j] == a[i] || b[j] == b[i])) return false;
            continued |= b[j] == a[i];
        }
        if (!continued) return false;
    }
    // The axes in the order of the fan's normal, most aligned first.
    int axes[3] = {0, 1, 2};
    const double weight[3] = {std::fabs(normal.x), std::fabs(normal.y), std::fabs(normal.z)};
    std::sort(axes, axes + 3, [&](int p, int q) { return weight[p] > weight[q]; });
    for (const int axis : axes) {
        const int x = axis == 0 ? 1 : 0, y = axis == 2 ? 1 : 2;
        int turn = 0, windings = 0;
        bool one_way = true;
        for (std::size_t i = 0; i < k && one_way; ++i) {
            const Vec3 &pa = positions[a[i]], &pb = positions[b[i]];
            const int o = orient2d(pv[x], pv[y], pa[x], pa[y], pb[x], pb[y]);
            if (o == 0 || (turn != 0 && o != turn)) {
                one_way = false;
                break;
            }
            turn = o;
            // Wedges holding the direction +x from v: counter-clockwise ones from [a, b), clockwise
            // ones (the mirror image) likewise.
            windings += turn > 0 ? (pa[y] <= pv[y] && pb[y] > pv[y]) : (pa[y] >= pv[y] && pb[y] < pv[y]);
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

// Every intersecting pair: the neighbouring ones around their shared vertices, the others by walking
// pairs of nodes together, so each pair of overlapping leaves is reached once and the upper levels
// are not walked again per leaf.
std::vector<TrianglePair> all_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                 std::span<const Triangle> triangles,
                                                 const VertexStars& stars) {
    if (bvh.nodes.empty()) return {};
    std::vector<NodePair> tasks{{0, 0}};
    while (tasks.size() < kPairTasks) {
        std::vector<NodePair> next;
        bool grew = false;
        for (const NodePair& t : tasks) {
            if (expand(bvh, t, next)) {
                grew = true;
            } else {
                next.push_back(t);
            }
        }
        tasks = std::move(next);
        if (!grew) break;
    }
    // The triangles in leaf order, so the pair loops read their corners' indices in sequence.
    std::vector<Triangle> in_order(bvh.order.size());
    detail::parallel_each(in_order.size(), 4096,
                          [&](std::size_t i) { in_order[i] = triangles[bvh.order[i]]; });
    auto found = detail::parallel_collect<std::vector<TrianglePair>>(tasks.size(), [&](std::size_t task) {
        std::vector<TrianglePair> out;
        std::vector<NodePair> stack{tasks[task]}, below;
        while (!stack.empty()) {
            const NodePair pair = stack.back();
            stack.pop_back();
            below.clear();
            if (expand(bvh, pair, below)) {
                stack.insert(stack.end(), below.begin(), below.end());
                continue;
            }
            const Node &a = bvh.nodes[pair.a], &b = bvh.nodes[pair.b];
            const bool same = pair.a == pair.b;
            // The items of b in blocks of 32 as bit masks: first those whose box reaches a's box (all
            // of them for a node with itself), then per item of a the candidates among them, without
            // branches (whether two boxes overlap is close to a coin toss, and most overlapping pairs
            // are neighbours, settled around their shared vertices).
            const std::uint32_t end = b.first + b.count;
            for (std::uint32_t block = b.first; block < end; block += 32) {
                const std::uint32_t stop = std::min(end, block + 32);
                std::uint32_t near = 0;
                for (std::uint32_t j = block; j < stop; ++j)
                    near |= std::uint32_t{same || boxes_overlap(bvh.boxes[j], a.box)} << (j - block);
                if (near == 0) continue;
                for (std::uint32_t i = a.first; i < a.first + a.count; ++i) {
                    const Box& bs = bvh.boxes[i];
                    std::uint32_t reach = near;
                    if (same) {
                        // Each pair once: only the items after i.
                        if (i >= block) reach = i - block >= 31 ? 0 : reach & (~0u << (i - block + 1));
                    } else if (!boxes_overlap(bs, b.box)) {
                        continue;
                    }
                    const Triangle& ti = in_order[i];
                    std::uint32_t candidates = 0;
                    for (; reach != 0; reach &= reach - 1) {
                        const std::uint32_t k = static_cast<std::uint32_t>(std::countr_zero(reach));
                        const bool take = boxes_overlap(bs, bvh.boxes[block + k]) &
                                          !share_a_vertex(ti, in_order[block + k]);
                        candidates |= std::uint32_t{take} << k;
                    }
                    for (; candidates != 0; candidates &= candidates - 1) {
                        const std::uint32_t j =
                            block + static_cast<std::uint32_t>(std::countr_zero(candidates));
                        if (triangle_pair_intersects(positions, ti, in_order[j])) {
                            const std::uint32_t s = bvh.order[i], t = bvh.order[j];
                            out.push_back({std::min(s, t), std::max(s, t)});
                        }
                    }
                }
            }
        }
        return out;
    });
    for (auto& part : neighbour_pairs(positions, triangles, stars)) found.push_back(std::move(part));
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
        for (std::size_t i = 0; i < triangles.size(); ++i) {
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
    for (std::size_t v = 0; v < vertex_count; ++v) s.first[v + 1] += s.first[v];
    s.triangles.resize(s.first[vertex_count]);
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
        const std::size_t end = std::min(leaves, (chunk + 1) * kLeavesPerChunk);
        for (std::size_t li = chunk * kLeavesPerChunk; li < end; ++li) {
            const std::uint32_t l = bvh.leaves[li];
            if (!leaf_active[l]) continue;
            const Node& mine = bvh.nodes[l];
            Box reach = current_box(mine.first);
            for (std::uint32_t i = mine.first + 1; i < mine.first + mine.count; ++i) {
                const Box b = current_box(i);
                for (int a = 0; a < 3; ++a) {
                    reach.lo[a] = std::min(reach.lo[a], b.lo[a]);
                    reach.hi[a] = std::max(reach.hi[a], b.hi[a]);
                }
            }
            auto test_leaf = [&](const Node& other, bool same) {
                for (std::uint32_t i = mine.first; i < mine.first + mine.count; ++i) {
                    const std::uint32_t s = bvh.order[i];
                    const Box bs = current_box(i);
                    if (!boxes_overlap(bs, other.box)) continue;
                    for (std::uint32_t j = same ? i + 1 : other.first; j < other.first + other.count; ++j) {
                        const std::uint32_t t = bvh.order[j];
                        if (!active[s] && !active[t]) continue;
                        if (!boxes_overlap(bs, current_box(j))) continue;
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
    return all_intersecting_pairs(build_pair_bvh(positions, triangles), positions, triangles, stars);
}

std::vector<TrianglePair> find_self_intersections(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  const VertexStars& stars) {
    return all_intersecting_pairs(bvh, positions, triangles, stars);
}

}  // namespace corvane
