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

// floor(v) as a bucket coordinate: saturated to a signed integer (NaN gives 0) and clamped to
// [0, count − 1].
std::int64_t bucket_coord(double v, std::uint64_t count) {
    const double f = std::floor(v);
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(count - 1)) return static_cast<std::int64_t>(count - 1);
    return static_cast<std::int64_t>(f);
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

}  // namespace

PointGrid build_point_grid(std::span<const Vec3> points) {
    PointGrid g;
    if (points.empty()) {
        g.bucket_start = {0, 0};
        return g;
    }
    CORVANE_CHECK(points.size() <= std::numeric_limits<std::uint32_t>::max(), "point grid: too many points");

    // Bounding box; NaN coordinates take no part in it.
    Vec3 lo{kInf, kInf, kInf};
    Vec3 hi{-kInf, -kInf, -kInf};
    for (const Vec3& p : points) {
        for (std::size_t a = 0; a < 3; ++a) {
            if (p[a] < lo[a]) lo[a] = p[a];
            if (p[a] > hi[a]) hi[a] = p[a];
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
    g.bucket_start.assign(buckets + 1, 0);
    for (std::uint32_t b : bucket_of_point) ++g.bucket_start[b + 1];
    for (std::uint64_t b = 0; b < buckets; ++b) g.bucket_start[b + 1] += g.bucket_start[b];
    g.bucket_points.resize(points.size());
    std::vector<std::uint32_t> fill(g.bucket_start.begin(), g.bucket_start.end() - 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        g.bucket_points[fill[bucket_of_point[i]]++] = static_cast<std::uint32_t>(i);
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
        const auto b = static_cast<std::uint64_t>(x + cx * (y + cy * z));
        const std::uint32_t* it = g.bucket_points.data() + g.bucket_start[b];
        const std::uint32_t* end = g.bucket_points.data() + g.bucket_start[b + 1];
        for (; it != end; ++it) {
            const double d2 = length_squared(p - g.points[*it]);
            if (d2 < best) {
                best = d2;
                result = *it;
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

}  // namespace corvane
