// Pinhole repair: finds short closed chains of boundary edges and closes each with a triangle fan
// wound like the surrounding surface.
#include "core/repair.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/detail/hash.hpp"
#include "core/detail/parallel.hpp"

namespace corvane {
namespace {

// Use counts of undirected edges. The input's sides are held in buckets by their lower vertex,
// each sorted by the higher vertex (a counting sort, so no hashing of the whole mesh); a count is
// the length of a run in one bucket. Edges added by fans are counted in a small map on top.
class EdgeUseCounts {
public:
    EdgeUseCounts(std::span<const Triangle> triangles, std::uint64_t vertex_count)
        : begin_(vertex_count + 1, 0), higher_(3 * triangles.size()) {
        // Serial passes over millions of triangles: a stopped run leaves within a thousand.
        CancelTicker ticker;
        for (const Triangle& t : triangles) {
            ticker.tick();
            for (int c = 0; c < 3; ++c) ++begin_[std::min(t[c], t[(c + 1) % 3]) + 1];
        }
        for (std::size_t v = 0; v < vertex_count; ++v) begin_[v + 1] += begin_[v];
        std::vector<std::uint64_t> fill(begin_.begin(), begin_.end() - 1);
        for (const Triangle& t : triangles) {
            ticker.tick();
            for (int c = 0; c < 3; ++c) {
                const auto [lo, hi] = std::minmax(t[c], t[(c + 1) % 3]);
                higher_[fill[lo]++] = hi;
            }
        }
        detail::parallel_ranges(vertex_count, 4096, [&](std::size_t b, std::size_t e) {
            for (std::size_t v = b; v < e; ++v)
                std::sort(higher_.begin() + begin_[v], higher_.begin() + begin_[v + 1]);
        });
    }

    // Flags both ends of every edge used exactly once; returns the number of such edges.
    std::size_t mark_boundary_vertices(std::vector<std::uint8_t>& on_boundary) const {
        std::size_t edges = 0;
        CancelTicker ticker;
        for (std::size_t lo = 0; lo + 1 < begin_.size(); ++lo) {
            ticker.tick();
            for (std::uint64_t a = begin_[lo], end = begin_[lo + 1]; a < end;) {
                std::uint64_t b = a + 1;
                while (b < end && higher_[b] == higher_[a]) ++b;
                if (b - a == 1) {
                    on_boundary[lo] = 1;
                    on_boundary[higher_[a]] = 1;
                    ++edges;
                }
                a = b;
            }
        }
        return edges;
    }

    std::uint32_t count(std::uint32_t a, std::uint32_t b) const {
        const auto [lo, hi] = std::minmax(a, b);
        std::uint32_t n = 0;
        if (std::size_t{lo} + 1 < begin_.size()) {
            const auto first = higher_.begin() + begin_[lo], last = higher_.begin() + begin_[lo + 1];
            const auto run = std::equal_range(first, last, hi);
            n = static_cast<std::uint32_t>(run.second - run.first);
        }
        if (!added_.empty()) {
            const auto it = added_.find(std::pair{lo, hi});
            if (it != added_.end()) n += it->second;
        }
        return n;
    }

    void add(std::uint32_t a, std::uint32_t b) { ++added_[std::minmax(a, b)]; }

private:
    std::vector<std::uint64_t> begin_;  // bucket of lower vertex v: [begin_[v], begin_[v + 1])
    std::vector<std::uint32_t> higher_;
    detail::FlatMap<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> added_;
};

// Boundary successor lists, kept in insertion order and used as stacks (pop from the back).
class SuccessorStacks {
public:
    // pairs: (vertex, successor) in scan order.
    explicit SuccessorStacks(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        succ_.reserve(pairs.size());
        for (const auto& [v, s] : pairs) {
            if (vertices_.empty() || vertices_.back() != v) {
                vertices_.push_back(v);
                begin_.push_back(succ_.size());
                end_.push_back(succ_.size());
            }
            succ_.push_back(s);
            ++end_.back();
        }
    }

    // Vertices that have a list, in ascending order.
    const std::vector<std::uint32_t>& vertices() const { return vertices_; }

    // Pops the last successor of v; false when v has no list or it is empty.
    bool pop(std::uint32_t v, std::uint32_t& out) {
        const auto it = std::lower_bound(vertices_.begin(), vertices_.end(), v);
        if (it == vertices_.end() || *it != v) return false;
        const std::size_t i = static_cast<std::size_t>(it - vertices_.begin());
        if (end_[i] == begin_[i]) return false;
        out = succ_[--end_[i]];
        return true;
    }

private:
    std::vector<std::uint32_t> vertices_;
    std::vector<std::size_t> begin_, end_;
    std::vector<std::uint32_t> succ_;
};

constexpr std::size_t kNoApex = ~std::size_t{0};

// The first loop position whose fan adds no diagonal that is already an edge: a diagonal in use
// would end up on three or more triangles. kNoApex when every position has one.
std::size_t choose_apex(const std::vector<std::uint32_t>& loop, const EdgeUseCounts& counts) {
    const std::size_t u = loop.size();
    if (u == 3) return 0;
    for (std::size_t l = 0; l < u; ++l) {
        bool free = true;
        for (std::size_t m = 2; m + 2 <= u && free; ++m) free = counts.count(loop[l], loop[(l + m) % u]) == 0;
        if (free) return l;
    }
    return kNoApex;
}

// A triangulation of the loop none of whose diagonals is an edge already (nor used twice by the
// triangulation itself), found by trying each apex over the polygon's last side, first to last,
// and recursing into the two parts. Loops of up to kMaxPinholeLoop vertices have at most 132
// triangulations, so trying them all costs nothing. Appends the triangles wound like the loop;
// false (and nothing appended) when there is none.
class LoopTriangulator {
public:
    LoopTriangulator(const std::vector<std::uint32_t>& loop, const EdgeUseCounts& counts)
        : loop_(loop), counts_(counts) {}

    bool run(std::vector<Triangle>& out) {
        out_.clear();
        diagonals_.clear();
        if (!part(0, loop_.size() - 1)) return false;
        out.insert(out.end(), out_.begin(), out_.end());
        return true;
    }

private:
    // Triangulates the polygon loop[i..j] whose side (i, j) is a loop edge or a diagonal.
    bool part(std::size_t i, std::size_t j) {
        if (j - i < 2) return true;
        for (std::size_t k = i + 1; k < j; ++k) {
            const std::size_t mark_out = out_.size(), mark_diag = diagonals_.size();
            if (take(i, k) && take(k, j)) {
                out_.push_back({loop_[i], loop_[k], loop_[j]});
                if (part(i, k) && part(k, j)) return true;
            }
            out_.resize(mark_out);
            diagonals_.resize(mark_diag);
        }
        return false;
    }
    // Accepts the side (a, b) of a new triangle: a loop edge, or a diagonal that is free.
    bool take(std::size_t a, std::size_t b) {
        if (b - a == 1) return true;
        const std::uint32_t x = loop_[a], y = loop_[b];
        if (counts_.count(x, y) != 0) return false;
        const std::pair<std::uint32_t, std::uint32_t> key = std::minmax(x, y);
        if (std::find(diagonals_.begin(), diagonals_.end(), key) != diagonals_.end()) return false;
        diagonals_.push_back(key);
        return true;
    }

    const std::vector<std::uint32_t>& loop_;
    const EdgeUseCounts& counts_;
    std::vector<Triangle> out_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> diagonals_;
};

// Splits a closed walk that passes a vertex more than once into simple loops: each time the walk
// comes back to a vertex it has on its path, the stretch since that vertex is one loop.
void split_simple_loops(const std::vector<std::uint32_t>& walk,
                        std::vector<std::vector<std::uint32_t>>& loops) {
    loops.clear();
    std::vector<std::uint32_t> path;
    for (const std::uint32_t x : walk) {
        const auto at = std::find(path.begin(), path.end(), x);
        if (at != path.end()) {
            loops.emplace_back(at, path.end());
            path.erase(at + 1, path.end());
        } else {
            path.push_back(x);
        }
    }
    loops.push_back(std::move(path));
}

}  // namespace

std::size_t seal_pinholes(std::vector<Triangle>& triangles, std::size_t max_loop) {
    if (triangles.empty()) return 0;
    std::uint32_t max_index = 0;
    CancelTicker ticker;
    for (const Triangle& t : triangles) {
        ticker.tick();
        max_index = std::max({max_index, t[0], t[1], t[2]});
    }
    // Indices are below the vertex count, so a per-vertex table is no larger than the positions.
    EdgeUseCounts counts(triangles, std::uint64_t{max_index} + 1);

    // A closed mesh (the usual case) stops here, after one pass over the sorted edges.
    std::vector<std::uint8_t> on_boundary(std::uint64_t{max_index} + 1, 0);
    if (counts.mark_boundary_vertices(on_boundary) == 0) return 0;

    // Boundary sides (s, v), used by exactly one triangle side: v gets s as a successor, so walks
    // run against the winding of the existing surface.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> boundary;
    for (const Triangle& t : triangles) {
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t s = t[c], v = t[(c + 1) % 3];
            if (on_boundary[s] && on_boundary[v] && counts.count(s, v) == 1) boundary.emplace_back(v, s);
        }
    }
    SuccessorStacks stacks(std::move(boundary));

    std::size_t sealed = 0;
    std::vector<std::uint32_t> loop;
    std::vector<std::vector<std::uint32_t>> simple;
    const std::vector<std::uint32_t> starts = stacks.vertices();
    for (const std::uint32_t start : starts) {
        std::uint32_t t;
        while (stacks.pop(start, t)) {
            loop.assign({start, t});
            std::size_t steps = 0;
            bool closed = false;
            for (;;) {
                if (steps >= max_loop) break;
                if (t == start) {
                    closed = true;
                    break;
                }
                if (!stacks.pop(t, t)) break;
                loop.push_back(t);
                ++steps;
            }
            if (!closed) continue;
            loop.pop_back();
            const std::size_t u = loop.size();
            if (u > max_loop || u < 3) continue;

            // A walk through one vertex twice would give fan triangles with a repeated index.
            split_simple_loops(loop, simple);
            for (std::vector<std::uint32_t>& l : simple) {
                if (l.size() < 3) continue;
                const std::size_t first = triangles.size();
                const std::size_t apex = choose_apex(l, counts);
                if (apex != kNoApex) {
                    std::rotate(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(apex), l.end());
                    for (std::size_t i = 1; i + 1 < l.size(); ++i) {
                        triangles.push_back({l[0], l[i], l[i + 1]});
                    }
                } else if (!LoopTriangulator(l, counts).run(triangles)) {
                    continue;  // every way to close it would make an edge non-manifold
                }
                for (std::size_t k = first; k < triangles.size(); ++k) {
                    const Triangle fan = triangles[k];
                    counts.add(fan[0], fan[1]);
                    counts.add(fan[1], fan[2]);
                    counts.add(fan[2], fan[0]);
                }
                ++sealed;
            }
        }
    }
    return sealed;
}

}  // namespace corvane
