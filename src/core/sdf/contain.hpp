// The conservative fit: after the offset projection the proxy's vertices keep the standoff, but the
// triangles between them can cut into the input (the chord of a long edge over a curved or thin
// part, the cap over the rim of an open sheet). This pass checks points on the input surface against
// the proxy and moves the proxy outward wherever one lies outside it or too near its surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/mesh.hpp"

namespace corvane {

// What one push-out did.
struct ContainFit {
    std::size_t samples = 0;          // input surface points checked
    std::size_t short_before = 0;     // of them outside the proxy or nearer than half the standoff, at first
    std::size_t outside_before = 0;   // of them outside the proxy, at first
    std::size_t short_after = 0;      // the same two counts after the last round
    std::size_t outside_after = 0;
    std::size_t raised_vertices = 0;  // vertices moved
    double largest_raise = 0.0;       // the longest move of one vertex, world units
    std::size_t rounds = 0;           // rounds that moved vertices
};

// The input's surface samples held against one proxy (its triangles fixed, its positions changing):
// every used input vertex, and points about `spacing` apart on input triangles longer than that,
// except those so deep inside the proxy as first given that no move of it reaches them. Each
// sample's signed clearance is its distance to the closest proxy point, negative outside (the side
// by the pseudonormal of the closest face, edge or vertex, confirmed by a ray's parity where the
// proxy may cross itself). A sample outside, or inside by less than half of `standoff`, asks the
// feature closest to it (a triangle, an edge, a vertex) to move outward until the sample is
// `standoff` inside; a vertex takes the smallest move that meets all asks of its triangles, edges and
// itself, at most `max_raise` per push-out. Rounds repeat on the samples that were short and those
// whose closest triangle came nearer, until none is short, at most eight times. The proxy should be
// closed and wound outward. Parallel; results do not depend on the worker count.
class InputContainment {
public:
    InputContainment(std::span<const Vec3> proxy_positions, std::span<const Triangle> proxy_triangles,
                     std::span<const Vec3> input_positions, std::span<const Triangle> input_triangles,
                     double standoff, double spacing, double max_raise);
    ~InputContainment();
    InputContainment(const InputContainment&) = delete;
    InputContainment& operator=(const InputContainment&) = delete;

    // The first push-out, over every sample. It starts from an estimate: over a convex part the
    // midpoint of an edge lies nearer to the surface below than its ends by about the edge's
    // sagitta, and each vertex first rises along its normal by the largest sagitta of its convex
    // edges, so that most samples are clear before they are checked.
    ContainFit push_out(std::span<Vec3> proxy_positions);
    // A later push-out after other moves (untangling) of the vertices flagged in `moved`: over the
    // samples whose closest triangle has a moved corner, and those short before.
    ContainFit push_out_after(std::span<Vec3> proxy_positions, std::span<const std::uint8_t> moved);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane
