#pragma once
// Test helper: pymodbus (tools/modbus_peer/rtu_slave.py) as an independent Modbus RTU
// slave over TCP, in a process of its own, for the tests of the transport and drivers.

#include "fake_meter.hpp"
#include "tcp_poller/test_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zav::tcp_poller::test_support {

// The independent slave: a pymodbus process serving RTU frames over TCP.
class PymodbusSlave {
public:
    PymodbusSlave(std::uint8_t slave, const std::map<std::uint16_t, std::uint16_t>& registers) {
        port_ = fake_meter::refused_port();
        std::vector<std::string> args{"/usr/bin/python3", std::string(ZAV_SOURCE_DIR) + "/tools/modbus_peer/rtu_slave.py",
                                      std::to_string(port_), std::to_string(slave)};
        for (const auto& [address, value] : registers) args.push_back(std::to_string(address) + "=" + std::to_string(value));
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~PymodbusSlave() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Connects once the slave listens (the interpreter takes a moment to start).
    modbus::DeviceConnection connect(boost::asio::io_context& io, std::uint8_t slave) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                return tcp_poller::test_support::connect(io, port_, test_poll_config(2000, 500), slave);
            } catch (const modbus::ModbusError&) {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error("the pymodbus slave ended; is pymodbus installed (scripts/setup)?");
                }
                if (std::chrono::steady_clock::now() > give_up) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zav::tcp_poller::test_support
