// The descriptors the front's clients may hold, against the server on loopback: a storm of
// clients that connect and send nothing never makes the server hold more of their sockets than
// their cap, counted from the process's descriptors and the kernel's table.

#include "api/front/front_test_fixture.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zav::api {
namespace {

using namespace std::chrono_literals;

// The inodes of this process's sockets (one look over its descriptors, not one snapshot).
std::set<std::string> socket_inodes() {
    std::set<std::string> inodes;
    if (auto* dir = ::opendir("/proc/self/fd")) {
        while (auto* entry = ::readdir(dir)) {
            char target[64] = {};
            const auto path = std::string("/proc/self/fd/") + entry->d_name;
            const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
            const std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (link.starts_with("socket:[")) inodes.insert(std::string(link.substr(8, link.size() - 9)));
        }
        ::closedir(dir);
    }
    return inodes;
}

// The server's sockets of clients connected to `port`, accepted and open at one instant (the
// kernel's established connections that this process holds a descriptor of: not those in the
// listening queue). A look over the descriptors is no snapshot: a socket closed behind it and
// one accepted ahead of it would both be seen. Those seen in a look before the kernel's table
// and in another after it were open together, between the two.
std::size_t accepted_sockets(std::uint16_t port) {
    const auto before = socket_inodes();
    std::ifstream table("/proc/net/tcp");
    std::vector<std::string> lines;
    for (std::string line; std::getline(table, line);) lines.push_back(std::move(line));
    const auto after = socket_inodes();
    std::size_t count = 0;
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, "%04X", port);
    for (std::size_t i = 1; i < lines.size(); ++i) {  // after the titles
        std::istringstream fields(lines[i]);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local.ends_with(std::string(":") + local_port) && state != "0A" && before.contains(inode) &&
            after.contains(inode)) {
            ++count;
        }
    }
    return count;
}

// The sockets the server holds past any instant's churn: the fewer of two looks in a row. A
// connection closed at the cap and the next one accepted may meet in one look; a storm's
// excess over the cap would stay for the clients' whole wait and be seen in both.
std::size_t held_sockets(std::uint16_t port) { return std::min(accepted_sockets(port), accepted_sockets(port)); }

// A storm of clients that connect and send nothing, twice the cap: the server never holds more
// of their sockets than the cap, and an honest client is still served.
class HttpFrontDescriptors : public HttpFront {
protected:
    HttpFrontDescriptors() {
        limits_.max_connections = 8;
        limits_.max_client_descriptors = 12;
        limits_.start_grace = 100ms;
    }
};

TEST_F(HttpFrontDescriptors, ClientsNeverHoldMoreDescriptorsThanTheirCap) {
    std::vector<std::unique_ptr<RawClient>> storm;
    std::size_t most = 0;
    for (int i = 0; i < 24; ++i) {
        storm.push_back(std::make_unique<RawClient>(port_));
        most = std::max(most, held_sockets(port_));
    }
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(50ms);
        most = std::max(most, held_sockets(port_));
    }
    EXPECT_EQ(request("GET", "/api/status").status, 200u);
    most = std::max(most, held_sockets(port_));
    EXPECT_LE(most, 12u);
    EXPECT_GE(most, 8u);  // the storm did fill the places
}

}  // namespace
}  // namespace zav::api
