// The run token: its poll hook, the stop inside parallel loops, and the per-thread current token.
#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "core/detail/parallel.hpp"
#include "core/detail/stable_sort.hpp"

namespace corvane {
namespace {

// Shared between the test and the poll hook: the number of polls so far, the poll number at which
// the hook first reports a stop, and the thread that ran the latest poll.
struct Counter {
    std::atomic<int> polls{0};
    int stop_at = 1;
    std::thread::id thread;
};

// The token's poll hook; the context is the test's Counter. It returns true once the running count
// reaches stop_at, so with stop_at = 2 the first call gives 1 (keep going) and the second gives 2
// (stop).
bool count_poll(void* context) {
    auto* c = static_cast<Counter*>(context);
    c->thread = std::this_thread::get_id();
    return ++c->polls >= c->stop_at;
}

// With no scope open there is no current token, and a check then neither polls nor throws.
TEST(Cancel, ChecksOutsideARunDoNothing) {
    EXPECT_EQ(current_cancel_token(), nullptr);
    EXPECT_NO_THROW(check_cancel());
}

// With a 30 ms interval and stop_at = 2: the first check polls (count 1, no stop), the second
// falls inside the interval and does not poll, and after a 40 ms sleep the next check polls (count
// 2) and throws.
TEST(Cancel, HookPollsOnceAnIntervalAndAStopThrows) {
    Counter c;
    c.stop_at = 2;
    CancelToken token(&count_poll, &c, std::chrono::milliseconds(30));
    CancelScope scope(&token);
    check_cancel();  // the first check polls at once
    check_cancel();  // within the interval: no poll
    EXPECT_EQ(c.polls.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_THROW(check_cancel(), RunCancelled);
    EXPECT_EQ(c.polls.load(), 2);
    // Once stopped, the token remembers it, so the hook count stays at 2.
    EXPECT_THROW(check_cancel(), RunCancelled);  // stays stopped, without polling again
    EXPECT_EQ(c.polls.load(), 2);
}

// Each scope installs its token and puts back the one it found when destroyed, so scopes must
// close in reverse order of opening.
TEST(Cancel, ScopesNestAndRestore) {
    CancelToken outer, inner;
    {
        CancelScope a(&outer);
        {
            CancelScope b(&inner);
            EXPECT_EQ(current_cancel_token(), &inner);
        }
        EXPECT_EQ(current_cancel_token(), &outer);
    }
    EXPECT_EQ(current_cancel_token(), nullptr);
}

// A 1 ms interval with stop_at = 3, so the third poll stops the run partway through the loop.
TEST(Cancel, StopLeavesParallelLoopsEarlyAndOnlyTheOwnerPolls) {
    Counter c;
    c.stop_at = 3;
    CancelToken token(&count_poll, &c, std::chrono::milliseconds(1));
    CancelScope scope(&token);
    std::atomic<std::size_t> done{0};
    // 1 << 20 = 1048576 indices.
    const std::size_t n = 1 << 20;
    EXPECT_THROW(detail::parallel_ranges(n, 1,
                                         [&](std::size_t b, std::size_t e) {
                                             // Nested loops see the same run.
                                             EXPECT_EQ(current_cancel_token(), &token);
                                             // The sleep keeps each range busy long enough for
                                             // several poll intervals to pass while the loop runs.
                                             std::this_thread::sleep_for(std::chrono::microseconds(200));
                                             done += e - b;
                                         }),
                 RunCancelled);
    EXPECT_TRUE(token.cancelled());
    // Fewer than n indices were processed, so the stop cut the loop short instead of letting it
    // finish.
    EXPECT_LT(done.load(), n);
    // The last poll ran on the test thread, the one that opened the scope, even though ranges ran
    // on other threads.
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    // A stopped run stops every later loop at once.
    EXPECT_THROW(detail::parallel_each(8, 1, [](std::size_t) {}), RunCancelled);
}

// The token is built on another thread, so on this thread the hook is never called (polls stay 0),
// yet an explicit cancel() still makes the next check throw.
TEST(Cancel, TokenOfAnotherThreadIsNeverPolledHere) {
    Counter c;
    CancelToken* token = nullptr;
    // The join makes sure the pointer is set before the scope below uses it.
    std::thread([&] { token = new CancelToken(&count_poll, &c); }).join();
    {
        CancelScope scope(token);
        EXPECT_NO_THROW(check_cancel());
        token->cancel();
        EXPECT_THROW(check_cancel(), RunCancelled);
    }
    EXPECT_EQ(c.polls.load(), 0);
    delete token;
}

// Each item carries its original index as its second member, so any tie put out of order makes the
// result differ from std::stable_sort.
TEST(Cancel, SortInPiecesIsTheStableSortAndStops) {
    // Few distinct keys, so stability decides most of the order; lengths below one chunk, at a
    // run boundary, and with an odd last run.
    std::mt19937 rng(5);
    for (const std::size_t n :
         {std::size_t{1000}, 4 * detail::kStableSortChunk, 5 * detail::kStableSortChunk + 77}) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> items(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Keys fall in 0..49, so each key is shared by many items.
            items[i] = {static_cast<std::uint32_t>(rng() % 50), static_cast<std::uint32_t>(i)};
        }
        auto expected = items;
        auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
        std::stable_sort(expected.begin(), expected.end(), by_key);
        detail::stable_sort_in_pieces(items.begin(), items.end(), by_key);
        EXPECT_EQ(items, expected) << n;
    }
    // Three chunks of equal values; the token is cancelled before the sort starts, so the sort
    // throws instead of returning.
    std::vector<int> values(3 * detail::kStableSortChunk, 1);
    CancelToken token;
    CancelScope scope(&token);
    token.cancel();
    EXPECT_THROW(detail::stable_sort_in_pieces(values.begin(), values.end(), std::less<int>()), RunCancelled);
}

}  // namespace
}  // namespace corvane
