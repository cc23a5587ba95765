// Nearest-input-vertex queries over a bucket grid, and the per-corner normal and UV transfer.
#include "core/attribute_transfer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Marks a proxy vertex whose nearest-point query found nothing.
constexpr std::uint32_t kNoPoint = std::numeric_limits<std::uint32_t>::max();

// floor(v) as a bucket coordinate: saturated to a signed integer (NaN gives 0) and clamped to
// [0, count − 1]. Between 1 and count − 1 truncation is the floor, so no rounding call is needed.
std::int64_t bucket_coord(double v, std::uint64_t count) {
    if (!(v >= 1.0)) return 0;
    if (v >= static_cast<double>(count - 1)) return static_cast<std::int64_t>(count - 1);
    return static_cast<std::int64_t>(v);
}

// ceil(v) as a bucket count: saturated to an unsigned integer (NaN and negatives give 0), at
// least 1.
std::uint64_t bucket_count(double v) {
    const double c = std::ceil(v);
    if (!(c >= 1.0)) return 1;
    if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(c);
}

struct BucketCoords {
    std::int64_t x, y, z;
};

BucketCoords bucket_of(const PointGrid& g, Vec3 p) {
    return {bucket_coord((p.x - g.min.x) * g.inv_cell, g.cx),
            bucket_coord((p.y - g.min.y) * g.inv_cell, g.cy),
            bucket_coord((p.z - g.min.z) * g.inv_cell, g.cz)};
}

// Distance from p to the box of bucket (x, y, z) along one axis. The box is widened by a margin
// that covers the rounding of the bucket assignment, and boundary buckets reach out to infinity
// (points outside the grid are clamped into them), so the gap never exceeds the distance from p
// to any point of the bucket. NaN edges give no gap.
double axis_gap(double q, double origin, double cell, std::int64_t b, std::uint64_t count) {
    const double lo_edge = origin + static_cast<double>(b) * cell;
    const double hi_edge = origin + static_cast<double>(b + 1) * cell;
    const double margin = 1e-9 * (std::abs(lo_edge) + std::abs(hi_edge) + cell);
    if (b > 0 && q < lo_edge - margin) return lo_edge - margin - q;
    if (static_cast<std::uint64_t>(b) + 1 < count && q > hi_edge + margin) return q - hi_edge - margin;
    return 0.0;
}

double bucket_gap_squared(const PointGrid& g, Vec3 p, std::int64_t x, std::int64_t y, std::int64_t z) {
    const double gx = axis_gap(p.x, g.min.x, g.cell, x, g.cx);
    const double gy = axis_gap(p.y, g.min.y, g.cell, y, g.cy);
    const double gz = axis_gap(p.z, g.min.z, g.cell, z, g.cz);
    return gx * gx + gy * gy + gz * gz;
}

}  // namespace

PointGrid build_point_grid(std::span<const Vec3> points) {
    PointGrid g;
    if (points.empty()) {
        g.bucket_start = {0, 0};
        return g;
    }
    CORVANE_CHECK(points.size() < std::numeric_limits<std::uint32_t>::max(), "point grid: too many points");

    // Bounding box, over fixed chunks so no result depends on the work pool; NaN coordinates take
    // no part in it.
    constexpr std::size_t kChunk = 1 << 16;
    struct Box {
        Vec3 lo{kInf, kInf, kInf};
        Vec3 hi{-kInf, -kInf, -kInf};
    };
    const std::vector<Box> boxes =
        detail::parallel_collect<Box>((points.size() + kChunk - 1) / kChunk, [&](std::size_t c) {
            Box box;
            const std::size_t end = std::min(points.size(), (c + 1) * kChunk);
            for (std::size_t i = c * kChunk; i < end; ++i) {
                const Vec3 p = points[i];
                if (p.x < box.lo.x) box.lo.x = p.x;
                if (p.y < box.lo.y) box.lo.y = p.y;
                if (p.z < box.lo.z) box.lo.z = p.z;
                if (p.x > box.hi.x) box.hi.x = p.x;
                if (p.y > box.hi.y) box.hi.y = p.y;
                if (p.z > box.hi.z) box.hi.z = p.z;
            }
            return box;
        });
    Vec3 lo = boxes[0].lo;
    Vec3 hi = boxes[0].hi;
    for (const Box& box : boxes) {
        for (std::size_t a = 0; a < 3; ++a) {
            if (box.lo[a] < lo[a]) lo[a] = box.lo[a];
            if (box.hi[a] > hi[a]) hi[a] = box.hi[a];
        }
    }
    const Vec3 extent = hi - lo;
    double longest = 1e-12;
    for (std::size_t a = 0; a < 3; ++a) {
        if (extent[a] > longest) longest = extent[a];
    }

    // About 25 points per bucket for evenly spread points, at most 1024 buckets along the longest axis.
    const double n = static_cast<double>(points.size());
    g.cell = std::cbrt(longest * longest * longest / std::max(n / 25.0, 1.0));
    g.cell = std::max(g.cell, longest / 1024.0);
    g.inv_cell = 1.0 / g.cell;
    g.min = lo;
    g.cx = bucket_count(extent.x * g.inv_cell);
    g.cy = bucket_count(extent.y * g.inv_cell);
    g.cz = bucket_count(extent.z * g.inv_cell);
    const std::uint64_t buckets = g.cx * g.cy * g.cz;
    CORVANE_CHECK(buckets < std::numeric_limits<std::uint32_t>::max(), "point grid: too many buckets");
    g.points.assign(points.begin(), points.end());

    // Counting sort by bucket: points go in in index order, so each bucket lists them increasingly.
    std::vector<std::uint32_t> bucket_of_point(points.size());
    detail::parallel_each(points.size(), 4096, [&](std::size_t i) {
        const BucketCoords b = bucket_of(g, points[i]);
        bucket_of_point[i] = static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(b.x) +
            g.cx * (static_cast<std::uint64_t>(b.y) + g.cy * static_cast<std::uint64_t>(b.z)));
    });
    // The serial passes over millions of points check for a stop as they go.
    CancelTicker ticker;
    g.bucket_start.assign(buckets + 1, 0);
    for (std::uint32_t b : bucket_of_point) {
        ticker.tick();
        ++g.bucket_start[b + 1];
    }
    for (std::uint64_t b = 0; b < buckets; ++b) {
        ticker.tick();
        g.bucket_start[b + 1] += g.bucket_start[b];
    }
    g.bucket_points.resize(points.size());
    g.bucket_positions.resize(points.size());
    std::vector<std::uint32_t> fill(g.bucket_start.begin(), g.bucket_start.end() - 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        ticker.tick();
        const std::uint32_t slot = fill[bucket_of_point[i]]++;
        g.bucket_points[slot] = static_cast<std::uint32_t>(i);
        g.bucket_positions[slot] = points[i];
    }
    return g;
}

std::optional<std::uint32_t> nearest_point(const PointGrid& g, Vec3 p) {
    if (g.points.empty()) return std::nullopt;
    const BucketCoords q = bucket_of(g, p);
    const auto cx = static_cast<std::int64_t>(g.cx);
    const auto cy = static_cast<std::int64_t>(g.cy);
    const auto cz = static_cast<std::int64_t>(g.cz);
    const std::int64_t shells = std::max({cx, cy, cz}) + 1;

    double best = kInf;
    std::uint32_t result = 0;
    bool found = false;
    auto visit = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        // A bucket that lies wholly farther than the best distance so far can neither beat nor tie
        // it: skipping it changes no result and saves most of the work on surface point sets,
        // whose buckets are crowded.
        if (found && bucket_gap_squared(g, p, x, y, z) > best) return;
        const auto b = static_cast<std::uint64_t>(x + cx * (y + cy * z));
        const std::uint32_t end = g.bucket_start[b + 1];
        for (std::uint32_t k = g.bucket_start[b]; k < end; ++k) {
            const double d2 = length_squared(p - g.bucket_positions[k]);
            if (d2 < best) {
                best = d2;
                result = g.bucket_points[k];
                found = true;
            }
        }
    };

    for (std::int64_t r = 0;; ++r) {
        // The buckets at Chebyshev distance r from q, z outermost, then y, then x, clipped to the grid.
        const std::int64_t z_end = std::min(cz - 1, q.z + r);
        const std::int64_t y_lo = std::max<std::int64_t>(q.y - r, 0);
        const std::int64_t y_end = std::min(cy - 1, q.y + r);
        const std::int64_t x_lo = std::max<std::int64_t>(q.x - r, 0);
        const std::int64_t x_end = std::min(cx - 1, q.x + r);
        for (std::int64_t z = std::max<std::int64_t>(q.z - r, 0); z <= z_end; ++z) {
            const bool z_face = z == q.z - r || z == q.z + r;
            for (std::int64_t y = y_lo; y <= y_end; ++y) {
                if (z_face || y == q.y - r || y == q.y + r) {
                    for (std::int64_t x = x_lo; x <= x_end; ++x) visit(x, y, z);
                } else {
                    // Inside the shell's z and y faces only the two x ends belong to it.
                    if (q.x - r >= 0) visit(q.x - r, y, z);
                    if (q.x + r <= cx - 1) visit(q.x + r, y, z);
                }
            }
        }
        if (found && (r >= shells || static_cast<double>(r) * g.cell >= std::sqrt(best))) return result;
        if (!found && r >= shells) return std::nullopt;
    }
}

namespace {

// Unit normals of the vertices that slot_of(v) maps to a slot below `slots` (kNoPoint for the
// others), one per slot. Each vertex sums its contributions in triangle order whatever the
// mapping, so a vertex gets the same normal bit for bit whether all vertices are wanted or few.
template <class SlotOf>
std::vector<Vec3> normals_by_slot(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                  std::optional<std::span<const Vec3>> corner_normals, std::size_t slots,
                                  SlotOf slot_of) {
    const std::size_t n = positions.size();
    std::vector<Vec3> normals(slots);
    CancelTicker ticker;  // serial passes over every corner or triangle of the input
    if (corner_normals) {
        const std::size_t corners = std::min(corner_normals->size(), 3 * triangles.size());
        for (std::size_t i = 0; i < corners; ++i) {
            ticker.tick();
            const std::uint32_t slot = slot_of(triangles[i / 3][i % 3]);
            if (slot != kNoPoint) normals[slot] += (*corner_normals)[i];
        }
    } else {
        for (const Triangle& t : triangles) {
            ticker.tick();
            if (t[0] >= n || t[1] >= n || t[2] >= n) continue;
            const std::uint32_t s0 = slot_of(t[0]), s1 = slot_of(t[1]), s2 = slot_of(t[2]);
            if ((s0 & s1 & s2) == kNoPoint) continue;
            const Vec3 a = positions[t[0]];
            // Twice the triangle's area in length: larger triangles weigh more.
            const Vec3 face = cross(positions[t[1]] - a, positions[t[2]] - a);
            for (std::uint32_t slot : {s0, s1, s2}) {
                if (slot != kNoPoint) normals[slot] += face;
            }
        }
    }
    detail::parallel_each(slots, 8192, [&](std::size_t k) {
        const double len = length(normals[k]);
        normals[k] = len > 1e-12 ? normals[k] * (1.0 / len) : Vec3{0.0, 1.0, 0.0};
    });
    return normals;
}

}  // namespace

std::vector<Vec3> vertex_normals(std::span<const Vec3> positions, std::span<const Triangle> triangles,
                                 std::optional<std::span<const Vec3>> corner_normals) {
    const std::size_t n = positions.size();
    return normals_by_slot(positions, triangles, corner_normals, n,
                           [n](std::uint32_t v) { return v < n ? v : kNoPoint; });
}

TransferredAttributes transfer_attributes(const Mesh& input,
                                          std::optional<std::span<const Vec3>> corner_normals,
                                          std::optional<std::span<const Uv>> corner_uvs, const Mesh& proxy,
                                          bool transfer_normals, bool transfer_uvs,
                                          const PointGrid* input_grid) {
    const std::span<const Vec3> proxy_positions = proxy.positions();
    const std::span<const Triangle> proxy_triangles = proxy.indices();
    const std::size_t proxy_corners = 3 * proxy_triangles.size();
    const bool uvs_wanted = transfer_uvs && corner_uvs.has_value();
    TransferredAttributes out;

    if (!transfer_normals && !uvs_wanted) {
        // Nothing to carry over: the proxy's own smooth normals, one per corner.
        const std::vector<Vec3> own = vertex_normals(proxy_positions, proxy_triangles, std::nullopt);
        std::vector<Vec3> normals(proxy_corners);
        detail::parallel_each(proxy_triangles.size(), 4096, [&](std::size_t t) {
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint32_t w = proxy_triangles[t][c];
                CORVANE_CHECK(w < own.size(), "proxy vertex index out of range");
                normals[3 * t + c] = own[w];
            }
        });
        out.normals = std::move(normals);
        return out;
    }

    // The nearest input vertex of each proxy vertex: it depends only on the vertex's position, so
    // it is looked up once per proxy vertex rather than once per corner that uses it.
    const std::span<const Vec3> input_positions = input.positions();
    const std::span<const Triangle> input_triangles = input.indices();
    PointGrid own_grid;
    if (input_grid == nullptr) own_grid = build_point_grid(input_positions);
    const PointGrid& grid = input_grid != nullptr ? *input_grid : own_grid;
    std::vector<std::uint32_t> nearest(proxy_positions.size());
    detail::parallel_each(proxy_positions.size(), 256, [&](std::size_t w) {
        nearest[w] = nearest_point(grid, proxy_positions[w]).value_or(kNoPoint);
    });

    // Only the input vertices that are nearest to some proxy vertex need a normal and a UV (on a
    // dense input a small fraction of them): each gets a slot, in the order first met.
    const std::size_t n_in = input_positions.size();
    std::vector<std::uint32_t> slot(n_in, kNoPoint);
    std::uint32_t slots = 0;
    CancelTicker ticker;
    for (std::uint32_t v : nearest) {
        ticker.tick();
        if (v != kNoPoint && slot[v] == kNoPoint) slot[v] = slots++;
    }
    auto slot_of = [&](std::uint32_t v) { return v < n_in ? slot[v] : kNoPoint; };
    std::vector<Vec3> input_normals;
    if (transfer_normals) {
        input_normals = normals_by_slot(input_positions, input_triangles, corner_normals, slots, slot_of);
    }
    // Per wanted input vertex, the UV of the first corner that mentions it; later corners (across
    // a texture seam, for example) do not change it. Vertices no corner mentions keep (0, 0).
    std::vector<Uv> input_uvs;
    if (uvs_wanted) {
        input_uvs.assign(slots, Uv{0.0f, 0.0f});
        std::vector<std::uint8_t> assigned(slots, 0);
        const std::size_t corners = std::min(corner_uvs->size(), 3 * input_triangles.size());
        for (std::size_t i = 0; i < corners; ++i) {
            ticker.tick();
            const std::uint32_t k = slot_of(input_triangles[i / 3][i % 3]);
            if (k != kNoPoint && assigned[k] == 0) {
                input_uvs[k] = (*corner_uvs)[i];
                assigned[k] = 1;
            }
        }
    }

    // Each proxy triangle writes only its own three corners; corners whose query found nothing
    // (an input without vertices) keep the zero normal and UV.
    if (transfer_normals) out.normals.emplace(proxy_corners, Vec3{});
    if (uvs_wanted) out.uvs.emplace(proxy_corners, Uv{0.0f, 0.0f});
    Vec3* normals = out.normals ? out.normals->data() : nullptr;
    Uv* uvs = out.uvs ? out.uvs->data() : nullptr;
    detail::parallel_each(proxy_triangles.size(), 4096, [&](std::size_t t) {
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint32_t w = proxy_triangles[t][c];
            CORVANE_CHECK(w < nearest.size(), "proxy vertex index out of range");
            if (nearest[w] == kNoPoint) continue;
            const std::uint32_t k = slot[nearest[w]];
            if (normals) normals[3 * t + c] = input_normals[k];
            if (uvs) uvs[3 * t + c] = input_uvs[k];
        }
    });
    return out;
}

}  // namespace corvane
