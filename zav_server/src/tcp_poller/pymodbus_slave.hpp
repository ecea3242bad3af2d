#pragma once
// Tests only: the independent Modbus RTU slave, a pymodbus process
// (tools/modbus_peer/rtu_slave.py) serving RTU frames over TCP on loopback.

#include "fake_meter.hpp"
#include "tcp_poller/test_support.hpp"
#include "testing/child_process.hpp"
#include "testing/free_port.hpp"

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

class PymodbusSlave {
public:
    // `items` as rtu_slave.py takes them: "ADDRESS=VALUE" (both tables), "h:ADDRESS=VALUE",
    // "i:ADDRESS=VALUE", "id:VENDOR|PRODUCT|REVISION".
    PymodbusSlave(std::uint8_t slave, const std::vector<std::string>& items) {
        port_ = shell::free_port();
        std::vector<std::string> args{"/usr/bin/python3",
                                      std::string(ZAV_SOURCE_DIR) + "/tools/modbus_peer/rtu_slave.py",
                                      std::to_string(port_), std::to_string(slave)};
        args.insert(args.end(), items.begin(), items.end());
        const shell::ExecStrings argv(std::move(args));  // before the fork, as ExecStrings says
        pid_ = fork();
        if (pid_ == 0) {
            execv(argv.get()[0], argv.get());
            _exit(127);
        }
    }
    // The same values in both register tables.
    PymodbusSlave(std::uint8_t slave, const std::map<std::uint16_t, std::uint16_t>& registers)
        : PymodbusSlave(slave, items_of(registers)) {}
    ~PymodbusSlave() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PymodbusSlave(const PymodbusSlave&) = delete;
    PymodbusSlave& operator=(const PymodbusSlave&) = delete;

    // The loopback port the slave listens on (once the interpreter has started).
    std::uint16_t port() const { return port_; }

    // Connects once the slave listens (the interpreter takes a moment to start).
    modbus::DeviceConnection connect(boost::asio::io_context& io, std::uint8_t slave,
                                     const config::PollConfig& config = test_poll_config(2000, 500)) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                return test_support::connect(io, port_, config, slave);
            } catch (const modbus::ModbusError&) {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error(
                        "the pymodbus slave ended; is pymodbus installed (scripts/setup --tests)?");
                }
                if (std::chrono::steady_clock::now() > give_up) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

private:
    static std::vector<std::string> items_of(const std::map<std::uint16_t, std::uint16_t>& registers) {
        std::vector<std::string> items;
        for (const auto& [address, value] : registers)
            items.push_back(std::to_string(address) + "=" + std::to_string(value));
        return items;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zav::tcp_poller::test_support
