// The two sides of a "one worker against many" comparison. The many side runs in an explicit arena
// of at least four threads (more on a machine with more processors), with the pool's thread limit
// raised to match, so the work is split across threads even on a one- or two-core runner.
#pragma once

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <utility>

namespace corvane::test {

inline int many_workers() { return std::max(4, tbb::info::default_concurrency()); }

template <class F>
decltype(auto) with_one_worker(F&& f) {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    return std::forward<F>(f)();
}

template <class F>
decltype(auto) with_many_workers(F&& f) {
    const int n = many_workers();
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
    tbb::task_arena arena(n);
    return arena.execute(std::forward<F>(f));
}

}  // namespace corvane::test
