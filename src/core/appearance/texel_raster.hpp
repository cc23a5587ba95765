// The texels of an atlas that a triangle's closed (u, v) region touches: conservative, so a
// texel any part of which the triangle covers is visited (a bilinear lookup anywhere on the
// triangle reads only visited texels or their direct neighbours).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/appearance/appearance.hpp"

namespace corvane::detail {

// fn(x, y) for every texel touched by the triangle (counter-clockwise or clockwise), texel (x, y)
// being the square [x, x + 1] x [y, y + 1] in units of texels, within an atlas of `size` a side.
template <class F>
void for_each_touched_texel(const Uv* corners, std::uint32_t size, F&& fn) {
    double p[3][2];
    for (int k = 0; k < 3; ++k) {
        p[k][0] = double(corners[k][0]) * size;
        p[k][1] = double(corners[k][1]) * size;
    }
    const double lo_x = std::min({p[0][0], p[1][0], p[2][0]}), hi_x = std::max({p[0][0], p[1][0], p[2][0]});
    const double lo_y = std::min({p[0][1], p[1][1], p[2][1]}), hi_y = std::max({p[0][1], p[1][1], p[2][1]});
    if (!(lo_x <= hi_x) || !(lo_y <= hi_y)) return;  // NaN
    const std::int64_t n = size;
    const std::int64_t x0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(std::max(lo_x, -1.0))), 0, n - 1);
    const std::int64_t x1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(std::min(hi_x, double(n)))), 0, n - 1);
    const std::int64_t y0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(std::max(lo_y, -1.0))), 0, n - 1);
    const std::int64_t y1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(std::min(hi_y, double(n)))), 0, n - 1);
    const double area = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0]);
    const double sign = area < 0.0 ? -1.0 : 1.0;
    // A small tolerance keeps the test conservative under rounding.
    const double slack = 1e-9 * (1.0 + hi_x - lo_x + hi_y - lo_y);
    for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = x0; x <= x1; ++x) {
            bool outside = false;
            for (int k = 0; k < 3 && !outside; ++k) {
                const double* a = p[k];
                const double* b = p[(k + 1) % 3];
                const double ex = b[0] - a[0], ey = b[1] - a[1];
                // The square's corner that lies farthest into the triangle's side of the edge.
                const double cx = double(x) + (sign * -ey > 0 ? 1.0 : 0.0);
                const double cy = double(y) + (sign * ex > 0 ? 1.0 : 0.0);
                outside = sign * (ex * (cy - a[1]) - ey * (cx - a[0])) < -slack;
            }
            if (area != 0.0 && outside) continue;
            fn(x, y);
        }
    }
}

}  // namespace corvane::detail
