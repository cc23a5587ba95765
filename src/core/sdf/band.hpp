// Narrow-band exact distances and the closest point of a triangle.
#pragma once

#include "core/vec3.hpp"

namespace corvane {

// The point of triangle (a, b, c) nearest to p (Voronoi-region tests, all in f64).
Vec3 closest_point_on_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c);

}  // namespace corvane
