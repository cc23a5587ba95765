// Small meshes and topology checks for the remesher tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "core/mesh.hpp"
#include "core/remesh/work_mesh.hpp"

namespace corvane::testing_support {

// A unit sphere made by subdividing an octahedron `levels` times (8 * 4^levels triangles),
// closed, edge-manifold and wound outwards.
inline Mesh octasphere(int levels, double radius = 1.0) {
    std::vector<Vec3> p{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    std::vector<Triangle> t{{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                            {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    for (int l = 0; l < levels; ++l) {
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
        auto midpoint = [&](std::uint32_t a, std::uint32_t b) {
            auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            Vec3 m = (p[a] + p[b]) * 0.5;
            p.push_back(m * (1.0 / length(m)));
            return mid[key] = static_cast<std::uint32_t>(p.size() - 1);
        };
        std::vector<Triangle> next;
        for (const Triangle& tri : t) {
            std::uint32_t ab = midpoint(tri[0], tri[1]), bc = midpoint(tri[1], tri[2]),
                          ca = midpoint(tri[2], tri[0]);
            next.push_back({tri[0], ab, ca});
            next.push_back({ab, tri[1], bc});
            next.push_back({ca, bc, tri[2]});
            next.push_back({ab, bc, ca});
        }
        t = std::move(next);
    }
    for (Vec3& v : p) v = v * radius;
    return Mesh(std::move(p), std::move(t));
}

// Every undirected edge has exactly two triangles and every directed edge occurs once: closed,
// edge-manifold and consistently wound. Also no repeated index and no unused vertex.
inline bool closed_and_oriented(std::span<const Vec3> positions, std::span<const Triangle> triangles) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    std::vector<bool> used(positions.size(), false);
    for (const Triangle& t : triangles) {
        if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) return false;
        for (int k = 0; k < 3; ++k) {
            if (t[k] >= positions.size()) return false;
            used[t[k]] = true;
            if (++directed[{t[k], t[(k + 1) % 3]}] > 1) return false;
        }
    }
    for (const auto& [e, n] : directed) {
        if (!directed.count({e.second, e.first})) return false;
    }
    return std::all_of(used.begin(), used.end(), [](bool u) { return u; });
}

inline bool closed_and_oriented(const Mesh& m) { return closed_and_oriented(m.positions(), m.indices()); }

inline std::vector<Triangle> live_triangles_of(const WorkMesh& m) {
    std::vector<Triangle> out;
    for (std::size_t t = 0; t < m.triangles.size(); ++t) {
        if (m.is_live(t)) out.push_back(m.triangles[t]);
    }
    return out;
}

}  // namespace corvane::testing_support
