// Self-intersection search: triangles sharing a grid bucket become candidate pairs; a pair is taken
// up in the bucket of the lowest cell that both boxes reach, so it is tested once (pairs involving a
// triangle that holds only some cells of its box are tested wherever they meet and merged
// afterwards). Work is split into fixed chunks of buckets whose results are concatenated in chunk
// order and sorted.
#include "core/validity/self_intersections.hpp"

#include <algorithm>

#include "core/detail/parallel.hpp"
#include "core/validity/triangle_test.hpp"

namespace corvane {
namespace {

constexpr std::size_t kBucketsPerChunk = 1024;

bool boxes_overlap(const Box& a, const Box& b) {
    return a.lo.x <= b.hi.x && b.lo.x <= a.hi.x && a.lo.y <= b.hi.y && b.lo.y <= a.hi.y && a.lo.z <= b.hi.z &&
           b.lo.z <= a.hi.z;
}

}  // namespace

std::vector<TrianglePair> find_intersecting_pairs(const TriangleGrid& grid, std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles,
                                                  std::span<const std::uint8_t> active) {
    // The buckets to visit: all, or those reached by an active triangle.
    std::vector<std::uint32_t> buckets;
    if (active.empty()) {
        buckets.resize(grid.bucket_count());
        for (std::size_t b = 0; b < buckets.size(); ++b) buckets[b] = static_cast<std::uint32_t>(b);
    } else {
        std::vector<std::uint8_t> marked(grid.bucket_count(), 0);
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            if (!active[t]) continue;
            const CellRange& r = grid.ranges[t];
            for (std::int32_t k = r[2]; k <= r[5]; ++k)
                for (std::int32_t j = r[1]; j <= r[4]; ++j)
                    for (std::int32_t i = r[0]; i <= r[3]; ++i) marked[grid.bucket(i, j, k)] = 1;
        }
        for (std::size_t b = 0; b < marked.size(); ++b) {
            if (marked[b]) buckets.push_back(static_cast<std::uint32_t>(b));
        }
    }

    const std::size_t chunks = (buckets.size() + kBucketsPerChunk - 1) / kBucketsPerChunk;
    auto found = detail::parallel_collect<std::vector<TrianglePair>>(chunks, [&](std::size_t chunk) {
        std::vector<TrianglePair> out;
        const std::size_t end = std::min(buckets.size(), (chunk + 1) * kBucketsPerChunk);
        for (std::size_t bi = chunk * kBucketsPerChunk; bi < end; ++bi) {
            const std::size_t bucket = buckets[bi];
            const auto list = grid.bucket_items(bucket);
            if (list.size() < 2) continue;
            for (std::size_t a = 0; a + 1 < list.size(); ++a) {
                const std::uint32_t s = list[a];
                const Box bs = triangle_box(positions, triangles[s]);
                const CellRange& rs = grid.ranges[s];
                for (std::size_t b = a + 1; b < list.size(); ++b) {
                    const std::uint32_t t = list[b];
                    if (t == s) continue;  // two of its cells share the bucket
                    if (!active.empty() && !active[s] && !active[t]) continue;
                    if (!grid.partial[s] && !grid.partial[t]) {
                        // Taken up only in the bucket of the lowest cell both boxes reach.
                        const CellRange& rt = grid.ranges[t];
                        const std::int32_t x = std::max(rs[0], rt[0]), y = std::max(rs[1], rt[1]),
                                           z = std::max(rs[2], rt[2]);
                        if (x > std::min(rs[3], rt[3]) || y > std::min(rs[4], rt[4]) ||
                            z > std::min(rs[5], rt[5]) || grid.bucket(x, y, z) != bucket)
                            continue;
                    }
                    if (!boxes_overlap(bs, triangle_box(positions, triangles[t]))) continue;
                    if (triangle_pair_intersects(positions, triangles[s], triangles[t]))
                        out.push_back({s, t});
                }
            }
        }
        return out;
    });
    std::vector<TrianglePair> pairs;
    for (const auto& part : found) pairs.insert(pairs.end(), part.begin(), part.end());
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

std::vector<TrianglePair> find_self_intersections(std::span<const Vec3> positions,
                                                  std::span<const Triangle> triangles) {
    const TriangleGrid grid = build_triangle_grid(
        triangles.size(), [&](std::size_t t) { return triangle_box(positions, triangles[t]); }, positions,
        triangles);
    return find_intersecting_pairs(grid, positions, triangles);
}

}  // namespace corvane
