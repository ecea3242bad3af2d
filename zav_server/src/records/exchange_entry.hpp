#pragma once
// One request/answer exchange with a meter and one line of a poll session's text log,
// as kept in the lists `exchanges` and `log_lines` of a ProtocolLog.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct _bson_t;
namespace zav::json {
class Writer;
}  // namespace zav::json

namespace zav::records {

struct ExchangeEntry {
    std::uint32_t sequence = 0;        // position in the session's list, from 0
    std::string request_hex;           // "01 03 00 AB" (see bytes_to_hex)
    std::string response_hex;          // what arrived, also when it failed a check; "" when nothing
    std::uint64_t duration_ms = 0;     // whole milliseconds
    std::string description;           // "Read holding registers 0x0000, count 10"
    std::optional<std::string> error;  // the transport's error text; absent on success

    friend bool operator==(const ExchangeEntry&, const ExchangeEntry&) = default;
};

struct LogEntry {
    std::uint32_t after_sequence = 0;  // exchanges recorded before this line
    std::string text;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Each byte as two upper-case hex digits, separated by one blank: {1, 3, 0, 171} gives
// "01 03 00 AB"; no bytes give "".
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// Sub-documents under `key` of the document being built (an index key inside an array).
// The exchange's `error` is written as null when absent. Throws zav::Error for a
// duration_ms above 9223372036854775807.
void append_exchange_entry(struct _bson_t* doc, std::string_view key, const ExchangeEntry& entry);
void append_log_entry(struct _bson_t* doc, std::string_view key, const LogEntry& entry);

void write_exchange_entry(json::Writer& w, const ExchangeEntry& entry);
void write_log_entry(json::Writer& w, const LogEntry& entry);
void exchange_entry_to_json(const ExchangeEntry& entry, std::string& out);
void log_entry_to_json(const LogEntry& entry, std::string& out);

}  // namespace zav::records
