// The run token: its poll hook, the stop inside parallel loops, and the per-thread current token.
#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/detail/parallel.hpp"

namespace corvane {
namespace {

struct Counter {
    std::atomic<int> polls{0};
    int stop_at = 1;
    std::thread::id thread;
};

bool count_poll(void* context) {
    auto* c = static_cast<Counter*>(context);
    c->thread = std::this_thread::get_id();
    return ++c->polls >= c->stop_at;
}

TEST(Cancel, ChecksOutsideARunDoNothing) {
    EXPECT_EQ(current_cancel_token(), nullptr);
    EXPECT_NO_THROW(check_cancel());
}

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
    EXPECT_THROW(check_cancel(), RunCancelled);  // stays stopped, without polling again
    EXPECT_EQ(c.polls.load(), 2);
}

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

TEST(Cancel, StopLeavesParallelLoopsEarlyAndOnlyTheOwnerPolls) {
    Counter c;
    c.stop_at = 3;
    CancelToken token(&count_poll, &c, std::chrono::milliseconds(1));
    CancelScope scope(&token);
    std::atomic<std::size_t> done{0};
    const std::size_t n = 1 << 20;
    EXPECT_THROW(detail::parallel_ranges(n, 1,
                                         [&](std::size_t b, std::size_t e) {
                                             // Nested loops see the same run.
                                             EXPECT_EQ(current_cancel_token(), &token);
                                             std::this_thread::sleep_for(std::chrono::microseconds(200));
                                             done += e - b;
                                         }),
                 RunCancelled);
    EXPECT_TRUE(token.cancelled());
    EXPECT_LT(done.load(), n);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    // A stopped run stops every later loop at once.
    EXPECT_THROW(detail::parallel_each(8, 1, [](std::size_t) {}), RunCancelled);
}

TEST(Cancel, TokenOfAnotherThreadIsNeverPolledHere) {
    Counter c;
    CancelToken* token = nullptr;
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

}  // namespace
}  // namespace corvane
