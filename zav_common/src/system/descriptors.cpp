/*
 * Reads the soft descriptor limit, divides it into shares, and counts descriptors in two
 * unconnected ways. One lists /proc/self/fd on demand; the other is a process-wide atomic that
 * tokens raise and lower. Tokens open and close nothing themselves, so the second count is right
 * only if holders pair them with real descriptors.
 */
#include "system/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace zav::system {

namespace {

std::atomic<std::size_t> held{0};

}  // namespace

std::optional<std::size_t> descriptor_limit() noexcept {
    rlimit descriptors{};
    // A failed query is reported like an unlimited one: no limit.
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(descriptors.rlim_cur);
}

DescriptorShares DescriptorShares::of(std::optional<std::size_t> limit) noexcept {
    // The maximum stands in for no limit, so each cap below decides; a limit of 5 gives 0, 0 and
    // 1.
    const auto tenth = limit ? *limit / 10 : std::numeric_limits<std::size_t>::max();
    return {.reserve = std::min<std::size_t>(tenth, 1'000),
            .answer_files = std::min<std::size_t>(tenth, 1'000),
            .meter_connections = std::clamp<std::size_t>(tenth, 1, 2'000)};
}

std::size_t open_descriptors() noexcept {
    std::size_t count = 0;
    if (auto* dir = ::opendir("/proc/self/fd")) {
        while (const auto* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        // The listing included the descriptor opendir itself holds. If opendir fails, the result
        // is 0.
        --count;  // the directory's own
    }
    return count;
}

HeldDescriptor::HeldDescriptor() noexcept { held.fetch_add(1, std::memory_order_relaxed); }

HeldDescriptor::~HeldDescriptor() {
    if (counted_) held.fetch_sub(1, std::memory_order_relaxed);
}

HeldDescriptor::HeldDescriptor(HeldDescriptor&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }

HeldDescriptor& HeldDescriptor::operator=(HeldDescriptor&& other) noexcept {
    if (this != &other) {
        // Gives back this token's own count before taking over the other's; without the self
        // check, self-assignment would lose a live count.
        if (counted_) held.fetch_sub(1, std::memory_order_relaxed);
        counted_ = other.counted_;
        other.counted_ = false;
    }
    return *this;
}

std::size_t HeldDescriptor::now() noexcept { return held.load(std::memory_order_relaxed); }

}  // namespace zav::system
