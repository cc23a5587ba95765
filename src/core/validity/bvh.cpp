// The inspection's hierarchy: built top-down by middle or median splits, queried with an explicit stack.
#include "core/validity/bvh.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/detail/parallel.hpp"
#include "core/sdf/band.hpp"
#include "core/validity/predicates.hpp"

namespace corvane {
namespace {

using Node = TriangleBvh::Node;

constexpr std::uint32_t kLeafSize = 8;
// The pair search's leaves: it tests the items of two leaves against each other without branches,
// so larger leaves (fewer pairs of nodes to walk) serve it better.
constexpr std::uint32_t kPairLeafSize = 32;
// Levels split before the subtrees below are built in parallel (up to 2^kTopLevels subtrees).
constexpr int kTopLevels = 6;
constexpr int kMaxDepth = 64;
// Ranges up to this size are built as one subtree.
constexpr std::uint32_t kSubtreeSize = 4096;

// An item during the build: its box centre and its index, sorted in place (contiguous, so the
// splits read memory in order).
struct Item {
    float centre[3];
    std::uint32_t index;
};

struct Builder {
    std::span<Item> items;
    const std::function<Box(std::size_t)>& box_of;
    bool keep_item_boxes;
    // Instead of the items: their indices sorted by a code in the high 32 bits (sorted_by_code).
    std::span<const std::uint64_t> keys = {};
    std::uint32_t leaf_size = kLeafSize;
    // With these, the leaf list and the packed items instead of the item boxes.
    std::span<const Triangle> packed_triangles = {};

    std::uint32_t index(std::uint32_t i) const {
        return keys.empty() ? items[i].index : static_cast<std::uint32_t>(keys[i]);
    }

    std::uint32_t split(std::uint32_t first, std::uint32_t last) const {
        return keys.empty() ? middle_split(first, last) : code_split(first, last);
    }

    // The first key with the highest code bit in which the range's ends differ (the keys are
    // sorted, so the ones before it are those without it); the middle when the codes are equal.
    std::uint32_t code_split(std::uint32_t first, std::uint32_t last) const {
        const std::uint64_t a = keys[first] >> 32, b = keys[last - 1] >> 32;
        if (a == b) return first + (last - first) / 2;
        const std::uint64_t bit = std::uint64_t{1} << (std::bit_width(a ^ b) - 1 + 32);
        const auto at = std::partition_point(keys.begin() + first, keys.begin() + last,
                                             [bit](std::uint64_t k) { return (k & bit) == 0; });
        return static_cast<std::uint32_t>(at - keys.begin());
    }

    // Splits items[first, last) at its middle along the longest axis of the centres.
    std::uint32_t middle_split(std::uint32_t first, std::uint32_t last) const {
        float lo[3], hi[3];
        for (int a = 0; a < 3; ++a) lo[a] = hi[a] = items[first].centre[a];
        for (std::uint32_t i = first + 1; i < last; ++i) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], items[i].centre[a]);
                hi[a] = std::max(hi[a], items[i].centre[a]);
            }
        }
        const float e[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
        const int axis = e[0] >= e[1] && e[0] >= e[2] ? 0 : (e[1] >= e[2] ? 1 : 2);
        // The middle of the extent splits in one pass and gives tighter boxes on surfaces; when it
        // leaves fewer than a quarter on one side, the median keeps the tree shallow.
        const float middle = lo[axis] + 0.5f * e[axis];
        const auto below = std::partition(items.begin() + first, items.begin() + last,
                                          [&](const Item& x) { return x.centre[axis] < middle; });
        const auto cut = static_cast<std::uint32_t>(below - items.begin());
        const std::uint32_t quarter = (last - first) / 4;
        if (cut - first >= quarter && last - cut >= quarter && cut > first && cut < last) return cut;
        const std::uint32_t mid = first + (last - first) / 2;
        std::nth_element(items.begin() + first, items.begin() + mid, items.begin() + last,
                         [axis](const Item& x, const Item& y) {
                             const float cx = x.centre[axis], cy = y.centre[axis];
                             return cx < cy || (cx == cy && x.index < y.index);
                         });
        return mid;
    }

    // Builds the subtree of items[first, last) into nodes[at] and nodes appended after it, with its
    // boxes, and fills order (and item_boxes, when kept) over the range; returns the subtree's box.
    Box build(std::vector<Node>& nodes, std::size_t at, std::uint32_t first, std::uint32_t last, int depth,
              TriangleBvh& bvh) const {
        if (last - first <= leaf_size || depth >= kMaxDepth) {
            Box box;
            for (std::uint32_t i = first; i < last; ++i) {
                const Box b = box_of(index(i));
                if (i == first) box = b;
                unite(box, b);
                bvh.order[i] = index(i);
                if (keep_item_boxes) bvh.boxes[i] = b;
                if (!packed_triangles.empty()) bvh.packed.set(i, b, packed_triangles[index(i)]);
            }
            nodes[at].first = first;
            nodes[at].count = last - first;
            nodes[at].box = box;
            return box;
        }
        // A subtree of millions of triangles is long work for one task: stop checks on its way down.
        if (last - first >= kSubtreeSize) check_cancel();
        const std::uint32_t mid = split(first, last);
        const std::size_t left = nodes.size();
        nodes.resize(left + 2);
        nodes[at].first = static_cast<std::uint32_t>(left);
        nodes[at].count = 0;
        Box box = build(nodes, left, first, mid, depth + 1, bvh);
        unite(box, build(nodes, left + 1, mid, last, depth + 1, bvh));
        nodes[at].box = box;
        return box;
    }
};

struct Pending {
    std::size_t at;
    std::uint32_t first, last;
};

inline double box_distance_squared(const Box& b, const Vec3& p) {
    const double dx = std::max(std::max(b.lo.x - p.x, 0.0), p.x - b.hi.x);
    const double dy = std::max(std::max(b.lo.y - p.y, 0.0), p.y - b.hi.y);
    const double dz = std::max(std::max(b.lo.z - p.z, 0.0), p.z - b.hi.z);
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

Box triangle_box(std::span<const Vec3> positions, const Triangle& t) {
    const Vec3 &a = positions[t[0]], &b = positions[t[1]], &c = positions[t[2]];
    return {{std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})},
            {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})}};
}

TriangleBvh build_bvh(std::span<const Vec3> positions, std::span<const Triangle> triangles, BvhItems items) {
    return build_bvh(
        triangles.size(), [&](std::size_t t) { return triangle_box(positions, triangles[t]); }, items);
}

namespace {

// The float on or below d; NaN stays NaN. Whether the nearest float lies above d is a coin toss,
// so that choice is made with masks instead of a branch; values off the float range are rare.
float rounded_down(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    const double clamped = d > kMax ? kMax : (d < -kMax ? -std::numeric_limits<double>::infinity() : d);
    const float f = static_cast<float>(clamped);
    // One step down from a finite f: towards zero when positive, away from it when negative (or -0);
    // +0 steps to the smallest negative float.
    const auto bits = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t zero = 0u - static_cast<std::uint32_t>(bits == 0);
    const std::uint32_t down = ((bits + 0xFFFFFFFFu + 2 * (bits >> 31)) & ~zero) | (0x80000001u & zero);
    const std::uint32_t above = 0u - static_cast<std::uint32_t>(f > clamped);
    return std::bit_cast<float>((down & above) | (bits & ~above));
}

}  // namespace

FloatBox float_box(const Box& box) {
    FloatBox f;
    for (int a = 0; a < 3; ++a) {
        f.lo[a] = rounded_down(box.lo[a]);
        f.hi[a] = -rounded_down(-box.hi[a]);
    }
    return f;
}

void PackedItems::allocate(std::size_t n) {
    stride = n + kPad;
    bounds = allocate_cells<float>(6 * stride);
    corners = allocate_cells<std::uint32_t>(3 * stride);
    for (std::size_t i = n; i < stride; ++i) {
        for (int a = 0; a < 3; ++a) {
            bounds[a * stride + i] = std::numeric_limits<float>::infinity();
            bounds[(3 + a) * stride + i] = -std::numeric_limits<float>::infinity();
            corners[a * stride + i] = 0;
        }
    }
}

std::uint32_t spread_bits(std::uint32_t x) {
    x &= 0x3FFu;
    x = (x | (x << 16)) & 0x030000FFu;
    x = (x | (x << 8)) & 0x0300F00Fu;
    x = (x | (x << 4)) & 0x030C30C3u;
    x = (x | (x << 2)) & 0x09249249u;
    return x;
}

// Sorts keys by their bits 32 to 61, stably: two passes of a radix sort on 15-bit digits, each
// counting the digits of a few fixed chunks side by side and then placing each chunk's keys from
// its own offsets (so the result does not depend on how the pool runs the chunks). Two wide passes
// over the keys cost less than three narrow ones.
void sort_by_code(CellBuffer<std::uint64_t>& keys, std::size_t n) {
    constexpr unsigned kDigitBits = 15;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    const std::size_t chunks = std::clamp<std::size_t>(n / 65536, 1, 8);
    const std::size_t chunk_size = (n + chunks - 1) / chunks;
    CellBuffer<std::uint64_t> out = allocate_cells<std::uint64_t>(n);
    std::vector<std::size_t> place(chunks * kDigits);
    for (unsigned shift = 32; shift < 62; shift += kDigitBits) {
        auto digit = [shift](std::uint64_t k) { return (k >> shift) & (kDigits - 1); };
        std::fill(place.begin(), place.end(), 0);
        // A chunk holds up to an eighth of the keys: its passes check for a stop as they go.
        detail::parallel_each(chunks, 1, [&](std::size_t c) {
            std::size_t* count = place.data() + c * kDigits;
            CancelTicker ticker;
            for (std::size_t i = c * chunk_size; i < std::min(n, (c + 1) * chunk_size); ++i) {
                ticker.tick();
                ++count[digit(keys[i])];
            }
        });
        std::size_t at = 0;
        for (std::size_t d = 0; d < kDigits; ++d) {
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t k = place[c * kDigits + d];
                place[c * kDigits + d] = at;
                at += k;
            }
        }
        detail::parallel_each(chunks, 1, [&](std::size_t c) {
            std::size_t* next = place.data() + c * kDigits;
            CancelTicker ticker;
            for (std::size_t i = c * chunk_size; i < std::min(n, (c + 1) * chunk_size); ++i) {
                ticker.tick();
                out[next[digit(keys[i])]++] = keys[i];
            }
        });
        keys.swap(out);
    }
}

namespace {

// Per triangle, the Morton code of its box centre (10 bits per axis over the bounds of the finite
// positions) above its index, sorted.
CellBuffer<std::uint64_t> morton_keys(std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    constexpr std::size_t kChunk = 65536;
    const double inf = std::numeric_limits<double>::infinity();
    const auto parts =
        detail::parallel_collect<Box>((positions.size() + kChunk - 1) / kChunk, [&](std::size_t c) {
            Box b{{inf, inf, inf}, {-inf, -inf, -inf}};
            for (std::size_t i = c * kChunk; i < std::min(positions.size(), (c + 1) * kChunk); ++i) {
                const Vec3& p = positions[i];
                if (std::isfinite(p.x + p.y + p.z)) unite(b, {p, p});
            }
            return b;
        });
    Box all{{inf, inf, inf}, {-inf, -inf, -inf}};
    for (const Box& b : parts) unite(all, b);
    double scale[3];
    for (int a = 0; a < 3; ++a) {
        const double extent = all.hi[a] - all.lo[a];
        scale[a] = extent > 0.0 && std::isfinite(extent) ? 1023.0 / extent : 0.0;
    }
    CellBuffer<std::uint64_t> keys = allocate_cells<std::uint64_t>(triangles.size());
    detail::parallel_each(triangles.size(), 4096, [&](std::size_t t) {
        const Box box = triangle_box(positions, triangles[t]);
        std::uint32_t code = 0;
        for (int a = 0; a < 3; ++a) {
            const double q = ((box.lo[a] + box.hi[a]) * 0.5 - all.lo[a]) * scale[a];
            // Centres off the bounds (not finite) take the nearest end, or 0.
            code |= spread_bits(q > 0.0 ? static_cast<std::uint32_t>(std::min(q, 1023.0)) : 0u) << a;
        }
        keys[t] = std::uint64_t{code} << 32 | t;
    });
    sort_by_code(keys, triangles.size());
    return keys;
}

// The tree over the n items of the builder, with their boxes.
TriangleBvh build_tree(std::size_t n, const Builder& builder) {
    TriangleBvh bvh;
    const bool keep_item_boxes = builder.keep_item_boxes;
    bvh.order.resize(n);
    if (keep_item_boxes) bvh.boxes.resize(n);
    if (!builder.packed_triangles.empty()) bvh.packed.allocate(n);

    // Upper levels split level by level (the splits of one level side by side); their open ends
    // become the subtrees built in parallel.
    std::vector<Pending> pending{{0, 0, static_cast<std::uint32_t>(n)}};
    bvh.nodes.resize(1);
    for (int level = 0; level < kTopLevels; ++level) {
        auto mids = detail::parallel_collect<std::uint32_t>(pending.size(), [&](std::size_t i) {
            const Pending& p = pending[i];
            return p.last - p.first <= kSubtreeSize ? 0u : builder.split(p.first, p.last);
        });
        std::vector<Pending> next;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const Pending& p = pending[i];
            if (p.last - p.first <= kSubtreeSize) {
                next.push_back(p);
                continue;
            }
            const std::size_t left = bvh.nodes.size();
            bvh.nodes.resize(left + 2);
            bvh.nodes[p.at].first = static_cast<std::uint32_t>(left);
            bvh.nodes[p.at].count = 0;
            next.push_back({left, p.first, mids[i]});
            next.push_back({left + 1, mids[i], p.last});
        }
        pending = std::move(next);
    }
    auto subtrees = detail::parallel_collect<std::vector<Node>>(pending.size(), [&](std::size_t i) {
        std::vector<Node> local(1);
        builder.build(local, 0, pending[i].first, pending[i].last, kTopLevels, bvh);
        return local;
    });
    // Stitch: each subtree's root takes its place; the rest follows in subtree order, with child
    // indices shifted (local index c >= 1 goes to offset + c).
    std::vector<std::size_t> offsets(pending.size());
    const std::size_t top_nodes = bvh.nodes.size();
    std::size_t total = bvh.nodes.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        offsets[i] = total - 1;
        total += subtrees[i].size() - 1;
    }
    bvh.nodes.resize(total);
    detail::parallel_each(pending.size(), 1, [&](std::size_t i) {
        const std::vector<Node>& local = subtrees[i];
        auto shifted = [&](Node node) {
            if (node.count == 0) node.first = static_cast<std::uint32_t>(node.first + offsets[i]);
            return node;
        };
        bvh.nodes[pending[i].at] = shifted(local[0]);
        for (std::size_t c = 1; c < local.size(); ++c) bvh.nodes[offsets[i] + c] = shifted(local[c]);
    });

    // The boxes of the upper levels bottom-up (children follow their parent; the subtrees below
    // came with theirs), then the leaf list for the pair search.
    for (std::size_t k = top_nodes; k-- > 0;) {
        Node& node = bvh.nodes[k];
        if (node.count > 0) continue;
        node.box = bvh.nodes[node.first].box;
        unite(node.box, bvh.nodes[node.first + 1].box);
    }
    if (!keep_item_boxes && builder.packed_triangles.empty()) return bvh;
    for (std::size_t k = 0; k < bvh.nodes.size(); ++k) {
        if (bvh.nodes[k].count > 0) bvh.leaves.push_back(static_cast<std::uint32_t>(k));
    }
    return bvh;
}

}  // namespace

TriangleBvh build_bvh(std::size_t n, const std::function<Box(std::size_t)>& box_of, BvhItems kept) {
    if (n == 0) return {};
    // The boxes are taken twice (for the centres, then at the leaves) rather than kept twice: on
    // millions of triangles a second array costs more in fresh memory than the boxes cost.
    std::vector<Item> items(n);
    detail::parallel_each(n, 4096, [&](std::size_t t) {
        const Box box = box_of(t);
        Vec3 c = (box.lo + box.hi) * 0.5;
        // Non-finite centres would break the ordering of the splits.
        if (!std::isfinite(c.x + c.y + c.z)) c = Vec3{};
        items[t] = Item{{static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z)},
                        static_cast<std::uint32_t>(t)};
    });
    return build_tree(n, Builder{items, box_of, kept == BvhItems::WithBoxes});
}

TriangleBvh build_pair_bvh(std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    if (triangles.empty()) return {};
    const CellBuffer<std::uint64_t> keys = morton_keys(positions, triangles);
    const std::function<Box(std::size_t)> box_of = [&](std::size_t t) {
        return triangle_box(positions, triangles[t]);
    };
    return build_tree(triangles.size(),
                      Builder{{}, box_of, false, {keys.get(), triangles.size()}, kPairLeafSize, triangles});
}

void refit_bvh(TriangleBvh& bvh, const std::function<Box(std::size_t)>& box_of) {
    bvh.packed = {};
    if (!bvh.boxes.empty()) {
        detail::parallel_each(bvh.order.size(), 4096,
                              [&](std::size_t i) { bvh.boxes[i] = box_of(bvh.order[i]); });
    }
    auto leaf_box = [&](Node& node) {
        node.box = bvh.boxes.empty() ? box_of(bvh.order[node.first]) : bvh.boxes[node.first];
        for (std::uint32_t i = node.first + 1; i < node.first + node.count; ++i)
            unite(node.box, bvh.boxes.empty() ? box_of(bvh.order[i]) : bvh.boxes[i]);
    };
    // The leaves in parallel where they are listed, then the inner nodes (children always follow
    // their parent).
    detail::parallel_each(bvh.leaves.size(), 256, [&](std::size_t l) { leaf_box(bvh.nodes[bvh.leaves[l]]); });
    for (std::size_t k = bvh.nodes.size(); k-- > 0;) {
        Node& node = bvh.nodes[k];
        if (node.count > 0) {
            if (bvh.leaves.empty()) leaf_box(node);
        } else {
            node.box = bvh.nodes[node.first].box;
            unite(node.box, bvh.nodes[node.first + 1].box);
        }
    }
}

double closest_distance(const TriangleBvh& bvh, std::span<const Vec3> positions,
                        std::span<const Triangle> triangles, const Vec3& p, std::uint32_t run) {
    double best = std::numeric_limits<double>::infinity();
    if (bvh.nodes.empty()) return best;
    // Nodes waiting with the distance of their box, computed once when pushed.
    struct Waiting {
        std::uint32_t node;
        double distance;
    };
    Waiting stack[2 * kMaxDepth + 8];
    int top = 0;
    stack[top++] = {0, box_distance_squared(bvh.nodes[0].box, p)};
    while (top > 0) {
        const Waiting w = stack[--top];
        if (w.distance >= best) continue;
        const Node& node = bvh.nodes[w.node];
        if (node.count > 0) {
            for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
                const std::size_t first = std::size_t{bvh.order[i]} * run;
                const std::size_t last = std::min(first + run, triangles.size());
                for (std::size_t k = first; k < last; ++k) {
                    const Triangle& t = triangles[k];
                    const Vec3 q =
                        closest_point_on_triangle(p, positions[t[0]], positions[t[1]], positions[t[2]]);
                    best = std::min(best, length_squared(p - q));
                }
            }
            continue;
        }
        // Nearer child last, so it is taken first.
        const Waiting l{node.first, box_distance_squared(bvh.nodes[node.first].box, p)};
        const Waiting r{node.first + 1, box_distance_squared(bvh.nodes[node.first + 1].box, p)};
        const bool left_nearer = l.distance <= r.distance;
        stack[top++] = left_nearer ? r : l;
        stack[top++] = left_nearer ? l : r;
    }
    return std::sqrt(best);
}

bool ray_parity_inside(const TriangleBvh& bvh, std::span<const Vec3> positions,
                       std::span<const Triangle> triangles, const Vec3& p) {
    bool odd = false;
    auto reaches = [&](const Box& b) {
        return p.x >= b.lo.x && p.x <= b.hi.x && p.y >= b.lo.y && p.y <= b.hi.y && p.z <= b.hi.z;
    };
    visit_bvh(bvh, reaches, [&](std::uint32_t t) {
        Vec3 a = positions[triangles[t][0]], b = positions[triangles[t][1]], c = positions[triangles[t][2]];
        const int area = orient2d(a.x, a.y, b.x, b.y, c.x, c.y);
        if (area == 0) return;  // seen edge-on from the ray: its neighbours decide
        if (area < 0) std::swap(b, c);
        // Counter-clockwise edges hold p on their left; on an edge, only left and top edges hold it
        // (the rasteriser's rule), so a shared edge or vertex is counted once.
        auto holds = [&](const Vec3& u, const Vec3& w) {
            const int side = orient2d(u.x, u.y, w.x, w.y, p.x, p.y);
            if (side != 0) return side > 0;
            return w.y < u.y || (w.y == u.y && w.x < u.x);
        };
        if (!holds(a, b) || !holds(b, c) || !holds(c, a)) return;
        if (orient3d(a, b, c, p) >= 0) odd = !odd;  // the triangle is at or above p
    });
    return odd;
}

}  // namespace corvane
