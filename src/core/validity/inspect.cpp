// Mesh inspection. Topology is read per vertex from its incident triangles (an edge is counted at
// its smaller end), so the vertex loop runs in parallel without shared writes; sums are taken per
// fixed chunk and added in chunk order. Reference comparison samples both surfaces with a
// counter-based generator, so every sample is the same whatever the split of the work.
#include "core/validity/inspect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/validity/bvh.hpp"
#include "core/validity/self_intersections.hpp"
#include "core/validity/triangle_test.hpp"

namespace corvane {
namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::uint64_t kSeed = 0x5eed'c0a1'7e57'0001ULL;

bool has_repeated_index(const Triangle& t) { return t[0] == t[1] || t[1] == t[2] || t[2] == t[0]; }

// Sums of per-item values over fixed chunks, added in chunk order.
template <class T, class F>
T chunked_sum(std::size_t n, F&& value_of_range) {
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    auto parts = detail::parallel_collect<T>(
        chunks, [&](std::size_t c) { return value_of_range(c * kChunk, std::min(n, (c + 1) * kChunk)); });
    T total{};
    for (const T& p : parts) total += p;
    return total;
}

struct VertexCounts {
    std::uint64_t used = 0, edges = 0, boundary = 0, nonmanifold_edges = 0, nonmanifold_vertices = 0;
    std::uint64_t misoriented_edges = 0;  // edges not used exactly once in each direction
    VertexCounts& operator+=(const VertexCounts& o) {
        used += o.used;
        edges += o.edges;
        boundary += o.boundary;
        nonmanifold_edges += o.nonmanifold_edges;
        nonmanifold_vertices += o.nonmanifold_vertices;
        misoriented_edges += o.misoriented_edges;
        return *this;
    }
};

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// Whether the far edges (a, b) of a vertex's triangles chain into one directed cycle a -> b -> ...
// through every edge once: the link of an interior vertex of a consistently oriented manifold, the
// common case. Then each neighbour is the start of exactly one far edge and the end of another, so
// every edge to a neighbour has two triangles and the triangles form one fan. Following the first
// edge that starts where the previous one ended, and giving up on reaching an edge already taken,
// accepts exactly such cycles: a neighbour that starts two far edges is reached twice, and the
// second time its first edge is taken.
bool is_oriented_cycle(std::span<const std::array<std::uint32_t, 2>> link) {
    constexpr std::size_t kMaxLink = 64;
    if (link.size() < 3 || link.size() > kMaxLink) return false;
    std::uint64_t taken = 1;
    std::size_t at = 0;
    for (std::size_t step = 1; step < link.size(); ++step) {
        const std::uint32_t end = link[at][1];
        std::size_t next = 0;
        while (next < link.size() && link[next][0] != end) ++next;
        if (next == link.size() || (taken >> next & 1) != 0) return false;
        taken |= std::uint64_t{1} << next;
        at = next;
    }
    return link[at][1] == link[0][0];
}

// Counts of one vertex from the far edges (a, b) of its incident triangles: its edges (to larger
// neighbours) with their uses and directions, and whether its link (the far edges) forms one path or cycle.
void count_vertex(std::uint32_t v, std::span<const std::array<std::uint32_t, 2>> link, VertexCounts& out,
                  std::vector<std::uint64_t>& ends, std::vector<std::uint32_t>& parent) {
    if (link.empty()) return;
    ++out.used;
    if (is_oriented_cycle(link)) {
        for (const auto& e : link) out.edges += e[0] > v;
        return;
    }
    // Each far edge (a, b) stands for the triangle v -> a -> b: it runs the edge to a away from v
    // and the edge to b towards v. Sorted by neighbour with the direction in the lowest bit.
    ends.clear();
    for (const auto& e : link) {
        ends.push_back(std::uint64_t{e[0]} << 1);
        ends.push_back(std::uint64_t{e[1]} << 1 | 1u);
    }
    std::sort(ends.begin(), ends.end());
    // Each distinct neighbour w appears once per triangle holding edge (v, w).
    std::size_t distinct = 0;
    bool fan = true;
    for (std::size_t i = 0; i < ends.size();) {
        const auto w = static_cast<std::uint32_t>(ends[i] >> 1);
        std::size_t j = i, away = 0;
        for (; j < ends.size() && ends[j] >> 1 == w; ++j) away += (ends[j] & 1u) == 0;
        const std::size_t uses = j - i;
        if (w > v) {
            ++out.edges;
            out.boundary += uses == 1;
            out.nonmanifold_edges += uses > 2;
            out.misoriented_edges += uses != 2 || away != 1;
        }
        if (uses > 2) fan = false;
        ends[distinct++] = w;
        i = j;
    }
    ends.resize(distinct);
    // One fan: the link graph is connected (every node has degree <= 2, checked above).
    parent.resize(distinct);
    std::iota(parent.begin(), parent.end(), 0u);
    std::size_t groups = distinct;
    auto local = [&](std::uint32_t w) {
        return static_cast<std::uint32_t>(std::lower_bound(ends.begin(), ends.end(), w) - ends.begin());
    };
    for (const auto& e : link) {
        const std::uint32_t a = find_root(parent, local(e[0])), b = find_root(parent, local(e[1]));
        if (a != b) {
            parent[a] = b;
            --groups;
        }
    }
    if (!fan || groups != 1) ++out.nonmanifold_vertices;
}

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1p-53; }

// `count` area-weighted points on the triangles, the same for any worker count.
std::vector<Vec3> sample_surface(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                 std::uint64_t count) {
    // The areas in parallel; their running sum in order, so each pick is the same on any split.
    std::vector<double> cumulative(triangles.size());
    detail::parallel_each(triangles.size(), kChunk, [&](std::size_t t) {
        const Vec3 &a = positions[triangles[t][0]], &b = positions[triangles[t][1]],
                   &c = positions[triangles[t][2]];
        cumulative[t] = 0.5 * length(cross(b - a, c - a));
    });
    double total = 0.0;
    for (double& c : cumulative) {
        total += c;
        c = total;
    }
    if (!(total > 0.0) || !std::isfinite(total)) return {};
    std::vector<Vec3> points(count);
    detail::parallel_each(count, kChunk, [&](std::size_t i) {
        const std::uint64_t h = splitmix(kSeed ^ splitmix(i));
        const double pick = unit(h) * total;
        std::size_t t = static_cast<std::size_t>(
            std::upper_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
        t = std::min(t, triangles.size() - 1);
        double u = unit(splitmix(h ^ 1)), w = unit(splitmix(h ^ 2));
        if (u + w > 1.0) {
            u = 1.0 - u;
            w = 1.0 - w;
        }
        const Vec3 &a = positions[triangles[t][0]], &b = positions[triangles[t][1]],
                   &c = positions[triangles[t][2]];
        points[i] = a + (b - a) * u + (c - a) * w;
    });
    return points;
}

// The indices of the points along a Morton curve over their bounds (ties by index). Queries taken
// in this order walk nearby parts of a hierarchy one after another, which keeps them in the cache;
// each result is still stored at its point's own index.
std::vector<std::uint32_t> spatial_order(std::span<const Vec3> points) {
    Vec3 lo = points[0], hi = points[0];
    CancelTicker ticker;
    for (const Vec3& p : points) {
        ticker.tick();
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    CellBuffer<std::uint64_t> keyed = allocate_cells<std::uint64_t>(points.size());
    detail::parallel_each(points.size(), kChunk, [&](std::size_t i) {
        std::uint32_t code = 0;
        for (int a = 0; a < 3; ++a) {
            const double extent = hi[a] - lo[a];
            const double at = extent > 0.0 ? (points[i][a] - lo[a]) / extent * 1023.0 : 0.0;
            // Written so that a NaN (from an overflowing extent) lands at 0 rather than in a cast.
            const double cell = at > 0.0 ? std::min(at, 1023.0) : 0.0;
            code |= spread_bits(static_cast<std::uint32_t>(cell)) << a;
        }
        keyed[i] = (static_cast<std::uint64_t>(code) << 32) | i;
    });
    // By code, ties by index: the keys come in index order, and the radix sort is stable (and checks
    // for a stop as it goes, which a comparison sort cannot).
    sort_by_code(keyed, points.size());
    std::vector<std::uint32_t> order(points.size());
    detail::parallel_each(points.size(), kChunk,
                          [&](std::size_t k) { order[k] = static_cast<std::uint32_t>(keyed[k]); });
    return order;
}

// A copy of the mesh with its vertices renumbered along a Morton curve and its triangles ordered by
// their smallest new vertex. Counts of topology, degeneracy and intersections are the same under any
// renumbering, and with neighbours near each other in memory their passes over vertex stars and
// triangle pairs run several times fewer cache misses on large inputs in arbitrary order. A mesh
// whose arrays fit in cache gains nothing from it: it is taken as given (see kRenumberFrom).
struct Renumbered {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
};

// Vertex count from which the renumbering pays: below it the vertex and triangle arrays take a
// few megabytes at most, and sorting them costs more than the cache misses it saves (a small
// proxy's inspection would spend most of its time on it).
constexpr std::size_t kRenumberFrom = std::size_t{1} << 16;

Renumbered renumbered(std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    Renumbered r;
    if (positions.empty()) return r;  // then there are no triangles either (indices are checked)
    const std::vector<std::uint32_t> order = spatial_order(positions);
    std::vector<std::uint32_t> new_index(positions.size());
    r.positions.resize(positions.size());
    detail::parallel_each(order.size(), kChunk, [&](std::size_t k) {
        new_index[order[k]] = static_cast<std::uint32_t>(k);
        r.positions[k] = positions[order[k]];
    });
    CellBuffer<std::uint64_t> keyed = allocate_cells<std::uint64_t>(triangles.size());
    detail::parallel_each(triangles.size(), kChunk, [&](std::size_t t) {
        const Triangle& tri = triangles[t];
        const std::uint32_t first = std::min({new_index[tri[0]], new_index[tri[1]], new_index[tri[2]]});
        keyed[t] = (std::uint64_t{first} << 32) | t;
    });
    // Stably by the smallest vertex (its low 30 bits, which hold every index of a mesh under a
    // billion vertices; beyond that only the order, not a count, would differ).
    sort_by_code(keyed, triangles.size());
    r.triangles.resize(triangles.size());
    detail::parallel_each(triangles.size(), kChunk, [&](std::size_t i) {
        const Triangle& tri = triangles[static_cast<std::uint32_t>(keyed[i])];
        r.triangles[i] = {new_index[tri[0]], new_index[tri[1]], new_index[tri[2]]};
    });
    return r;
}

// Triangles per item of a hierarchy built for distance queries. Meshes mostly list neighbouring
// triangles one after another (strips, scan order, the children of a subdivided triangle), and a
// run of them then has a box not much larger than one of its triangles: the hierarchy over runs
// is several times cheaper to build, for a little more work per query. In an order without that
// locality the runs' boxes grow, and each triangle is an item of its own.
std::uint32_t distance_run(std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    constexpr std::uint32_t kRun = 4;
    if (triangles.size() < 64 * kRun) return 1;
    struct Sizes {
        double own = 0.0, run = 0.0;
        Sizes& operator+=(const Sizes& o) {
            own += o.own;
            run += o.run;
            return *this;
        }
    };
    const std::size_t runs = triangles.size() / kRun;  // whole runs only; they tell the order apart
    const Sizes sizes = chunked_sum<Sizes>(runs, [&](std::size_t r0, std::size_t r1) {
        Sizes s;
        for (std::size_t r = r0; r < r1; ++r) {
            Box together = triangle_box(positions, triangles[r * kRun]);
            for (std::size_t k = r * kRun; k < (r + 1) * kRun; ++k) {
                const Box b = triangle_box(positions, triangles[k]);
                s.own += length(b.hi - b.lo);
                unite(together, b);
            }
            s.run += length(together.hi - together.lo);
        }
        return s;
    });
    // Four neighbours in a strip or a subdivided triangle span about half their summed sizes.
    return sizes.run <= 0.75 * sizes.own ? kRun : 1;
}

DistanceSummary summarise(std::vector<double> d) {
    DistanceSummary s;
    if (d.empty()) return s;
    double sum = 0.0;
    for (double x : d) sum += x;
    s.mean = sum / static_cast<double>(d.size());
    const std::size_t at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(d.size()))) - 1;
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
    s.p99 = d[at];
    s.max = *std::max_element(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
    return s;
}

}  // namespace

MeshInspection inspect_mesh(std::span<const Vec3> given_positions, std::span<const Triangle> given_triangles,
                            std::optional<std::uint64_t> known_self_intersections) {
    MeshInspection m;
    m.vertices = given_positions.size();
    m.faces = given_triangles.size();
    const std::size_t n = given_positions.size();
    // The counts are taken on the renumbered copy of a large mesh; bounds and volume, whose sums depend on the
    // order, on the mesh as given.
    const bool renumber = n >= kRenumberFrom;
    const Renumbered local = renumber ? renumbered(given_positions, given_triangles) : Renumbered{};
    const std::span<const Vec3> positions = renumber ? std::span<const Vec3>(local.positions) : given_positions;
    const std::span<const Triangle> triangles =
        renumber ? std::span<const Triangle>(local.triangles) : given_triangles;

    // The triangles around each vertex serve the topology counts here and the self-intersection
    // search below.
    const VertexStars stars = vertex_stars(n, triangles);
    const VertexCounts counts = chunked_sum<VertexCounts>(n, [&](std::size_t v0, std::size_t v1) {
        VertexCounts out;
        std::vector<std::uint64_t> ends;
        std::vector<std::uint32_t> parent;
        std::vector<std::array<std::uint32_t, 2>> link;
        for (std::size_t v = v0; v < v1; ++v) {
            // The far edges of its triangles (triangles with a repeated index left out).
            link.clear();
            for (std::uint32_t t : stars.of(v)) {
                const Triangle& tri = triangles[t];
                if (has_repeated_index(tri)) continue;
                const int c = tri[0] == v ? 0 : (tri[1] == v ? 1 : 2);
                link.push_back({tri[(c + 1) % 3], tri[(c + 2) % 3]});
            }
            count_vertex(static_cast<std::uint32_t>(v), link, out, ends, parent);
        }
        return out;
    });
    m.boundary_edges = counts.boundary;
    m.nonmanifold_edges = counts.nonmanifold_edges;
    m.nonmanifold_vertices = counts.nonmanifold_vertices;
    m.closed = counts.boundary == 0;
    m.edge_manifold = counts.nonmanifold_edges == 0;
    m.oriented = counts.misoriented_edges == 0;
    m.euler = static_cast<std::int64_t>(counts.used) - static_cast<std::int64_t>(counts.edges) +
              static_cast<std::int64_t>(m.faces);

    // Components of used vertices.
    {
        std::vector<std::uint32_t> parent(n);
        std::iota(parent.begin(), parent.end(), 0u);
        CancelTicker ticker;
        for (const Triangle& t : triangles) {
            ticker.tick();
            if (has_repeated_index(t)) continue;
            for (int c = 1; c < 3; ++c) {
                const std::uint32_t a = find_root(parent, t[0]), b = find_root(parent, t[c]);
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
        for (std::size_t v = 0; v < n; ++v) {
            ticker.tick();
            m.components += parent[v] == v && std::ranges::any_of(stars.of(v), [&](std::uint32_t t) {
                                return !has_repeated_index(triangles[t]);
                            });
        }
    }

    m.degenerate_triangles =
        chunked_sum<std::uint64_t>(triangles.size(), [&](std::size_t t0, std::size_t t1) {
            std::uint64_t d = 0;
            for (std::size_t t = t0; t < t1; ++t) {
                const Triangle& tri = triangles[t];
                d += has_repeated_index(tri) ||
                     is_degenerate(positions[tri[0]], positions[tri[1]], positions[tri[2]]);
            }
            return d;
        });
    m.self_intersections = known_self_intersections
                               ? *known_self_intersections
                               : find_self_intersections(positions, triangles, stars).size();

    if (n > 0) {
        m.lo = m.hi = given_positions[0];
        CancelTicker ticker;
        for (const Vec3& p : given_positions) {
            ticker.tick();
            for (int a = 0; a < 3; ++a) {
                m.lo[a] = std::min(m.lo[a], p[a]);
                m.hi[a] = std::max(m.hi[a], p[a]);
            }
        }
    }
    // Volume by the divergence theorem, about the centre of the bounds for precision.
    const Vec3 centre = (m.lo + m.hi) * 0.5;
    m.volume = chunked_sum<double>(given_triangles.size(),
                                   [&](std::size_t t0, std::size_t t1) {
                                       double v = 0.0;
                                       for (std::size_t t = t0; t < t1; ++t) {
                                           const Triangle& tri = given_triangles[t];
                                           v += dot(given_positions[tri[0]] - centre,
                                                    cross(given_positions[tri[1]] - centre,
                                                          given_positions[tri[2]] - centre));
                                       }
                                       return v;
                                   }) /
               6.0;
    return m;
}

ReferenceComparison compare_to_reference(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                         std::span<const Vec3> reference_positions,
                                         std::span<const Triangle> reference_triangles,
                                         std::uint64_t samples) {
    ReferenceComparison out;
    const std::vector<Vec3> on_mesh = sample_surface(positions, triangles, samples);
    const std::vector<Vec3> on_reference = sample_surface(reference_positions, reference_triangles, samples);
    if (on_mesh.empty() || on_reference.empty()) return out;
    out.samples = samples;

    // The reference's hierarchy, usually over far more triangles than the mesh's, is built while
    // the reference's samples are tested against the mesh: the two fill each other's serial parts.
    TriangleBvh reference_bvh;
    std::uint32_t run = 1;
    std::vector<double> from(on_reference.size());
    std::uint64_t held = 0;
    detail::parallel_pair(
        [&] {
            run = distance_run(reference_positions, reference_triangles);
            const std::size_t items = (reference_triangles.size() + run - 1) / run;
            reference_bvh = build_bvh(
                items,
                [&](std::size_t i) {
                    const std::size_t first = i * run,
                                      last = std::min(first + run, reference_triangles.size());
                    Box b = triangle_box(reference_positions, reference_triangles[first]);
                    for (std::size_t k = first + 1; k < last; ++k) {
                        unite(b, triangle_box(reference_positions, reference_triangles[k]));
                    }
                    return b;
                },
                BvhItems::NodesOnly);
        },
        [&] {
            const TriangleBvh mesh_bvh = build_bvh(positions, triangles, BvhItems::NodesOnly);
            const std::vector<std::uint32_t> reference_order = spatial_order(on_reference);
            held = chunked_sum<std::uint64_t>(on_reference.size(), [&](std::size_t k0, std::size_t k1) {
                std::uint64_t count = 0;
                for (std::size_t k = k0; k < k1; ++k) {
                    const std::uint32_t i = reference_order[k];
                    count += ray_parity_inside(mesh_bvh, positions, triangles, on_reference[i]);
                    from[i] = closest_distance(mesh_bvh, positions, triangles, on_reference[i]);
                }
                return count;
            });
        });
    out.inside = static_cast<double>(held) / static_cast<double>(on_reference.size());
    out.from_reference = summarise(std::move(from));

    std::vector<double> to(on_mesh.size());
    const std::vector<std::uint32_t> mesh_order = spatial_order(on_mesh);
    detail::parallel_each(on_mesh.size(), 256, [&](std::size_t k) {
        const std::uint32_t i = mesh_order[k];
        to[i] = closest_distance(reference_bvh, reference_positions, reference_triangles, on_mesh[i], run);
    });
    out.to_reference = summarise(std::move(to));
    return out;
}

}  // namespace corvane
