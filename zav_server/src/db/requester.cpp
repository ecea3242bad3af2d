// The requester of a request's database operations: the calls it has queued, dropped unbegun
// once its client has gone, until one that may write has begun.

#include "db/driver.hpp"

#include <algorithm>

namespace zav::db {

void Requester::gone() {
    std::vector<std::shared_ptr<detail::BlockingCall>> calls;
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
        if (!wrote_) {
            for (const auto& queued : queued_) {
                if (auto call = queued.lock()) calls.push_back(std::move(call));
            }
        }
        queued_.clear();
    }
    // Each call's lock apart from the requester's: a call that begins takes the requester's
    // under its own (RequesterCalls::begin), and finds its requester gone if it comes later.
    for (const auto& call : calls) {
        std::lock_guard lock(call->mutex);
        if (call->phase != detail::BlockingCall::Phase::queued) continue;
        call->phase = detail::BlockingCall::Phase::dropped;
        if (call->waiter) call->waiter->cancel();
    }
}

bool Requester::dropping() const {
    std::lock_guard lock(mutex_);
    return gone_ && !wrote_;
}

namespace detail {

void RequesterCalls::enter(Requester& requester, const std::shared_ptr<BlockingCall>& call) {
    std::lock_guard lock(requester.mutex_);
    if (requester.gone_ && !requester.wrote_) throw ClientGone();
    if (requester.gone_) return;  // nothing more is dropped
    // The calls that ended are no longer kept: as many are kept as a request has at once.
    std::erase_if(requester.queued_, [](const std::weak_ptr<BlockingCall>& queued) { return queued.expired(); });
    requester.queued_.push_back(call);
}

bool RequesterCalls::begin(Requester& requester, bool writes) {
    std::lock_guard lock(requester.mutex_);
    if (requester.gone_ && !requester.wrote_) return false;
    if (writes) requester.wrote_ = true;
    return true;
}

bool begin_call(BlockingCall& call, Requester* requester, bool writes) {
    // Its caller gave up, or its request's client has gone.
    if (call.phase != BlockingCall::Phase::queued) return false;
    if (requester && !RequesterCalls::begin(*requester, writes)) {
        call.phase = BlockingCall::Phase::dropped;
        if (call.waiter) call.waiter->cancel();
        return false;
    }
    call.phase = BlockingCall::Phase::running;
    return true;
}

}  // namespace detail
}  // namespace zav::db
