// WorkMesh, the flat adjacency snapshots and compaction.
#include "core/remesh/work_mesh.hpp"

#include <algorithm>
#include <numeric>

#include "core/detail/hash.hpp"
#include "core/detail/parallel.hpp"
#include "core/fault.hpp"

namespace corvane {
namespace {

constexpr std::size_t kVertexGrain = 4096;

// Exclusive prefix sum in place; returns the total.
std::size_t exclusive_scan(std::vector<std::size_t>& v) {
    std::size_t sum = 0;
    for (auto& x : v) {
        std::size_t c = x;
        x = sum;
        sum += c;
    }
    return sum;
}

}  // namespace

WorkMesh::WorkMesh(std::span<const Vec3> p, std::span<const Triangle> t)
    : positions(p.begin(), p.end()), triangles(t.begin(), t.end()), removed(t.size(), 0) {}

EdgeMap build_edge_map(const WorkMesh& mesh) {
    const std::size_t nv = mesh.positions.size();
    const std::size_t nt = mesh.triangles.size();
    EdgeMap m;

    // Counting sort of the edge occurrences by their lower vertex, in triangle order, so every
    // bucket lists its occurrences by ascending triangle index.
    std::vector<std::size_t> offset(nv + 1, 0);
    for (std::size_t t = 0; t < nt; ++t) {
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        for (int k = 0; k < 3; ++k) {
            std::uint32_t u = tri[k], v = tri[(k + 1) % 3];
            CORVANE_CHECK(u < nv && v < nv, "remesh: triangle index out of range");
            ++offset[std::min(u, v)];
        }
    }
    const std::size_t occurrences = exclusive_scan(offset);
    std::vector<std::uint32_t> occ_hi(occurrences), occ_tri(occurrences);
    {
        std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
        for (std::size_t t = 0; t < nt; ++t) {
            if (!mesh.is_live(t)) continue;
            const Triangle& tri = mesh.triangles[t];
            for (int k = 0; k < 3; ++k) {
                EdgePair p = edge_pair(tri[k], tri[(k + 1) % 3]);
                std::size_t at = fill[p.a]++;
                occ_hi[at] = p.b;
                occ_tri[at] = static_cast<std::uint32_t>(t);
            }
        }
    }
    offset[nv] = occurrences;

    // Within each bucket, a stable sort by the higher vertex groups the occurrences of one edge
    // and keeps their triangle order; then count the distinct edges per vertex.
    std::vector<std::size_t> edges_of(nv + 1, 0);
    detail::parallel_ranges(nv, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> scratch;
        for (std::size_t v = v0; v < v1; ++v) {
            const std::size_t b = offset[v], e = offset[v + 1];
            if (b == e) continue;
            scratch.clear();
            for (std::size_t i = b; i < e; ++i) scratch.emplace_back(occ_hi[i], occ_tri[i]);
            // (hi, tri) pairs are unique up to a repeated edge in one triangle, whose two copies are
            // equal, so sorting the pairs is a stable sort by hi.
            std::sort(scratch.begin(), scratch.end());
            std::size_t distinct = 0;
            for (std::size_t i = 0; i < scratch.size(); ++i) {
                occ_hi[b + i] = scratch[i].first;
                occ_tri[b + i] = scratch[i].second;
                if (i == 0 || scratch[i].first != scratch[i - 1].first) ++distinct;
            }
            edges_of[v] = distinct;
        }
    });
    const std::size_t ne = exclusive_scan(edges_of);
    edges_of[nv] = ne;

    m.first_edge_ = std::move(edges_of);
    m.edge_lo_.resize(ne);
    m.edge_hi_.resize(ne);
    m.tri_begin_.resize(ne + 1);
    m.tri_begin_[ne] = occurrences;
    detail::parallel_ranges(nv, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t v = v0; v < v1; ++v) {
            std::size_t e = m.first_edge_[v];
            for (std::size_t i = offset[v]; i < offset[v + 1]; ++i) {
                if (i > offset[v] && occ_hi[i] == occ_hi[i - 1]) continue;
                m.edge_lo_[e] = static_cast<std::uint32_t>(v);
                m.edge_hi_[e] = occ_hi[i];
                m.tri_begin_[e] = i;
                ++e;
            }
        }
    });
    m.tris_ = std::move(occ_tri);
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
    m.begin_.assign(nv + 1, 0);
    for (std::size_t t = 0; t < nt; ++t) {
        if (!mesh.is_live(t)) continue;
        for (std::uint32_t v : mesh.triangles[t]) {
            CORVANE_CHECK(v < nv, "remesh: triangle index out of range");
            ++m.begin_[v];
        }
    }
    const std::size_t total = exclusive_scan(m.begin_);
    m.begin_[nv] = total;
    m.tris_.resize(total);
    std::vector<std::size_t> fill(m.begin_.begin(), m.begin_.end() - 1);
    for (std::size_t t = 0; t < nt; ++t) {
        if (!mesh.is_live(t)) continue;
        for (std::uint32_t v : mesh.triangles[t]) m.tris_[fill[v]++] = static_cast<std::uint32_t>(t);
    }
    return m;
}

void live_triangles(const WorkMesh& mesh, std::span<const std::uint32_t> list, std::vector<std::uint32_t>& out) {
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

void one_ring(const WorkMesh& mesh, const VertexMap& vmap, std::uint32_t v, std::vector<std::uint32_t>& ring) {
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
    // Lookups only: the sum runs in triangle order, not in the set's order.
    detail::FlatSet<std::pair<std::uint32_t, std::uint32_t>> seen;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        for (int k = 0; k < 3; ++k) {
            EdgePair p = edge_pair(tri[k], tri[(k + 1) % 3]);
            if (!seen.insert({p.a, p.b}).second) continue;
            sum += length(checked_position(mesh.positions, p.b) - checked_position(mesh.positions, p.a));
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
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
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
        if (renumber[v] == kUnused) continue;
        renumber[v] = next;
        mesh.positions[next] = mesh.positions[v];
        ++next;
    }
    mesh.positions.resize(next);
    mesh.positions.shrink_to_fit();
    for (Triangle& tri : mesh.triangles) {
        for (std::uint32_t& v : tri) v = renumber[v];
    }
    mesh.removed.assign(kept, 0);
    mesh.removed.shrink_to_fit();
}

}  // namespace corvane
