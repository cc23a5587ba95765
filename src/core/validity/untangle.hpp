// Untangling: removing the self-intersections that moving vertices one by one (the offset
// projection, smoothing) can cause, by moving the vertices of intersecting triangles back towards
// earlier positions of the same mesh that did not intersect.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "core/validity/self_intersections.hpp"

namespace corvane {

// Rounds untangle runs at most before it gives up and reports what remains.
inline constexpr std::size_t kUntangleRounds = 48;

struct UntangleReport {
    std::size_t pairs_found = 0;     // intersecting pairs before untangling
    std::size_t vertices_moved = 0;  // vertices that left their position
    std::size_t pairs_left = 0;      // intersecting pairs after the last round
    std::size_t rounds = 0;
    std::vector<TrianglePair> left;  // those pairs, sorted
};

// How positions are stored once untangled.
enum class Rounding {
    None,  // as computed
    F32,   // rounded to the nearest f32 (what GLB and USD files hold), see round_to_f32
};

// Moves the vertices of intersecting triangles back towards `references` (earlier positions of the
// same vertices, in the order to fall back through, each as long as `positions` or empty, which
// skips it) until no pair of
// triangles intersects or `max_rounds` rounds have run. Each round moves every vertex of an
// intersecting triangle one step along its way: half of the way to the next reference, then three
// quarters, seven eighths, then onto it, and on to the reference after it. Vertices of triangles
// that never intersect keep their position bit for bit; a mesh without intersections is not
// written at all. With Rounding::F32 every position a vertex is moved to is rounded to f32; when
// the positions and the references are f32 values already, the result then is too, and the pairs
// found are exactly those of the mesh as a GLB or USD file stores it. Writes no log line.
UntangleReport untangle(std::span<Vec3> positions, std::span<const Triangle> triangles,
                        std::span<const std::span<const Vec3>> references,
                        std::size_t max_rounds = kUntangleRounds, Rounding rounding = Rounding::None);

// Rounds every coordinate to the nearest f32 (ties to even), so that writing the positions as f32
// changes nothing. A position with a coordinate that f32 cannot hold (beyond its largest finite
// value, or not finite) is left as it is. Returns the number of such positions.
std::size_t round_to_f32(std::span<Vec3> positions);

// The last step of both proxy paths. Rounds the positions and the references to f32, untangles
// with Rounding::F32, and when pairs are left after every reference is used up falls back: the
// vertices around the pairs left (a ring more each attempt) are smoothed towards their neighbours'
// centroid, which takes a local fold or knot out of the surface, and untangling runs again towards
// those smoothed positions. An attempt that leaves no fewer pairs is undone. Writes untangle's line (see untangle_logged) and one line per fallback
// attempt, "  untangle fallback: smoothed {} vertices around {} pairs, {} pairs left\n".
UntangleReport untangle_proxy(std::span<Vec3> positions, std::span<const Triangle> triangles,
                              std::span<const std::span<Vec3>> references);

// Runs untangle and writes its one line with the elapsed seconds,
// "  untangle: {} intersecting pairs, {} vertices moved in {:.2}s\n", or, when intersections remain,
// "  untangle: {} intersecting pairs, {} vertices moved, {} pairs left after {} rounds in {:.2}s\n".
UntangleReport untangle_logged(std::span<Vec3> positions, std::span<const Triangle> triangles,
                               std::span<const std::span<const Vec3>> references,
                               Rounding rounding = Rounding::None);

}  // namespace corvane
