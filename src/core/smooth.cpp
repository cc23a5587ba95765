// Taubin and bilateral smoothing over a compressed (CSR) neighbour table. Every step computes all
// new positions from the positions before the step, one vertex per work item, so the result does
// not depend on how the work pool splits the vertices.
#include "core/smooth.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "core/detail/parallel.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"

namespace corvane {
namespace {

constexpr std::size_t kVertexGrain = 4096;
constexpr std::size_t kTriangleGrain = 8192;
// Raw neighbour runs up to this length are deduplicated by a linear scan; longer runs (fans of
// very high valence) by sorting, which keeps the build O(d log d) per vertex.
constexpr std::size_t kLinearDedupLimit = 48;

// Neighbours of vertex v: items[offsets[v] .. offsets[v + 1]).
struct NeighbourTable {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> items;

    std::size_t begin(std::size_t v) const { return offsets[v]; }
    std::size_t end(std::size_t v) const { return offsets[v + 1]; }
};

// Exclusive prefix sum of counts into offsets (offsets has counts.size() + 1 entries).
std::vector<std::size_t> offsets_from_counts(const std::vector<std::size_t>& counts) {
    std::vector<std::size_t> offsets(counts.size() + 1);
    std::size_t sum = 0;
    CancelTicker ticker;
    for (std::size_t v = 0; v < counts.size(); ++v) {
        ticker.tick();
        offsets[v] = sum;
        sum += counts[v];
    }
    offsets[counts.size()] = sum;
    return offsets;
}

void check_indices(std::size_t vertex_count, std::span<const Triangle> triangles) {
    CancelTicker ticker;
    for (const Triangle& t : triangles) {
        ticker.tick();
        CORVANE_CHECK(t[0] < vertex_count && t[1] < vertex_count && t[2] < vertex_count,
                      "smoothing: triangle index out of range");
    }
}

// Keeps the first occurrence of every value of run[0 .. n) in place, in order; returns the new
// length.
std::size_t dedup_keep_first(std::uint32_t* run, std::size_t n, std::vector<std::size_t>& scratch) {
    if (n <= kLinearDedupLimit) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t value = run[k];
            if (std::find(run, run + kept, value) == run + kept) run[kept++] = value;
        }
        return kept;
    }
    // Sort positions by value (ties by position), keep the first position of each value, then
    // restore the order of first meeting.
    scratch.resize(n);
    for (std::size_t k = 0; k < n; ++k) scratch[k] = k;
    std::sort(scratch.begin(), scratch.end(),
              [run](std::size_t a, std::size_t b) { return run[a] != run[b] ? run[a] < run[b] : a < b; });
    std::size_t firsts = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0 || run[scratch[k]] != run[scratch[k - 1]]) scratch[firsts++] = scratch[k];
    }
    scratch.resize(firsts);
    std::sort(scratch.begin(), scratch.end());
    for (std::size_t k = 0; k < firsts; ++k) run[k] = run[scratch[k]];
    return firsts;
}

// The neighbour lists in CSR form. Every edge (a, b) of every triangle, in triangle and edge
// order, first writes b into a's raw run and a into b's; keeping the first occurrence of each
// value of a run then gives exactly the order of first meeting.
NeighbourTable build_neighbour_table(std::size_t vertex_count, std::span<const Triangle> triangles) {
    check_indices(vertex_count, triangles);

    // Each corner lies on two edges of its triangle, so it contributes two raw entries. The serial
    // passes over the triangles check for a stop (a proxy can have millions of them).
    CancelTicker ticker;
    std::vector<std::size_t> raw_counts(vertex_count, 0);
    for (const Triangle& t : triangles) {
        ticker.tick();
        raw_counts[t[0]] += 2;
        raw_counts[t[1]] += 2;
        raw_counts[t[2]] += 2;
    }
    std::vector<std::size_t> raw_offsets = offsets_from_counts(raw_counts);
    // Every entry is written by the pass below, so the array starts uninitialised (zeroing a proxy's
    // tens of millions of entries first would be a long stretch without a stop check).
    const auto raw = std::make_unique_for_overwrite<std::uint32_t[]>(raw_offsets[vertex_count]);
    std::vector<std::size_t> cursor(raw_offsets.begin(), raw_offsets.end() - 1);
    for (const Triangle& t : triangles) {
        ticker.tick();
        for (int e = 0; e < 3; ++e) {
            std::uint32_t a = t[e];
            std::uint32_t b = t[(e + 1) % 3];
            raw[cursor[a]++] = b;
            raw[cursor[b]++] = a;
        }
    }

    std::vector<std::size_t>& counts = raw_counts;
    detail::parallel_ranges(vertex_count, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        std::vector<std::size_t> scratch;
        for (std::size_t v = v0; v < v1; ++v) {
            counts[v] =
                dedup_keep_first(raw.get() + raw_offsets[v], raw_offsets[v + 1] - raw_offsets[v], scratch);
        }
    });

    NeighbourTable table;
    table.offsets = offsets_from_counts(counts);
    table.items.resize(table.offsets[vertex_count]);
    detail::parallel_ranges(vertex_count, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t v = v0; v < v1; ++v) {
            std::copy_n(raw.get() + raw_offsets[v], counts[v], table.items.data() + table.offsets[v]);
        }
    });
    return table;
}

// One umbrella step with factor f: dst[i] = src[i] + f (mean of neighbours - src[i]).
void umbrella_step(const NeighbourTable& table, const Vec3* src, Vec3* dst, std::size_t n, double f) {
    detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t i = v0; i < v1; ++i) {
            std::size_t b = table.begin(i), e = table.end(i);
            Vec3 p = src[i];
            if (b == e) {
                dst[i] = p;
                continue;
            }
            Vec3 sum;
            for (std::size_t k = b; k < e; ++k) sum += src[table.items[k]];
            double count = static_cast<double>(e - b);
            Vec3 mean{sum.x / count, sum.y / count, sum.z / count};
            dst[i] = p + f * (mean - p);
        }
    });
}

// Triangles around each vertex in ascending triangle order, a triangle listed once per corner it
// has at that vertex, so gathering face normals per vertex adds them in the same order as
// scattering them triangle by triangle would.
NeighbourTable build_corner_table(std::size_t vertex_count, std::span<const Triangle> triangles) {
    CancelTicker ticker;
    std::vector<std::size_t> counts(vertex_count, 0);
    for (const Triangle& t : triangles) {
        ticker.tick();
        ++counts[t[0]];
        ++counts[t[1]];
        ++counts[t[2]];
    }
    NeighbourTable table;
    table.offsets = offsets_from_counts(counts);
    table.items.resize(table.offsets[vertex_count]);
    std::vector<std::size_t> cursor(table.offsets.begin(), table.offsets.end() - 1);
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        ticker.tick();
        for (std::uint32_t v : triangles[t]) table.items[cursor[v]++] = static_cast<std::uint32_t>(t);
    }
    return table;
}

constexpr std::size_t kSelfPair = ~std::size_t{0};

// For every neighbour slot, the index of its pair {i, j} among the pairs i < j (numbered with i
// ascending, then in list order), or kSelfPair where a vertex lists itself. Bilateral weights are
// symmetric in i and j, so each pair's weight is computed once and read from both ends.
std::vector<std::size_t> slot_pairs(const NeighbourTable& table,
                                    const std::vector<std::size_t>& pair_offsets) {
    const std::size_t n = table.offsets.size() - 1;
    std::vector<std::size_t> slot_pair(table.items.size());
    std::vector<std::size_t> lower_counts(n);
    detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t i = v0; i < v1; ++i) {
            std::size_t pair = pair_offsets[i], lower = 0;
            for (std::size_t k = table.begin(i); k < table.end(i); ++k) {
                std::uint32_t j = table.items[k];
                if (i < j) slot_pair[k] = pair++;
                if (j == i) slot_pair[k] = kSelfPair;
                if (j < i) ++lower;
            }
            lower_counts[i] = lower;
        }
    });

    // Each vertex's smaller neighbours with their pair numbers, sorted by neighbour (filled with
    // the smaller end ascending).
    struct Lower {
        std::uint32_t vertex;
        std::size_t pair;
    };
    const std::vector<std::size_t> lower_offsets = offsets_from_counts(lower_counts);
    std::vector<Lower> lower(lower_offsets[n]);
    std::vector<std::size_t> cursor(lower_offsets.begin(), lower_offsets.end() - 1);
    CancelTicker ticker;
    for (std::size_t i = 0; i < n; ++i) {
        ticker.tick();
        for (std::size_t k = table.begin(i); k < table.end(i); ++k) {
            std::uint32_t j = table.items[k];
            if (i < j) lower[cursor[j]++] = {static_cast<std::uint32_t>(i), slot_pair[k]};
        }
    }
    detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t i = v0; i < v1; ++i) {
            const Lower* first = lower.data() + lower_offsets[i];
            const Lower* last = lower.data() + lower_offsets[i + 1];
            for (std::size_t k = table.begin(i); k < table.end(i); ++k) {
                std::uint32_t j = table.items[k];
                if (j >= i) continue;
                const Lower* hit = std::lower_bound(
                    first, last, j, [](const Lower& e, std::uint32_t v) { return e.vertex < v; });
                slot_pair[k] = hit->pair;
            }
        }
    });
    return slot_pair;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> neighbour_lists(std::size_t vertex_count,
                                                        std::span<const Triangle> triangles) {
    NeighbourTable table = build_neighbour_table(vertex_count, triangles);
    std::vector<std::vector<std::uint32_t>> lists(vertex_count);
    for (std::size_t v = 0; v < vertex_count; ++v) {
        lists[v].assign(table.items.begin() + static_cast<std::ptrdiff_t>(table.begin(v)),
                        table.items.begin() + static_cast<std::ptrdiff_t>(table.end(v)));
    }
    return lists;
}

void taubin_smooth(std::span<Vec3> positions, std::span<const Triangle> triangles, std::uint64_t iterations,
                   double lambda) {
    const std::size_t n = positions.size();
    if (n == 0 || iterations == 0) return;

    NeighbourTable table = build_neighbour_table(n, triangles);
    // Places the filter's pass-band frequency at 0.1 (1/lambda + 1/mu = 0.1).
    const double mu = -lambda / (1.0 - 0.1 * lambda);
    std::vector<Vec3> scratch(n);

    ProgressStage stage("Taubin smooth", iterations);
    for (std::uint64_t k = 0; k < iterations; ++k) {
        stage.report(k);
        // Shrink into the scratch buffer, inflate back into the positions.
        umbrella_step(table, positions.data(), scratch.data(), n, lambda);
        umbrella_step(table, scratch.data(), positions.data(), n, mu);
    }
    stage.finish();
}

void bilateral_smooth(std::span<Vec3> positions, std::span<const Triangle> triangles,
                      std::uint64_t iterations, double sigma_n) {
    const std::size_t n = positions.size();
    if (n == 0 || iterations == 0) return;

    NeighbourTable table = build_neighbour_table(n, triangles);
    NeighbourTable corners = build_corner_table(n, triangles);

    // Slots for the lengths of the neighbouring pairs i < j, in the order (i ascending, list
    // order): summed in that order, they give the spatial scale.
    std::vector<std::size_t> pair_counts(n, 0);
    detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
        for (std::size_t i = v0; i < v1; ++i) {
            std::size_t c = 0;
            for (std::size_t k = table.begin(i); k < table.end(i); ++k) c += (i < table.items[k]) ? 1 : 0;
            pair_counts[i] = c;
        }
    });
    const std::vector<std::size_t> pair_offsets = offsets_from_counts(pair_counts);
    const std::size_t pair_count = pair_offsets[n];
    std::vector<double> pair_lengths(pair_count);
    std::vector<double> pair_weights(pair_count);
    const std::vector<std::size_t> slot_pair = slot_pairs(table, pair_offsets);

    std::vector<Vec3> face_normals(triangles.size());
    std::vector<Vec3> normals(n);
    std::vector<Vec3> next(n);
    Vec3* cur = positions.data();
    Vec3* nxt = next.data();
    const double two_sigma2 = 2.0 * sigma_n * sigma_n;

    ProgressStage stage("bilateral smooth", iterations);
    for (std::uint64_t it = 0; it < iterations; ++it) {
        stage.report(it);

        // Area-weighted vertex normals, unit length where the sum is not degenerate.
        detail::parallel_ranges(triangles.size(), kTriangleGrain, [&](std::size_t t0, std::size_t t1) {
            for (std::size_t t = t0; t < t1; ++t) {
                const Triangle& tri = triangles[t];
                Vec3 a = cur[tri[0]];
                face_normals[t] = cross(cur[tri[1]] - a, cur[tri[2]] - a);
            }
        });
        detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
            for (std::size_t v = v0; v < v1; ++v) {
                Vec3 acc;
                for (std::size_t k = corners.begin(v); k < corners.end(v); ++k)
                    acc += face_normals[corners.items[k]];
                double len = length(acc);
                if (len > 1e-12) acc = Vec3{acc.x / len, acc.y / len, acc.z / len};
                normals[v] = acc;
            }
        });

        // Spatial scale: mean edge length over the neighbouring pairs.
        detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
            for (std::size_t i = v0; i < v1; ++i) {
                std::size_t slot = pair_offsets[i];
                for (std::size_t k = table.begin(i); k < table.end(i); ++k) {
                    std::uint32_t j = table.items[k];
                    if (i < j) pair_lengths[slot++] = length(cur[i] - cur[j]);
                }
            }
        });
        double g = 1.0;
        if (pair_count > 0) {
            double sum = 0.0;
            for (double l : pair_lengths) sum += l;
            g = sum / static_cast<double>(pair_count);
        }
        const double two_g2 = 2.0 * g * g;

        // Weight of neighbour j for vertex i: falls off with distance and with the normals' angle.
        auto weight = [&](std::size_t i, std::uint32_t j) {
            Vec3 d = cur[j] - cur[i];
            double ws = std::exp(-length_squared(d) / two_g2);
            double wn = std::exp(-std::max(0.0, 1.0 - dot(normals[i], normals[j])) / two_sigma2);
            return ws * wn;
        };
        detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
            for (std::size_t i = v0; i < v1; ++i) {
                std::size_t slot = pair_offsets[i];
                for (std::size_t k = table.begin(i); k < table.end(i); ++k) {
                    std::uint32_t j = table.items[k];
                    if (i < j) pair_weights[slot++] = weight(i, j);
                }
            }
        });

        detail::parallel_ranges(n, kVertexGrain, [&](std::size_t v0, std::size_t v1) {
            for (std::size_t i = v0; i < v1; ++i) {
                Vec3 p = cur[i];
                double weight_sum = 0.0;
                Vec3 shift;
                for (std::size_t k = table.begin(i); k < table.end(i); ++k) {
                    std::uint32_t j = table.items[k];
                    double w = slot_pair[k] == kSelfPair ? weight(i, j) : pair_weights[slot_pair[k]];
                    weight_sum += w;
                    shift += w * (cur[j] - p);
                }
                // An empty list leaves weight_sum at 0, so the vertex keeps its position.
                nxt[i] = weight_sum > 1e-12
                             ? p + Vec3{shift.x / weight_sum, shift.y / weight_sum, shift.z / weight_sum}
                             : p;
            }
        });
        std::swap(cur, nxt);
    }
    if (cur != positions.data()) std::copy(next.begin(), next.end(), positions.begin());
    stage.finish();
}

}  // namespace corvane
