// Split and collapse passes over sorted candidate lists.
#include "core/remesh/passes.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cancel.hpp"
#include "core/detail/parallel.hpp"
#include "core/detail/stable_sort.hpp"
#include "core/detail/total_order.hpp"
#include "core/remesh/operations.hpp"

namespace corvane {
namespace {

constexpr std::size_t kEdgeGrain = 8192;

struct Candidate {
    EdgePair edge;
    double length;
    std::uint64_t key;  // total-order key of the length
};

double edge_length(const WorkMesh& mesh, EdgePair p) {
    return length(mesh.positions[p.b] - mesh.positions[p.a]);
}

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
    CancelTicker ticker;
    for (std::size_t e = 0; e < ne; ++e) {
        ticker.tick();
        if (selected[e]) out.push_back({emap.edge(e), lengths[e], detail::total_order_key(lengths[e])});
    }
    return out;
}

// Stable sort by length: ties keep the map's order. In pieces, so that a stop is seen within one.
void sort_by_length(std::vector<Candidate>& c, bool longest_first) {
    detail::stable_sort_in_pieces(c.begin(), c.end(),
                                  [longest_first](const Candidate& x, const Candidate& y) {
                                      return longest_first ? x.key > y.key : x.key < y.key;
                                  });
}

}  // namespace

namespace {

// Splits the candidates of one pass (every edge in `emap` is one), longest first.
std::size_t split_candidates(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high,
                             const EdgeMap& emap) {
    std::vector<Candidate> candidates =
        gather(mesh, emap, [&](std::uint32_t a, std::uint32_t b, double len) { return len > high(a, b); });
    sort_by_length(candidates, true);

    touched.clear();
    std::vector<std::uint32_t> opposite;
    std::size_t splits = 0;
    CancelTicker ticker;
    for (const Candidate& c : candidates) {
        ticker.tick();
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

// The candidate map of the next pass when thresholds are fixed. Splits move no existing vertex,
// so an edge that was too short stays too short; the long edges of the next pass are the long
// edges of this map (with their triangles that are still live) and the long edges of the
// triangles appended by this pass (from first_new on). An edge between old vertices that an
// appended triangle contains was already an edge before, so its older triangles are in this map
// exactly when it is long. The result equals a fresh restricted map, without a scan of the mesh.
EdgeMap next_split_map(const WorkMesh& mesh, const EdgeMap& emap, std::size_t first_new,
                       const EdgeThreshold& high) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> occ;
    CancelTicker ticker;
    for (std::size_t e = 0; e < emap.edge_count(); ++e) {
        ticker.tick();
        const EdgePair p = emap.edge(e);
        for (std::uint32_t t : emap.triangles_of(e)) {
            if (mesh.is_live(t)) occ.emplace_back((std::uint64_t{p.a} << 32) | p.b, t);
        }
    }
    for (std::size_t t = first_new; t < mesh.triangles.size(); ++t) {
        ticker.tick();
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        for (int k = 0; k < 3; ++k) {
            const EdgePair p = edge_pair(tri[k], tri[(k + 1) % 3]);
            if (edge_length(mesh, p) > high(p.a, p.b)) {
                occ.emplace_back((std::uint64_t{p.a} << 32) | p.b, static_cast<std::uint32_t>(t));
            }
        }
    }
    return EdgeMap::from_occurrences(mesh.positions.size(), std::move(occ));
}

EdgeMap long_edge_map(const WorkMesh& mesh, const EdgeThreshold& high) {
    return build_edge_map_where(mesh, [&](EdgePair p, double len) { return len > high(p.a, p.b); });
}

}  // namespace

std::size_t split_pass(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high) {
    // Only candidate edges are ever looked up in this pass, so the map can hold just those.
    return split_candidates(mesh, touched, high, long_edge_map(mesh, high));
}

std::size_t split_phase(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& high,
                        const std::function<void()>& prepare) {
    std::size_t total = 0;
    if (prepare) {
        // Thresholds may change between passes: a fresh map each pass.
        for (;;) {
            prepare();
            const std::size_t n = split_pass(mesh, touched, high);
            if (n == 0) return total;
            total += n;
        }
    }
    EdgeMap emap = long_edge_map(mesh, high);
    while (emap.edge_count() > 0) {
        const std::size_t first_new = mesh.triangles.size();
        const std::size_t n = split_candidates(mesh, touched, high, emap);
        if (n == 0) break;
        total += n;
        emap = next_split_map(mesh, emap, first_new, high);
    }
    return total;
}

std::size_t collapse_pass(WorkMesh& mesh, TouchedSet& touched, const EdgeThreshold& low) {
    auto shorter = [&](std::uint32_t a, std::uint32_t b, double len) { return len < low(a, b); };
    // collapse_edge looks up only the candidate edge itself in the edge map.
    const VertexMap vmap = build_vertex_map(mesh);
    const EdgeMap emap =
        build_edge_map(mesh, vmap, [&](EdgePair p, double len) { return shorter(p.a, p.b, len); });
    std::vector<Candidate> candidates = gather(mesh, emap, shorter);
    sort_by_length(candidates, false);

    touched.clear();
    std::size_t collapses = 0;
    CancelTicker ticker;
    for (const Candidate& c : candidates) {
        ticker.tick();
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

namespace {

// The length of the n-th edge (0-based) of the live mesh, ordered shortest first or longest first.
double nth_edge_length(const WorkMesh& mesh, std::size_t n, bool shortest) {
    const EdgeMap emap = build_edge_map(mesh);
    std::vector<double> lengths(emap.edge_count());
    detail::parallel_ranges(lengths.size(), kEdgeGrain, [&](std::size_t e0, std::size_t e1) {
        for (std::size_t e = e0; e < e1; ++e) lengths[e] = edge_length(mesh, emap.edge(e));
    });
    if (lengths.empty()) return 0.0;
    n = std::min(n, lengths.size() - 1);
    auto order = [shortest](double x, double y) {
        return shortest ? detail::total_order_key(x) < detail::total_order_key(y)
                        : detail::total_order_key(x) > detail::total_order_key(y);
    };
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(n), lengths.end(), order);
    return lengths[n];
}

}  // namespace

void count_passes(WorkMesh& mesh, TouchedSet& touched, std::size_t target, std::size_t tolerance,
                  std::size_t max_passes, std::size_t& collapses, std::size_t& splits) {
    for (std::size_t pass = 0; pass < max_passes; ++pass) {
        const std::size_t live = live_count(mesh);
        std::size_t edits = 0;
        if (live > target + tolerance) {
            // Edges up to and including the n-th shortest are candidates.
            const std::size_t n = (live - target + 1) / 2;
            const double below = std::nextafter(nth_edge_length(mesh, n - 1, true), HUGE_VAL);
            edits = collapse_pass(mesh, touched, [below](std::uint32_t, std::uint32_t) { return below; });
            collapses += edits;
        } else if (live + tolerance < target) {
            // Edges longer than the (n+1)-th longest are candidates.
            const std::size_t n = (target - live + 1) / 2;
            const double above = nth_edge_length(mesh, n, false);
            edits = split_pass(mesh, touched, [above](std::uint32_t, std::uint32_t) { return above; });
            splits += edits;
        }
        if (edits == 0) return;
    }
}

}  // namespace corvane
