// The atlas: charts grown over edge-adjacent faces while their normals stay within a cone of the
// chart's mean normal, each flattened by projection onto the plane across that mean normal
// (turned to its smallest bounding rectangle), checked one-to-one (cut apart where not), and
// packed by their column profiles onto a skyline at the largest common scale that fits the square.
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
    std::vector<P2> pts;
    pts.reserve(c.corners.size());
    for (std::size_t i = 0; i < c.faces.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const Vec3& p = positions[triangles[c.faces[i]][k]];
            c.corners[3 * i + k] = {dot(p, s), dot(p, t)};
            pts.push_back(c.corners[3 * i + k]);
        }
    }
    // The rotation with the smallest bounding rectangle has a hull edge on one side.
    const std::vector<P2> hull = convex_hull(std::move(pts));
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
    return c;
}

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

// A chart's footprint at one scale and turn: per column the lowest and highest row that the chart's
// reserved texels (its texels grown by the gutter margin) take, relative to the footprint's corner.
struct Footprint {
    std::int64_t columns = 0;
    std::vector<std::int64_t> bottom, top;  // bottom > top: the column is free
    std::int64_t shift = 0;                 // texels from the footprint's corner to the chart's origin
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
    const std::int64_t body = static_cast<std::int64_t>(std::floor(w + kSlack)) + 2;  // chart columns -1 .. body - 2
    Footprint f;
    f.shift = shift;
    f.columns = body + 2 * margin;
    constexpr std::int64_t kFree = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> lo(body, kFree), hi(body, std::numeric_limits<std::int64_t>::min());
    for (std::size_t i = 0; i < c.faces.size(); ++i) {
        const P2 a = chart_texel(c, c.corners[3 * i], scale, turned);
        const P2 b = chart_texel(c, c.corners[3 * i + 1], scale, turned);
        const P2 d = chart_texel(c, c.corners[3 * i + 2], scale, turned);
        // Per column, the rows the triangle reaches inside that column's strip (the triangle cut
        // to the strip is convex, so its rows form one run), with a little slack for rounding.
        const P2 corner[3] = {a, b, d};
        const std::int64_t x0 = static_cast<std::int64_t>(std::floor(std::min({a[0], b[0], d[0]}) - kSlack));
        const std::int64_t x1 = static_cast<std::int64_t>(std::floor(std::max({a[0], b[0], d[0]}) + kSlack));
        for (std::int64_t x = std::max<std::int64_t>(x0, -1); x <= std::min(x1, body - 2); ++x) {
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
            lo[x + 1] = std::min(lo[x + 1], std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(y_min - kSlack)), -1));
            hi[x + 1] = std::max(hi[x + 1], static_cast<std::int64_t>(std::floor(y_max + kSlack)));
        }
    }
    // Reserve each texel grown by the margin on every side.
    f.bottom.assign(f.columns, kFree);
    f.top.assign(f.columns, std::numeric_limits<std::int64_t>::min());
    for (std::int64_t x = 0; x < body; ++x) {
        if (lo[x] == kFree) continue;
        for (std::int64_t d = 0; d <= 2 * margin; ++d) {
            f.bottom[x + d] = std::min(f.bottom[x + d], lo[x] + shift - margin);
            f.top[x + d] = std::max(f.top[x + d], hi[x] + shift + margin);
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
// found so far); -1 when it does not fit lower. Each clash moves the row past the taken texel met.
std::int64_t lowest_fit(const Occupancy& occ, const Footprint& f, const std::vector<std::int64_t>& used_columns,
                        std::int64_t height, std::int64_t x, std::int64_t limit) {
    // Columns are checked round and round; after a clash moves the row up, the round goes on from
    // the clashing column until every column has passed at the same row. No column can start
    // below its first free row.
    std::int64_t y = 0;
    for (const std::int64_t c : used_columns) y = std::max(y, occ.first_free(x + c) - f.bottom[c]);
    std::size_t passed = 0;
    for (std::size_t i = 0; passed < used_columns.size(); i = (i + 1) % used_columns.size()) {
        if (y >= limit || y + height > occ.size()) return -1;
        const std::int64_t c = used_columns[i];
        const std::int64_t taken = occ.last_taken(x + c, y + f.bottom[c], y + f.top[c]);
        if (taken >= 0) {
            y = taken + 1 - f.bottom[c];
            passed = 0;
            i = (i + used_columns.size() - 1) % used_columns.size();  // this column again
        } else {
            ++passed;
        }
    }
    return y < limit && y + height <= occ.size() ? y : -1;
}

// Packs the charts at `scale` into the square, each at its lowest fitting place (then leftmost)
// in any of four turns, so later, smaller charts fill the holes the larger ones leave. False when
// some chart finds no place.
bool pack_at(const std::vector<Chart>& charts, const std::vector<std::uint32_t>& order, double scale,
             std::int64_t size, std::int64_t margin, std::vector<Placement>& out) {
    Occupancy occ(size);
    out.assign(charts.size(), {});
    for (const std::uint32_t ci : order) {
        std::int64_t best_y = std::numeric_limits<std::int64_t>::max(), best_x = 0;
        int best_turn = 0;
        Footprint best_f;
        for (int turn = 0; turn < 4; ++turn) {
            Footprint f = footprint(charts[ci], scale, turn, margin);
            if (f.columns > size) continue;
            std::int64_t height = 0;
            std::vector<std::int64_t> used_columns;
            for (std::int64_t c = 0; c < f.columns; ++c) {
                if (f.bottom[c] > f.top[c]) continue;
                height = std::max(height, f.top[c] + 1);
                used_columns.push_back(c);
            }
            if (used_columns.empty()) continue;
            // Columns at a stride of an eighth of the chart's width first, then every column
            // around the best of them.
            const std::int64_t last = size - f.columns;
            const std::int64_t stride = std::max<std::int64_t>(1, f.columns / 8);
            std::int64_t turn_y = std::numeric_limits<std::int64_t>::max(), turn_x = 0;
            const auto consider = [&](std::int64_t x) {
                const std::int64_t y = lowest_fit(occ, f, used_columns, height, x, std::min(best_y, turn_y));
                if (y >= 0 && (y < turn_y || (y == turn_y && x < turn_x))) turn_y = y, turn_x = x;
            };
            for (std::int64_t x = 0; x <= last; x += stride) consider(x);
            if (last % stride != 0) consider(last);
            if (turn_y == std::numeric_limits<std::int64_t>::max()) continue;
            const std::int64_t centre = turn_x;
            for (std::int64_t x = std::max<std::int64_t>(0, centre - stride + 1); x <= std::min(last, centre + stride - 1); ++x) {
                if (x != centre) consider(x);
            }
            if (turn_y < best_y) best_y = turn_y, best_x = turn_x, best_turn = turn, best_f = f;
        }
        if (best_y == std::numeric_limits<std::int64_t>::max()) return false;
        for (std::int64_t c = 0; c < best_f.columns; ++c) {
            if (best_f.bottom[c] <= best_f.top[c]) occ.take(best_x + c, best_y + best_f.bottom[c], best_y + best_f.top[c]);
        }
        out[ci] = {best_x + best_f.shift, best_y + best_f.shift, best_turn};
    }
    return true;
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
    while (!members.empty()) {
        std::vector<Chart> flat(members.size());
        std::vector<std::uint8_t> good(members.size());
        detail::parallel_each(members.size(), 1, [&](std::size_t i) {
            flat[i] = flatten_chart(members[i], positions, triangles, g);
            good[i] = members[i].size() == 1 || chart_is_injective(flat[i], g);
        });
        // A chart that folds over itself is cut in two at the median height of its faces along
        // its axis (the layers of a fold lie at different heights), and each connected piece of
        // the halves is tried again.
        std::vector<std::vector<std::uint32_t>> next;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (good[i]) {
                charts.push_back(std::move(flat[i]));
                continue;
            }
            const Chart& c = flat[i];
            std::vector<std::pair<double, std::uint32_t>> keyed(c.faces.size());
            for (std::size_t k = 0; k < c.faces.size(); ++k) {
                const Triangle& t = triangles[c.faces[k]];
                keyed[k] = {dot(positions[t[0]] + positions[t[1]] + positions[t[2]], c.axis), c.faces[k]};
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
        }
        members = std::move(next);
    }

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
