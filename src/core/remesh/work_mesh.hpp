// The remesher's working copy of a mesh and the adjacency snapshots every pass rebuilds from it:
// triangles of an edge (EdgeMap), triangles of a vertex (VertexMap), one-rings, and the set of
// vertices a pass has already edited around (TouchedSet).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/fault.hpp"
#include "core/mesh.hpp"

namespace corvane {

inline constexpr std::size_t kMaxIndex = 0xFFFFFFFFu;

// A mesh that is edited by flagging triangles as removed and appending new ones; compact() drops
// the flagged triangles and the vertices no live triangle uses.
struct WorkMesh {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    std::vector<std::uint8_t> removed;  // one flag per triangle: 0 live, 1 removed

    WorkMesh() = default;
    WorkMesh(std::span<const Vec3> p, std::span<const Triangle> t);
    WorkMesh(std::vector<Vec3> p, std::vector<Triangle> t)
        : positions(std::move(p)), triangles(std::move(t)), removed(triangles.size(), 0) {}

    bool is_live(std::size_t t) const { return removed[t] == 0; }
    void remove(std::size_t t) { removed[t] = 1; }
    void append(const Triangle& t) {
        // Triangle and vertex numbers are 32-bit in the maps: refuse to grow past them rather than
        // wrap (a huge face target can ask for that many).
        CORVANE_CHECK(triangles.size() < kMaxIndex, "remesh: more triangles than 32-bit indices can number");
        triangles.push_back(t);
        removed.push_back(0);
    }
};

// The identity of an undirected edge: lower index first.
struct EdgePair {
    std::uint32_t a, b;
    friend bool operator==(const EdgePair&, const EdgePair&) = default;
};
inline EdgePair edge_pair(std::uint32_t u, std::uint32_t v) {
    return u < v ? EdgePair{u, v} : EdgePair{v, u};
}

class VertexMap;

// A test on an edge and its current length, for maps restricted to the edges a pass can edit.
using EdgeFilter = std::function<bool(EdgePair edge, double length)>;

// Edge -> triangles, a snapshot of the live triangles at build time, stored flat: the edges sorted
// by (lower, higher) vertex, grouped by their lower vertex, each with its triangles in ascending
// order. Iterating edge ids 0 .. edge_count() - 1 is the map's fixed iteration order.
class EdgeMap {
public:
    std::size_t edge_count() const { return edge_hi_.size(); }
    EdgePair edge(std::size_t e) const { return {edge_lo_[e], edge_hi_[e]}; }
    std::span<const std::uint32_t> triangles_of(std::size_t e) const {
        return {tris_.data() + tri_begin_[e], tri_begin_[e + 1] - tri_begin_[e]};
    }
    // The edge id of the pair, or kNone when the snapshot has no triangle on it.
    static constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t find(EdgePair p) const;
    // The triangles of the pair (empty when absent).
    std::span<const std::uint32_t> triangles_of(EdgePair p) const {
        std::size_t e = find(p);
        return e == kNone ? std::span<const std::uint32_t>{} : triangles_of(e);
    }

    friend EdgeMap build_edge_map(const WorkMesh& mesh, const VertexMap& vmap, const EdgeFilter& keep);
    friend EdgeMap build_edge_map_where(const WorkMesh& mesh, const EdgeFilter& keep);

    // A map of the given occurrences (edge key lower << 32 | higher, triangle), which it sorts;
    // vertex_count bounds the vertices that can be looked up.
    static EdgeMap from_occurrences(std::size_t vertex_count,
                                    std::vector<std::pair<std::uint64_t, std::uint32_t>> occurrences);

private:
    std::vector<std::size_t> first_edge_;  // per vertex (+1): first edge whose lower vertex it is
    std::vector<std::uint32_t> edge_lo_, edge_hi_;
    std::vector<std::size_t> tri_begin_;  // per edge (+1): offset into tris_
    std::vector<std::uint32_t> tris_;
};

// Vertex -> triangles using it, a snapshot in ascending triangle order (a triangle with a repeated
// index is listed twice for that vertex). Vertices appended after the build have no entry.
class VertexMap {
public:
    std::size_t vertex_count() const { return begin_.empty() ? 0 : begin_.size() - 1; }
    std::span<const std::uint32_t> triangles_of(std::uint32_t v) const {
        if (v >= vertex_count()) return {};
        return {tris_.data() + begin_[v], begin_[v + 1] - begin_[v]};
    }
    // Flat layout: all lists back to back, vertex v's starting at entry_offset(v).
    std::size_t entry_count() const { return tris_.size(); }
    std::size_t entry_offset(std::uint32_t v) const { return begin_[v]; }

    friend VertexMap build_vertex_map(const WorkMesh& mesh);

private:
    std::vector<std::size_t> begin_;
    std::vector<std::uint32_t> tris_;
};

VertexMap build_vertex_map(const WorkMesh& mesh);
EdgeMap build_edge_map(const WorkMesh& mesh);
// The same map from a vertex map of the same snapshot (saves building it twice), optionally
// restricted to the edges that pass `keep`.
EdgeMap build_edge_map(const WorkMesh& mesh, const VertexMap& vmap, const EdgeFilter& keep = {});
// The map restricted to the edges that pass `keep`: for those edges, the same lists in the same
// order as the full map. Costs one scan of the triangles and a sort of what passes, so it suits
// filters that few edges pass.
EdgeMap build_edge_map_where(const WorkMesh& mesh, const EdgeFilter& keep);

// The live triangles of an edge's snapshot list, in list order, appended to `out` (cleared first).
void live_triangles(const WorkMesh& mesh, std::span<const std::uint32_t> list,
                    std::vector<std::uint32_t>& out);
std::size_t live_count_of(const WorkMesh& mesh, std::span<const std::uint32_t> list);

// The distinct vertices other than v of the live triangles in v's list, in first-seen order,
// written to `ring` (cleared first).
void one_ring(const WorkMesh& mesh, const VertexMap& vmap, std::uint32_t v, std::vector<std::uint32_t>& ring);
std::vector<std::uint32_t> one_ring(const WorkMesh& mesh, const VertexMap& vmap, std::uint32_t v);

// An edge is a boundary edge when it is absent or has fewer than two live triangles.
bool is_boundary_edge(const WorkMesh& mesh, const EdgeMap& emap, EdgePair p);

std::size_t live_count(const WorkMesh& mesh);
// Mean length over the distinct edges of the live triangles, 1.0 when there are none.
double mean_edge_length(const WorkMesh& mesh);
// Keeps the live triangles and the vertices they use, both in their previous relative order.
void compact(WorkMesh& mesh);

// Vertices whose neighbourhood an edit of the current pass has changed. A per-vertex stamp, so
// clearing is O(1) and membership needs no hashing.
class TouchedSet {
public:
    void clear() {
        if (++epoch_ == 0) {  // the stamps wrapped: forget them all
            std::fill(stamp_.begin(), stamp_.end(), 0u);
            epoch_ = 1;
        }
    }
    bool contains(std::uint32_t v) const { return v < stamp_.size() && stamp_[v] == epoch_; }
    void insert(std::uint32_t v) {
        if (v >= stamp_.size()) stamp_.resize(std::size_t{v} + 1 + stamp_.size() / 2, 0);
        stamp_[v] = epoch_;
    }

private:
    std::vector<std::uint32_t> stamp_;
    std::uint32_t epoch_ = 1;
};

}  // namespace corvane
