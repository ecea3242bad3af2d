#pragma once
// The bytes that list answers hold before their heads go out, over all of them at once.

#include <atomic>
#include <cstdint>

namespace zav::server {

// A list answer holds its start until it passes its hold (api/array_answer.hpp), so that a
// short list goes whole with its length: it takes room here for each turn's parts before it
// reads them, and gives it back once its head has gone out. Where the room is taken, a head
// goes out with what it holds, and one that holds nothing reads one part without room: what
// the heads hold together is the room and one part an answer. A whole answer's body, made from
// its parts, takes its own room and keeps it until it is written. A crowd of answers begun at once
// then each reads one turn before its first bytes go, not its whole hold, and a newcomer's
// head waits behind that much of each. Nobody waits for the room. Safe from any thread.
class HeadRoom {
public:
    explicit HeadRoom(std::uint64_t most) : most_(most) {}
    std::uint64_t held() const noexcept { return held_.load(); }

    // Takes up to `size` bytes, in whole `unit`s, of those free: the bytes taken (`size` as its
    // own unit: all of it or none).
    std::uint64_t take_up_to(std::uint64_t size, std::uint64_t unit) noexcept {
        if (unit == 0) return 0;
        auto held = held_.load();
        for (;;) {
            const auto free = held < most_ ? most_ - held : 0;
            const auto taken = (size < free ? size : free) / unit * unit;
            if (taken == 0) return 0;
            if (held_.compare_exchange_weak(held, held + taken)) return taken;
        }
    }
    void give_back(std::uint64_t size) noexcept { held_ -= size; }

private:
    const std::uint64_t most_;
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace zav::server
