#pragma once
// What a poll reads (PollDataType) and how it ended (ReadingStatus).
// Both travel only as texts: "hourly"; "ok", or {"device_error": "text"}.

#include "json/value.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct _bson_t;
namespace zav::json {
class Reader;
class Writer;
}  // namespace zav::json

namespace zav::records {

enum class PollDataType : std::uint8_t {
    Current = 0,
    Hourly,
    Daily,
    Monthly,
    Archive,
    Integral,
    EmergencyDaily,
    Events,
    ProtectedJournal,
};

extern const std::array<std::string_view, 9> kPollDataTypeNames;

std::string_view poll_data_type_name(PollDataType type) noexcept;
// The enumerator's own name, for diagnostics and driver errors: "Current", "Hourly",
// "Daily", "Monthly", "Archive", "Integral", "EmergencyDaily", "Events", "ProtectedJournal".
std::string_view poll_data_type_debug_name(PollDataType type) noexcept;
// Exact match of one of the nine texts; otherwise throws "unknown variant `x`,
// expected one of `current`, ..., `protected_journal`" (query strings use it too).
PollDataType poll_data_type_from_name(std::string_view name);

// The string of the text, under `key` (filters, updates, records).
void append_poll_data_type(struct _bson_t* doc, std::string_view key, PollDataType type);
// JSON string value (event-log details).
json::Value poll_data_type_to_json_value(PollDataType type);
void write_poll_data_type(json::Writer& w, PollDataType type);
// Request bodies: "hourly", or {"hourly": null}.
PollDataType read_poll_data_type(json::Reader& r);

class ReadingStatus {
public:
    enum Kind : std::uint8_t { Ok = 0, Timeout, CrcError, ConnectionError, DeviceError };

    ReadingStatus() = default;                 // Ok
    ReadingStatus(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor); DeviceError with an empty text
    static ReadingStatus device_error(std::string text) {
        ReadingStatus s(DeviceError);
        s.text_ = std::move(text);
        return s;
    }

    Kind kind() const noexcept { return kind_; }
    bool is_ok() const noexcept { return kind_ == Ok; }
    // The carried text of DeviceError; empty for the others.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const ReadingStatus&, const ReadingStatus&) = default;

private:
    Kind kind_ = Ok;
    std::string text_;
};

extern const std::array<std::string_view, 5> kReadingStatusNames;

// "ok", "timeout", "crc_error", "connection_error", "device_error".
std::string_view reading_status_name(ReadingStatus::Kind kind) noexcept;

// A string, or the document {"device_error": text}.
void append_reading_status(struct _bson_t* doc, std::string_view key, const ReadingStatus& status);
// "ok", or {"device_error":"text"}.
void write_reading_status(json::Writer& w, const ReadingStatus& status);
json::Value reading_status_to_json_value(const ReadingStatus& status);

}  // namespace zav::records
