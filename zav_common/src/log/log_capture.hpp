#pragma once
// For tests: collects what one logging target writes, at every level, while it lives. Safe
// while other threads log to the same target, also as the capture begins and ends.

#include "log/log.hpp"
#include "log/observer.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zav::log::testing {

class LogCapture final : private Observer {
public:
    explicit LogCapture(std::string_view target)
        : target_(target), logger_(zav::log::target(target)), previous_(logger_.level()) {
        add_observer(target_, *this);
        logger_.set_level(spdlog::level::trace);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() override {
        logger_.set_level(previous_);
        remove_observer(target_, *this);
    }

    // "LEVEL message" for every event, in order ("INFO", "WARN", ...).
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.level + " " + e.message);
        return out;
    }
    // The messages of one level.
    std::vector<std::string> lines(std::string_view level) const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.level == level) out.push_back(e.message);
        }
        return out;
    }
    // Every message, whatever its level.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.message);
        return out;
    }
    bool contains(std::string_view text) const {
        for (const auto& e : events()) {
            if (e.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    struct Event {
        std::string level;
        std::string message;
    };
    void observe(spdlog::level::level_enum level, std::string_view message) override {
        static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
        std::lock_guard lock(mutex_);
        events_.push_back({names[level], std::string(message)});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::string target_;
    spdlog::logger& logger_;
    spdlog::level::level_enum previous_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace zav::log::testing
