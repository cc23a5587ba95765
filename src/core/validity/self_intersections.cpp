// Self-intersection search. Over the whole mesh, pairs of nodes are walked together from the root
// (a node with itself, or two overlapping nodes), so each pair of overlapping leaves is reached
// once; the upper levels are expanded in order into tasks run in parallel. With active triangles
// (untangling), each leaf holding one walks the hierarchy with its own box and tests its triangles
// against those of the leaves it reaches; a pair of leaves is taken up from the smaller one, or
// from the one holding active triangles. Either way each pair of triangles is tested once, and the
// results are concatenated in task order and sorted.
#include "core/validity/self_intersections.hpp"

#include <algorithm>

#include "core/detail/parallel.hpp"
#include "core/validity/triangle_test.hpp"

namespace corvane {
namespace {

constexpr std::size_t kLeavesPerChunk = 512;
// The node pairs of the upper levels are expanded in order until there are this many to share out.
constexpr std::size_t kPairTasks = 1024;

using Node = TriangleBvh::Node;

std::vector<TrianglePair> sorted_pairs(const std::vector<std::vector<TrianglePair>>& found) {
    std::vector<TrianglePair> pairs;
    for (const auto& part : found) pairs.insert(pairs.end(), part.begin(), part.end());
    std::sort(pairs.begin(), pairs.end());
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

// Every intersecting pair over the whole hierarchy by walking pairs of nodes together, so each
// pair of overlapping leaves is reached once and the upper levels are not walked again per leaf.
std::vector<TrianglePair> all_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                 std::span<const Triangle> triangles) {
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
            for (std::uint32_t i = a.first; i < a.first + a.count; ++i) {
                const Box& bs = bvh.boxes[i];
                if (!same && !boxes_overlap(bs, b.box)) continue;
                const std::uint32_t s = bvh.order[i];
                for (std::uint32_t j = same ? i + 1 : b.first; j < b.first + b.count; ++j) {
                    if (!boxes_overlap(bs, bvh.boxes[j])) continue;
                    const std::uint32_t t = bvh.order[j];
                    if (triangle_pair_intersects(positions, in_order[i], in_order[j])) {
                        out.push_back({std::min(s, t), std::max(s, t)});
                    }
                }
            }
        }
        return out;
    });
    return sorted_pairs(found);
}

}  // namespace

std::vector<TrianglePair> find_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  std::span<const std::uint8_t> active) {
    if (active.empty()) return all_intersecting_pairs(bvh, positions, triangles);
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
    return find_intersecting_pairs(build_bvh(positions, triangles), positions, triangles);
}

}  // namespace corvane
