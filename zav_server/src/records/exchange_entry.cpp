/*
 * Formats raw bytes as hex text, and moves exchanges and log lines of a poll session between their
 * structs, BSON sub-documents and JSON. The append functions add an entry to a document the caller
 * is building, and the functions in `detail` read one back from its nested value. Each record type
 * has a field table whose positions drive its reader.
 */
#include "records/exchange_entry.hpp"

#include "records/codec.hpp"

namespace zav::records {

namespace {

using json::Need;

// The row numbers are the case numbers in exchange_entry_from_bson. `error` is the only field
// marked optional.
constexpr json::Field kExchangeFields[] = {
    {"sequence"}, {"request_hex"}, {"response_hex"}, {"duration_ms"}, {"description"}, {"error", Need::optional},
};
constexpr json::RecordSpec kExchangeSpec{"struct ExchangeEntry", kExchangeFields};

constexpr json::Field kLogFields[] = {{"after_sequence"}, {"text"}};
constexpr json::RecordSpec kLogSpec{"struct LogEntry", kLogFields};

}  // namespace

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte is one more than needed, as the first byte has no blank before it:
    // four bytes reserve 12 and use 11.
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        // The high half comes first: for 171, 171 >> 4 is 10, giving 'A', and 171 & 0x0F is 11,
        // giving 'B'.
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

void append_exchange_entry(bson_t* doc, std::string_view key, const ExchangeEntry& e) {
    bsonw::Child entry(doc, key, bsonw::Child::document);
    // A 32-bit sequence always fits a signed 64-bit integer, so it needs no range check. The
    // unsigned 64-bit duration may not fit, which is why it goes through append_u64.
    append_i64(entry.get(), "sequence", e.sequence);
    append_text(entry.get(), "request_hex", e.request_hex);
    append_text(entry.get(), "response_hex", e.response_hex);
    append_u64(entry.get(), "duration_ms", e.duration_ms);
    append_text(entry.get(), "description", e.description);
    append_optional_text(entry.get(), "error", e.error);
    entry.end();
}

void append_log_entry(bson_t* doc, std::string_view key, const LogEntry& e) {
    bsonw::Child entry(doc, key, bsonw::Child::document);
    append_i64(entry.get(), "after_sequence", e.after_sequence);
    append_text(entry.get(), "text", e.text);
    entry.end();
}

void write_exchange_entry(json::Writer& w, const ExchangeEntry& e) {
    w.begin_object();
    w.key("sequence").uint64(e.sequence);
    w.key("request_hex").string(e.request_hex);
    w.key("response_hex").string(e.response_hex);
    w.key("duration_ms").uint64(e.duration_ms);
    w.key("description").string(e.description);
    // The key stays in the object on success too, with null as its value.
    w.key("error").optional_string(e.error);
    w.end_object();
}

void write_log_entry(json::Writer& w, const LogEntry& e) {
    w.begin_object().key("after_sequence").uint64(e.after_sequence).key("text").string(e.text).end_object();
}

void exchange_entry_to_json(const ExchangeEntry& entry, std::string& out) {
    json::Writer w(out);
    write_exchange_entry(w, entry);
}

void log_entry_to_json(const LogEntry& entry, std::string& out) {
    json::Writer w(out);
    write_log_entry(w, entry);
}

namespace detail {

ExchangeEntry exchange_entry_from_bson(const bson_iter_t& value) {
    ExchangeEntry e;
    // The entry starts from its defaults, and each value is placed by the position of its key in
    // the table, not by its place in the document.
    bsonr::read_record(value, kExchangeSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: e.sequence = bsonr::read_u32(it); break;
            case 1: e.request_hex = bsonr::read_string(it); break;
            case 2: e.response_hex = bsonr::read_string(it); break;
            case 3: e.duration_ms = bsonr::read_u64(it); break;
            case 4: e.description = bsonr::read_string(it); break;
            case 5: e.error = bsonr::read_optional(it, bsonr::read_string); break;
        }
    });
    return e;
}

LogEntry log_entry_from_bson(const bson_iter_t& value) {
    LogEntry e;
    bsonr::read_record(value, kLogSpec, [&](std::size_t field, const bson_iter_t& it) {
        // The table has two fields, so an index other than 0 can only be `text`.
        if (field == 0) {
            e.after_sequence = bsonr::read_u32(it);
        } else {
            e.text = bsonr::read_string(it);
        }
    });
    return e;
}

}  // namespace detail
}  // namespace zav::records
