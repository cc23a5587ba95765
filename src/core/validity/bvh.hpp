// A bounding volume hierarchy over the triangles of a mesh: the broad phase of the self-intersection
// search, and the inspection's queries (the distance from a point to the closest triangle, and
// whether a point lies inside the mesh by the parity of an upward ray's crossings).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/sdf/distance_volume.hpp"

namespace corvane {

struct Box {
    Vec3 lo, hi;
};

// The box of a triangle's corners.
Box triangle_box(std::span<const Vec3> positions, const Triangle& t);

// Grows a to hold b. A NaN coordinate of a gives way to b's, so a box that starts from a triangle
// with a NaN corner does not stay NaN (and overlap nothing) while it takes in finite ones.
inline void unite(Box& a, const Box& b) {
    for (int k = 0; k < 3; ++k) {
        a.lo[k] = b.lo[k] < a.lo[k] || std::isnan(a.lo[k]) ? b.lo[k] : a.lo[k];
        a.hi[k] = b.hi[k] > a.hi[k] || std::isnan(a.hi[k]) ? b.hi[k] : a.hi[k];
    }
}

// All six comparisons are taken, without branches: in the pair loops the outcome of each is close
// to a coin toss, and mispredicted branches cost more than the comparisons.
inline bool boxes_overlap(const Box& a, const Box& b) {
    return (a.lo.x <= b.hi.x) & (b.lo.x <= a.hi.x) & (a.lo.y <= b.hi.y) & (b.lo.y <= a.hi.y) &
           (a.lo.z <= b.hi.z) & (b.lo.z <= a.hi.z);
}

// A box in floats, rounded outward from a double one: it holds the double box, and a coordinate
// that is NaN stays NaN, so a test between float boxes passes wherever the same test between the
// double boxes passes.
struct FloatBox {
    float lo[3], hi[3];
};
FloatBox float_box(const Box& box);

// The triangles of a hierarchy in its leaf order, for the pair search: each box as a FloatBox and
// the corner indices, one array per coordinate so four items are read and compared at once. The
// arrays run kPad items past the end with boxes that reach nothing, so a group of four starting at
// any item stays inside them.
struct PackedItems {
    static constexpr std::size_t kPad = 4;
    std::size_t stride = 0;             // 0: not packed
    CellBuffer<float> bounds;           // lo x, y, z, hi x, y, z, each `stride` long
    CellBuffer<std::uint32_t> corners;  // corner 0, 1, 2, each `stride` long

    // Room for n items (left unset, for the caller to fill in parallel, in storage advised for huge
    // pages), with the padding set.
    void allocate(std::size_t n);
    void set(std::size_t i, const Box& box, const Triangle& t) {
        const FloatBox f = float_box(box);
        for (int a = 0; a < 3; ++a) {
            bounds[a * stride + i] = f.lo[a];
            bounds[(3 + a) * stride + i] = f.hi[a];
            corners[a * stride + i] = t[a];
        }
    }
    const float* lo(int a) const { return bounds.get() + a * stride; }
    const float* hi(int a) const { return bounds.get() + (3 + a) * stride; }
    const std::uint32_t* corner(int c) const { return corners.get() + c * stride; }
};

struct TriangleBvh {
    // A leaf lists order[first .. first + count); an inner node (count 0) has children first, first + 1.
    struct Node {
        Box box;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    std::vector<Node> nodes;  // the root first, when there are triangles
    std::vector<std::uint32_t> order;
    std::vector<Box> boxes;             // boxes[i] is the box of item order[i] (when kept)
    std::vector<std::uint32_t> leaves;  // the leaf nodes, ascending (with the boxes, or for pairs)
    PackedItems packed;                 // the items for the pair search (build_pair_bvh)
};

// What a hierarchy keeps besides its nodes and order: the pair search reads each item's box and the
// leaf list; point queries need neither, and on millions of triangles the boxes alone cost more
// fresh memory than the rest of the build.
enum class BvhItems { WithBoxes, NodesOnly };

// Splits at the middle of the box centres' longest axis (at their median when that is lopsided),
// leaves of at most eight items; the upper levels are split first and the subtrees below them built
// in parallel. The same input gives the same tree.
TriangleBvh build_bvh(std::size_t count, const std::function<Box(std::size_t)>& box_of,
                      BvhItems items = BvhItems::WithBoxes);
// The hierarchy over the triangles' own boxes.
TriangleBvh build_bvh(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                      BvhItems items = BvhItems::WithBoxes);

// The pair search's hierarchy over the triangles' own boxes, with the leaf list and the packed
// items instead of the item boxes: the triangles
// sorted along a Morton curve of their box centres, each range split where the codes of its ends
// first differ, with leaves of up to 32 triangles. On millions of triangles it builds several
// times faster than build_bvh. The same input gives the same tree.
TriangleBvh build_pair_bvh(std::span<const Vec3> positions, std::span<const Triangle> triangles);

// A Morton code's share of one axis: the low 10 bits of x spread to every third bit (shift the
// result by the axis, 0 to 2, and or the three together).
std::uint32_t spread_bits(std::uint32_t x);

// Sorts the first n keys by their bits 32 to 61, stably (a radix sort run in parallel; the result
// does not depend on the worker count).
void sort_by_code(CellBuffer<std::uint64_t>& keys, std::size_t n);

// Takes new boxes for the same items (a tree built on other boxes of them): the item boxes when
// kept, and every node's box, in place; the packed items are dropped. The tree keeps its shape, so its
// queries stay correct however the boxes changed; they are only as quick as the boxes still fit the shape.
void refit_bvh(TriangleBvh& bvh, const std::function<Box(std::size_t)>& box_of);

// Calls leaf(item) for every item in a leaf reached through nodes whose box passes enter(box).
template <class Enter, class Leaf>
void visit_bvh(const TriangleBvh& bvh, Enter&& enter, Leaf&& leaf) {
    if (bvh.nodes.empty()) return;
    std::uint32_t stack[160];  // deeper than any tree build_bvh makes, plus one level of children
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const TriangleBvh::Node& node = bvh.nodes[stack[--top]];
        if (!enter(node.box)) continue;
        if (node.count == 0) {
            stack[top++] = node.first + 1;
            stack[top++] = node.first;
        } else {
            for (std::uint32_t i = node.first; i < node.first + node.count; ++i) leaf(bvh.order[i]);
        }
    }
}

// Distance from p to the closest point of any triangle (infinity without triangles). With a `run`
// above one, item i of the hierarchy stands for the triangles [i * run, (i + 1) * run).
double closest_distance(const TriangleBvh& bvh, std::span<const Vec3> positions,
                        std::span<const Triangle> triangles, const Vec3& p, std::uint32_t run = 1);

// Whether the ray from p towards +z crosses the triangles an odd number of times. Crossings are
// decided exactly; a ray through an edge or a vertex is given to exactly one of the triangles
// sharing it, so closed meshes give a consistent answer there too.
bool ray_parity_inside(const TriangleBvh& bvh, std::span<const Vec3> positions,
                       std::span<const Triangle> triangles, const Vec3& p);

}  // namespace corvane
