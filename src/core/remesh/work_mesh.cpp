// WorkMesh, the flat adjacency snapshots and compaction.
#include "core/remesh/work_mesh.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"

namespace corvane {
namespace {

constexpr std::size_t kVertexGrain = 4096;
constexpr std::size_t kTriangleGrain = 8192;

// Exclusive prefix sum in place; returns the total.
std::size_t exclusive_scan(std::vector<std::size_t>& v) {
    std::size_t sum = 0;
    CancelTicker ticker;
    for (auto& x : v) {
        ticker.tick();
        std::size_t c = x;
        x = sum;
        sum += c;
    }
    return sum;
}

}  // namespace

WorkMesh::WorkMesh(std::span<const Vec3> p, std::span<const Triangle> t)
    : positions(p.begin(), p.end()), triangles(t.begin(), t.end()), removed(t.size(), 0) {}

EdgeMap build_edge_map(const WorkMesh& mesh) { return build_edge_map(mesh, build_vertex_map(mesh)); }

EdgeMap build_edge_map(const WorkMesh& mesh, const VertexMap& vmap, const EdgeFilter& keep) {
    const std::size_t nv = vmap.vertex_count();
    EdgeMap m;

    // Every edge occurrence (one edge of one live triangle) is listed once, under its lower vertex:
    // the triangle is in that vertex's list, in ascending order, so a vertex sees its occurrences
    // in triangle order and, within a triangle, in corner order. A stable sort by the higher
    // vertex then groups the occurrences of each edge with their triangles in ascending order.
    // A triangle adds at most two occurrences per listing of the vertex (three for a repeated
    // index, which is listed twice), so twice the vertex's list length bounds its slots.
    std::vector<std::uint64_t> slots(2 * vmap.entry_count());
    std::vector<std::size_t> edges_of(nv + 1, 0), occ_of(nv + 1, 0);
    detail::parallel_ranges(nv, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t v = v0; v < v1; ++v) {
            const auto list = vmap.triangles_of(static_cast<std::uint32_t>(v));
            std::uint64_t* first = slots.data() + 2 * vmap.entry_offset(static_cast<std::uint32_t>(v));
            std::uint64_t* last = first;
            std::uint32_t previous = ~std::uint32_t{0};
            for (std::uint32_t t : list) {
                if (t == previous) continue;  // listed twice for a repeated index
                previous = t;
                const Triangle& tri = mesh.triangles[t];
                for (int k = 0; k < 3; ++k) {
                    const EdgePair p = edge_pair(tri[k], tri[(k + 1) % 3]);
                    if (p.a != v) continue;
                    if (keep && !keep(p, length(mesh.positions[p.b] - mesh.positions[p.a]))) continue;
                    // (hi, t) as one key: keys are unique up to a repeated edge in one triangle,
                    // whose copies are equal, so sorting the keys is a stable sort by hi.
                    const std::uint64_t key = (std::uint64_t{p.b} << 32) | t;
                    std::uint64_t* j = last++;
                    for (; j > first && *(j - 1) > key; --j) *j = *(j - 1);
                    *j = key;
                }
            }
            std::size_t distinct = 0;
            for (const std::uint64_t* i = first; i < last; ++i) {
                distinct += (i == first || (*i >> 32) != (*(i - 1) >> 32)) ? 1 : 0;
            }
            occ_of[v] = static_cast<std::size_t>(last - first);
            edges_of[v] = distinct;
        }
    });
    // Count, scan, fill: the layout depends only on the mesh, never on the scheduling.
    const std::size_t ne = exclusive_scan(edges_of);
    const std::size_t total = exclusive_scan(occ_of);
    edges_of[nv] = ne;
    occ_of[nv] = total;

    m.edge_lo_.resize(ne);
    m.edge_hi_.resize(ne);
    m.tri_begin_.resize(ne + 1);
    m.tri_begin_[ne] = total;
    m.tris_.resize(total);
    detail::parallel_ranges(nv, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t v = v0; v < v1; ++v) {
            const std::uint64_t* first = slots.data() + 2 * vmap.entry_offset(static_cast<std::uint32_t>(v));
            const std::size_t n = occ_of[v + 1] - occ_of[v];
            std::size_t e = edges_of[v], at = occ_of[v];
            for (std::size_t i = 0; i < n; ++i, ++at) {
                const auto hi = static_cast<std::uint32_t>(first[i] >> 32);
                if (i == 0 || hi != static_cast<std::uint32_t>(first[i - 1] >> 32)) {
                    m.edge_lo_[e] = static_cast<std::uint32_t>(v);
                    m.edge_hi_[e] = hi;
                    m.tri_begin_[e] = at;
                    ++e;
                }
                m.tris_[at] = static_cast<std::uint32_t>(first[i]);
            }
        }
    });
    m.first_edge_ = std::move(edges_of);
    return m;
}

EdgeMap build_edge_map_where(const WorkMesh& mesh, const EdgeFilter& keep) {
    const std::size_t nv = mesh.positions.size();
    const std::size_t nt = mesh.triangles.size();
    // Occurrences (edge key, triangle) of the kept edges, gathered per fixed chunk of triangles and
    // joined in chunk order; sorting the (key, triangle) pairs then gives each edge its triangles in
    // ascending order, as in the full map (copies from a repeated index are equal).
    const std::size_t chunks = (nt + kTriangleGrain - 1) / kTriangleGrain;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> found(chunks);
    detail::parallel_each(chunks, 1, [&](std::size_t c) {
        const std::size_t t1 = std::min(nt, (c + 1) * kTriangleGrain);
        for (std::size_t t = c * kTriangleGrain; t < t1; ++t) {
            if (!mesh.is_live(t)) continue;
            const Triangle& tri = mesh.triangles[t];
            for (int k = 0; k < 3; ++k) {
                const EdgePair p = edge_pair(tri[k], tri[(k + 1) % 3]);
                CORVANE_CHECK(p.b < nv, "remesh: triangle index out of range");
                if (!keep(p, length(mesh.positions[p.b] - mesh.positions[p.a]))) continue;
                found[c].emplace_back((std::uint64_t{p.a} << 32) | p.b, static_cast<std::uint32_t>(t));
            }
        }
    });
    std::vector<std::pair<std::uint64_t, std::uint32_t>> occ;
    for (auto& f : found) {
        occ.insert(occ.end(), f.begin(), f.end());
        f = {};
    }
    return EdgeMap::from_occurrences(nv, std::move(occ));
}

EdgeMap EdgeMap::from_occurrences(std::size_t nv, std::vector<std::pair<std::uint64_t, std::uint32_t>> occ) {
    // Sorting (key, triangle) pairs orders the edges by (lower, higher) and each edge's triangles
    // ascending; the two copies from a repeated index are equal, so their order does not matter.
    std::sort(occ.begin(), occ.end());
    EdgeMap m;
    m.first_edge_.assign(nv + 1, 0);
    m.tris_.resize(occ.size());
    CancelTicker ticker;
    for (std::size_t i = 0; i < occ.size(); ++i) {
        ticker.tick();
        m.tris_[i] = occ[i].second;
        if (i > 0 && occ[i].first == occ[i - 1].first) continue;
        const auto lo = static_cast<std::uint32_t>(occ[i].first >> 32);
        CORVANE_CHECK(lo < nv, "remesh: edge vertex out of range");
        m.edge_lo_.push_back(lo);
        m.edge_hi_.push_back(static_cast<std::uint32_t>(occ[i].first));
        m.tri_begin_.push_back(i);
        ++m.first_edge_[lo];
    }
    m.tri_begin_.push_back(occ.size());
    exclusive_scan(m.first_edge_);
    m.first_edge_[nv] = m.edge_lo_.size();
    return m;
}

std::size_t EdgeMap::find(EdgePair p) const {
    if (std::size_t{p.a} + 1 >= first_edge_.size()) return kNone;
    for (std::size_t e = first_edge_[p.a], end = first_edge_[p.a + 1]; e < end; ++e) {
        if (edge_hi_[e] == p.b) return e;
    }
    return kNone;
}

VertexMap build_vertex_map(const WorkMesh& mesh) {
    const std::size_t nv = mesh.positions.size();
    const std::size_t nt = mesh.triangles.size();
    VertexMap m;
    // Count, scan and fill with atomic cursors, then sort each list: the fill order depends on the
    // scheduling, the sorted lists (ascending triangle order) do not.
    std::vector<std::size_t> count(nv + 1, 0);
    detail::parallel_ranges(nt, kTriangleGrain, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) {
            if (!mesh.is_live(t)) continue;
            for (std::uint32_t v : mesh.triangles[t]) {
                CORVANE_CHECK(v < nv, "remesh: triangle index out of range");
                std::atomic_ref<std::size_t>(count[v]).fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    const std::size_t total = exclusive_scan(count);
    count[nv] = total;
    m.tris_.resize(total);
    std::vector<std::size_t> cursor(count.begin(), count.end() - 1);
    detail::parallel_ranges(nt, kTriangleGrain, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) {
            if (!mesh.is_live(t)) continue;
            for (std::uint32_t v : mesh.triangles[t]) {
                const std::size_t at =
                    std::atomic_ref<std::size_t>(cursor[v]).fetch_add(1, std::memory_order_relaxed);
                m.tris_[at] = static_cast<std::uint32_t>(t);
            }
        }
    });
    cursor = {};
    m.begin_ = std::move(count);
    detail::parallel_ranges(nv, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t v = v0; v < v1; ++v) {
            auto* first = m.tris_.data() + m.begin_[v];
            auto* last = m.tris_.data() + m.begin_[v + 1];
            // Insertion sort: lists are short and usually nearly sorted.
            for (auto* i = first + 1; i < last; ++i) {
                const std::uint32_t x = *i;
                auto* j = i;
                for (; j > first && *(j - 1) > x; --j) *j = *(j - 1);
                *j = x;
            }
        }
    });
    return m;
}

void live_triangles(const WorkMesh& mesh, std::span<const std::uint32_t> list,
                    std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::uint32_t t : list) {
        if (mesh.is_live(t)) out.push_back(t);
    }
}

std::size_t live_count_of(const WorkMesh& mesh, std::span<const std::uint32_t> list) {
    std::size_t n = 0;
    for (std::uint32_t t : list) n += mesh.is_live(t) ? 1 : 0;
    return n;
}

void one_ring(const WorkMesh& mesh, const VertexMap& vmap, std::uint32_t v,
              std::vector<std::uint32_t>& ring) {
    ring.clear();
    for (std::uint32_t t : vmap.triangles_of(v)) {
        if (!mesh.is_live(t)) continue;
        for (std::uint32_t u : mesh.triangles[t]) {
            if (u != v && std::find(ring.begin(), ring.end(), u) == ring.end()) ring.push_back(u);
        }
    }
}

std::vector<std::uint32_t> one_ring(const WorkMesh& mesh, const VertexMap& vmap, std::uint32_t v) {
    std::vector<std::uint32_t> ring;
    one_ring(mesh, vmap, v, ring);
    return ring;
}

bool is_boundary_edge(const WorkMesh& mesh, const EdgeMap& emap, EdgePair p) {
    return live_count_of(mesh, emap.triangles_of(p)) < 2;
}

std::size_t live_count(const WorkMesh& mesh) {
    return static_cast<std::size_t>(std::count(mesh.removed.begin(), mesh.removed.end(), std::uint8_t{0}));
}

double mean_edge_length(const WorkMesh& mesh) {
    // Each distinct edge counts at its first occurrence in a scan of the live triangles in
    // ascending order, corners in order; the sum runs in that order. The first occurrence is in the
    // first triangle of the edge's list (lists are ascending), at its first corner with that edge.
    const EdgeMap emap = build_edge_map(mesh);
    double sum = 0.0;
    std::size_t count = 0;
    CancelTicker ticker;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        ticker.tick();
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        EdgePair seen[3];
        for (int k = 0; k < 3; ++k) {
            const EdgePair p = edge_pair(tri[k], tri[(k + 1) % 3]);
            seen[k] = p;
            if ((k > 0 && seen[0] == p) || (k > 1 && seen[1] == p)) continue;
            if (emap.triangles_of(p)[0] != t) continue;
            sum += length(mesh.positions[p.b] - mesh.positions[p.a]);
            ++count;
        }
    }
    return count == 0 ? 1.0 : sum / static_cast<double>(count);
}

void compact(WorkMesh& mesh) {
    const std::size_t nv = mesh.positions.size();
    constexpr std::uint32_t kUnused = ~std::uint32_t{0};
    std::vector<std::uint32_t> renumber(nv, kUnused);
    std::size_t kept = 0;
    // Serial passes over the whole mesh: a stopped run leaves it half compacted, which is fine, as
    // a stop discards the mesh.
    CancelTicker ticker;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        ticker.tick();
        if (!mesh.is_live(t)) continue;
        for (std::uint32_t v : mesh.triangles[t]) {
            CORVANE_CHECK(v < nv, "remesh: triangle index out of range");
            renumber[v] = 0;
        }
        mesh.triangles[kept++] = mesh.triangles[t];
    }
    mesh.triangles.resize(kept);
    mesh.triangles.shrink_to_fit();
    std::uint32_t next = 0;
    for (std::size_t v = 0; v < nv; ++v) {
        ticker.tick();
        if (renumber[v] == kUnused) continue;
        renumber[v] = next;
        mesh.positions[next] = mesh.positions[v];
        ++next;
    }
    mesh.positions.resize(next);
    mesh.positions.shrink_to_fit();
    for (Triangle& tri : mesh.triangles) {
        ticker.tick();
        for (std::uint32_t& v : tri) v = renumber[v];
    }
    mesh.removed.assign(kept, 0);
    mesh.removed.shrink_to_fit();
}

}  // namespace corvane
