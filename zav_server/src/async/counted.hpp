#pragma once
// A shared handle on a block's state that counts its own copies, for the sending
// ends of the channels: the block learns when the last sender is gone.

#include <memory>
#include <mutex>
#include <utility>

namespace zav::async::detail {

// `Count` says which counter of `State` this handle keeps (`count(state)`) and what
// happens when the last copy goes (`last_gone(state)`, called under `state.mutex`).
template <typename State, typename Count>
class CountedRef {
public:
    CountedRef() = default;
    explicit CountedRef(std::shared_ptr<State> state) : state_(std::move(state)) { acquire(); }
    CountedRef(const CountedRef& other) : state_(other.state_) { acquire(); }
    CountedRef(CountedRef&& other) noexcept = default;
    CountedRef& operator=(CountedRef other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~CountedRef() { release(); }

    State* get() const { return state_.get(); }
    State* operator->() const { return state_.get(); }
    State& operator*() const { return *state_; }
    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<State>& shared() const { return state_; }

private:
    void acquire() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++Count::count(*state_);
    }
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--Count::count(*state_) == 0) Count::last_gone(*state_);
    }

    std::shared_ptr<State> state_;
};

}  // namespace zav::async::detail
