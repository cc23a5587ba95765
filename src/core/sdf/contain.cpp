// The conservative fit: input surface samples against the proxy, and outward moves of the proxy
// features that leave samples outside or too near.
#include "core/sdf/contain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/validity/bvh.hpp"

namespace corvane {
namespace {

constexpr std::size_t kSampleGrain = 4096;
constexpr std::size_t kVertexGrain = 2048;
constexpr int kRounds = 8;
// Samples along the longest edge of one input triangle at most (a triangle of many cells).
constexpr double kMaxSplits = 256.0;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The closest feature of a triangle to a point: 0 the face, 1 + e edge e (from corner e to corner
// e + 1), 4 + c corner c.
enum : std::uint8_t { kFace = 0, kEdge = 1, kCorner = 4 };

// The closest point of triangle (a, b, c) to p and the feature it lies on (by the Voronoi regions
// of the corners, edges and face).
Vec3 closest_feature(Vec3 p, Vec3 a, Vec3 b, Vec3 c, std::uint8_t& feature) {
    const Vec3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) {
        feature = kCorner + 0;
        return a;
    }
    const Vec3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) {
        feature = kCorner + 1;
        return b;
    }
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
        feature = kEdge + 0;
        return a + (d1 / (d1 - d3)) * ab;
    }
    const Vec3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) {
        feature = kCorner + 2;
        return c;
    }
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
        feature = kEdge + 2;
        return a + (d2 / (d2 - d6)) * ac;
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        feature = kEdge + 1;
        return b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b);
    }
    const double s = 1.0 / (va + vb + vc);
    feature = kFace;
    return a + ab * (vb * s) + ac * (vc * s);
}

double box_distance_squared(const Box& b, const Vec3& p) {
    double d = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double below = b.lo[a] - p[a], above = p[a] - b.hi[a];
        const double e = below > 0.0 ? below : (above > 0.0 ? above : 0.0);
        d += e * e;
    }
    return d;
}

struct Nearest {
    std::uint32_t triangle = kNone;
    std::uint8_t feature = kFace;
    Vec3 point;
    double d2 = std::numeric_limits<double>::infinity();
};

// The proxy as the fit reads it: positions, triangles, the hierarchy and the pseudonormals.
struct ProxyView {
    std::span<const Vec3> positions;
    std::span<const Triangle> triangles;
    TriangleBvh bvh;
    std::vector<Vec3> face_normal;    // unit, zero for a degenerate triangle
    std::vector<Vec3> vertex_normal;  // angle-weighted sum of the face normals, unit
    std::vector<std::uint32_t> opposite;  // per edge 3t + e, the other triangle of the edge, or kNone

    void consider(Nearest& best, std::uint32_t t, const Vec3& p) const {
        const Triangle& tri = triangles[t];
        std::uint8_t feature = kFace;
        const Vec3 q = closest_feature(p, positions[tri[0]], positions[tri[1]], positions[tri[2]], feature);
        const double d2 = length_squared(p - q);
        if (d2 < best.d2) best = {t, feature, q, d2};
    }

    // The closest proxy point to p nearer than sqrt(limit2), starting from the triangle `hint` (which
    // wins ties); no triangle when there is none.
    Nearest nearest(const Vec3& p, std::uint32_t hint, double limit2) const {
        Nearest best;
        best.d2 = limit2;
        if (hint != kNone) consider(best, hint, p);
        if (bvh.nodes.empty()) return best;
        struct Waiting {
            std::uint32_t node;
            double d2;
        };
        Waiting stack[192];
        int top = 0;
        stack[top++] = {0, box_distance_squared(bvh.nodes[0].box, p)};
        while (top > 0) {
            const Waiting w = stack[--top];
            if (!(w.d2 < best.d2)) continue;
            const TriangleBvh::Node& node = bvh.nodes[w.node];
            if (node.count > 0) {
                for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
                    if (bvh.order[i] != hint) consider(best, bvh.order[i], p);
                }
                continue;
            }
            const Waiting l{node.first, box_distance_squared(bvh.nodes[node.first].box, p)};
            const Waiting r{node.first + 1, box_distance_squared(bvh.nodes[node.first + 1].box, p)};
            const bool left_nearer = l.d2 <= r.d2;
            stack[top++] = left_nearer ? r : l;
            stack[top++] = left_nearer ? l : r;
        }
        return best;
    }

    // The outward pseudonormal of the closest feature (not normalised).
    Vec3 pseudonormal(const Nearest& n) const {
        if (n.feature == kFace) return face_normal[n.triangle];
        if (n.feature < kCorner) {
            const std::uint32_t other = opposite[3 * std::size_t{n.triangle} + (n.feature - kEdge)];
            return other == kNone ? face_normal[n.triangle] : face_normal[n.triangle] + face_normal[other];
        }
        return vertex_normal[triangles[n.triangle][n.feature - kCorner]];
    }
};

Vec3 unit_or_zero(Vec3 v) {
    const double l = length(v);
    return l > 0.0 && std::isfinite(l) ? v * (1.0 / l) : Vec3{};
}

// Per edge 3t + e of a triangle, the other triangle of the same edge when exactly two triangles
// share it, else kNone.
std::vector<std::uint32_t> edge_partners(std::span<const Triangle> triangles) {
    struct HalfEdge {
        std::uint64_t key;
        std::uint32_t slot;
    };
    std::vector<HalfEdge> edges(3 * triangles.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t a = triangles[t][e], b = triangles[t][(e + 1) % 3];
            edges[3 * t + e] = {(std::uint64_t{std::min(a, b)} << 32) | std::max(a, b),
                                static_cast<std::uint32_t>(3 * t + e)};
        }
    }
    std::sort(edges.begin(), edges.end(),
              [](const HalfEdge& x, const HalfEdge& y) {
                  return x.key < y.key || (x.key == y.key && x.slot < y.slot);
              });
    std::vector<std::uint32_t> opposite(edges.size(), kNone);
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i;
        while (j < edges.size() && edges[j].key == edges[i].key) ++j;
        if (j - i == 2) {
            opposite[edges[i].slot] = edges[i + 1].slot / 3;
            opposite[edges[i + 1].slot] = edges[i].slot / 3;
        }
        i = j;
    }
    return opposite;
}

// A coarse grid around the proxy that tells which points lie deep inside it: cells within `reach`
// of a proxy triangle are marked (each triangle's box grown by `reach`), the unmarked cells
// connected to the grid's border are outside, and the unmarked cells left are enclosed by the
// marked shell, so inside the proxy and further than `reach` from its surface. Input inside an
// assembly (parts within parts) lies there and needs no check.
class DeepInside {
public:
    DeepInside(std::span<const Vec3> positions, std::span<const Triangle> triangles, double reach) {
        Box bounds{positions[triangles[0][0]], positions[triangles[0][0]]};
        for (const Triangle& t : triangles) unite(bounds, triangle_box(positions, t));
        double extent = 0.0;
        for (int a = 0; a < 3; ++a) extent = std::max(extent, bounds.hi[a] - bounds.lo[a]);
        // Cells of half the reach, at most about 128 along the longest side.
        step_ = std::max(0.5 * reach, extent / 128.0);
        if (!(step_ > 0.0) || !std::isfinite(step_) || !std::isfinite(extent)) return;
        const double margin = reach + 2.0 * step_;
        for (int a = 0; a < 3; ++a) {
            origin_[a] = bounds.lo[a] - margin;
            n_[a] = static_cast<std::int64_t>(std::ceil((bounds.hi[a] - bounds.lo[a] + 2.0 * margin) / step_)) + 1;
        }
        state_.assign(static_cast<std::size_t>(n_[0] * n_[1] * n_[2]), kOpen);
        for (const Triangle& t : triangles) {
            const Box b = triangle_box(positions, t);
            std::int64_t lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                lo[a] = cell(b.lo[a] - reach, a);
                hi[a] = cell(b.hi[a] + reach, a);
            }
            for (std::int64_t k = lo[2]; k <= hi[2]; ++k)
                for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
                    for (std::int64_t i = lo[0]; i <= hi[0]; ++i) state_[index(i, j, k)] = kShell;
        }
        // Flood the open cells from the border.
        std::vector<std::size_t> front;
        for (std::int64_t k = 0; k < n_[2]; ++k)
            for (std::int64_t j = 0; j < n_[1]; ++j)
                for (std::int64_t i = 0; i < n_[0]; ++i) {
                    const bool border =
                        i == 0 || j == 0 || k == 0 || i == n_[0] - 1 || j == n_[1] - 1 || k == n_[2] - 1;
                    const std::size_t c = index(i, j, k);
                    if (border && state_[c] == kOpen) {
                        state_[c] = kOutside;
                        front.push_back(c);
                    }
                }
        const std::int64_t strides[3] = {1, n_[0], n_[0] * n_[1]};
        while (!front.empty()) {
            const std::size_t c = front.back();
            front.pop_back();
            std::int64_t at[3] = {static_cast<std::int64_t>(c) % n_[0], (static_cast<std::int64_t>(c) / n_[0]) % n_[1],
                                  static_cast<std::int64_t>(c) / (n_[0] * n_[1])};
            for (int a = 0; a < 3; ++a) {
                for (int s : {-1, 1}) {
                    if (at[a] + s < 0 || at[a] + s >= n_[a]) continue;
                    const std::size_t d = static_cast<std::size_t>(static_cast<std::int64_t>(c) + s * strides[a]);
                    if (state_[d] != kOpen) continue;
                    state_[d] = kOutside;
                    front.push_back(d);
                }
            }
        }
    }

    bool contains(const Vec3& p) const {
        if (state_.empty()) return false;
        std::int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            const double f = (p[a] - origin_[a]) / step_;
            if (!(f >= 0.0 && f < static_cast<double>(n_[a]))) return false;
            c[a] = static_cast<std::int64_t>(f);
        }
        return state_[index(c[0], c[1], c[2])] == kOpen;
    }

private:
    static constexpr std::uint8_t kOpen = 0, kShell = 1, kOutside = 2;
    std::int64_t cell(double x, int a) const {
        const double f = std::floor((x - origin_[a]) / step_);
        return std::clamp<std::int64_t>(std::isfinite(f) ? static_cast<std::int64_t>(f) : 0, 0, n_[a] - 1);
    }
    std::size_t index(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return static_cast<std::size_t>(i + n_[0] * (j + n_[1] * k));
    }
    Vec3 origin_;
    double step_ = 0.0;
    std::int64_t n_[3] = {0, 0, 0};
    std::vector<std::uint8_t> state_;
};

// Input surface samples: the used vertices (by index) and points on the triangles longer than the
// spacing, on a barycentric grid whose steps along each edge are at most the spacing.
struct InputSamples {
    std::vector<std::uint32_t> vertices;
    std::vector<Vec3> points;
    std::span<const Vec3> positions;

    std::size_t size() const { return vertices.size() + points.size(); }
    Vec3 at(std::size_t i) const {
        return i < vertices.size() ? positions[vertices[i]] : points[i - vertices.size()];
    }
};

InputSamples sample_input(std::span<const Vec3> positions, std::span<const Triangle> triangles, double spacing,
                          const DeepInside& deep) {
    InputSamples s;
    s.positions = positions;
    const std::size_t nv = positions.size();
    std::vector<std::uint8_t> used(nv, 0);
    for (const Triangle& t : triangles) {
        CORVANE_CHECK(t[0] < nv && t[1] < nv && t[2] < nv, "containment fit: input index out of range");
        used[t[0]] = used[t[1]] = used[t[2]] = 1;
    }
    for (std::size_t v = 0; v < nv; ++v) {
        const Vec3 p = positions[v];
        if (used[v] && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && !deep.contains(p))
            s.vertices.push_back(static_cast<std::uint32_t>(v));
    }
    if (!(spacing > 0.0)) return s;
    // Steps per edge of each triangle (1: its corners only) and the points kept, then the points in
    // triangle order.
    std::vector<std::uint32_t> steps(triangles.size());
    std::vector<std::size_t> first(triangles.size() + 1, 0);
    auto for_each_point = [&](std::size_t t, auto&& take) {
        const std::uint32_t k = steps[t];
        const Vec3 a = positions[triangles[t][0]], u = positions[triangles[t][1]] - a,
                   w = positions[triangles[t][2]] - a;
        for (std::uint32_t i = 0; i <= k; ++i) {
            for (std::uint32_t j = 0; i + j <= k; ++j) {
                if ((i == 0 && j == 0) || i == k || j == k) continue;  // the corners
                const Vec3 p = a + u * (static_cast<double>(i) / k) + w * (static_cast<double>(j) / k);
                if (!deep.contains(p)) take(p);
            }
        }
    };
    detail::parallel_ranges(triangles.size(), kSampleGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            const Vec3 a = positions[triangles[t][0]], u = positions[triangles[t][1]] - a,
                       w = positions[triangles[t][2]] - a;
            const double longest = std::sqrt(std::max({length_squared(u), length_squared(w), length_squared(w - u)}));
            const double k = std::ceil(longest / spacing);
            steps[t] = k > 1.0 ? static_cast<std::uint32_t>(std::min(k, kMaxSplits)) : 1;
            std::size_t kept = 0;
            if (steps[t] > 1) for_each_point(t, [&](const Vec3&) { ++kept; });
            first[t + 1] = kept;
        }
    });
    std::partial_sum(first.begin(), first.end(), first.begin());
    s.points.resize(first.back());
    detail::parallel_ranges(triangles.size(), kSampleGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            if (steps[t] <= 1) continue;
            std::size_t out = first[t];
            for_each_point(t, [&](const Vec3& p) { s.points[out++] = p; });
        }
    });
    return s;
}

// One sample's ask: the feature closest to it should move outward along `direction` (unit) by
// `amount`.
struct Ask {
    std::uint32_t triangle;
    std::uint8_t feature;
    double amount;
    Vec3 direction;
};

// A constraint on one vertex: its move along `direction` should be at least `amount`.
struct Constraint {
    Vec3 direction;
    double amount;
};

}  // namespace

struct InputContainment::State {
    std::span<const Triangle> triangles;
    std::size_t nv = 0, nt = 0;
    double aim = 0.0, floor = 0.0, spacing = 0.0, max_raise = 0.0;
    std::vector<std::uint32_t> opposite;
    InputSamples samples;
    std::vector<std::uint32_t> nearest;  // per sample, its closest proxy triangle when known
    std::vector<float> clearance;        // per sample, a lower bound of its clearance at its last check
    std::vector<std::uint8_t> short_of, outside;

    ContainFit run(std::span<Vec3> positions, std::vector<std::size_t> check);
    void count_moves(ContainFit& fit, std::span<const Vec3> start, std::span<const Vec3> positions) const;
};

InputContainment::InputContainment(std::span<const Vec3> proxy_positions, std::span<const Triangle> proxy_triangles,
                                   std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                                   double standoff, double spacing, double max_raise)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.triangles = proxy_triangles;
    s.nv = proxy_positions.size();
    s.nt = proxy_triangles.size();
    for (const Triangle& t : proxy_triangles) {
        CORVANE_CHECK(t[0] < s.nv && t[1] < s.nv && t[2] < s.nv, "containment fit: proxy index out of range");
    }
    s.aim = std::isfinite(standoff) && standoff > 0.0 ? standoff : 0.0;
    s.floor = 0.5 * s.aim;
    s.spacing = spacing > 0.0 && std::isfinite(spacing) ? spacing : 0.0;
    s.max_raise = max_raise > 0.0 ? max_raise : 0.0;
    if (s.nt == 0 || input_triangles.empty() || s.max_raise == 0.0) return;
    s.opposite = edge_partners(proxy_triangles);
    // Samples more than a cell and a half inside the proxy stay inside: the moves take the surface
    // outward, and where one turns a triangle inward the samples near it are checked again.
    const DeepInside deep(proxy_positions, proxy_triangles, s.floor + 3.0 * s.spacing);
    s.samples = sample_input(input_positions, input_triangles, s.spacing, deep);
    const std::size_t ns = s.samples.size();
    s.nearest.assign(ns, kNone);
    s.clearance.assign(ns, 0.0f);
    s.short_of.assign(ns, 0);
    s.outside.assign(ns, 0);
}

InputContainment::~InputContainment() = default;

ContainFit InputContainment::push_out(std::span<Vec3> positions) {
    State& s = *state_;
    CORVANE_CHECK(positions.size() == s.nv, "containment fit: vertex count changed");
    if (s.samples.size() == 0) return {};
    // The estimate: each vertex rises by the largest sagitta L theta / 8 of its convex edges (L the
    // edge's length, theta the angle between its ends' normals).
    std::vector<Vec3> normal(s.nv);
    for (const Triangle& tri : s.triangles) {
        const Vec3 n = cross(positions[tri[1]] - positions[tri[0]], positions[tri[2]] - positions[tri[0]]);
        for (std::uint32_t v : tri) normal[v] += n;
    }
    for (Vec3& n : normal) n = unit_or_zero(n);
    std::vector<double> rise(s.nv, 0.0);
    for (const Triangle& tri : s.triangles) {
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t a = tri[e], b = tri[(e + 1) % 3];
            const Vec3 d = positions[b] - positions[a], dn = normal[b] - normal[a];
            if (!(dot(d, dn) > 0.0)) continue;  // flat or concave: the chord lies outside
            const double sagitta = length(d) * length(dn) / 8.0;
            rise[a] = std::max(rise[a], sagitta);
            rise[b] = std::max(rise[b], sagitta);
        }
    }
    const std::vector<Vec3> start(positions.begin(), positions.end());
    for (std::size_t v = 0; v < s.nv; ++v) {
        const double r = std::min(rise[v], s.max_raise);
        if (r > 0.0) positions[v] += normal[v] * r;
    }
    std::vector<std::size_t> check(s.samples.size());
    std::iota(check.begin(), check.end(), std::size_t{0});
    ContainFit fit = s.run(positions, std::move(check));
    s.count_moves(fit, start, positions);
    return fit;
}

void InputContainment::State::count_moves(ContainFit& fit, std::span<const Vec3> start,
                                          std::span<const Vec3> positions) const {
    fit.raised_vertices = 0;
    fit.largest_raise = 0.0;
    for (std::size_t v = 0; v < nv; ++v) {
        if (positions[v] == start[v]) continue;
        ++fit.raised_vertices;
        fit.largest_raise = std::max(fit.largest_raise, length(positions[v] - start[v]));
    }
}

ContainFit InputContainment::push_out_after(std::span<Vec3> positions, std::span<const std::uint8_t> moved) {
    State& s = *state_;
    CORVANE_CHECK(positions.size() == s.nv && moved.size() == s.nv, "containment fit: vertex count changed");
    std::vector<std::size_t> check;
    for (std::size_t k = 0; k < s.samples.size(); ++k) {
        const std::uint32_t t = s.nearest[k];
        bool near_moved = false;
        if (t != kNone) {
            for (std::uint32_t v : s.triangles[t]) near_moved = near_moved || moved[v];
        }
        if (s.short_of[k] || near_moved) check.push_back(k);
    }
    if (check.empty()) return {};
    const std::vector<Vec3> start(positions.begin(), positions.end());
    ContainFit fit = s.run(positions, std::move(check));
    s.count_moves(fit, start, positions);
    return fit;
}

ContainFit InputContainment::State::run(std::span<Vec3> positions, std::vector<std::size_t> check) {
    ContainFit fit;
    fit.samples = check.size();
    ProxyView view;
    view.positions = positions;
    view.triangles = triangles;
    view.opposite = opposite;
    view.face_normal.resize(nt);
    view.vertex_normal.resize(nv);
    std::vector<double> raised(nv, 0.0);
    // The closest point is searched within `near` first; beyond it only the side matters.
    const double near = std::nextafter(static_cast<float>(std::max(floor, spacing)), 0.0f);
    const double near2 = near * near;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();

    for (int round = 0;; ++round) {
        // The proxy as it stands: hierarchy and normals.
        view.bvh = build_bvh(positions, triangles, BvhItems::NodesOnly);
        detail::parallel_ranges(nt, kVertexGrain, [&](std::size_t b, std::size_t e) {
            for (std::size_t t = b; t < e; ++t) {
                const Triangle& tri = triangles[t];
                view.face_normal[t] =
                    unit_or_zero(cross(positions[tri[1]] - positions[tri[0]], positions[tri[2]] - positions[tri[0]]));
            }
        });
        std::fill(view.vertex_normal.begin(), view.vertex_normal.end(), Vec3{});
        for (std::size_t t = 0; t < nt; ++t) {
            const Triangle& tri = triangles[t];
            for (int c = 0; c < 3; ++c) {
                const Vec3 u = positions[tri[(c + 1) % 3]] - positions[tri[c]];
                const Vec3 w = positions[tri[(c + 2) % 3]] - positions[tri[c]];
                const double angle = std::atan2(length(cross(u, w)), dot(u, w));
                if (std::isfinite(angle)) view.vertex_normal[tri[c]] += view.face_normal[t] * angle;
            }
        }

        // The samples to check, in fixed chunks: each chunk's asks in sample order.
        const std::size_t chunks = (check.size() + kSampleGrain - 1) / kSampleGrain;
        std::vector<std::vector<Ask>> asks_of(chunks);
        detail::parallel_each(chunks, 1, [&](std::size_t c) {
            std::vector<Ask>& asks = asks_of[c];
            std::uint32_t hint = kNone;
            // The last sample found inside and clear: the signed distance changes by at most the
            // distance moved, so a sample that near it is inside and clear without a search.
            Vec3 anchor;
            double anchor_clearance = -kInfinity;
            std::uint32_t anchor_nearest = kNone;
            const std::size_t end = std::min(check.size(), (c + 1) * kSampleGrain);
            for (std::size_t k = c * kSampleGrain; k < end; ++k) {
                const std::size_t i = check[k];
                const Vec3 p = samples.at(i);
                short_of[i] = outside[i] = 0;
                const double bound = anchor_clearance - length(p - anchor);
                if (bound >= floor) {
                    clearance[i] = std::nextafter(static_cast<float>(bound), -std::numeric_limits<float>::infinity());
                    if (anchor_nearest != kNone) nearest[i] = anchor_nearest;
                    continue;
                }
                const std::uint32_t start = nearest[i] != kNone ? nearest[i] : hint;
                Nearest n = view.nearest(p, start, near2);
                if (n.triangle == kNone) {
                    // Nothing near: inside and clear (most samples on an assembly's inner parts), or
                    // outside; the ray's parity tells.
                    if (ray_parity_inside(view.bvh, positions, triangles, p)) {
                        clearance[i] = static_cast<float>(near);
                        anchor = p;
                        anchor_clearance = near;
                        anchor_nearest = kNone;
                        continue;
                    }
                    n = view.nearest(p, start, kInfinity);
                }
                anchor_clearance = -kInfinity;
                if (n.triangle == kNone || !std::isfinite(n.d2)) continue;
                nearest[i] = hint = n.triangle;
                const Vec3 away = p - n.point;
                const Vec3 normal = view.pseudonormal(n);
                const double d = std::sqrt(n.d2);
                // The pseudonormal gives the side exactly on a closed surface without crossings; where
                // the proxy still crosses itself it can err, and a feature moved towards a sample
                // that is in fact inside would cut into the input: the ray's parity confirms.
                const bool out = dot(away, normal) > 0.0 && !ray_parity_inside(view.bvh, positions, triangles, p);
                const double c_i = out ? -d : d;
                clearance[i] = std::nextafter(static_cast<float>(c_i), -std::numeric_limits<float>::infinity());
                if (!(c_i < floor)) {
                    anchor = p;
                    anchor_clearance = c_i;
                    anchor_nearest = n.triangle;
                    continue;
                }
                short_of[i] = 1;
                outside[i] = out ? 1 : 0;
                // Outside, the feature moves towards and past the sample; inside, along its normal.
                const Vec3 direction = out && d > 0.0 ? away * (1.0 / d) : unit_or_zero(normal);
                if (length_squared(direction) == 0.0) continue;
                asks.push_back({n.triangle, n.feature, aim - c_i, direction});
            }
        });
        std::size_t short_count = 0, outside_count = 0;
        for (std::size_t i : check) {
            short_count += short_of[i];
            outside_count += outside[i];
        }
        if (round == 0) {
            fit.short_before = short_count;
            fit.outside_before = outside_count;
        }
        fit.short_after = short_count;
        fit.outside_after = outside_count;
        if (short_count == 0 || round == kRounds) break;

        // Each feature's largest ask, then per vertex the asks of its triangles, edges and itself.
        std::vector<double> face_ask(nt, 0.0), edge_ask(3 * nt, 0.0), vertex_ask(nv, 0.0);
        std::vector<Vec3> edge_direction(3 * nt), vertex_direction(nv);
        for (const std::vector<Ask>& asks : asks_of) {
            for (const Ask& a : asks) {
                if (a.feature == kFace) {
                    face_ask[a.triangle] = std::max(face_ask[a.triangle], a.amount);
                } else if (a.feature < kCorner) {
                    const std::size_t slot = 3 * std::size_t{a.triangle} + (a.feature - kEdge);
                    if (a.amount > edge_ask[slot]) {
                        edge_ask[slot] = a.amount;
                        edge_direction[slot] = a.direction;
                    }
                } else {
                    const std::uint32_t v = triangles[a.triangle][a.feature - kCorner];
                    if (a.amount > vertex_ask[v]) {
                        vertex_ask[v] = a.amount;
                        vertex_direction[v] = a.direction;
                    }
                }
            }
        }
        std::vector<std::size_t> first(nv + 1, 0);
        auto for_each_constraint = [&](auto&& emit) {
            for (std::size_t t = 0; t < nt; ++t) {
                const Triangle& tri = triangles[t];
                if (face_ask[t] > 0.0) {
                    for (std::uint32_t v : tri) emit(v, Constraint{view.face_normal[t], face_ask[t]});
                }
                for (int e = 0; e < 3; ++e) {
                    const double amount = edge_ask[3 * t + e];
                    if (amount <= 0.0) continue;
                    emit(tri[e], Constraint{edge_direction[3 * t + e], amount});
                    emit(tri[(e + 1) % 3], Constraint{edge_direction[3 * t + e], amount});
                }
            }
            for (std::size_t v = 0; v < nv; ++v) {
                if (vertex_ask[v] > 0.0) {
                    emit(static_cast<std::uint32_t>(v), Constraint{vertex_direction[v], vertex_ask[v]});
                }
            }
        };
        for_each_constraint([&](std::uint32_t v, const Constraint&) { ++first[v + 1]; });
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<Constraint> constraints(first.back());
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for_each_constraint([&](std::uint32_t v, const Constraint& c) { constraints[fill[v]++] = c; });

        // The smallest move that meets a vertex's constraints, by cyclic projections onto them.
        std::vector<Vec3> move(nv);
        detail::parallel_ranges(nv, kVertexGrain, [&](std::size_t b, std::size_t e) {
            for (std::size_t v = b; v < e; ++v) {
                if (first[v] == first[v + 1]) continue;
                Vec3 m;
                double largest = 0.0;
                for (std::size_t k = first[v]; k < first[v + 1]; ++k) {
                    largest = std::max(largest, constraints[k].amount);
                }
                for (int pass = 0; pass < 4; ++pass) {
                    bool changed = false;
                    for (std::size_t k = first[v]; k < first[v + 1]; ++k) {
                        const double gap = constraints[k].amount - dot(m, constraints[k].direction);
                        if (gap > 1e-9 * constraints[k].amount) {
                            m += constraints[k].direction * gap;
                            changed = true;
                        }
                    }
                    if (!changed) break;
                }
                // Asks from opposite sides (a vertex between a thin part's two faces) cannot all be
                // met: the projections then wander off; such a move is kept to twice the largest ask.
                const double l = length(m), room = std::min(max_raise - raised[v], 2.0 * largest);
                if (!(l > 0.0) || !(room > 0.0)) continue;
                move[v] = l > room ? m * (room / l) : m;
            }
        });
        std::size_t movers = 0;
        for (std::size_t v = 0; v < nv; ++v) {
            if (length_squared(move[v]) == 0.0) continue;
            positions[v] += move[v];
            raised[v] += length(move[v]);
            ++movers;
        }
        if (movers == 0) break;
        ++fit.rounds;

        // Next: the samples that were short, and those whose closest triangle came nearer by more
        // than their clearance above the floor. A triangle comes nearer to the samples below it by
        // at most the largest inward move of a corner (along the triangle's normal); moves within its
        // plane shift it sideways, which changes little for the samples below a triangle much larger
        // than the moves.
        std::vector<float> shift(nt, 0.0f);
        for (std::size_t t = 0; t < nt; ++t) {
            double m = 0.0;
            bool any = false;
            for (std::uint32_t v : triangles[t]) {
                m = std::max(m, -dot(move[v], view.face_normal[t]));
                any = any || length_squared(move[v]) > 0.0;
            }
            shift[t] = any ? std::nextafter(static_cast<float>(m), std::numeric_limits<float>::infinity()) : 0.0f;
        }
        std::vector<std::size_t> next;
        for (std::size_t k : check) {
            if (short_of[k]) next.push_back(k);
        }
        for (std::size_t k = 0; k < samples.size(); ++k) {
            if (short_of[k] || nearest[k] == kNone || !(shift[nearest[k]] > 0.0f)) continue;
            if (static_cast<double>(clearance[k]) - static_cast<double>(shift[nearest[k]]) < floor) next.push_back(k);
        }
        std::sort(next.begin(), next.end());
        check = std::move(next);
    }
    return fit;
}

}  // namespace corvane
