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

}  // namespace

std::size_t split_pass(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high) {
    auto longer = [&](std::uint32_t a, std::uint32_t b, double len) { return len > high(a, b); };
    // Only candidate edges are ever looked up in this pass, so the map can hold just those.
    const EdgeMap emap = build_edge_map_where(mesh, [&](EdgePair p, double len) { return longer(p.a, p.b, len); });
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
    auto shorter = [&](std::uint32_t a, std::uint32_t b, double len) { return len < low(a, b); };
    // collapse_edge looks up only the candidate edge itself in the edge map.
    const VertexMap vmap = build_vertex_map(mesh);
    const EdgeMap emap = build_edge_map_where(mesh, [&](EdgePair p, double len) { return shorter(p.a, p.b, len); });
    std::vector<Candidate> candidates = gather(mesh, emap, shorter);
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
