// Nearest-triangle queries over a bounding-box tree: median splits along the longest axis of the
// centroids, nodes laid out depth-first, and a nearest-first descent that passes over every box
// farther than the best distance so far.
#include "core/sdf/triangle_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/sdf/band.hpp"
#include "core/sdf/grid.hpp"

namespace corvane {
namespace {

constexpr std::uint32_t kLeafSize = 4;
// Subtrees at least this large are built side by side.
constexpr std::uint32_t kParallelBuild = 1u << 14;
constexpr double kInf = std::numeric_limits<double>::infinity();

// f32 bounds of a double that never lie inside it: a box stays a box of the exact corners.
float round_down(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}
float round_up(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

bool finite(Vec3 p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Nodes of the subtree over n triangles (median splits down to kLeafSize), memoised: the sizes
// at one depth differ by at most one, so the table stays a few dozen entries long.
std::uint32_t subtree_nodes(std::uint32_t n, std::map<std::uint32_t, std::uint32_t>& memo) {
    if (n <= kLeafSize) return 1;
    if (auto it = memo.find(n); it != memo.end()) return it->second;
    const std::uint32_t half = n / 2;
    const std::uint32_t count = 1 + subtree_nodes(half, memo) + subtree_nodes(n - half, memo);
    memo.emplace(n, count);
    return count;
}

}  // namespace

// The build's shared state: centroids per triangle index and the node count of every subtree
// size that occurs, so that each subtree knows where its nodes go before its siblings are built.
struct TriangleTree::Build {
    TriangleTree& tree;
    std::vector<float> centroids;
    std::map<std::uint32_t, std::uint32_t> sizes;

    std::uint32_t nodes_for(std::uint32_t n) const { return n <= kLeafSize ? 1 : sizes.at(n); }

    void run(std::uint32_t node, std::uint32_t begin, std::uint32_t end) {
        Node& out = tree.nodes_[node];
        std::uint32_t* order = tree.order_.data();
        if (end - begin <= kLeafSize) {
            for (std::size_t a = 0; a < 3; ++a) {
                double lo = kInf, hi = -kInf;
                for (std::uint32_t n = begin; n < end; ++n) {
                    for (const std::uint32_t v : tree.triangles_[order[n]]) {
                        lo = std::min(lo, tree.positions_[v][a]);
                        hi = std::max(hi, tree.positions_[v][a]);
                    }
                }
                out.lo[a] = round_down(lo);
                out.hi[a] = round_up(hi);
            }
            out.first = begin;
            out.count = end - begin;
            return;
        }
        // Split at the median along the longest axis of the centroids (ties by index, so the
        // layout does not depend on the order the partition meets them in).
        float lo[3], hi[3];
        std::fill(lo, lo + 3, std::numeric_limits<float>::infinity());
        std::fill(hi, hi + 3, -std::numeric_limits<float>::infinity());
        for (std::uint32_t n = begin; n < end; ++n) {
            for (std::size_t a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], centroids[3 * order[n] + a]);
                hi[a] = std::max(hi[a], centroids[3 * order[n] + a]);
            }
        }
        std::size_t axis = 0;
        for (std::size_t a = 1; a < 3; ++a) {
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        }
        const std::uint32_t mid = begin + (end - begin) / 2;
        std::nth_element(order + begin, order + mid, order + end, [&](std::uint32_t p, std::uint32_t q) {
            const float cp = centroids[3 * p + axis], cq = centroids[3 * q + axis];
            return cp < cq || (cp == cq && p < q);
        });
        const std::uint32_t left = node + 1, right = node + 1 + nodes_for(mid - begin);
        if (end - begin >= kParallelBuild) {
            detail::parallel_pair([&] { run(left, begin, mid); }, [&] { run(right, mid, end); });
        } else {
            run(left, begin, mid);
            run(right, mid, end);
        }
        const Node& l = tree.nodes_[left];
        const Node& r = tree.nodes_[right];
        for (std::size_t a = 0; a < 3; ++a) {
            out.lo[a] = std::min(l.lo[a], r.lo[a]);
            out.hi[a] = std::max(l.hi[a], r.hi[a]);
        }
        out.first = right;
        out.count = 0;
    }
};

TriangleTree::TriangleTree(std::span<const Vec3> positions, std::span<const Triangle> triangles, double cell)
    : positions_(positions), triangles_(triangles) {
    CORVANE_CHECK(triangles.size() < kNoTriangle, "too many triangles for the triangle tree");
    Build b{*this, std::vector<float>(3 * triangles.size()), {}};
    double magnitude = 0.0;
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        const Triangle& tri = triangles[t];
        const Vec3 p[3] = {checked_position(positions, tri[0]), checked_position(positions, tri[1]),
                           checked_position(positions, tri[2])};
        if (!finite(p[0]) || !finite(p[1]) || !finite(p[2])) continue;
        for (std::size_t a = 0; a < 3; ++a) {
            b.centroids[3 * t + a] = static_cast<float>((p[0][a] + p[1][a] + p[2][a]) * (1.0 / 3.0));
            magnitude = std::max({magnitude, std::fabs(p[0][a]), std::fabs(p[1][a]), std::fabs(p[2][a])});
        }
        order_.push_back(static_cast<std::uint32_t>(t));
    }
    // The computed distance to a triangle can fall short of the true one by the rounding of the
    // closest-point arithmetic: a box is passed over only when it lies farther than the best
    // distance by more than that.
    slack_ = 1e-6 * cell + 1e-12 * magnitude;
    if (order_.empty()) return;
    const auto n = static_cast<std::uint32_t>(order_.size());
    nodes_.resize(subtree_nodes(n, b.sizes));
    b.run(0, 0, n);
}

std::uint64_t TriangleTree::nearest(Vec3 p) const {
    std::uint64_t best = kEmptyBandWord;
    if (nodes_.empty()) return best;
    // Only a distance at or below the next f32 above the best one can still lower the word.
    double limit = kInf;
    const double slack = slack_ + 1e-12 * std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    auto reach2 = [&] {
        const double r = limit + slack;
        return r * r;
    };
    auto box_distance2 = [&](const Node& n) {
        double s = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
            const double below = static_cast<double>(n.lo[a]) - p[a], above = p[a] - static_cast<double>(n.hi[a]);
            const double gap = std::max({below, above, 0.0});
            s += gap * gap;
        }
        return s;
    };
    // Nearest child first: the stack holds each pending node with its box distance.
    std::pair<std::uint32_t, double> stack[128];
    std::size_t top = 0;
    stack[top++] = {0, box_distance2(nodes_[0])};
    while (top > 0) {
        const auto [index, d2] = stack[--top];
        if (d2 > reach2()) continue;
        const Node& node = nodes_[index];
        if (node.count > 0) {
            for (std::uint32_t n = node.first; n < node.first + node.count; ++n) {
                const std::uint32_t t = order_[n];
                const Triangle& tri = triangles_[t];
                const Vec3 a = positions_[tri[0]], b = positions_[tri[1]], c = positions_[tri[2]];
                const double d = length(p - closest_point_on_triangle(p, a, b, c));
                if (!(d <= limit)) continue;  // also NaN
                const float d32 = saturating_f32(d);
                const std::uint64_t word = (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(d32)) << 32) | t;
                if (word < best) {
                    best = word;
                    limit = static_cast<double>(std::nextafter(d32, std::numeric_limits<float>::infinity()));
                }
            }
            continue;
        }
        const std::uint32_t left = index + 1, right = node.first;
        const double dl = box_distance2(nodes_[left]), dr = box_distance2(nodes_[right]);
        CORVANE_CHECK(top + 2 <= std::size(stack), "triangle tree deeper than its search stack");
        if (dl <= dr) {
            stack[top++] = {right, dr};
            stack[top++] = {left, dl};
        } else {
            stack[top++] = {left, dl};
            stack[top++] = {right, dr};
        }
    }
    return best;
}

}  // namespace corvane
