// A stable sort for long serial stretches of work: the range is sorted in fixed chunks side by
// side, then the neighbouring runs are merged pairwise, round by round. Every chunk and every merge
// is a work item of the pool, so a stopped run leaves the sort within one of them (std::stable_sort
// of millions of items is a long stretch without a stop check). The result is std::stable_sort's:
// the chunks and merges keep the order of equal items, and the split is fixed by the range's length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "core/detail/parallel.hpp"

namespace corvane::detail {

inline constexpr std::size_t kStableSortChunk = std::size_t{1} << 15;

template <class It, class Less>
void stable_sort_in_pieces(It first, It last, Less less) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    if (n <= kStableSortChunk) {
        std::stable_sort(first, last, less);
        return;
    }
    auto at = [&](std::size_t i) { return first + static_cast<std::ptrdiff_t>(std::min(i, n)); };
    const std::size_t chunks = (n + kStableSortChunk - 1) / kStableSortChunk;
    parallel_each(chunks, 1, [&](std::size_t c) {
        std::stable_sort(at(c * kStableSortChunk), at((c + 1) * kStableSortChunk), less);
    });
    for (std::size_t run = kStableSortChunk; run < n; run *= 2) {
        const std::size_t pairs = (n + 2 * run - 1) / (2 * run);
        parallel_each(pairs, 1, [&](std::size_t p) {
            const std::size_t lo = p * 2 * run;
            if (lo + run < n) std::inplace_merge(at(lo), at(lo + run), at(lo + 2 * run), less);
        });
    }
}

}  // namespace corvane::detail
