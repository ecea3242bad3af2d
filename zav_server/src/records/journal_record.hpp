#pragma once
// One entry of the scheduler journal (collection "scheduler_journal"), its level and the
// progress of one device poll, with their stored and JSON forms; and the short view of an
// entry that the status report and the journal endpoint answer with.

#include "records/bson.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::scheduler {

enum class LogLevel : std::uint8_t { info, warning, error };

// "info", "warning", "error": the stored and sent text.
extern const std::array<std::string_view, 3> kLogLevelNames;
std::string_view log_level_name(LogLevel level) noexcept;
// Exact match of one of the three texts; otherwise "unknown variant `x`, expected one of ...".
LogLevel log_level_from_name(std::string_view name);
void write_log_level(json::Writer& w, LogLevel level);

struct JournalProgress {
    std::string phase;  // what the poll is doing
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    bool operator==(const JournalProgress&) const = default;
};

// {"phase": ..., "current": n, "total": n}
void write_journal_progress(json::Writer& w, const JournalProgress& progress);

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
    bool operator==(const SchedulerJournalRecord&) const = default;
};

// The most bytes of an entry's message and its progress phase, and of each of its names (rule,
// device): a longer text is cut where a character ends and ends in "…", in the in-memory list,
// the stored document and the live "scheduler_log" alike (bound_journal_texts, applied by every
// writer of the journal).
inline constexpr std::size_t journal_text_most = 2'048;
inline constexpr std::size_t journal_name_most = 512;
void bound_journal_texts(SchedulerJournalRecord& record);
// The bytes an entry holds: the record and its texts.
std::size_t journal_record_bytes(const SchedulerJournalRecord& record) noexcept;

// The document of a new entry: the ten keys in order, UUIDs as binaries of subtype 0,
// the time as RFC 3339 UTC text, absent values as null. Never fails.
bson::Document journal_record_to_bson(const SchedulerJournalRecord& record);
// The same with UUIDs as 36-character text: the "$set" of a progress line's upsert.
bson::Document journal_record_to_update_bson(const SchedulerJournalRecord& record);
// A stored entry in either form (UUIDs as binary subtype 0 or as text in any standard
// notation); "_id" and unknown keys are skipped. Throws zav::DecodeError.
SchedulerJournalRecord journal_record_from_bson(const bson::Document& doc);
SchedulerJournalRecord journal_record_from_bson(std::span<const std::uint8_t> bytes);

// The short view of an entry.
struct SchedulerJournalEntry {
    zav::DateTime timestamp;
    std::optional<std::string> rule_name;
    std::optional<zav::Uuid> device_id;
    std::optional<std::string> device_name;
    std::string message;
    std::string level;  // "info", "warning" or "error"
    bool operator==(const SchedulerJournalEntry&) const = default;
};

SchedulerJournalEntry to_journal_entry(const SchedulerJournalRecord& record);
// {"timestamp", "rule_name", "device_id", "device_name", "message", "level"}, null when absent.
void write_journal_entry(json::Writer& w, const SchedulerJournalEntry& entry);
// A JSON array of entries.
void journal_entries_to_json(const std::vector<SchedulerJournalEntry>& entries, std::string& out);

}  // namespace zav::scheduler
