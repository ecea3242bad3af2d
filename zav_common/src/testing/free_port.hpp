#pragma once
// A port of 127.0.0.1 for a program that a test starts and that binds the port itself.
//
// Taken below the kernel's range of ephemeral ports (net.ipv4.ip_local_port_range), where
// neither an outgoing connection nor a listener bound to port 0 lands. A port asked of the
// kernel (bound to port 0, then let go) comes from that range, and on a busy machine another
// process's connection now and then took it before the program bound it: the program then
// ended with "Address already in use". Below the range only a program that names its port
// takes one; a random port is picked there and checked free.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace zav::shell {

// Whether 127.0.0.1:`port` can be bound now, as a listener binds it (SO_REUSEADDR).
inline bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

inline std::uint16_t free_port() {
    unsigned first_ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
    constexpr unsigned first_unprivileged = 1024;
    if (first_ephemeral <= first_unprivileged) throw std::runtime_error("no port lies below the ephemeral range");
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(first_unprivileged, first_ephemeral - 1);
    for (int i = 0; i < 1000; ++i) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (port_is_free(port)) return port;
    }
    throw std::runtime_error("no free port found below the ephemeral range");
}

}  // namespace zav::shell
