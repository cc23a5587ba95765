// Untangling: removing the self-intersections that moving vertices one by one (the offset
// projection, smoothing) can cause, by moving the vertices of intersecting triangles back towards
// earlier positions of the same mesh that did not intersect.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/mesh.hpp"

namespace corvane {

// Rounds untangle runs at most before it gives up and reports what remains.
inline constexpr std::size_t kUntangleRounds = 48;

struct UntangleReport {
    std::size_t pairs_found = 0;     // intersecting pairs before untangling
    std::size_t vertices_moved = 0;  // vertices that left their position
    std::size_t pairs_left = 0;      // intersecting pairs after the last round
    std::size_t rounds = 0;
};

// Moves the vertices of intersecting triangles back towards `references` (earlier positions of the
// same vertices, in the order to fall back through, each as long as `positions` or empty, which
// skips it) until no pair of
// triangles intersects or `max_rounds` rounds have run. Each round moves every vertex of an
// intersecting triangle one step along its way: half of the way to the next reference, then three
// quarters, seven eighths, then onto it, and on to the reference after it. Vertices of triangles
// that never intersect keep their position bit for bit; a mesh without intersections is not
// written at all. Writes no log line.
UntangleReport untangle(std::span<Vec3> positions, std::span<const Triangle> triangles,
                        std::span<const std::span<const Vec3>> references,
                        std::size_t max_rounds = kUntangleRounds);

// Runs untangle and writes its one line with the elapsed seconds,
// "  untangle: {} intersecting pairs, {} vertices moved in {:.2}s\n", or, when intersections remain,
// "  untangle: {} intersecting pairs, {} vertices moved, {} pairs left after {} rounds in {:.2}s\n".
UntangleReport untangle_logged(std::span<Vec3> positions, std::span<const Triangle> triangles,
                               std::span<const std::span<const Vec3>> references);

}  // namespace corvane
