// Split and collapse passes over sorted candidate lists.
#include "core/remesh/passes.hpp"

#include <algorithm>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/detail/total_order.hpp"
#include "core/remesh/operations.hpp"

namespace corvane {
namespace {

constexpr std::size_t kEdgeGrain = 8192;

struct Candidate {
    EdgePair edge;
    double length;
};

double edge_length(const WorkMesh& mesh, EdgePair p) { return length(mesh.positions[p.b] - mesh.positions[p.a]); }

// The edges of the map that pass `keep(a, b, length)`, in the map's order. The test runs in
// parallel into one flag per edge; the collection is sequential, so the order is the map's.
template <class Keep>
std::vector<Candidate> gather(const WorkMesh& mesh, const EdgeMap& emap, Keep&& keep) {
    const std::size_t ne = emap.edge_count();
    std::vector<double> lengths(ne);
    std::vector<std::uint8_t> selected(ne, 0);
    detail::parallel_ranges(ne, kEdgeGrain, [&](std::size_t e0, std::size_t e1) {
        for (std::size_t e = e0; e < e1; ++e) {
            const EdgePair p = emap.edge(e);
            lengths[e] = edge_length(mesh, p);
            selected[e] = keep(p.a, p.b, lengths[e]) ? 1 : 0;
        }
    });
    std::vector<Candidate> out;
    for (std::size_t e = 0; e < ne; ++e) {
        if (selected[e]) out.push_back({emap.edge(e), lengths[e]});
    }
    return out;
}

// Stable sort by length: ties keep the map's order.
void sort_by_length(std::vector<Candidate>& c, bool longest_first) {
    std::stable_sort(c.begin(), c.end(), [longest_first](const Candidate& x, const Candidate& y) {
        const std::uint64_t kx = detail::total_order_key(x.length), ky = detail::total_order_key(y.length);
        return longest_first ? kx > ky : kx < ky;
    });
}

// Whether any live triangle has an edge that passes `keep`: lets a pass that would find no
// candidate end without building its map (the answer equals "the candidate list is empty").
template <class Keep>
bool any_edge(const WorkMesh& mesh, Keep&& keep) {
    std::vector<std::uint8_t> found((mesh.triangles.size() + kEdgeGrain - 1) / kEdgeGrain, 0);
    detail::parallel_each(found.size(), 1, [&](std::size_t chunk) {
        const std::size_t t1 = std::min(mesh.triangles.size(), (chunk + 1) * kEdgeGrain);
        for (std::size_t t = chunk * kEdgeGrain; t < t1; ++t) {
            if (!mesh.is_live(t)) continue;
            const Triangle& tri = mesh.triangles[t];
            for (int k = 0; k < 3; ++k) {
                const EdgePair p = edge_pair(tri[k], tri[(k + 1) % 3]);
                if (keep(p.a, p.b, edge_length(mesh, p))) {
                    found[chunk] = 1;
                    return;
                }
            }
        }
    });
    return std::find(found.begin(), found.end(), std::uint8_t{1}) != found.end();
}

}  // namespace

std::size_t split_pass(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high) {
    auto longer = [&](std::uint32_t a, std::uint32_t b, double len) { return len > high(a, b); };
    if (!any_edge(mesh, longer)) return 0;
    const EdgeMap emap = build_edge_map(mesh);
    std::vector<Candidate> candidates = gather(mesh, emap, longer);
    sort_by_length(candidates, true);

    touched.clear();
    std::vector<std::uint32_t> opposite;
    std::size_t splits = 0;
    for (const Candidate& c : candidates) {
        const std::uint32_t a = c.edge.a, b = c.edge.b;
        if (touched.contains(a) || touched.contains(b)) continue;
        const auto tris = emap.triangles_of(c.edge);
        if (live_count_of(mesh, tris) == 0 || !(edge_length(mesh, c.edge) > high(a, b))) continue;
        opposite.clear();
        for (std::uint32_t t : tris) {
            if (!mesh.is_live(t)) continue;
            for (std::uint32_t v : mesh.triangles[t]) {
                if (v != a && v != b) opposite.push_back(v);
            }
        }
        split_edge(mesh, a, b, emap);
        touched.insert(a);
        touched.insert(b);
        for (std::uint32_t v : opposite) touched.insert(v);
        ++splits;
    }
    return splits;
}

std::size_t split_phase(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high,
                        const std::function<void()>& prepare) {
    std::size_t total = 0;
    for (;;) {
        if (prepare) prepare();
        const std::size_t n = split_pass(mesh, touched, high);
        if (n == 0) return total;
        total += n;
    }
}

std::size_t collapse_pass(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& low) {
    const EdgeMap emap = build_edge_map(mesh);
    const VertexMap vmap = build_vertex_map(mesh);
    std::vector<Candidate> candidates =
        gather(mesh, emap, [&](std::uint32_t a, std::uint32_t b, double len) { return len < low(a, b); });
    sort_by_length(candidates, false);

    touched.clear();
    std::size_t collapses = 0;
    for (const Candidate& c : candidates) {
        const std::uint32_t a = c.edge.a, b = c.edge.b;
        if (touched.contains(a) || touched.contains(b)) continue;
        if (!collapse_edge(mesh, a, b, emap, vmap)) continue;
        touched.insert(a);
        touched.insert(b);
        for (std::uint32_t x : {a, b}) {
            for (std::uint32_t t : vmap.triangles_of(x)) {
                if (!mesh.is_live(t)) continue;
                for (std::uint32_t v : mesh.triangles[t]) touched.insert(v);
            }
        }
        ++collapses;
    }
    return collapses;
}

}  // namespace corvane
