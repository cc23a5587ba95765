// Exact orientation tests: a floating-point evaluation with a forward error bound, falling back to
// exact expansion arithmetic when the bound cannot decide the sign (adaptive precision). The signs
// are exact for any finite inputs, so the intersection tests built on them never contradict
// each other.
#pragma once

#include "core/vec3.hpp"

namespace corvane {

// The plain evaluation (ax - cx) * (by - cy) - (ay - cy) * (bx - cx) of the 2-D orientation has the
// exact sign wherever its magnitude exceeds this bound times the sum of the two products' magnitudes.
inline constexpr double kOrient2dErrorBound = (3.0 + 16.0 * 0x1p-53) * 0x1p-53;

// Sign (+1, 0, -1) of the 2-D orientation of (a, b, c): +1 when they turn counter-clockwise.
int orient2d(double ax, double ay, double bx, double by, double cx, double cy);

// Sign (+1, 0, -1) of det[a - d; b - d; c - d]: +1 when d lies below the plane through a, b, c,
// "above" being the side from which a, b, c appear counter-clockwise.
int orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

}  // namespace corvane
