#pragma once
// One entry of the scheduler journal, as the in-memory journal keeps it. Its document
// and JSON forms come with the journal operations.

#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zav::scheduler {

enum class LogLevel : std::uint8_t { info, warning, error };

struct JournalProgress {
    std::string phase;  // what the poll is doing
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    bool operator==(const JournalProgress&) const = default;
};

struct SchedulerJournalRecord {
    zav::Uuid id;
    zav::DateTime timestamp;
    std::optional<zav::Uuid> rule_id;
    std::optional<std::string> rule_name;
    std::optional<zav::Uuid> device_id;
    std::optional<std::string> device_name;
    std::string message;
    LogLevel level = LogLevel::info;
    std::optional<JournalProgress> progress;
    std::optional<zav::Uuid> progress_id;
};

}  // namespace zav::scheduler
