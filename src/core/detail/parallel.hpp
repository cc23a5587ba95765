// The one wrapper over the work pool (oneTBB's default arena). Bodies run concurrently on
// disjoint index ranges; results never depend on how the pool splits the range.
#pragma once

#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace corvane::detail {

// body(begin, end) over [0, n), called concurrently on disjoint ranges of at least `grain` items.
template <class F>
void parallel_ranges(std::size_t n, std::size_t grain, F&& body) {
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// body(i) for every i in [0, n).
template <class F>
void parallel_each(std::size_t n, std::size_t grain, F&& body) {
    parallel_ranges(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(i);
    });
}

// Ordered map-and-collect: out[i] = make(i), computed in parallel, kept in index order.
template <class T, class F>
std::vector<T> parallel_collect(std::size_t n, F&& make) {
    std::vector<T> out(n);
    parallel_each(n, 1, [&](std::size_t i) { out[i] = make(i); });
    return out;
}

}  // namespace corvane::detail
