/*
 * Converts scheduler journal entries between the in-memory record, two stored forms and JSON. One
 * template builds both stored forms: the way UUIDs are written is passed in, so a new entry and a
 * progress update have the same keys in the same order. Reading goes through one function for both
 * overloads, and it takes UUIDs in either form. Field numbers tie the key tables to the switches
 * of the readers, and the level names are tied to LogLevel by position. The writers here do not
 * shorten texts, so bound_journal_texts has to run on a record before it is stored or sent.
 */
#include "records/journal_record.hpp"

#include "records/codec.hpp"
#include "records/stored_uuid.hpp"
#include "text/utf8.hpp"

namespace zav::scheduler {

namespace bsonr = records::bsonr;
namespace bsonw = records::bsonw;
using json::Need;

// Indexed by the value of LogLevel, and turned back into a level by casting the index. The order
// must stay that of the enumerators: warning is 1, so "warning" must be element 1.
const std::array<std::string_view, 3> kLogLevelNames = {"info", "warning", "error"};

// The index is not checked, so the level must be one of the enumerators.
std::string_view log_level_name(LogLevel level) noexcept { return kLogLevelNames[static_cast<std::size_t>(level)]; }

LogLevel log_level_from_name(std::string_view name) {
    return static_cast<LogLevel>(bsonr::variant_index(name, kLogLevelNames));
}

void write_log_level(json::Writer& w, LogLevel level) { w.string(log_level_name(level)); }

// Works in place and counts bytes, not characters: a rule name of 512 bytes stays as it is, one of
// 513 goes through clip_utf8. Absent names and absent progress stay absent.
void bound_journal_texts(SchedulerJournalRecord& record) {
    const auto bound = [](std::string& text, std::size_t most) {
        if (text.size() > most) text = text::clip_utf8(text, most);
    };
    bound(record.message, journal_text_most);
    if (record.rule_name) bound(*record.rule_name, journal_name_most);
    if (record.device_name) bound(*record.device_name, journal_name_most);
    if (record.progress) bound(record.progress->phase, journal_text_most);
}

// Adds text sizes, not buffer capacities, to the fixed size of the record. UUIDs, the time and the
// counters are already inside sizeof: a 100-byte message and a 20-byte phase with no names give
// sizeof(record) + 120.
std::size_t journal_record_bytes(const SchedulerJournalRecord& record) noexcept {
    const auto optional_size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    return sizeof(record) + record.message.size() + optional_size(record.rule_name) +
           optional_size(record.device_name) + (record.progress ? record.progress->phase.size() : 0);
}

void write_journal_progress(json::Writer& w, const JournalProgress& p) {
    w.begin_object();
    w.key("phase").string(p.phase);
    w.key("current").uint64(p.current);
    w.key("total").uint64(p.total);
    w.end_object();
}

namespace {

// The position of a key is the field number that read_journal_record switches on, so "message" is
// 6 in both. Moving or inserting a key means renumbering the cases there.
constexpr json::Field kFields[] = {
    {"id"},
    {"timestamp"},
    {"rule_id", Need::optional},
    {"rule_name", Need::optional},
    {"device_id", Need::optional},
    {"device_name", Need::optional},
    {"message"},
    {"level"},
    {"progress", Need::optional},
    {"progress_id", Need::optional},
};
constexpr json::RecordSpec kSpec{"struct SchedulerJournalRecord", kFields};

// Positions match the cases in read_progress.
constexpr json::Field kProgressFields[] = {{"phase"}, {"current"}, {"total"}};
constexpr json::RecordSpec kProgressSpec{"struct JournalProgress", kProgressFields};

// Passed to read_optional for "progress", so a null there leaves the record without progress and
// this is not the place that deals with it.
JournalProgress read_progress(const bson_iter_t& value) {
    JournalProgress p;
    bsonr::read_record(value, kProgressSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: p.phase = bsonr::read_string(it); break;
            case 1: p.current = bsonr::read_u32(it); break;
            case 2: p.total = bsonr::read_u32(it); break;
        }
    });
    return p;
}

// Starts from a default record, so a field that read_fields does not hand over keeps its default:
// no value for the optionals, info for the level.
SchedulerJournalRecord read_journal_record(const bson_t* doc) {
    SchedulerJournalRecord r;
    bsonr::read_fields(doc, kSpec, [&](std::size_t field, const bson_iter_t& it) {
        switch (field) {
            case 0: r.id = detail::read_uuid_or_text(it); break;
            case 1: r.timestamp = bsonr::read_datetime(it); break;
            case 2: r.rule_id = bsonr::read_optional(it, detail::read_uuid_or_text); break;
            case 3: r.rule_name = bsonr::read_optional(it, bsonr::read_string); break;
            case 4: r.device_id = bsonr::read_optional(it, detail::read_uuid_or_text); break;
            case 5: r.device_name = bsonr::read_optional(it, bsonr::read_string); break;
            case 6: r.message = bsonr::read_string(it); break;
            case 7: r.level = static_cast<LogLevel>(bsonr::read_unit_enum(it, kLogLevelNames)); break;
            case 8: r.progress = bsonr::read_optional(it, read_progress); break;
            case 9: r.progress_id = bsonr::read_optional(it, detail::read_uuid_or_text); break;
        }
    });
    return r;
}

void append_uuid_text(bson_t* doc, std::string_view key, const Uuid& id) {
    // Exactly 36 characters, 32 hex digits and 4 hyphens, with no room for a terminating zero. The
    // length is therefore passed along with the pointer.
    char text[36];
    id.write_to(text);
    records::append_text(doc, key, std::string_view(text, 36));
}

// The ten keys in order; `append_id` writes each UUID in the form of the document.
template <class AppendId>
bson::Document journal_document(const SchedulerJournalRecord& r, AppendId append_id) {
    bson::Document document;
    bson_t* doc = document.get();
    const auto optional_id = [&](std::string_view key, const std::optional<Uuid>& id) {
        if (id) {
            append_id(doc, key, *id);
        } else {
            // Absent values are written as null, not left out. In a "$set" a missing key would
            // leave the old stored value in place, while null replaces it.
            records::append_null(doc, key);
        }
    };
    append_id(doc, "id", r.id);
    records::append_datetime(doc, "timestamp", r.timestamp);
    optional_id("rule_id", r.rule_id);
    records::append_optional_text(doc, "rule_name", r.rule_name);
    optional_id("device_id", r.device_id);
    records::append_optional_text(doc, "device_name", r.device_name);
    records::append_text(doc, "message", r.message);
    records::append_text(doc, "level", log_level_name(r.level));
    if (r.progress) {
        bsonw::Child progress(doc, "progress", bsonw::Child::document);
        records::append_text(progress.get(), "phase", r.progress->phase);
        // The counters are unsigned 32-bit, so they are stored as int64: 3000000000 would not fit
        // in an int32.
        records::append_i64(progress.get(), "current", r.progress->current);
        records::append_i64(progress.get(), "total", r.progress->total);
        // The child has to be closed before the parent takes another key, and "progress_id"
        // follows.
        progress.end();
    } else {
        records::append_null(doc, "progress");
    }
    optional_id("progress_id", r.progress_id);
    return document;
}

}  // namespace

bson::Document journal_record_to_bson(const SchedulerJournalRecord& record) {
    return journal_document(record, [](bson_t* doc, std::string_view key, const Uuid& id) {
        records::append_uuid(doc, key, id);
    });
}

bson::Document journal_record_to_update_bson(const SchedulerJournalRecord& record) {
    return journal_document(record, append_uuid_text);
}

SchedulerJournalRecord journal_record_from_bson(const bson::Document& doc) { return read_journal_record(doc.get()); }

// Parses the bytes where they lie. The record owns its strings, so the caller may release the
// bytes once this returns.
SchedulerJournalRecord journal_record_from_bson(std::span<const std::uint8_t> bytes) {
    const bsonr::BorrowedDocument doc(bytes);
    return read_journal_record(doc.get());
}

// Drops the entry's own id, the rule's id and the progress with its id, and turns the level into
// text. The values are given by position, so they must follow the member order of
// SchedulerJournalEntry.
SchedulerJournalEntry to_journal_entry(const SchedulerJournalRecord& r) {
    return {r.timestamp, r.rule_name, r.device_id, r.device_name, r.message, std::string(log_level_name(r.level))};
}

void write_journal_entry(json::Writer& w, const SchedulerJournalEntry& e) {
    w.begin_object();
    w.key("timestamp");
    records::detail::write_datetime(w, e.timestamp);
    w.key("rule_name").optional_string(e.rule_name);
    w.key("device_id");
    if (e.device_id) {
        records::detail::write_uuid(w, *e.device_id);
    } else {
        w.null();
    }
    w.key("device_name").optional_string(e.device_name);
    w.key("message").string(e.message);
    w.key("level").string(e.level);
    w.end_object();
}

// No entries give an empty array.
void journal_entries_to_json(const std::vector<SchedulerJournalEntry>& entries, std::string& out) {
    json::Writer w(out);
    w.begin_array();
    for (const auto& e : entries) write_journal_entry(w, e);
    w.end_array();
}

}  // namespace zav::scheduler
