#pragma once
// For tests: collects what one logging target writes, at every level, while it lives.

#include "log/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zav::log::testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view target)
        : logger_(zav::log::target(target)), sink_(std::make_shared<Sink>()), previous_(logger_.level()) {
        logger_.sinks().push_back(sink_);
        logger_.set_level(spdlog::level::trace);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        std::erase(logger_.sinks(), sink_);
        logger_.set_level(previous_);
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
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex events_mutex;
        std::vector<Event> events;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
            std::lock_guard lock(events_mutex);
            events.push_back({names[msg.level], std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::vector<Event> events() const {
        std::lock_guard lock(sink_->events_mutex);
        return sink_->events;
    }

    spdlog::logger& logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_;
};

}  // namespace zav::log::testing
