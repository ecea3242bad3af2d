/*
 * Hooks a sink of its own into a logger's sink list for the object's lifetime, so that a test can
 * run code and then search the texts it logged, copied out under a lock.
 */
#pragma once
// For tests only: collects the messages that one logging target writes while it lives.

#include "log/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zav::db::testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view target) : logger_(zav::log::target(target)), sink_(std::make_shared<Sink>()) {
        logger_.sinks().push_back(sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        // Takes out this capture's sink alone; the target's other sinks stay.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(sink_->lock);
        return sink_->messages;
    }
    bool contains(std::string_view text) const {
        for (const auto& m : messages()) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // Separate from base_sink's mutex, which guards the write but not a read through
        // messages().
        mutable std::mutex lock;
        std::vector<std::string> messages;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard guard(lock);
            // The payload is the bare text, without level or time, and is valid just during the
            // call, hence the copy.
            messages.emplace_back(msg.payload.data(), msg.payload.size());
        }
        void flush_() override {}
    };
    spdlog::logger& logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace zav::db::testing
