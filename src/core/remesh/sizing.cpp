// Angle-defect sizing field.
#include "core/remesh/sizing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/detail/total_order.hpp"

namespace corvane {

// Adds each live triangle's corner angles to its corner vertex, turns each sum into the distance
// from 2 pi, and divides by a high percentile of the nonzero results.
SizingField compute_sizing(const WorkMesh& mesh) {
    const auto& p = mesh.positions;
    SizingField defect(p.size(), 0.0);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        if (!mesh.is_live(t)) continue;
        const Triangle& tri = mesh.triangles[t];
        for (int k = 0; k < 3; ++k) {
            const Vec3 u = p[tri[(k + 1) % 3]] - p[tri[k]];
            const Vec3 v = p[tri[(k + 2) % 3]] - p[tri[k]];
            const double lu = length(u), lv = length(v);
            // A corner with an edge shorter than 1e-12 adds nothing, so a degenerate triangle
            // cannot feed a zero length into the division.
            if (lu > 1e-12 && lv > 1e-12)
                defect[tri[k]] += std::acos(std::clamp(dot(u, v) / (lu * lv), -1.0, 1.0));
        }
    }
    std::vector<double> positive;
    for (double& d : defect) {
        // A vertex in no live triangle keeps a sum of 0 and so gets a defect of 2 pi.
        d = std::abs(2.0 * std::numbers::pi - d);
        if (d > 0.0) positive.push_back(d);
    }
    // Every defect is zero: the all-zero field is returned as it is.
    if (positive.empty()) return defect;
    std::stable_sort(positive.begin(), positive.end(), [](double a, double b) {
        return detail::total_order_key(a) < detail::total_order_key(b);
    });
    const std::size_t n = positive.size();
    // With 100 positive defects the index is floor(95) = 95, leaving four values above the
    // reference; with one defect it is 0.
    const std::size_t at =
        std::min(n - 1, static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))));
    const double reference = std::max(positive[at], 1e-10);
    for (double& d : defect) d = std::clamp(d / reference, 0.0, 1.0);
    return defect;
}

}  // namespace corvane
