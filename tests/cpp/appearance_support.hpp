// Shapes for the appearance tests: a sphere and a box whose faces are split into grids.
#pragma once

#include <vector>

#include "core/mesh.hpp"
#include "remesh_support.hpp"

namespace corvane::testing_support {

// The box [-h, h]^3 with each face split into n x n squares of two triangles, wound outwards.
inline Mesh grid_box(int n, double h = 1.0) {
    std::vector<Vec3> p;
    std::vector<Triangle> t;
    for (int axis = 0; axis < 3; ++axis) {
        for (const double side : {-1.0, 1.0}) {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            const std::uint32_t base = static_cast<std::uint32_t>(p.size());
            for (int j = 0; j <= n; ++j) {
                for (int i = 0; i <= n; ++i) {
                    Vec3 q;
                    q[axis] = side * h;
                    q[u] = h * (2.0 * i / n - 1.0);
                    q[v] = h * (2.0 * j / n - 1.0);
                    p.push_back(q);
                }
            }
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) {
                    const std::uint32_t a = base + j * (n + 1) + i, b = a + 1, c = a + (n + 1), d = c + 1;
                    // (u, v, axis) is right-handed, so (a, b, d) turns around +axis.
                    if (side > 0) {
                        t.push_back({a, b, d});
                        t.push_back({a, d, c});
                    } else {
                        t.push_back({a, d, b});
                        t.push_back({a, c, d});
                    }
                }
            }
        }
    }
    return Mesh(std::move(p), std::move(t));
}

}  // namespace corvane::testing_support
