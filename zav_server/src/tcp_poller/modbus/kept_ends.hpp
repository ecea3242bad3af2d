#pragma once
// A list that keeps the first and the last of what is added to it, within a number of items
// and of bytes at each end, and counts everything: what it leaves out always lies in one run
// between the items kept of the start and those kept of the end. A poll's exchange log and
// its log lines are kept so (the start tells how the poll began, the end how it ended), so
// that a poll of any length holds and stores a bounded log that still names what it left out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace zav::modbus {

// How many items, and how many bytes of them (as the owner counts an item's cost), are kept
// of the start and of the end.
struct EndsBounds {
    std::size_t first = 0;
    std::size_t first_bytes = 0;
    std::size_t last = 0;
    std::size_t last_bytes = 0;
};

template <typename T>
class KeptEnds {
public:
    using value_type = T;
    using const_iterator = typename std::deque<T>::const_iterator;
    using iterator = const_iterator;

    explicit KeptEnds(EndsBounds bounds) : bounds_(bounds) {}

    // Adds `item`, which costs `cost` bytes. The start takes items while both its bounds
    // hold; the first that does not fit closes it, and from then on every item goes to the
    // end, whose oldest items are left out as it outgrows its bounds. An item that alone
    // outgrows the end's bytes is left out with every item of the end before it.
    void push(T item, std::size_t cost) {
        ++seen_;
        if (open_ && first_kept_ < bounds_.first && first_bytes_ + cost <= bounds_.first_bytes) {
            kept_.push_back(std::move(item));
            costs_.push_back(cost);
            ++first_kept_;
            first_bytes_ += cost;
            return;
        }
        open_ = false;
        if (bounds_.last == 0 || cost > bounds_.last_bytes) {
            while (kept_.size() > first_kept_) drop_oldest_of_end();
            ++left_out_;
            return;
        }
        kept_.push_back(std::move(item));
        costs_.push_back(cost);
        last_bytes_ += cost;
        while (kept_.size() - first_kept_ > bounds_.last || last_bytes_ > bounds_.last_bytes) drop_oldest_of_end();
    }

    // Counts `n` items left out here (ones another list already left out): the start closes,
    // so that the run left out stays one.
    void skip(std::uint64_t n) {
        if (n == 0) return;
        open_ = false;
        while (kept_.size() > first_kept_) drop_oldest_of_end();
        seen_ += n;
        left_out_ += n;
    }

    std::uint64_t seen() const { return seen_; }            // every item added or skipped
    std::uint64_t left_out() const { return left_out_; }    // seen() - size()
    std::size_t first_kept() const { return first_kept_; }  // the kept items of the start, in front
    std::size_t size() const { return kept_.size(); }
    bool empty() const { return kept_.empty(); }
    const T& front() const { return kept_.front(); }
    const T& back() const { return kept_.back(); }
    const T& operator[](std::size_t i) const { return kept_[i]; }
    const_iterator begin() const { return kept_.begin(); }
    const_iterator end() const { return kept_.end(); }
    // Bytes of the items kept, as their costs said.
    std::size_t kept_bytes() const { return first_bytes_ + last_bytes_; }
    // The position among all items seen of the kept item at `i`.
    std::uint64_t position(std::size_t i) const {
        return i < first_kept_ ? i : seen_ - static_cast<std::uint64_t>(kept_.size() - i);
    }

private:
    void drop_oldest_of_end() {
        const auto at = static_cast<std::ptrdiff_t>(first_kept_);
        last_bytes_ -= costs_[first_kept_];
        kept_.erase(kept_.begin() + at);
        costs_.erase(costs_.begin() + at);
        ++left_out_;
    }

    EndsBounds bounds_;
    std::deque<T> kept_;
    std::deque<std::size_t> costs_;
    std::size_t first_kept_ = 0;
    std::size_t first_bytes_ = 0;
    std::size_t last_bytes_ = 0;
    std::uint64_t seen_ = 0;
    std::uint64_t left_out_ = 0;
    bool open_ = true;
};

}  // namespace zav::modbus
