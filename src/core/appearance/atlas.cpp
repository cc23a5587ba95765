// The atlas: charts grown over edge-adjacent faces while their normals stay within a cone of the
// chart's mean normal, each flattened by a least-squares conformal map (or, where that is not
// one-to-one and even, by projection onto the plane across the mean normal), turned to its
// smallest bounding rectangle, checked one-to-one and even in density (grown again in a narrower
// cone, or cut apart, where not; cut across where too long), and packed by their exact texel runs
// at the largest common scale that fits the square.
#include "core/appearance/atlas.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/validity/predicates.hpp"

namespace corvane {

namespace {

using P2 = std::array<double, 2>;

Vec3 normalized(Vec3 v) {
    const double l = length(v);
    return l > 0.0 ? v * (1.0 / l) : Vec3{0.0, 0.0, 0.0};
}

// Neighbours across each edge (corner k's edge runs from corner k to k + 1); UINT32_MAX where the
// edge has no single partner (a border, an edge shared by more than two faces, or one whose two
// faces are wound inconsistently).
std::vector<std::array<std::uint32_t, 3>> face_neighbours(std::span<const Triangle> triangles) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    struct Side {
        std::uint64_t key;
        std::uint32_t face;
        std::uint32_t corner;
    };
    std::vector<Side> sides(3 * triangles.size());
    detail::parallel_each(triangles.size(), 4096, [&](std::size_t f) {
        for (std::uint32_t k = 0; k < 3; ++k) {
            const std::uint64_t a = triangles[f][k], b = triangles[f][(k + 1) % 3];
            sides[3 * f + k] = {std::min(a, b) << 32 | std::max(a, b), static_cast<std::uint32_t>(f), k};
        }
    });
    std::sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) {
        return x.key != y.key ? x.key < y.key : x.face != y.face ? x.face < y.face : x.corner < y.corner;
    });
    std::vector<std::array<std::uint32_t, 3>> out(triangles.size(), {kNone, kNone, kNone});
    for (std::size_t i = 0; i < sides.size();) {
        std::size_t j = i;
        while (j < sides.size() && sides[j].key == sides[i].key) ++j;
        // Only faces wound consistently across the edge (it runs opposite ways in them) are
        // neighbours: a chart never joins faces that a projection would lay over each other.
        const auto forward = [&](const Side& e) { return triangles[e.face][e.corner] < triangles[e.face][(e.corner + 1) % 3]; };
        if (j - i == 2 && sides[i].face != sides[i + 1].face && forward(sides[i]) != forward(sides[i + 1])) {
            out[sides[i].face][sides[i].corner] = sides[i + 1].face;
            out[sides[i + 1].face][sides[i + 1].corner] = sides[i].face;
        }
        i = j;
    }
    return out;
}

struct FaceGeometry {
    std::vector<Vec3> normal;  // unit, or zero for a degenerate face
    std::vector<double> area;
};

FaceGeometry face_geometry(std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    FaceGeometry g;
    g.normal.resize(triangles.size());
    g.area.resize(triangles.size());
    detail::parallel_each(triangles.size(), 4096, [&](std::size_t f) {
        const Triangle& t = triangles[f];
        const Vec3 n = cross(checked_position(positions, t[1]) - checked_position(positions, t[0]),
                             checked_position(positions, t[2]) - checked_position(positions, t[0]));
        g.area[f] = 0.5 * length(n);
        g.normal[f] = normalized(n);
    });
    return g;
}

// Grows charts over `faces` (in their order as seeds): breadth first from each seed, a face joins
// when its normal is within the cone around the chart's current area-weighted mean normal.
// Writes chart numbers from `next_chart` on into `chart` and returns the next free number.
std::uint32_t grow_charts(std::span<const std::uint32_t> faces, const FaceGeometry& g,
                          const std::vector<std::array<std::uint32_t, 3>>& neighbours, double cos_limit,
                          std::vector<std::uint32_t>& chart, std::vector<std::uint8_t>& open,
                          std::uint32_t next_chart) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::deque<std::uint32_t> queue;
    std::vector<std::uint32_t> tried;  // faces refused by the chart being grown
    for (const std::uint32_t seed : faces) {
        if (!open[seed]) continue;
        const std::uint32_t id = next_chart++;
        Vec3 sum = g.normal[seed] * std::max(g.area[seed], 1e-300);
        Vec3 axis = g.normal[seed];
        open[seed] = 0;
        chart[seed] = id;
        queue.assign(1, seed);
        tried.clear();
        while (!queue.empty()) {
            const std::uint32_t f = queue.front();
            queue.pop_front();
            for (const std::uint32_t n : neighbours[f]) {
                if (n == kNone || !open[n]) continue;
                // A degenerate face (no normal) joins any chart next to it; it has no area to stretch.
                const bool fits = g.area[n] == 0.0 || dot(g.normal[n], axis) >= cos_limit;
                if (!fits) {
                    if (open[n] == 1) {
                        open[n] = 2;
                        tried.push_back(n);
                    }
                    continue;
                }
                open[n] = 0;
                chart[n] = id;
                sum += g.normal[n] * g.area[n];
                const Vec3 mean = normalized(sum);
                if (length_squared(mean) > 0.0) axis = mean;
                queue.push_back(n);
            }
        }
        for (const std::uint32_t f : tried) {
            if (open[f] == 2) open[f] = 1;
        }
    }
    return next_chart;
}

// Numbers the charts that still have faces densely, in order of each chart's first face; returns
// their count.
std::uint32_t renumber_charts(std::vector<std::uint32_t>& chart, std::uint32_t count) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> renumber(count, kNone);
    std::uint32_t next = 0;
    for (std::uint32_t& c : chart) {
        if (renumber[c] == kNone) renumber[c] = next++;
        c = renumber[c];
    }
    return next;
}

// Folds small charts (the slivers that growth leaves between cones) into the neighbour they share
// the longest border with, where every face of the small chart is within `cos_merge` of that
// neighbour's axis. Charts are taken smallest first; renumbers the charts densely in order of
// their first face and returns their count.
std::uint32_t merge_small_charts(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                 const FaceGeometry& g,
                                 const std::vector<std::array<std::uint32_t, 3>>& neighbours, double cos_merge,
                                 std::vector<std::uint32_t>& chart, std::uint32_t count) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::vector<std::uint32_t>> members(count);
    for (std::uint32_t f = 0; f < chart.size(); ++f) members[chart[f]].push_back(f);
    std::vector<Vec3> sum(count, Vec3{0, 0, 0});
    std::vector<double> area(count, 0.0);
    double total = 0.0;
    for (std::uint32_t f = 0; f < chart.size(); ++f) {
        sum[chart[f]] += g.normal[f] * g.area[f];
        area[chart[f]] += g.area[f];
        total += g.area[f];
    }
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return area[a] != area[b] ? area[a] < area[b] : a < b; });
    // Small: under a quarter of the mean chart area.
    const double small = 0.25 * total / double(count);
    std::vector<std::pair<std::uint32_t, double>> border;  // neighbour chart, shared length
    for (const std::uint32_t c : order) {
        if (area[c] >= small || members[c].empty()) continue;
        border.clear();
        for (const std::uint32_t f : members[c]) {
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t n = neighbours[f][k];
                if (n == kNone || chart[n] == c) continue;
                const double len = length(positions[triangles[f][(k + 1) % 3]] - positions[triangles[f][k]]);
                auto it = std::find_if(border.begin(), border.end(), [&](const auto& e) { return e.first == chart[n]; });
                if (it == border.end()) {
                    border.emplace_back(chart[n], len);
                } else {
                    it->second += len;
                }
            }
        }
        std::sort(border.begin(), border.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        for (const auto& [target, len] : border) {
            const Vec3 axis = normalized(sum[target] + sum[c]);
            const bool fits = std::all_of(members[c].begin(), members[c].end(), [&](std::uint32_t f) {
                return g.area[f] == 0.0 || dot(g.normal[f], axis) >= cos_merge;
            }) && std::all_of(members[target].begin(), members[target].end(), [&](std::uint32_t f) {
                return g.area[f] == 0.0 || dot(g.normal[f], axis) >= cos_merge;
            });
            if (!fits) continue;
            for (const std::uint32_t f : members[c]) chart[f] = target;
            members[target].insert(members[target].end(), members[c].begin(), members[c].end());
            members[c].clear();
            sum[target] += sum[c];
            area[target] += area[c];
            break;
        }
    }
    return renumber_charts(chart, count);
}

// Evens out chart borders: a face whose neighbours across two or three edges belong to one other
// chart moves there when its normal is within `cos_limit` of that chart's axis (jagged borders
// waste atlas space in every gutter). Moves are decided on the assignment before each pass.
void smooth_chart_borders(const FaceGeometry& g, const std::vector<std::array<std::uint32_t, 3>>& neighbours,
                          double cos_limit, std::vector<std::uint32_t>& chart, std::uint32_t count, int passes) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    for (int pass = 0; pass < passes; ++pass) {
        std::vector<Vec3> sum(count, Vec3{0, 0, 0});
        std::vector<std::uint32_t> size(count, 0);
        for (std::size_t f = 0; f < chart.size(); ++f) sum[chart[f]] += g.normal[f] * g.area[f], ++size[chart[f]];
        std::vector<std::uint32_t> next = chart;
        detail::parallel_each(chart.size(), 4096, [&](std::size_t f) {
            const auto& n = neighbours[f];
            for (int k = 0; k < 3; ++k) {
                if (n[k] == kNone || chart[n[k]] == chart[f]) continue;
                const std::uint32_t other = chart[n[k]];
                int votes = 0;
                for (int j = 0; j < 3; ++j) votes += n[j] != kNone && chart[n[j]] == other;
                if (votes < 2 || size[chart[f]] <= 1) continue;
                if (g.area[f] == 0.0 || dot(g.normal[f], normalized(sum[other])) >= cos_limit) next[f] = other;
                break;
            }
        });
        chart.swap(next);
    }
}

struct Chart {
    std::vector<std::uint32_t> faces;
    std::vector<P2> corners;  // three per face, in world units, lower-left corner at the origin
    double width = 0.0, height = 0.0;
    double area = 0.0;  // in world units squared
    Vec3 axis;          // the direction it was projected along
};

double orient(const P2& a, const P2& b, const P2& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// The convex hull of points (Andrew's monotone chain), counter-clockwise.
std::vector<P2> convex_hull(std::vector<P2> pts) {
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.size() < 3) return pts;
    std::vector<P2> hull(2 * pts.size());
    std::size_t k = 0;
    for (const P2& p : pts) {
        while (k >= 2 && orient(hull[k - 2], hull[k - 1], p) <= 0) --k;
        hull[k++] = p;
    }
    for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && orient(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    hull.resize(k - 1);
    return hull;
}

// Turns the chart's coordinates so its bounding rectangle is smallest (the rotation with the
// smallest bounding rectangle has a hull edge on one side) and moves them to the origin.
void fit_rectangle(Chart& c) {
    const std::vector<P2> hull = convex_hull(c.corners);
    double best_area = std::numeric_limits<double>::infinity();
    double best_cos = 1.0, best_sin = 0.0;
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const P2& a = hull[i];
        const P2& b = hull[(i + 1) % hull.size()];
        const double dx = b[0] - a[0], dy = b[1] - a[1], len = std::hypot(dx, dy);
        if (len == 0.0) continue;
        const double cs = dx / len, sn = dy / len;
        double lo0 = 1e300, hi0 = -1e300, lo1 = 1e300, hi1 = -1e300;
        for (const P2& p : hull) {
            const double x = cs * p[0] + sn * p[1], y = -sn * p[0] + cs * p[1];
            lo0 = std::min(lo0, x), hi0 = std::max(hi0, x), lo1 = std::min(lo1, y), hi1 = std::max(hi1, y);
        }
        const double area = (hi0 - lo0) * (hi1 - lo1);
        if (area < best_area) best_area = area, best_cos = cs, best_sin = sn;
    }
    double lo0 = 1e300, hi0 = -1e300, lo1 = 1e300, hi1 = -1e300;
    for (P2& p : c.corners) {
        p = {best_cos * p[0] + best_sin * p[1], -best_sin * p[0] + best_cos * p[1]};
        lo0 = std::min(lo0, p[0]), hi0 = std::max(hi0, p[0]), lo1 = std::min(lo1, p[1]), hi1 = std::max(hi1, p[1]);
    }
    for (P2& p : c.corners) p = {p[0] - lo0, p[1] - lo1};
    c.width = hi0 - lo0;
    c.height = hi1 - lo1;
}

// Projects the chart's faces onto the plane across their mean normal, turned so the bounding
// rectangle is smallest (one of the hull's edge directions), and moved to the origin.
Chart flatten_chart(std::vector<std::uint32_t> faces, std::span<const Vec3> positions,
                    std::span<const Triangle> triangles, const FaceGeometry& g) {
    Chart c;
    c.faces = std::move(faces);
    Vec3 sum{0, 0, 0};
    for (const std::uint32_t f : c.faces) {
        sum += g.normal[f] * g.area[f];
        c.area += g.area[f];
    }
    Vec3 axis = normalized(sum);
    if (length_squared(axis) == 0.0) axis = {0, 0, 1};
    c.axis = axis;
    // Any unit vector across the axis, from the axis's smallest component.
    const Vec3 helper = std::fabs(axis.x) <= std::fabs(axis.y) && std::fabs(axis.x) <= std::fabs(axis.z)
                            ? Vec3{1, 0, 0}
                            : (std::fabs(axis.y) <= std::fabs(axis.z) ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
    const Vec3 s = normalized(cross(helper, axis));
    const Vec3 t = cross(axis, s);
    c.corners.resize(3 * c.faces.size());
    for (std::size_t i = 0; i < c.faces.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const Vec3& p = positions[triangles[c.faces[i]][k]];
            c.corners[3 * i + k] = {dot(p, s), dot(p, t)};
        }
    }
    fit_rectangle(c);
    return c;
}

// Replaces the chart's coordinates by a least-squares conformal map: per vertex the (u, v) that
// make every face as close to a similar copy of itself as the chart allows (the conformal energy
// of each face, weighted by its area), with the two vertices farthest apart along u held where
// the planar projection put them, which is also where the solve starts. Conjugate gradients on
// the normal equations, sequential per chart (so the result does not depend on scheduling). The
// map is scaled to the chart's surface area and fitted to its smallest rectangle. False when the
// chart has fewer than three vertices or the solve does not settle; the chart is then unchanged.
bool conformal_flatten(Chart& c, std::span<const Vec3> positions, std::span<const Triangle> triangles,
                       const FaceGeometry& g) {
    const std::size_t nf = c.faces.size();
    // Chart vertices numbered densely in order of their global index.
    std::vector<std::uint32_t> verts;
    verts.reserve(3 * nf);
    for (const std::uint32_t f : c.faces) verts.insert(verts.end(), triangles[f].begin(), triangles[f].end());
    std::sort(verts.begin(), verts.end());
    verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
    const std::size_t nv = verts.size();
    if (nv < 3) return false;
    const auto local = [&](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::lower_bound(verts.begin(), verts.end(), v) - verts.begin());
    };
    std::vector<std::array<std::uint32_t, 3>> corner(nf);
    std::vector<double> x(2 * nv, 0.0);
    for (std::size_t i = 0; i < nf; ++i) {
        for (int k = 0; k < 3; ++k) {
            corner[i][k] = local(triangles[c.faces[i]][k]);
            x[2 * corner[i][k]] = c.corners[3 * i + k][0];
            x[2 * corner[i][k] + 1] = c.corners[3 * i + k][1];
        }
    }
    // Per face the complex coefficients W_k / sqrt(2 area) of its conformality residual
    // sum_k W_k (u_k + i v_k), W_k the opposite edge in the face's own orthonormal frame.
    std::vector<std::array<double, 6>> coef(nf, std::array<double, 6>{});
    for (std::size_t i = 0; i < nf; ++i) {
        const std::uint32_t f = c.faces[i];
        if (g.area[f] <= 0.0) continue;
        const Triangle& t = triangles[f];
        const Vec3 e1v = positions[t[1]] - positions[t[0]];
        const double l1 = length(e1v);
        if (!(l1 > 0.0)) continue;
        const Vec3 e1 = e1v * (1.0 / l1);
        const Vec3 e2 = cross(g.normal[f], e1);
        const Vec3 d2 = positions[t[2]] - positions[t[0]];
        const double w[3][2] = {{0.0, 0.0}, {l1, 0.0}, {dot(d2, e1), dot(d2, e2)}};
        const double scale = 1.0 / std::sqrt(2.0 * g.area[f]);
        for (int k = 0; k < 3; ++k) {
            coef[i][2 * k] = (w[(k + 2) % 3][0] - w[(k + 1) % 3][0]) * scale;
            coef[i][2 * k + 1] = (w[(k + 2) % 3][1] - w[(k + 1) % 3][1]) * scale;
        }
    }
    // Pins: the vertices of least and greatest u.
    std::uint32_t pin_a = 0, pin_b = 0;
    for (std::uint32_t v = 1; v < nv; ++v) {
        if (x[2 * v] < x[2 * pin_a]) pin_a = v;
        if (x[2 * v] > x[2 * pin_b]) pin_b = v;
    }
    if (pin_a == pin_b) return false;
    // y = A^T A p, with the pinned entries of p and y held at zero.
    std::vector<double> ax(2 * nf);
    const auto apply = [&](const std::vector<double>& p, std::vector<double>& y) {
        for (std::size_t i = 0; i < nf; ++i) {
            double rr = 0.0, ri = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double cr = coef[i][2 * k], ci = coef[i][2 * k + 1];
                const double u = p[2 * corner[i][k]], v = p[2 * corner[i][k] + 1];
                rr += cr * u - ci * v;
                ri += ci * u + cr * v;
            }
            ax[2 * i] = rr, ax[2 * i + 1] = ri;
        }
        std::fill(y.begin(), y.end(), 0.0);
        for (std::size_t i = 0; i < nf; ++i) {
            const double rr = ax[2 * i], ri = ax[2 * i + 1];
            for (int k = 0; k < 3; ++k) {
                const double cr = coef[i][2 * k], ci = coef[i][2 * k + 1];
                y[2 * corner[i][k]] += cr * rr + ci * ri;
                y[2 * corner[i][k] + 1] += -ci * rr + cr * ri;
            }
        }
        for (const std::uint32_t v : {pin_a, pin_b}) y[2 * v] = y[2 * v + 1] = 0.0;
    };
    // Jacobi preconditioner: the diagonal of A^T A.
    std::vector<double> diag(2 * nv, 0.0);
    for (std::size_t i = 0; i < nf; ++i) {
        for (int k = 0; k < 3; ++k) {
            const double d = coef[i][2 * k] * coef[i][2 * k] + coef[i][2 * k + 1] * coef[i][2 * k + 1];
            diag[2 * corner[i][k]] += d;
            diag[2 * corner[i][k] + 1] += d;
        }
    }
    std::vector<double> r(2 * nv), z(2 * nv), p(2 * nv), q(2 * nv);
    apply(x, r);
    for (double& e : r) e = -e;
    const auto precondition = [&] {
        for (std::size_t j = 0; j < z.size(); ++j) z[j] = diag[j] > 0.0 ? r[j] / diag[j] : 0.0;
    };
    precondition();
    p = z;
    double rz = std::inner_product(r.begin(), r.end(), z.begin(), 0.0);
    const double start = std::sqrt(std::inner_product(r.begin(), r.end(), r.begin(), 0.0));
    const std::size_t max_iterations = std::min<std::size_t>(4000, 20 + 4 * static_cast<std::size_t>(std::sqrt(double(nv))) * 8);
    bool settled = start == 0.0;
    for (std::size_t it = 0; it < max_iterations && !settled; ++it) {
        apply(p, q);
        const double pq = std::inner_product(p.begin(), p.end(), q.begin(), 0.0);
        if (!(pq > 0.0)) break;
        const double alpha = rz / pq;
        for (std::size_t j = 0; j < x.size(); ++j) x[j] += alpha * p[j], r[j] -= alpha * q[j];
        const double rn = std::sqrt(std::inner_product(r.begin(), r.end(), r.begin(), 0.0));
        if (rn <= 1e-9 * start) settled = true;
        precondition();
        const double rz_next = std::inner_product(r.begin(), r.end(), z.begin(), 0.0);
        const double beta = rz_next / rz;
        rz = rz_next;
        for (std::size_t j = 0; j < p.size(); ++j) p[j] = z[j] + beta * p[j];
    }
    if (!settled) return false;
    for (const double e : x) {
        if (!std::isfinite(e)) return false;
    }
    double area2 = 0.0;
    for (std::size_t i = 0; i < nf; ++i) {
        const auto& k = corner[i];
        const P2 a{x[2 * k[0]], x[2 * k[0] + 1]}, b{x[2 * k[1]], x[2 * k[1] + 1]}, d{x[2 * k[2]], x[2 * k[2] + 1]};
        area2 += 0.5 * orient(a, b, d);
    }
    if (!(area2 > 0.0)) return false;
    const double scale = std::sqrt(c.area / area2);
    for (std::size_t i = 0; i < nf; ++i) {
        for (int k = 0; k < 3; ++k) c.corners[3 * i + k] = {x[2 * corner[i][k]] * scale, x[2 * corner[i][k] + 1] * scale};
    }
    fit_rectangle(c);
    return true;
}

// The spread of the chart's texel density: the area-weighted 98th over 2nd percentile of the
// faces' length scale (square root of flat area over surface area).
double chart_density_spread(const Chart& c, const FaceGeometry& g) {
    std::vector<std::pair<double, double>> d;
    d.reserve(c.faces.size());
    double total = 0.0;
    for (std::size_t i = 0; i < c.faces.size(); ++i) {
        const double a3 = g.area[c.faces[i]];
        if (!(a3 > 0.0)) continue;
        const double a2 = 0.5 * std::fabs(orient(c.corners[3 * i], c.corners[3 * i + 1], c.corners[3 * i + 2]));
        d.emplace_back(std::sqrt(a2 / a3), a3);
        total += a3;
    }
    if (d.empty()) return 1.0;
    std::sort(d.begin(), d.end());
    double run = 0.0, lo = d.front().first, hi = d.back().first;
    bool have_lo = false;
    for (const auto& [v, w] : d) {
        run += w;
        if (!have_lo && run >= 0.02 * total) lo = v, have_lo = true;
        if (run >= 0.98 * total) {
            hi = v;
            break;
        }
    }
    return lo > 0.0 ? hi / lo : std::numeric_limits<double>::infinity();
}

// The cone in which a chart that the conformal map does not flatten well is grown again.
constexpr double kNarrowAngle = 45.0;

// The most a chart's texel density may vary inside it (see chart_density_spread).
constexpr double kMaxChartSpread = 1.4;

// Whether the flattened chart is one-to-one: every face of positive area keeps a positive
// orientation, and no two faces' interiors overlap (pairs found through a grid over the chart).
bool chart_is_injective(const Chart& c, const FaceGeometry& g) {
    const std::size_t n = c.faces.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (g.area[c.faces[i]] == 0.0) continue;
        if (!(orient(c.corners[3 * i], c.corners[3 * i + 1], c.corners[3 * i + 2]) > 0.0)) {
            return false;
        }
    }
    if (n < 2) return true;
    const std::size_t side = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(double(n))));
    const double cw = std::max(c.width, 1e-300) / double(side), ch = std::max(c.height, 1e-300) / double(side);
    const auto cell_x = [&](double x) { return std::min<std::size_t>(side - 1, static_cast<std::size_t>(std::max(0.0, x / cw))); };
    const auto cell_y = [&](double y) { return std::min<std::size_t>(side - 1, static_cast<std::size_t>(std::max(0.0, y / ch))); };
    std::vector<std::vector<std::uint32_t>> cells(side * side);
    std::vector<std::array<std::size_t, 4>> ranges(n);
    for (std::size_t i = 0; i < n; ++i) {
        const P2* p = &c.corners[3 * i];
        ranges[i] = {cell_x(std::min({p[0][0], p[1][0], p[2][0]})), cell_y(std::min({p[0][1], p[1][1], p[2][1]})),
                     cell_x(std::max({p[0][0], p[1][0], p[2][0]})), cell_y(std::max({p[0][1], p[1][1], p[2][1]}))};
        if (g.area[c.faces[i]] == 0.0) continue;
        for (std::size_t y = ranges[i][1]; y <= ranges[i][3]; ++y) {
            for (std::size_t x = ranges[i][0]; x <= ranges[i][2]; ++x) cells[y * side + x].push_back(static_cast<std::uint32_t>(i));
        }
    }
    for (std::size_t cell = 0; cell < cells.size(); ++cell) {
        const auto& list = cells[cell];
        const std::size_t cx = cell % side, cy = cell / side;
        for (std::size_t a = 0; a < list.size(); ++a) {
            for (std::size_t b = a + 1; b < list.size(); ++b) {
                const auto& ra = ranges[list[a]];
                const auto& rb = ranges[list[b]];
                // Each pair is tested in the first cell the two share.
                if (std::max(ra[0], rb[0]) != cx || std::max(ra[1], rb[1]) != cy) continue;
                if (uv_triangles_overlap(&c.corners[3 * list[a]], &c.corners[3 * list[b]])) {
                    return false;
                }
            }
        }
    }
    return true;
}

// ---- packing ------------------------------------------------------------------------------------

// A chart's footprint at one scale and turn: the texels its reserved area takes (its texels grown
// by the gutter margin), as runs of rows per column relative to the footprint's corner. A column
// may hold several runs, so charts nest into each other's hollows.
struct Footprint {
    struct Run {
        std::int64_t column, bottom, top;
    };
    std::int64_t columns = 0;
    std::int64_t rows = 0;    // one past the highest row any run reaches
    std::vector<Run> runs;    // by column, then row
    std::vector<Run> spans;   // per column its lowest to its highest reserved row
    std::int64_t shift = 0;   // texels from the footprint's corner to the chart's origin
};

// Texel coordinates of a chart point at a scale, turned by `turn` quarters counter-clockwise
// (rotations, so orientations are kept).
P2 chart_texel(const Chart& c, const P2& p, double scale, int turn) {
    switch (turn & 3) {
        case 1:
            return {(c.height - p[1]) * scale, p[0] * scale};
        case 2:
            return {(c.width - p[0]) * scale, (c.height - p[1]) * scale};
        case 3:
            return {p[1] * scale, (c.width - p[0]) * scale};
        default:
            return {p[0] * scale, p[1] * scale};
    }
}

Footprint footprint(const Chart& c, double scale, int turned, std::int64_t margin) {
    constexpr double kSlack = 1e-3;
    // Chart texel (x, y) sits at (x + shift, y + shift) of the footprint; the slack below may put a
    // chart's texels at -1.
    const std::int64_t shift = margin + 1;
    const double w = ((turned & 1) ? c.height : c.width) * scale;
    const double h = ((turned & 1) ? c.width : c.height) * scale;
    const std::int64_t body_w = static_cast<std::int64_t>(std::floor(w + kSlack)) + 2;  // chart columns -1 .. body - 2
    const std::int64_t body_h = static_cast<std::int64_t>(std::floor(h + kSlack)) + 2;
    Footprint f;
    f.shift = shift;
    f.columns = body_w + 2 * margin;
    f.rows = body_h + 2 * margin;
    // The chart's texels (footprint coordinates), each triangle's per column: the rows it reaches
    // inside that column's strip (the triangle cut to the strip is convex, so they form one run),
    // with a little slack for rounding.
    std::vector<std::uint8_t> taken(std::size_t(f.columns) * std::size_t(f.rows), 0);
    for (std::size_t i = 0; i < c.faces.size(); ++i) {
        const P2 corner[3] = {chart_texel(c, c.corners[3 * i], scale, turned),
                              chart_texel(c, c.corners[3 * i + 1], scale, turned),
                              chart_texel(c, c.corners[3 * i + 2], scale, turned)};
        const std::int64_t x0 = static_cast<std::int64_t>(std::floor(std::min({corner[0][0], corner[1][0], corner[2][0]}) - kSlack));
        const std::int64_t x1 = static_cast<std::int64_t>(std::floor(std::max({corner[0][0], corner[1][0], corner[2][0]}) + kSlack));
        for (std::int64_t x = std::max<std::int64_t>(x0, -1); x <= std::min(x1, body_w - 2); ++x) {
            const double left = double(x) - kSlack, right = double(x + 1) + kSlack;
            double y_min = std::numeric_limits<double>::infinity(), y_max = -y_min;
            for (int k = 0; k < 3; ++k) {
                const P2& p = corner[k];
                const P2& q = corner[(k + 1) % 3];
                if (p[0] >= left && p[0] <= right) y_min = std::min(y_min, p[1]), y_max = std::max(y_max, p[1]);
                for (const double line : {left, right}) {
                    if ((p[0] - line) * (q[0] - line) < 0.0) {
                        const double y = p[1] + (q[1] - p[1]) * (line - p[0]) / (q[0] - p[0]);
                        y_min = std::min(y_min, y), y_max = std::max(y_max, y);
                    }
                }
            }
            if (!(y_min <= y_max)) continue;
            const std::int64_t r0 = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(y_min - kSlack)), -1);
            const std::int64_t r1 = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(y_max + kSlack)), body_h - 2);
            std::uint8_t* col = &taken[std::size_t(x + shift) * std::size_t(f.rows)];
            for (std::int64_t y = r0; y <= r1; ++y) col[y + shift] = 1;
        }
    }
    // Grown by the margin: along each column, then across columns.
    if (margin > 0) {
        std::vector<std::uint8_t> grown(taken.size(), 0);
        for (std::int64_t x = 0; x < f.columns; ++x) {
            const std::uint8_t* col = &taken[std::size_t(x) * std::size_t(f.rows)];
            std::uint8_t* out = &grown[std::size_t(x) * std::size_t(f.rows)];
            for (std::int64_t y = 0; y < f.rows; ++y) {
                if (!col[y]) continue;
                for (std::int64_t d = std::max<std::int64_t>(0, y - margin); d <= std::min(f.rows - 1, y + margin); ++d) out[d] = 1;
            }
        }
        std::fill(taken.begin(), taken.end(), 0);
        for (std::int64_t x = 0; x < f.columns; ++x) {
            const std::uint8_t* col = &grown[std::size_t(x) * std::size_t(f.rows)];
            for (std::int64_t d = std::max<std::int64_t>(0, x - margin); d <= std::min(f.columns - 1, x + margin); ++d) {
                std::uint8_t* out = &taken[std::size_t(d) * std::size_t(f.rows)];
                for (std::int64_t y = 0; y < f.rows; ++y) out[y] |= col[y];
            }
        }
    }
    for (std::int64_t x = 0; x < f.columns; ++x) {
        const std::uint8_t* col = &taken[std::size_t(x) * std::size_t(f.rows)];
        for (std::int64_t y = 0; y < f.rows;) {
            if (!col[y]) {
                ++y;
                continue;
            }
            std::int64_t top = y;
            while (top + 1 < f.rows && col[top + 1]) ++top;
            f.runs.push_back({x, y, top});
            y = top + 1;
        }
    }
    for (const Footprint::Run& r : f.runs) {
        if (f.spans.empty() || f.spans.back().column != r.column) {
            f.spans.push_back(r);
        } else {
            f.spans.back().top = r.top;
        }
    }
    return f;
}

struct Placement {
    std::int64_t x = 0, y = 0;
    int turn = 0;
};

// The atlas's taken texels, one bit per texel, stored by column (a column's rows in consecutive
// 64-bit words) so a chart's column runs are tested a word at a time.
class Occupancy {
public:
    explicit Occupancy(std::int64_t size)
        : size_(size), words_((size + 63) / 64), bits_(std::size_t(size) * words_, 0), first_free_(size, 0) {}

    // Every row of column x below this one is taken.
    std::int64_t first_free(std::int64_t x) const { return first_free_[x]; }

    // The highest taken row in column x among rows [y0, y1], or -1 when all are free.
    std::int64_t last_taken(std::int64_t x, std::int64_t y0, std::int64_t y1) const {
        const std::uint64_t* col = &bits_[std::size_t(x) * words_];
        for (std::int64_t w = y1 / 64; w >= y0 / 64; --w) {
            std::uint64_t word = col[w];
            if (w == y1 / 64 && (y1 % 64) != 63) word &= (std::uint64_t(1) << (y1 % 64 + 1)) - 1;
            if (w == y0 / 64) word &= ~((std::uint64_t(1) << (y0 % 64)) - 1);
            if (word != 0) return w * 64 + 63 - std::countl_zero(word);
        }
        return -1;
    }
    void take(std::int64_t x, std::int64_t y0, std::int64_t y1) {
        std::uint64_t* col = &bits_[std::size_t(x) * words_];
        for (std::int64_t y = y0; y <= y1; ++y) col[y / 64] |= std::uint64_t(1) << (y % 64);
        std::int64_t& ff = first_free_[x];
        while (ff < size_ && (col[ff / 64] >> (ff % 64) & 1) != 0) ++ff;
    }
    std::int64_t size() const { return size_; }

private:
    std::int64_t size_;
    std::int64_t words_;
    std::vector<std::uint64_t> bits_;
    std::vector<std::int64_t> first_free_;
};

// The lowest row at which footprint f fits with its corner in column x, below `limit` (the best
// found so far); -1 when it does not fit lower. Each column is tested over its whole span (the
// test is conservative and quick: one clash moves the row past every texel it met), while the
// texels taken are the exact runs, so the hollows a chart leaves stay free for the charts after
// it.
std::int64_t lowest_fit(const Occupancy& occ, const Footprint& f, std::int64_t x, std::int64_t limit) {
    // Spans are checked round and round; after a clash moves the row up, the round goes on from
    // the clashing span until every span has passed at the same row. No column can start below
    // its first free row.
    const std::vector<Footprint::Run>& spans = f.spans;
    std::int64_t y = 0;
    for (const Footprint::Run& r : spans) {
        y = std::max(y, occ.first_free(x + r.column) - r.bottom);
        if (y >= limit) return -1;
    }
    std::size_t passed = 0;
    const std::size_t n = spans.size();
    for (std::size_t i = 0; passed < n; i = (i + 1) % n) {
        if (y >= limit || y + f.rows > occ.size()) return -1;
        const Footprint::Run& r = spans[i];
        const std::int64_t taken = occ.last_taken(x + r.column, y + r.bottom, y + r.top);
        if (taken >= 0) {
            y = taken + 1 - r.bottom;
            passed = 0;
            i = (i + n - 1) % n;  // this span again
        } else {
            ++passed;
        }
    }
    return y < limit && y + f.rows <= occ.size() ? y : -1;
}

// Packs the charts at `scale` into the square, each at its fitting place of lowest top (then
// leftmost) in any of four turns, so later, smaller charts fill the holes the larger ones leave. False when
// some chart finds no place.
bool pack_at(const std::vector<Chart>& charts, const std::vector<std::uint32_t>& order, double scale,
             std::int64_t size, std::int64_t margin, std::vector<Placement>& out) {
    Occupancy occ(size);
    out.assign(charts.size(), {});
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
    for (const std::uint32_t ci : order) {
        std::int64_t best_y = kNone, best_x = 0, best_top = kNone;
        int best_turn = 0;
        Footprint best_f;
        for (int turn = 0; turn < 4; ++turn) {
            Footprint f = footprint(charts[ci], scale, turn, margin);
            if (f.columns > size || f.runs.empty()) continue;
            // Columns at a stride of an eighth of the chart's width (or of a 128th of the atlas's,
            // for small charts) first, then ever finer around the best of them. Each turn's lowest
            // place is judged by where the chart's top would be (a skyline kept low and even
            // leaves room for the charts after it); only tops below the best so far count.
            const std::int64_t last = size - f.columns;
            const std::int64_t stride = std::max<std::int64_t>({1, f.columns / 8, size / 128});
            std::int64_t turn_y = kNone, turn_x = 0;
            const auto consider = [&](std::int64_t x) {
                // A place counts when the chart's top would stay below the best top so far.
                const std::int64_t limit = best_top == kNone ? kNone : best_top - f.rows;
                const std::int64_t y = lowest_fit(occ, f, x, std::min(limit, turn_y));
                if (y >= 0 && (y < turn_y || (y == turn_y && x < turn_x))) turn_y = y, turn_x = x;
            };
            for (std::int64_t x = 0; x <= last; x += stride) consider(x);
            if (last % stride != 0) consider(last);
            if (turn_y == kNone) continue;
            // Around the best, ever finer: an eighth of the stride, then every column.
            for (std::int64_t reach = stride, step = std::max<std::int64_t>(1, stride / 8); reach > 1;
                 reach = step, step = std::max<std::int64_t>(1, step / 8)) {
                const std::int64_t centre = turn_x;
                for (std::int64_t x = std::max<std::int64_t>(0, centre - reach + step); x <= std::min(last, centre + reach - step);
                     x += step) {
                    if (x != centre) consider(x);
                }
                if (step == 1) break;
            }
            if (turn_y + f.rows < best_top) {
                best_y = turn_y, best_x = turn_x, best_turn = turn, best_top = turn_y + f.rows, best_f = std::move(f);
            }
        }
        if (best_y == std::numeric_limits<std::int64_t>::max()) return false;
        for (const Footprint::Run& r : best_f.runs) occ.take(best_x + r.column, best_y + r.bottom, best_y + r.top);
        out[ci] = {best_x + best_f.shift, best_y + best_f.shift, best_turn};
    }
    return true;
}

}  // namespace

namespace {

// Charts of a few faces (the slivers that cones and cuts leave) cost a gutter all round for
// little area. Each is given to the chart it shares the longest border with (among the larger
// ones); every chart that receives some is flattened again with them, and keeps them only where
// the conformal map stays one-to-one, even and short enough.
void fold_in_tiny_charts(std::vector<Chart>& charts, std::span<const Vec3> positions,
                         std::span<const Triangle> triangles, const FaceGeometry& g,
                         const std::vector<std::array<std::uint32_t, 3>>& neighbours, double max_extent) {
    constexpr std::size_t kTiny = 4;
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> owner(triangles.size(), kNone);
    for (std::uint32_t ci = 0; ci < charts.size(); ++ci) {
        for (const std::uint32_t f : charts[ci].faces) owner[f] = ci;
    }
    std::vector<std::vector<std::uint32_t>> incoming(charts.size());
    std::vector<std::pair<std::uint32_t, double>> border;
    for (std::uint32_t ci = 0; ci < charts.size(); ++ci) {
        if (charts[ci].faces.size() > kTiny) continue;
        border.clear();
        for (const std::uint32_t f : charts[ci].faces) {
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t n = neighbours[f][k];
                if (n == kNone || owner[n] == ci || charts[owner[n]].faces.size() <= kTiny) continue;
                const double len = length(positions[triangles[f][(k + 1) % 3]] - positions[triangles[f][k]]);
                auto it = std::find_if(border.begin(), border.end(), [&](const auto& e) { return e.first == owner[n]; });
                if (it == border.end()) {
                    border.emplace_back(owner[n], len);
                } else {
                    it->second += len;
                }
            }
        }
        if (border.empty()) continue;
        const auto best = std::min_element(border.begin(), border.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        incoming[best->first].push_back(ci);
    }
    std::vector<std::uint32_t> targets;
    for (std::uint32_t ci = 0; ci < charts.size(); ++ci) {
        if (!incoming[ci].empty()) targets.push_back(ci);
    }
    std::vector<Chart> merged(targets.size());
    std::vector<std::uint8_t> kept(targets.size(), 0);
    detail::parallel_each(targets.size(), 1, [&](std::size_t i) {
        std::vector<std::uint32_t> faces = charts[targets[i]].faces;
        for (const std::uint32_t t : incoming[targets[i]]) faces.insert(faces.end(), charts[t].faces.begin(), charts[t].faces.end());
        std::sort(faces.begin(), faces.end());
        Chart c = flatten_chart(std::move(faces), positions, triangles, g);
        if (!conformal_flatten(c, positions, triangles, g) || !chart_is_injective(c, g) ||
            chart_density_spread(c, g) > kMaxChartSpread) {
            return;
        }
        const double longest = std::max(c.width, c.height), shortest = std::min(c.width, c.height);
        if (longest > 2.0 * max_extent || (longest > max_extent && longest > 2.0 * shortest)) return;
        merged[i] = std::move(c);
        kept[i] = 1;
    });
    std::vector<std::uint8_t> gone(charts.size(), 0);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!kept[i]) continue;
        charts[targets[i]] = std::move(merged[i]);
        for (const std::uint32_t t : incoming[targets[i]]) gone[t] = 1;
    }
    std::size_t w = 0;
    for (std::size_t ci = 0; ci < charts.size(); ++ci) {
        if (gone[ci]) continue;
        if (w != ci) charts[w] = std::move(charts[ci]);
        ++w;
    }
    charts.resize(w);
}

}  // namespace

bool uv_triangles_overlap(const P2* a, const P2* b) {
    // Separating axes: the interiors are apart exactly when some edge of either triangle has the
    // whole other triangle on or beyond its outer side.
    const auto separates = [](const P2* t, const P2* other) {
        for (int k = 0; k < 3; ++k) {
            const P2& p = t[k];
            const P2& q = t[(k + 1) % 3];
            bool all_outside = true;
            for (int j = 0; j < 3 && all_outside; ++j) {
                all_outside = orient2d(p[0], p[1], q[0], q[1], other[j][0], other[j][1]) <= 0;
            }
            if (all_outside) return true;
        }
        return false;
    };
    return !separates(a, b) && !separates(b, a);
}

std::vector<std::uint32_t> segment_charts(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                          double max_angle_degrees) {
    const FaceGeometry g = face_geometry(positions, triangles);
    const auto neighbours = face_neighbours(triangles);
    std::vector<std::uint32_t> chart(triangles.size(), 0);
    std::vector<std::uint8_t> open(triangles.size(), 1);
    std::vector<std::uint32_t> all(triangles.size());
    std::iota(all.begin(), all.end(), 0u);
    const double cos_limit = std::cos(std::clamp(max_angle_degrees, 1.0, 85.0) * M_PI / 180.0);
    grow_charts(all, g, neighbours, cos_limit, chart, open, 0);
    return chart;
}

Atlas build_atlas(std::span<const Vec3> positions, std::span<const Triangle> triangles, const AtlasSettings& settings) {
    Atlas atlas;
    atlas.size = std::max<std::uint32_t>(settings.size, 8);
    if (triangles.empty()) return atlas;
    const FaceGeometry g = face_geometry(positions, triangles);
    const auto neighbours = face_neighbours(triangles);

    // 1. Charts by normal cones, small ones folded into their neighbours; a chart that does not
    // flatten one-to-one is cut apart, down to single faces, which always do.
    std::vector<std::uint32_t> chart(triangles.size(), 0);
    std::vector<std::uint8_t> open(triangles.size(), 1);
    std::vector<std::uint32_t> all(triangles.size());
    std::iota(all.begin(), all.end(), 0u);
    const double angle = std::clamp(settings.max_chart_angle, 1.0, 85.0);
    std::uint32_t count = grow_charts(all, g, neighbours, std::cos(angle * M_PI / 180.0), chart, open, 0);
    count = merge_small_charts(positions, triangles, g, neighbours, std::cos(std::min(angle + 20.0, 85.0) * M_PI / 180.0),
                               chart, count);
    smooth_chart_borders(g, neighbours, std::cos(std::min(angle + 20.0, 85.0) * M_PI / 180.0), chart, count, 3);
    count = merge_small_charts(positions, triangles, g, neighbours, std::cos(std::min(angle + 20.0, 85.0) * M_PI / 180.0),
                               chart, renumber_charts(chart, count));
    std::vector<Chart> charts;
    std::vector<std::vector<std::uint32_t>> members(count);
    for (std::uint32_t f = 0; f < triangles.size(); ++f) members[chart[f]].push_back(f);
    // wide[i]: members[i] was grown in the settings' cone (else in the narrow one, or cut).
    std::vector<std::uint8_t> wide(members.size(), angle > kNarrowAngle ? 1 : 0);
    const double cos_narrow = std::cos(std::min(angle, kNarrowAngle) * M_PI / 180.0);
    // The longest a narrow chart may be: a quarter of the atlas's side when the charts fill three
    // quarters of it (half that side for any chart). Long charts hold every chart to their scale
    // and leave long empty strips beside them; shorter pieces pack more tightly than the gutters of
    // the extra cuts cost.
    double surface = 0.0;
    for (const double a : g.area) surface += a;
    const double max_extent = 0.25 * std::sqrt(surface / 0.75);
    while (!members.empty()) {
        std::vector<Chart> flat(members.size());
        std::vector<std::uint8_t> good(members.size());
        detail::parallel_each(members.size(), 1, [&](std::size_t i) {
            flat[i] = flatten_chart(members[i], positions, triangles, g);
            if (members[i].size() == 1) {
                good[i] = 1;
                return;
            }
            // The conformal map where it is one-to-one with an even density, else the projection
            // where that is.
            Chart conformal = flat[i];
            if (conformal_flatten(conformal, positions, triangles, g) && chart_is_injective(conformal, g) &&
                chart_density_spread(conformal, g) <= kMaxChartSpread) {
                flat[i] = std::move(conformal);
                good[i] = 1;
            } else {
                good[i] = chart_is_injective(flat[i], g) && chart_density_spread(flat[i], g) <= kMaxChartSpread;
            }
            // A flat chart that is too long is cut across its length (2): one longer than twice
            // the limit, or longer than the limit and more than twice as long as it is wide.
            const double longest = std::max(flat[i].width, flat[i].height);
            const double shortest = std::min(flat[i].width, flat[i].height);
            if (good[i] && (longest > 2.0 * max_extent || (longest > max_extent && longest > 2.0 * shortest))) good[i] = 2;
        });
        // A chart that neither map flattens one-to-one and evenly is grown again in the narrow
        // cone when it came from the wide one, else cut in two at the median height of its faces
        // along its axis (the layers of a fold lie at different heights); a chart that is too long
        // is cut in two at the median of its length. Each connected piece of the halves is tried
        // again.
        std::vector<std::vector<std::uint32_t>> next;
        std::vector<std::uint8_t> next_wide;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (good[i] == 1) {
                charts.push_back(std::move(flat[i]));
                continue;
            }
            const Chart& c = flat[i];
            if (wide[i] && good[i] == 0) {
                // A chart of the wide cone is grown again in the narrow one, whose charts the
                // projection alone flattens.
                for (const std::uint32_t f : c.faces) open[f] = 1;
                std::vector<std::uint32_t> faces(c.faces);
                std::sort(faces.begin(), faces.end());
                const std::uint32_t pieces = grow_charts(faces, g, neighbours, cos_narrow, chart, open, 0);
                const std::size_t first = next.size();
                next.resize(first + pieces);
                for (const std::uint32_t f : faces) next[first + chart[f]].push_back(f);
                next_wide.resize(next.size(), 0);
                continue;
            }
            std::vector<std::pair<double, std::uint32_t>> keyed(c.faces.size());
            const int along = c.width >= c.height ? 0 : 1;
            for (std::size_t k = 0; k < c.faces.size(); ++k) {
                const Triangle& t = triangles[c.faces[k]];
                keyed[k] = {good[i] == 2 ? c.corners[3 * k][along] + c.corners[3 * k + 1][along] + c.corners[3 * k + 2][along]
                                         : dot(positions[t[0]] + positions[t[1]] + positions[t[2]], c.axis),
                            c.faces[k]};
            }
            std::sort(keyed.begin(), keyed.end());
            const std::size_t half = keyed.size() / 2;
            for (std::size_t k = 0; k < keyed.size(); ++k) {
                chart[keyed[k].second] = k < half ? 0u : 1u;
                open[keyed[k].second] = 1;
            }
            // Connected pieces of each half, found breadth first in face order.
            std::vector<std::uint32_t> faces(c.faces);
            std::sort(faces.begin(), faces.end());
            for (const std::uint32_t seed : faces) {
                if (!open[seed]) continue;
                next.emplace_back(1, seed);
                open[seed] = 0;
                for (std::size_t q = 0; q < next.back().size(); ++q) {
                    const std::uint32_t f = next.back()[q];
                    for (const std::uint32_t n : neighbours[f]) {
                        if (n == std::numeric_limits<std::uint32_t>::max() || !open[n] || chart[n] != chart[seed]) continue;
                        open[n] = 0;
                        next.back().push_back(n);
                    }
                }
                std::sort(next.back().begin(), next.back().end());
            }
            next_wide.resize(next.size(), 0);
        }
        members = std::move(next);
        wide = std::move(next_wide);
    }
    fold_in_tiny_charts(charts, positions, triangles, g, neighbours, max_extent);

    // 2. Pack: the largest common scale whose packing fits the square, found by bisection from an
    // estimate of the area the charts fill.
    const std::int64_t size = atlas.size;
    const std::int64_t margin = (settings.gutter + 1) / 2;
    std::vector<std::uint32_t> order(charts.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const double ha = charts[a].width * charts[a].height, hb = charts[b].width * charts[b].height;
        return ha != hb ? ha > hb : a < b;
    });
    double total = 0.0, widest = 0.0;
    for (const Chart& c : charts) total += c.area, widest = std::max(widest, std::max(c.width, c.height));
    const double usable = double(size - 2 * margin - 1);
    double hi = widest > 0.0 ? usable / widest : 1.0;
    double lo = 0.0;
    double scale = total > 0.0 ? std::min(hi, std::sqrt(0.7 * double(size) * double(size) / total)) : hi;
    std::vector<Placement> placed, best;
    double best_scale = 0.0;
    for (int round = 0; round < 10; ++round) {
        if (pack_at(charts, order, scale, size, margin, placed)) {
            lo = scale, best_scale = scale, best = placed;
        } else {
            hi = scale;
        }
        if (best_scale > 0.0 && hi / lo < 1.015) break;
        scale = best_scale > 0.0 ? (hi == std::numeric_limits<double>::infinity() ? lo * 1.1 : 0.5 * (lo + hi))
                                 : scale * 0.85;
    }
    // A packing that fits always exists at a small enough scale: every chart in its own row.
    while (best_scale == 0.0) {
        scale *= 0.7;
        if (pack_at(charts, order, scale, size, margin, placed)) best_scale = scale, best = placed;
    }

    // 3. Coordinates: each chart's texel position divided by the size.
    atlas.chart_count = static_cast<std::uint32_t>(charts.size());
    atlas.texels_per_unit = best_scale;
    atlas.corner_uvs.resize(3 * triangles.size());
    atlas.face_chart.resize(triangles.size());
    const double inv = 1.0 / double(size);
    detail::parallel_each(charts.size(), 16, [&](std::size_t ci) {
        const Chart& c = charts[ci];
        const Placement& p = best[ci];
        for (std::size_t i = 0; i < c.faces.size(); ++i) {
            const std::uint32_t f = c.faces[i];
            atlas.face_chart[f] = static_cast<std::uint32_t>(ci);
            for (int k = 0; k < 3; ++k) {
                const P2 q = chart_texel(c, c.corners[3 * i + k], best_scale, p.turn);
                atlas.corner_uvs[3 * f + k] = {static_cast<float>((q[0] + double(p.x)) * inv),
                                               static_cast<float>((q[1] + double(p.y)) * inv)};
            }
        }
    });
    return atlas;
}

}  // namespace corvane
