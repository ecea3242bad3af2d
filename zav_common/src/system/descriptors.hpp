#pragma once
// The process's descriptors: its limit, those it holds, and a count of those the server's own
// work holds as it goes (a meter's socket, the device-server link's), kept by a token that
// each holder keeps for as long as its descriptor may be open.

#include <cstddef>
#include <optional>

namespace zav::system {

// The process's limit of open descriptors (the soft RLIMIT_NOFILE); none when it has none.
std::optional<std::size_t> descriptor_limit() noexcept;

// The parts of the descriptor limit that the server keeps for its own work, each a tenth of the
// limit within bounds of its own, in one place so that they are read and changed together.
struct DescriptorShares {
    // Kept free beside all the rest, for what nothing counts (a name resolved, a file written):
    // at most 1,000 (api/http_server.hpp, descriptor_reserve).
    std::size_t reserve = 0;
    // The answers' temporary files open at once over the process: at most 1,000
    // (api/answer_spool.hpp, SpoolLimits::open_files, which the list answers take from the
    // process's bounds, server/process_bounds.hpp).
    std::size_t answer_files = 0;
    // The meters' connections at once: at least 1, at most 2,000 (tcp_poller/meter_share.hpp).
    std::size_t meter_connections = 0;

    // The shares under a limit of `limit` open files; without a limit, the most of each.
    static DescriptorShares of(std::optional<std::size_t> limit) noexcept;
};

// The descriptors the process holds now, by a look at /proc/self/fd: a few system calls a
// hundred descriptors, so for start-up and tests, never per connection.
std::size_t open_descriptors() noexcept;

// One descriptor of the server's own work, counted while the token lives: taken before the
// descriptor is opened and given back after it is closed (a member declared before the socket
// it counts), so that the count is never below what that work holds. Move-only: a moved-from
// token counts nothing.
class HeldDescriptor {
public:
    HeldDescriptor() noexcept;
    ~HeldDescriptor();
    HeldDescriptor(HeldDescriptor&& other) noexcept;
    HeldDescriptor& operator=(HeldDescriptor&& other) noexcept;
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;

    // The tokens alive in the process now: one atomic read, cheap enough for every accept.
    static std::size_t now() noexcept;

private:
    bool counted_ = true;
};

}  // namespace zav::system
