// The one wrapper over the work pool (oneTBB's default arena). Bodies run concurrently on
// disjoint index ranges; results never depend on how the pool splits the range.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/cancel.hpp"

namespace corvane::detail {

// A loop's range is handed to its body in at least this many pieces (when its grain allows), with
// a stop check before each: a stopped run leaves every loop within one piece's work.
inline constexpr std::size_t kCancelPieces = 1024;

// body(begin, end) over [0, n), called concurrently on disjoint ranges of at least `grain` items.
// A stopped run (check_cancel) throws out of the loop; the pool cancels the loop's remaining
// tasks and rethrows on the calling thread.
template <class F>
void parallel_ranges(std::size_t n, std::size_t grain, F&& body) {
    if (n == 0) return;
    const std::size_t g = grain == 0 ? 1 : grain;
    const std::size_t piece = std::max(g, n / kCancelPieces);
    CancelToken* token = current_cancel_token();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, g),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          WorkItemScope item(token);
                          for (std::size_t b = r.begin(); b < r.end();) {
                              check_cancel();
                              const std::size_t e = r.end() - b > piece ? b + piece : r.end();
                              body(b, e);
                              b = e;
                          }
                      });
}

// body(i) for every i in [0, n).
template <class F>
void parallel_each(std::size_t n, std::size_t grain, F&& body) {
    parallel_ranges(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(i);
    });
}

// first() and second() side by side; each may run parallel loops of its own, whose idle moments
// the other fills.
template <class F, class G>
void parallel_pair(F&& first, G&& second) {
    parallel_each(2, 1, [&](std::size_t i) {
        if (i == 0) {
            first();
        } else {
            second();
        }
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
