// Nearest-triangle queries over a four-way bounding-volume tree: median splits along the longest
// axis of the centroids (two levels of them per node), nodes laid out depth-first, each child
// bounded by its box and, up to a few hundred triangles, by a flat cylinder along the triangles'
// mean normal; a nearest-first descent tests the four children of a node at once and passes over
// every child whose bounds lie farther than the best distance so far.
#include "core/sdf/triangle_tree.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/sdf/band.hpp"

namespace corvane {
namespace {

using Lanes = TriangleTree::Lanes;
using Mask = std::int32_t __attribute__((vector_size(16)));

constexpr std::uint32_t kLeafSize = 4;
// Children of up to this many triangles get a cylinder. Larger ones span curved parts of the
// surface, where the cylinder is no tighter than the box, and fitting one reads all their corners.
constexpr std::uint32_t kCylinderMax = 256;
// Subtrees at least this large are built side by side.
constexpr std::uint32_t kParallelBuild = 1u << 14;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The f32 rounding allowances of the search (see nearest): per child, this times the size of
// the quantities its bound is computed from; per query point, this times its coordinates; and the
// factor by which a squared reach is widened for the rounding of the comparison itself.
constexpr float kLaneError = 0x1p-18f;
constexpr double kPointError = 0x1p-22;
constexpr float kWiden = 1.0f + 0x1p-19f;
// The squared distance from a cylinder's axis is taken this much (relative) low.
constexpr float kOffAxisLow = 1.0f - 0x1p-18f;
// Relative rounding of the f64 products and sums of a cylinder fit, with room to spare.
constexpr double kRound = 1e-15;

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

double abs_dot(Vec3 a, Vec3 b) { return std::fabs(a.x * b.x) + std::fabs(a.y * b.y) + std::fabs(a.z * b.z); }

Lanes splat(float v) { return Lanes{v, v, v, v}; }
Lanes lanes_max(Lanes a, Lanes b) { return a > b ? a : b; }
Lanes lanes_abs(Lanes a) { return a < 0.0f ? -a : a; }
Lanes lanes_sqrt(Lanes a) {
#if defined(__SSE__)
    return reinterpret_cast<Lanes>(_mm_sqrt_ps(reinterpret_cast<__m128>(a)));
#else
    return Lanes{std::sqrt(a[0]), std::sqrt(a[1]), std::sqrt(a[2]), std::sqrt(a[3])};
#endif
}

// The centre of a child's box, lane by lane in f32: the cylinder fit and the search compute it
// alike, so it is the same point in both.
Lanes box_centre(Lanes lo, Lanes hi) { return (lo + hi) * 0.5f; }
float box_centre(float lo, float hi) { return (lo + hi) * 0.5f; }

// Whether a child with squared bound `bound2` and allowance `error` (cells) lies beyond `reach`
// (cells): NaN never passes over.
bool beyond(float bound2, float error, float reach) {
    const float r = reach + error;
    return bound2 > r * r * kWiden;
}

// The sizes of a node's children over n > kLeafSize triangles: the halves of a median split,
// each split once more where it is larger than a leaf.
int child_sizes(std::uint32_t n, std::uint32_t out[4]) {
    int k = 0;
    for (const std::uint32_t h : {n / 2, n - n / 2}) {
        if (h > kLeafSize) {
            out[k++] = h / 2;
            out[k++] = h - h / 2;
        } else {
            out[k++] = h;
        }
    }
    return k;
}

// Nodes of the subtree over n triangles (none for a leaf), memoised: the sizes at one depth
// differ by at most one, so the table stays a few dozen entries long.
std::uint32_t subtree_nodes(std::uint32_t n, std::map<std::uint32_t, std::uint32_t>& memo) {
    if (n <= kLeafSize) return 0;
    if (auto it = memo.find(n); it != memo.end()) return it->second;
    std::uint32_t sizes[4];
    const int k = child_sizes(n, sizes);
    std::uint32_t count = 1;
    for (int c = 0; c < k; ++c) count += subtree_nodes(sizes[c], memo);
    memo.emplace(n, count);
    return count;
}

}  // namespace

// The build's shared state: per triangle left in, its centroid and index, permuted by the splits
// (so that each partition reads one stretch of memory); the node count of every subtree size
// that occurs, so that each subtree knows where its nodes go before its siblings are built.
struct TriangleTree::Build {
    struct Item {
        float centroid[3];
        std::uint32_t triangle;
    };
    // A subtree's box in the tree's frame (f64) and the sum of its triangles' (b - a) x (c - a),
    // twice their area-weighted normal, added up in a fixed order.
    struct Summary {
        double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
        Vec3 normal;
    };

    TriangleTree& tree;
    std::vector<Item> items;
    std::map<std::uint32_t, std::uint32_t> sizes;

    // Splits items[begin, end) at its middle along the longest axis of the centroids (ties by
    // index, so the layout does not depend on the order the partition meets them in).
    std::uint32_t split(std::uint32_t begin, std::uint32_t end) {
        float lo0 = items[begin].centroid[0], lo1 = items[begin].centroid[1], lo2 = items[begin].centroid[2];
        float hi0 = lo0, hi1 = lo1, hi2 = lo2;
        for (std::uint32_t n = begin + 1; n < end; ++n) {
            const float* c = items[n].centroid;
            lo0 = std::min(lo0, c[0]);
            lo1 = std::min(lo1, c[1]);
            lo2 = std::min(lo2, c[2]);
            hi0 = std::max(hi0, c[0]);
            hi1 = std::max(hi1, c[1]);
            hi2 = std::max(hi2, c[2]);
        }
        const float extent[3] = {hi0 - lo0, hi1 - lo1, hi2 - lo2};
        std::size_t axis = 0;
        for (std::size_t a = 1; a < 3; ++a) {
            if (extent[a] > extent[axis]) axis = a;
        }
        const std::uint32_t mid = begin + (end - begin) / 2;
        std::nth_element(items.begin() + begin, items.begin() + mid, items.begin() + end,
                         [axis](const Item& p, const Item& q) {
                             const float cp = p.centroid[axis], cq = q.centroid[axis];
                             return cp < cq || (cp == cq && p.triangle < q.triangle);
                         });
        return mid;
    }

    // The leaf over items[begin, end): its triangles into order_, and its summary.
    Summary leaf(std::uint32_t begin, std::uint32_t end) {
        Summary s;
        for (std::uint32_t n = begin; n < end; ++n) {
            const std::uint32_t t = items[n].triangle;
            tree.order_[n] = t;
            const Triangle& tri = tree.triangles_[t];
            const Vec3 p[3] = {tree.positions_[tri[0]], tree.positions_[tri[1]], tree.positions_[tri[2]]};
            for (const Vec3& world : p) {
                const Vec3 q = tree.local(world);
                for (std::size_t a = 0; a < 3; ++a) {
                    s.lo[a] = std::min(s.lo[a], q[a]);
                    s.hi[a] = std::max(s.hi[a], q[a]);
                }
            }
            s.normal += cross(p[1] - p[0], p[2] - p[0]);
        }
        return s;
    }

    // Builds the node at `node` over items[begin, end) (more than a leaf's worth, or the whole of
    // a small tree) and its subtree; returns the summary.
    Summary run(std::uint32_t node, std::uint32_t begin, std::uint32_t end) {
        // Children's ranges: the halves, each split again where larger than a leaf.
        std::uint32_t bounds[5] = {begin};
        int k = 0;
        if (end - begin <= kLeafSize) {
            bounds[++k] = end;
        } else {
            const std::uint32_t mid = split(begin, end);
            std::uint32_t quarter[2] = {mid, end};
            auto halve = [&](int h) {
                const std::uint32_t b = h == 0 ? begin : mid, e = h == 0 ? mid : end;
                if (e - b > kLeafSize) quarter[h] = split(b, e);
            };
            if (end - begin >= kParallelBuild) {
                detail::parallel_pair([&] { halve(0); }, [&] { halve(1); });
            } else {
                halve(0);
                halve(1);
            }
            if (mid - begin > kLeafSize) bounds[++k] = quarter[0];
            bounds[++k] = mid;
            if (end - mid > kLeafSize) bounds[++k] = quarter[1];
            bounds[++k] = end;
        }
        Node& out = tree.nodes_[node];
        std::uint32_t next = node + 1;
        for (int c = 0; c < k; ++c) {
            const std::uint32_t size = bounds[c + 1] - bounds[c];
            out.count[c] = static_cast<std::uint8_t>(size <= kLeafSize ? size : 0);
            out.child[c] = size <= kLeafSize ? bounds[c] : next;
            if (size > kLeafSize) next += sizes.at(size);
        }
        Summary children[4];
        auto build_child = [&](std::size_t c) {
            children[c] = out.count[c] > 0 ? leaf(bounds[c], bounds[c + 1])
                                           : run(out.child[c], bounds[c], bounds[c + 1]);
        };
        if (end - begin >= kParallelBuild) {
            detail::parallel_each(static_cast<std::size_t>(k), 1, build_child);
        } else {
            for (int c = 0; c < k; ++c) build_child(static_cast<std::size_t>(c));
        }
        Summary s;
        out.lanes = static_cast<std::uint8_t>(k);
        out.cylinders = 0;
        for (std::size_t a = 0; a < 3; ++a) {
            out.lo[a] = splat(std::numeric_limits<float>::infinity());
            out.hi[a] = splat(-std::numeric_limits<float>::infinity());
            out.axis[a] = splat(0.0f);
        }
        out.below = out.above = out.radius = splat(0.0f);
        for (int c = 0; c < k; ++c) {
            const Summary& child = children[c];
            for (std::size_t a = 0; a < 3; ++a) {
                out.lo[a][c] = round_down(child.lo[a]);
                out.hi[a][c] = round_up(child.hi[a]);
                s.lo[a] = std::min(s.lo[a], child.lo[a]);
                s.hi[a] = std::max(s.hi[a], child.hi[a]);
            }
            s.normal += child.normal;
            if (bounds[c + 1] - bounds[c] <= kCylinderMax)
                fit_cylinder(out, c, bounds[c], bounds[c + 1], child.normal);
        }
        for (int c = k; c < 4; ++c) {
            out.child[c] = 0;
            out.count[c] = 0;
        }
        return s;
    }

    // The cylinder of child c of `node` (its box set) along the unit vector of `normal`, over
    // every corner of items[begin, end); none where the normals cancel out. Every bound is
    // rounded outwards from an upper bound of its rounding in f64.
    void fit_cylinder(Node& node, int c, std::uint32_t begin, std::uint32_t end, Vec3 normal) {
        const double length_n = length(normal);
        if (!(length_n > 0.0) || !std::isfinite(length_n)) return;
        // A little short of unit length, so that rounding to f32 cannot make it longer than 1.
        float axis32[3];
        for (std::size_t a = 0; a < 3; ++a)
            axis32[a] = static_cast<float>(normal[a] / length_n * (1.0 - 0x1p-20));
        const Vec3 axis{axis32[0], axis32[1], axis32[2]};
        if (!(dot(axis, axis) <= 1.0)) return;
        const Vec3 centre{box_centre(node.lo[0][c], node.hi[0][c]), box_centre(node.lo[1][c], node.hi[1][c]),
                          box_centre(node.lo[2][c], node.hi[2][c])};
        if (!finite(centre)) return;
        double below = kInf, above = -kInf, radius2 = 0.0;
        for (std::uint32_t n = begin; n < end; ++n) {
            for (const std::uint32_t v : tree.triangles_[items[n].triangle]) {
                const Vec3 e = tree.local(tree.positions_[v]) - centre;
                const double along = dot(axis, e), err = kRound * abs_dot(axis, e);
                below = std::min(below, along - err);
                above = std::max(above, along + err);
                const double whole = dot(e, e), part = along * along;
                radius2 = std::max(radius2, whole - part + 4.0 * kRound * (whole + part));
            }
        }
        const double radius = std::sqrt(radius2) * (1.0 + kRound);
        if (!std::isfinite(below) || !std::isfinite(above) || !std::isfinite(radius)) return;
        for (std::size_t a = 0; a < 3; ++a) node.axis[a][c] = axis32[a];
        node.below[c] = round_down(below);
        node.above[c] = round_up(above);
        node.radius[c] = round_up(radius);
        node.cylinders = static_cast<std::uint8_t>(node.cylinders | (1u << c));
    }
};

Vec3 TriangleTree::local(Vec3 p) const { return (p - origin_) * inv_cell_; }

TriangleTree::TriangleTree(std::span<const Vec3> positions, std::span<const Triangle> triangles, double cell)
    : positions_(positions), triangles_(triangles), cell_(cell), inv_cell_(1.0 / cell) {
    CORVANE_CHECK(triangles.size() < kNoTriangle, "too many triangles for the triangle tree");
    CORVANE_CHECK(cell > 0.0 && std::isfinite(inv_cell_), "triangle tree needs a positive cell size");
    Build b{*this, std::vector<Build::Item>(triangles.size()), {}};
    // Centroids, the bounding box and the largest coordinate, per stretch of triangles in
    // parallel; a triangle with a corner that is not finite is marked and then left out.
    constexpr std::size_t kStretch = std::size_t{1} << 16;
    struct Extent {
        double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
    };
    std::vector<Extent> extents((triangles.size() + kStretch - 1) / kStretch);
    detail::parallel_each(extents.size(), 1, [&](std::size_t s) {
        Extent& x = extents[s];
        for (std::size_t t = s * kStretch; t < std::min(triangles.size(), (s + 1) * kStretch); ++t) {
            const Triangle& tri = triangles[t];
            const Vec3 p[3] = {checked_position(positions, tri[0]), checked_position(positions, tri[1]),
                               checked_position(positions, tri[2])};
            Build::Item& item = b.items[t];
            item.triangle = static_cast<std::uint32_t>(t);
            if (!finite(p[0]) || !finite(p[1]) || !finite(p[2])) {
                item.triangle = kNoTriangle;
                continue;
            }
            for (std::size_t a = 0; a < 3; ++a) {
                item.centroid[a] = static_cast<float>((p[0][a] + p[1][a] + p[2][a]) * (1.0 / 3.0));
                x.lo[a] = std::min({x.lo[a], p[0][a], p[1][a], p[2][a]});
                x.hi[a] = std::max({x.hi[a], p[0][a], p[1][a], p[2][a]});
            }
        }
    });
    std::erase_if(b.items, [](const Build::Item& item) { return item.triangle == kNoTriangle; });
    if (b.items.empty()) return;
    Extent all;
    for (const Extent& x : extents) {
        for (std::size_t a = 0; a < 3; ++a) {
            all.lo[a] = std::min(all.lo[a], x.lo[a]);
            all.hi[a] = std::max(all.hi[a], x.hi[a]);
        }
    }
    double magnitude = 0.0;
    for (std::size_t a = 0; a < 3; ++a) {
        origin_[a] = 0.5 * (all.lo[a] + all.hi[a]);
        magnitude = std::max({magnitude, std::fabs(all.lo[a]), std::fabs(all.hi[a])});
    }
    // The computed distance to a triangle can fall short of the true one by the rounding of the
    // closest-point arithmetic: a child is passed over only when it lies farther than the best
    // distance by more than that.
    slack_ = 1e-6 * cell + 1e-12 * magnitude;
    const auto n = static_cast<std::uint32_t>(b.items.size());
    order_.resize(n);
    nodes_.resize(std::max<std::uint32_t>(1, subtree_nodes(n, b.sizes)));
    b.run(0, 0, n);
}

std::uint64_t TriangleTree::nearest(Vec3 p, std::uint32_t hint) const {
    std::uint64_t best = kEmptyBandWord;
    if (nodes_.empty()) return best;
    // Only a distance at or below the next f32 above the best one can still lower the word; the
    // search reaches that far (in cells, rounded up) plus the rounding of a triangle's distance.
    double limit = kInf;
    float reach = std::numeric_limits<float>::infinity();
    const double slack = slack_ + 1e-12 * std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    auto measure = [&](std::uint32_t t) {
        const Triangle& tri = triangles_[t];
        const Vec3 a = positions_[tri[0]], b = positions_[tri[1]], c = positions_[tri[2]];
        const double d = length(p - closest_point_on_triangle(p, a, b, c));
        if (!(d <= limit)) return;  // also NaN
        const float d32 = saturating_f32(d);
        const std::uint64_t word = (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(d32)) << 32) | t;
        if (word < best) {
            best = word;
            limit = static_cast<double>(std::nextafter(d32, std::numeric_limits<float>::infinity()));
            reach = round_up((limit + slack) * inv_cell_);
        }
    };
    if (hint < triangles_.size()) measure(hint);

    // The point in the tree's frame, rounded to f32 (moved by at most point_error cells).
    const Vec3 q = local(p);
    const float qf[3] = {static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z)};
    const float point_error = round_up(
        kPointError * (std::fabs(double{qf[0]}) + std::fabs(double{qf[1]}) + std::fabs(double{qf[2]})));
    const Lanes qx = splat(qf[0]), qy = splat(qf[1]), qz = splat(qf[2]);
    const Mask lane_index = {0, 1, 2, 3};
    const Mask lane_bit = {1, 2, 4, 8};

    // Nearest child first: the stack holds each pending child with its bound and allowance.
    struct Pending {
        std::uint32_t child, count;
        float bound2, error;
    };
    Pending stack[64];
    std::size_t top = 0;
    stack[top++] = {0, 0, 0.0f, 0.0f};
    while (top > 0) {
        const Pending e = stack[--top];
        if (beyond(e.bound2, e.error, reach)) continue;
        if (e.count > 0) {
            for (std::uint32_t n = e.child; n < e.child + e.count; ++n) measure(order_[n]);
            continue;
        }
        const Node& node = nodes_[e.child];
        // Box: the gap along each axis. Cylinder: the gap along the axis beyond [below, above]
        // and the gap outside the radius. With off-axis(y)^2 = |y|^2 - (axis . y)^2, a seminorm
        // for an axis no longer than 1, |y|^2 = (axis . y)^2 + off-axis(y)^2 holds for every y,
        // so the two gaps bound the distance to every point inside. The f32 roundings move each
        // of them by at most a few units of the last place of |d| + |below| + |above| + radius
        // (the squared off-axis distance is taken low by more than its rounding, so its root
        // errs low), and the rounded point lies within point_error of the true one: a child is
        // passed over only when its bound exceeds the reach plus that allowance, widened for the
        // rounding of the comparison.
        const Lanes gx = lanes_max(lanes_max(node.lo[0] - qx, qx - node.hi[0]), splat(0.0f));
        const Lanes gy = lanes_max(lanes_max(node.lo[1] - qy, qy - node.hi[1]), splat(0.0f));
        const Lanes gz = lanes_max(lanes_max(node.lo[2] - qz, qz - node.hi[2]), splat(0.0f));
        const Lanes box2 = gx * gx + gy * gy + gz * gz;
        const Lanes dx = qx - box_centre(node.lo[0], node.hi[0]),
                    dy = qy - box_centre(node.lo[1], node.hi[1]),
                    dz = qz - box_centre(node.lo[2], node.hi[2]);
        const Lanes along = node.axis[0] * dx + node.axis[1] * dy + node.axis[2] * dz;
        const Lanes gap_along = lanes_max(lanes_max(along - node.above, node.below - along), splat(0.0f));
        const Lanes off2 = (dx * dx + dy * dy + dz * dz) * kOffAxisLow - along * along;
        const Lanes gap_out = lanes_max(lanes_sqrt(lanes_max(off2, splat(0.0f))) - node.radius, splat(0.0f));
        const Mask has_cylinder = (lane_bit & static_cast<std::int32_t>(node.cylinders)) != 0;
        const Lanes cylinder2 = has_cylinder ? gap_along * gap_along + gap_out * gap_out : splat(0.0f);
        const Lanes bound2 = lanes_max(box2, cylinder2);
        const Lanes size = lanes_abs(dx) + lanes_abs(dy) + lanes_abs(dz) +
                           lanes_max(lanes_abs(node.below), lanes_abs(node.above)) + node.radius;
        const Lanes error = size * kLaneError + point_error;
        const Lanes r = splat(reach) + error;
        const Mask visit = (lane_index < static_cast<std::int32_t>(node.lanes)) & !(bound2 > r * r * kWiden);
        // The visited children, farthest first onto the stack.
        int order[4], k = 0;
        for (int c = 0; c < 4; ++c) {
            if (!visit[c]) continue;
            int at = k++;
            while (at > 0 && bound2[order[at - 1]] < bound2[c]) {
                order[at] = order[at - 1];
                --at;
            }
            order[at] = c;
        }
        CORVANE_CHECK(top + 4 <= std::size(stack), "triangle tree deeper than its search stack");
        for (int j = 0; j < k; ++j) {
            const int c = order[j];
            stack[top++] = {node.child[c], node.count[c], bound2[c], error[c]};
        }
    }
    return best;
}

}  // namespace corvane
