#pragma once
// The bound of the unread bytes in the temporary files of a group of list answers.

#include <atomic>
#include <cstdint>

namespace zav::server {

// The unread bytes in the files of a group of answer spools (api/answer_spool.hpp; one owner's
// answers, server/answer_places.hpp) and their bound: a part that would take them past it goes to no file, and its answer waits
// for its reader as without a file, until its reader has taken what is in its own file.
// Checked as each part goes to a file, so passed by no more than the group's parts being
// written at that moment. Safe from any thread.
class FileShare {
public:
    explicit FileShare(std::uint64_t most) : most_(most) {}
    std::uint64_t most() const noexcept { return most_; }
    std::uint64_t held() const noexcept { return held_.load(); }
    // Whether `size` more bytes fit.
    bool fits(std::uint64_t size) const noexcept { return held_.load() + size <= most_; }
    void add(std::uint64_t size) noexcept { held_ += size; }
    void remove(std::uint64_t size) noexcept { held_ -= size; }

private:
    const std::uint64_t most_;
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace zav::server
