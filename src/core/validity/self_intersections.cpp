// Self-intersection search: each leaf of the hierarchy walks it with its own box and tests its
// triangles against those of the leaves it reaches, so the walk is shared by a leaf's triangles. A
// pair of leaves is taken up from the smaller one (or from the one holding active triangles), so
// each pair of triangles is tested once. Work is split into fixed chunks of leaves whose results
// are concatenated in chunk order and sorted.
#include "core/validity/self_intersections.hpp"

#include <algorithm>

#include "core/detail/parallel.hpp"
#include "core/validity/triangle_test.hpp"

namespace corvane {
namespace {

constexpr std::size_t kLeavesPerChunk = 512;

}  // namespace

std::vector<TrianglePair> find_intersecting_pairs(const TriangleBvh& bvh, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  std::span<const std::uint8_t> active) {
    using Node = TriangleBvh::Node;
    const bool all = active.empty();
    // Per node (leaves only), whether it holds an active triangle.
    std::vector<std::uint8_t> leaf_active;
    if (!all) {
        leaf_active.assign(bvh.nodes.size(), 0);
        for (std::uint32_t l : bvh.leaves) {
            const Node& node = bvh.nodes[l];
            for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
                leaf_active[l] |= active[bvh.order[i]];
            }
        }
    }
    auto current_box = [&](std::uint32_t i) {
        // Untangling's hierarchy holds wider boxes than the triangles' current ones.
        return all ? bvh.boxes[i] : triangle_box(positions, triangles[bvh.order[i]]);
    };

    const std::size_t leaves = bvh.leaves.size();
    const std::size_t chunks = (leaves + kLeavesPerChunk - 1) / kLeavesPerChunk;
    auto found = detail::parallel_collect<std::vector<TrianglePair>>(chunks, [&](std::size_t chunk) {
        std::vector<TrianglePair> out;
        const std::size_t end = std::min(leaves, (chunk + 1) * kLeavesPerChunk);
        for (std::size_t li = chunk * kLeavesPerChunk; li < end; ++li) {
            const std::uint32_t l = bvh.leaves[li];
            if (!all && !leaf_active[l]) continue;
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
                        if (!all && !active[s] && !active[t]) continue;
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
                const bool take = k == l || (all ? k > l : (k > l || !leaf_active[k]));
                if (take) test_leaf(node, k == l);
            }
        }
        return out;
    });
    std::vector<TrianglePair> pairs;
    for (const auto& part : found) pairs.insert(pairs.end(), part.begin(), part.end());
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

std::vector<TrianglePair> find_self_intersections(std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles) {
    return find_intersecting_pairs(build_bvh(positions, triangles), positions, triangles);
}

}  // namespace corvane
