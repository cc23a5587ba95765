// Untangling. After a first search, its hierarchy takes boxes that hold every position a vertex can
// take (its current position and all its references), so it stays valid while vertices move. After
// the first full search only triangles around moved vertices are searched again: a pair of which
// neither triangle moved cannot have changed.
#include "core/validity/untangle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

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

// The f32 nearest to v, as a double. Through a volatile: g++ 12 at -O3 vectorises the round trip
// double -> float -> double of two neighbouring coordinates into a copy, which keeps them as they
// were.
double nearest_f32(double v) {
    const volatile float f = static_cast<float>(v);
    return f;
}

}  // namespace

UntangleReport untangle(std::span<Vec3> positions, std::span<const Triangle> triangles,
                        std::span<const std::span<const Vec3>> given_references, std::size_t max_rounds,
                        Rounding rounding) {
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
        report.left = std::move(pairs);
        return report;
    }
    TriangleBvh bvh;
    detail::parallel_pair([&] { stars = vertex_stars(n, triangles); },
                          [&] { bvh = build_pair_bvh(positions, triangles); });
    pairs = find_self_intersections(bvh, positions, triangles, stars);
    report.pairs_found = report.pairs_left = pairs.size();
    if (pairs.empty()) return report;
    const bool to_f32 = rounding == Rounding::F32;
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
            // Rounding is monotone: between two f32 values it stays between them, so the vertex
            // stays inside the boxes the tree was refitted to.
            if (to_f32) round_to_f32(positions.subspan(v, 1));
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
    report.left = std::move(pairs);
    for (std::size_t v = 0; v < n; ++v) report.vertices_moved += !(positions[v] == original[v]);
    return report;
}

std::size_t round_to_f32(std::span<Vec3> positions) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    std::size_t kept = 0;
    CancelTicker ticker;
    for (Vec3& p : positions) {
        ticker.tick();
        // Written so that a NaN fails the test: converting a value f32 cannot hold is undefined.
        if (!(std::abs(p.x) <= kLargest && std::abs(p.y) <= kLargest && std::abs(p.z) <= kLargest)) {
            ++kept;
            continue;
        }
        p = Vec3{nearest_f32(p.x), nearest_f32(p.y), nearest_f32(p.z)};
    }
    return kept;
}

UntangleReport untangle_logged(std::span<Vec3> positions, std::span<const Triangle> triangles,
                               std::span<const std::span<const Vec3>> references, Rounding rounding) {
    const LogClock::time_point started = LogClock::now();
    UntangleReport r = untangle(positions, triangles, references, kUntangleRounds, rounding);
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

namespace {

// Smoothing steps per fallback attempt, and attempts.
constexpr int kFallbackSmoothing = 8;
constexpr int kFallbackAttempts = 4;

// The vertices of the pairs' triangles and `rings` rings of neighbours around them, flagged.
std::vector<std::uint8_t> region_around(std::span<const TrianglePair> pairs,
                                        std::span<const Triangle> triangles, const VertexStars& stars,
                                        std::size_t vertex_count, int rings) {
    std::vector<std::uint8_t> in(vertex_count, 0);
    std::vector<std::uint32_t> front;
    for (const TrianglePair& p : pairs)
        for (std::uint32_t t : p)
            for (std::uint32_t v : triangles[t]) {
                if (!in[v]) front.push_back(v);
                in[v] = 1;
            }
    for (int r = 0; r < rings; ++r) {
        std::vector<std::uint32_t> next;
        for (std::uint32_t v : front)
            for (std::uint32_t t : stars.of(v))
                for (std::uint32_t w : triangles[t]) {
                    if (!in[w]) next.push_back(w);
                    in[w] = 1;
                }
        front = std::move(next);
    }
    return in;
}

}  // namespace

UntangleReport untangle_proxy(std::span<Vec3> positions, std::span<const Triangle> triangles,
                              std::span<const std::span<Vec3>> references) {
    round_to_f32(positions);
    std::vector<std::span<const Vec3>> fixed;
    for (const std::span<Vec3>& r : references) {
        round_to_f32(r);
        fixed.push_back(r);
    }
    UntangleReport report = untangle_logged(positions, triangles, fixed, Rounding::F32);
    if (report.pairs_left == 0) return report;

    // Everything untangling could fall back to is used up. Smooth the surface around what is left:
    // each region vertex moves to the mean of its neighbours, the vertices outside stay and hold
    // the patch in place, and untangling walks the offending vertices towards that.
    const VertexStars stars = vertex_stars(positions.size(), triangles);
    std::vector<std::uint32_t> ring;
    for (int attempt = 1; attempt <= kFallbackAttempts && report.pairs_left > 0; ++attempt) {
        const LogClock::time_point started = LogClock::now();
        const std::vector<std::uint8_t> in =
            region_around(report.left, triangles, stars, positions.size(), attempt);
        std::vector<Vec3> smoothed(positions.begin(), positions.end());
        std::size_t region = 0;
        for (std::uint8_t f : in) region += f;
        for (int step = 0; step < kFallbackSmoothing * attempt; ++step) {
            check_cancel();  // each step is a pass over every vertex
            const std::vector<Vec3> from = smoothed;
            for (std::uint32_t v = 0; v < positions.size(); ++v) {
                if (!in[v]) continue;
                Vec3 sum;
                std::size_t count = 0;
                for (std::uint32_t t : stars.of(v))
                    for (std::uint32_t w : triangles[t]) {
                        if (w == v) continue;
                        sum += from[w];
                        ++count;
                    }
                if (count > 0) smoothed[v] = sum * (1.0 / static_cast<double>(count));
            }
        }
        round_to_f32(smoothed);
        const std::span<const Vec3> target[] = {smoothed};
        const std::size_t before = report.pairs_left;
        const std::vector<Vec3> kept(positions.begin(), positions.end());
        const UntangleReport again = untangle(positions, triangles, target, kUntangleRounds, Rounding::F32);
        if (again.pairs_left < before) {
            report.vertices_moved += again.vertices_moved;
            report.rounds += again.rounds;
            report.pairs_left = again.pairs_left;
            report.left = again.left;
        } else {
            std::copy(kept.begin(), kept.end(), positions.begin());  // no better: the next, wider attempt
        }
        const double seconds = std::chrono::duration<double>(LogClock::now() - started).count();
        log_line(fmt::format(
            "  untangle fallback: smoothed {} vertices around {} pairs, {} pairs left in {:.2f}s\n", region,
            before, report.pairs_left, seconds));
    }
    return report;
}

}  // namespace corvane
