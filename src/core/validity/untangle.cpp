// Untangling. After a first search, its hierarchy takes boxes that hold every position a vertex can
// take (its current position and all its references), so it stays valid while vertices move. After
// the first full search only triangles around moved vertices are searched again: a pair of which
// neither triangle moved cannot have changed.
#include "core/validity/untangle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/validity/self_intersections.hpp"

namespace corvane {
namespace {

constexpr std::size_t kGrain = 4096;
// Halving steps towards each reference before the vertex is put onto it.
constexpr std::uint32_t kHalvings = 3;
constexpr std::uint32_t kStepsPerReference = kHalvings + 1;

}  // namespace

UntangleReport untangle(std::span<Vec3> positions, std::span<const Triangle> triangles,
                        std::span<const std::span<const Vec3>> given_references, std::size_t max_rounds) {
    UntangleReport report;
    std::vector<std::span<const Vec3>> references;
    for (const auto& r : given_references) {
        if (r.empty()) continue;
        CORVANE_CHECK(r.size() == positions.size(), "untangle reference size");
        references.push_back(r);
    }
    const std::size_t n = positions.size();

    auto vertex_box = [&](std::uint32_t v, Box& b) {
        for (const auto& r : references) {
            for (int a = 0; a < 3; ++a) {
                b.lo[a] = std::min(b.lo[a], r[v][a]);
                b.hi[a] = std::max(b.hi[a], r[v][a]);
            }
        }
    };
    // The first search on the triangles' own boxes, which are tighter; most proxies end here.
    // Without references no vertex can move, and that search is all there is: on a grid where the
    // triangles suit one. With them, the later rounds walk a tree, so the first search walks it too
    // (the stars and the tree built side by side: each fills the other's serial moments).
    VertexStars stars;
    std::vector<TrianglePair> pairs;
    if (references.empty()) {
        stars = vertex_stars(n, triangles);
        pairs = find_self_intersections(positions, triangles, stars);
        report.pairs_found = report.pairs_left = pairs.size();
        return report;
    }
    TriangleBvh bvh;
    detail::parallel_pair([&] { stars = vertex_stars(n, triangles); },
                          [&] { bvh = build_pair_bvh(positions, triangles); });
    pairs = find_self_intersections(bvh, positions, triangles, stars);
    report.pairs_found = report.pairs_left = pairs.size();
    if (pairs.empty()) return report;
    // The same tree then takes the wider boxes; its shape from the triangles' own boxes serves them.
    refit_bvh(bvh, [&](std::size_t t) {
        Box b = triangle_box(positions, triangles[t]);
        for (std::uint32_t v : triangles[t]) vertex_box(v, b);
        return b;
    });

    // Per vertex, the steps taken so far. Step s lies on the way from the start of leg s / 4 (the
    // original position, then each reference) to its end (the next reference).
    const std::vector<Vec3> original(positions.begin(), positions.end());
    std::vector<std::uint32_t> steps(n, 0);
    const std::uint32_t last_step = static_cast<std::uint32_t>(references.size()) * kStepsPerReference;
    auto place = [&](std::uint32_t v) {
        const std::uint32_t s = steps[v];
        const std::uint32_t leg = (s - 1) / kStepsPerReference, within = (s - 1) % kStepsPerReference + 1;
        const Vec3& to = references[leg][v];
        if (within == kStepsPerReference) {
            positions[v] = to;
        } else {
            const Vec3& from = leg == 0 ? original[v] : references[leg - 1][v];
            positions[v] = to + (from - to) * std::ldexp(1.0, -static_cast<int>(within));
        }
    };

    std::vector<std::uint8_t> offending(n, 0), dirty(triangles.size(), 0);
    while (!pairs.empty() && report.rounds < max_rounds) {
        check_cancel();
        // Every vertex of an intersecting triangle that still has a step to take moves one step.
        std::fill(offending.begin(), offending.end(), 0);
        for (const TrianglePair& p : pairs)
            for (std::uint32_t t : p)
                for (std::uint32_t v : triangles[t]) offending[v] = 1;
        std::vector<std::uint32_t> moving;
        for (std::uint32_t v = 0; v < n; ++v) {
            if (offending[v] && steps[v] < last_step) moving.push_back(v);
        }
        if (moving.empty()) break;
        ++report.rounds;
        detail::parallel_each(moving.size(), kGrain, [&](std::size_t i) {
            ++steps[moving[i]];
            place(moving[i]);
        });

        // Search again around the moved vertices; keep the pairs that did not move at all.
        std::fill(dirty.begin(), dirty.end(), 0);
        for (std::uint32_t v : moving)
            for (std::uint32_t t : stars.of(v)) dirty[t] = 1;
        std::vector<TrianglePair> next = find_intersecting_pairs(bvh, positions, triangles, dirty);
        for (const TrianglePair& p : pairs) {
            if (!dirty[p[0]] && !dirty[p[1]]) next.push_back(p);
        }
        std::sort(next.begin(), next.end());
        pairs = std::move(next);
    }
    report.pairs_left = pairs.size();
    for (std::size_t v = 0; v < n; ++v) report.vertices_moved += !(positions[v] == original[v]);
    return report;
}

UntangleReport untangle_logged(std::span<Vec3> positions, std::span<const Triangle> triangles,
                               std::span<const std::span<const Vec3>> references) {
    const LogClock::time_point started = LogClock::now();
    const UntangleReport r = untangle(positions, triangles, references);
    const double seconds = std::chrono::duration<double>(LogClock::now() - started).count();
    if (r.pairs_left == 0) {
        log_line(fmt::format("  untangle: {} intersecting pairs, {} vertices moved in {:.2f}s\n",
                             r.pairs_found, r.vertices_moved, seconds));
    } else {
        log_line(
            fmt::format("  untangle: {} intersecting pairs, {} vertices moved, {} pairs left after {} "
                        "rounds in {:.2f}s\n",
                        r.pairs_found, r.vertices_moved, r.pairs_left, r.rounds, seconds));
    }
    return r;
}

}  // namespace corvane
