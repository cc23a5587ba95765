// The run token's poll and the per-thread current token.
#include "core/cancel.hpp"

namespace corvane {
namespace {

// The run whose work this thread is doing, and whether this thread may call its poll hook.
thread_local CancelToken* t_token = nullptr;
thread_local bool t_own = false;

}  // namespace

CancelToken::CancelToken(PollHook hook, void* context, std::chrono::milliseconds interval)
    : hook_(hook), context_(context), interval_(interval) {}

void CancelToken::poll_if_due() {
    if (cancelled()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_poll_) return;
    next_poll_ = now + interval_;
    if (hook_(context_)) cancel();
}

CancelScope::CancelScope(CancelToken* token) : saved_token_(t_token), saved_own_(t_own) {
    t_token = token;
    t_own = token != nullptr && token->owner() == std::this_thread::get_id();
}

CancelScope::~CancelScope() {
    t_token = saved_token_;
    t_own = saved_own_;
}

CancelToken* current_cancel_token() { return t_token; }

void check_cancel() {
    if (CancelToken* token = t_token) token->check(t_own);
}

namespace detail {

WorkItemScope::WorkItemScope(CancelToken* token)
    : saved_token_(t_token), saved_own_(t_own), changed_(token != t_token) {
    // Work of the run already current here (the common case) keeps the thread's poll right; work
    // of another run never polls.
    if (changed_) {
        t_token = token;
        t_own = false;
    }
}

WorkItemScope::~WorkItemScope() {
    if (changed_) {
        t_token = saved_token_;
        t_own = saved_own_;
    }
}

}  // namespace detail
}  // namespace corvane
