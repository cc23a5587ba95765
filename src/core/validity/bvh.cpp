// The inspection's hierarchy: built top-down by median splits, queried with an explicit stack.
#include "core/validity/bvh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/detail/parallel.hpp"
#include "core/sdf/band.hpp"
#include "core/validity/predicates.hpp"

namespace corvane {
namespace {

using Node = TriangleBvh::Node;

constexpr std::uint32_t kLeafSize = 4;
// Levels split before the subtrees below are built in parallel (up to 2^kTopLevels subtrees).
constexpr int kTopLevels = 6;
constexpr int kMaxDepth = 64;

struct Builder {
    std::span<const Box> boxes;
    std::span<const Vec3> centres;
    std::span<std::uint32_t> order;

    Box bounds(std::uint32_t first, std::uint32_t last) const {
        Box b = boxes[order[first]];
        for (std::uint32_t i = first + 1; i < last; ++i) {
            const Box& o = boxes[order[i]];
            for (int a = 0; a < 3; ++a) {
                b.lo[a] = std::min(b.lo[a], o.lo[a]);
                b.hi[a] = std::max(b.hi[a], o.hi[a]);
            }
        }
        return b;
    }

    // Splits order[first, last) at its middle along the longest axis of the centres.
    std::uint32_t split(std::uint32_t first, std::uint32_t last) const {
        Vec3 lo = centres[order[first]], hi = lo;
        for (std::uint32_t i = first + 1; i < last; ++i) {
            const Vec3& c = centres[order[i]];
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], c[a]);
                hi[a] = std::max(hi[a], c[a]);
            }
        }
        const Vec3 e = hi - lo;
        const int axis = e.x >= e.y && e.x >= e.z ? 0 : (e.y >= e.z ? 1 : 2);
        const std::uint32_t mid = first + (last - first) / 2;
        std::nth_element(order.begin() + first, order.begin() + mid, order.begin() + last,
                         [&](std::uint32_t x, std::uint32_t y) {
                             const double cx = centres[x][axis], cy = centres[y][axis];
                             return cx < cy || (cx == cy && x < y);
                         });
        return mid;
    }

    // Builds the subtree of order[first, last) into nodes[at] and nodes appended after it.
    void build(std::vector<Node>& nodes, std::size_t at, std::uint32_t first, std::uint32_t last,
               int depth) const {
        nodes[at].box = bounds(first, last);
        if (last - first <= kLeafSize || depth >= kMaxDepth) {
            nodes[at].first = first;
            nodes[at].count = last - first;
            return;
        }
        const std::uint32_t mid = split(first, last);
        const std::size_t left = nodes.size();
        nodes.resize(left + 2);
        nodes[at].first = static_cast<std::uint32_t>(left);
        nodes[at].count = 0;
        build(nodes, left, first, mid, depth + 1);
        build(nodes, left + 1, mid, last, depth + 1);
    }
};

struct Pending {
    std::size_t at;
    std::uint32_t first, last;
};

double box_distance_squared(const Box& b, const Vec3& p) {
    double d = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double v = std::max({b.lo[a] - p[a], 0.0, p[a] - b.hi[a]});
        d += v * v;
    }
    return d;
}

}  // namespace

TriangleBvh build_bvh(std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    TriangleBvh bvh;
    const std::size_t n = triangles.size();
    if (n == 0) return bvh;
    std::vector<Box> boxes(n);
    std::vector<Vec3> centres(n);
    bvh.order.resize(n);
    detail::parallel_each(n, 4096, [&](std::size_t t) {
        boxes[t] = triangle_box(positions, triangles[t]);
        centres[t] = (boxes[t].lo + boxes[t].hi) * 0.5;
        bvh.order[t] = static_cast<std::uint32_t>(t);
    });
    const Builder builder{boxes, centres, bvh.order};

    // Upper levels on this thread; their open ends become the subtrees built in parallel.
    std::vector<Pending> pending{{0, 0, static_cast<std::uint32_t>(n)}};
    bvh.nodes.resize(1);
    for (int level = 0; level < kTopLevels; ++level) {
        std::vector<Pending> next;
        for (const Pending& p : pending) {
            if (p.last - p.first <= 4096) {
                next.push_back(p);
                continue;
            }
            Node& node = bvh.nodes[p.at];
            node.box = builder.bounds(p.first, p.last);
            const std::uint32_t mid = builder.split(p.first, p.last);
            const std::size_t left = bvh.nodes.size();
            bvh.nodes.resize(left + 2);
            bvh.nodes[p.at].first = static_cast<std::uint32_t>(left);
            bvh.nodes[p.at].count = 0;
            next.push_back({left, p.first, mid});
            next.push_back({left + 1, mid, p.last});
        }
        pending = std::move(next);
    }
    auto subtrees = detail::parallel_collect<std::vector<Node>>(pending.size(), [&](std::size_t i) {
        std::vector<Node> local(1);
        builder.build(local, 0, pending[i].first, pending[i].last, kTopLevels);
        return local;
    });
    // Stitch: each subtree's root takes its place; the rest is appended with shifted child indices.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::vector<Node>& local = subtrees[i];
        const std::size_t offset = bvh.nodes.size() - 1;  // local index c (>= 1) goes to offset + c
        auto shifted = [&](Node node) {
            if (node.count == 0) node.first = static_cast<std::uint32_t>(node.first + offset);
            return node;
        };
        bvh.nodes[pending[i].at] = shifted(local[0]);
        for (std::size_t c = 1; c < local.size(); ++c) bvh.nodes.push_back(shifted(local[c]));
    }
    return bvh;
}

double closest_distance(const TriangleBvh& bvh, std::span<const Vec3> positions,
                        std::span<const Triangle> triangles, const Vec3& p) {
    double best = std::numeric_limits<double>::infinity();
    if (bvh.nodes.empty()) return best;
    std::uint32_t stack[2 * kMaxDepth + 8];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& node = bvh.nodes[stack[--top]];
        if (box_distance_squared(node.box, p) >= best) continue;
        if (node.count > 0) {
            for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
                const Triangle& t = triangles[bvh.order[i]];
                const Vec3 q =
                    closest_point_on_triangle(p, positions[t[0]], positions[t[1]], positions[t[2]]);
                best = std::min(best, length_squared(p - q));
            }
            continue;
        }
        // Nearer child last, so it is taken first.
        const std::uint32_t l = node.first, r = node.first + 1;
        const bool left_nearer =
            box_distance_squared(bvh.nodes[l].box, p) <= box_distance_squared(bvh.nodes[r].box, p);
        stack[top++] = left_nearer ? r : l;
        stack[top++] = left_nearer ? l : r;
    }
    return std::sqrt(best);
}

bool ray_parity_inside(const TriangleBvh& bvh, std::span<const Vec3> positions,
                       std::span<const Triangle> triangles, const Vec3& p) {
    if (bvh.nodes.empty()) return false;
    bool odd = false;
    std::uint32_t stack[2 * kMaxDepth + 8];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& node = bvh.nodes[stack[--top]];
        const Box& b = node.box;
        if (p.x < b.lo.x || p.x > b.hi.x || p.y < b.lo.y || p.y > b.hi.y || p.z > b.hi.z) continue;
        if (node.count == 0) {
            stack[top++] = node.first;
            stack[top++] = node.first + 1;
            continue;
        }
        for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
            const Triangle& t = triangles[bvh.order[i]];
            Vec3 a = positions[t[0]], bb = positions[t[1]], c = positions[t[2]];
            const int area = orient2d(a.x, a.y, bb.x, bb.y, c.x, c.y);
            if (area == 0) continue;  // seen edge-on from the ray: its neighbours decide
            if (area < 0) std::swap(bb, c);
            // Counter-clockwise edges hold p on their left; on an edge, only left and top edges hold
            // it (the rasteriser's rule), so a shared edge or vertex is counted once.
            auto holds = [&](const Vec3& u, const Vec3& w) {
                const int side = orient2d(u.x, u.y, w.x, w.y, p.x, p.y);
                if (side != 0) return side > 0;
                return w.y < u.y || (w.y == u.y && w.x < u.x);
            };
            if (!holds(a, bb) || !holds(bb, c) || !holds(c, a)) continue;
            if (orient3d(a, bb, c, p) >= 0) odd = !odd;  // the triangle is at or above p
        }
    }
    return odd;
}

}  // namespace corvane
