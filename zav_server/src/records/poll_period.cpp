/*
 * Reads and writes the period of a poll rule in BSON and JSON. Both readers accept an object
 * tagged by "type" or an array that starts with the variant's name, and both settle the kind
 * first, since it decides which fields are expected. The BSON reader walks the document twice to
 * do so, while the JSON reader goes through its input once and keeps the candidate values until
 * the name is known. The writers produce the object form, with "type" first.
 */
#include "records/poll_period.hpp"

#include "records/codec.hpp"
#include "records/poll_period_bson.hpp"

namespace zav::scheduler {

namespace bsonr = records::bsonr;
namespace bsonw = records::bsonw;

// Indexed by PollPeriod::Kind, and cast back from the index in kind_of, so the order must stay
// that of the enumerators.
const std::array<std::string_view, 5> kPollPeriodNames = {"current_month", "last_n_days", "all_data",
                                                          "since_commissioning", "date_range"};

namespace {

constexpr std::string_view kExpecting = "internally tagged enum PollPeriod";

constexpr json::Field kDaysFields[] = {{"days"}};
constexpr json::RecordSpec kDaysSpec{"struct variant PollPeriod::LastNDays", kDaysFields};
// The position is the field number in read_bson_field: 0 is "from", 1 is "to". The positional form
// uses the same order after the name.
constexpr json::Field kRangeFields[] = {{"from"}, {"to", json::Need::optional}};
constexpr json::RecordSpec kRangeSpec{"struct variant PollPeriod::DateRange", kRangeFields};

// The number of fields after the name in the positional form.
std::size_t field_count(PollPeriod::Kind kind) noexcept {
    // The other three kinds consist of their name alone.
    return kind == PollPeriod::LastNDays ? 1 : kind == PollPeriod::DateRange ? 2 : 0;
}

// Meaningful for the two kinds that have fields. Callers test field_count first, as every other
// kind would get the range's spec.
const json::RecordSpec& variant_spec(PollPeriod::Kind kind) noexcept {
    return kind == PollPeriod::LastNDays ? kDaysSpec : kRangeSpec;
}

// Here fields_met leaves out the name, but a kind without fields reports the whole array.
// ["all_data", 1] has one field, so the error gives length 2 against "tuple with 1 element";
// ["last_n_days"] gives length 0 against "with 1 elements".
DecodeError length_error(std::size_t fields_met, PollPeriod::Kind kind) {
    const std::size_t count = field_count(kind);
    if (count == 0) return decode::invalid_length(fields_met + 1, "tuple with 1 element");
    return decode::invalid_length(fields_met, std::string(variant_spec(kind).expecting) + " with " +
                                                  std::to_string(count) + " elements");
}

// ---- stored form ----

PollPeriod::Kind kind_of(std::string_view name) {
    return static_cast<PollPeriod::Kind>(bsonr::variant_index(name, kPollPeriodNames));
}

// Called with a field number from the spec or with an array index less one, which agree. The
// number is ignored for LastNDays, whose single field is always 0.
void read_bson_field(PollPeriod& p, std::size_t field, const bson_iter_t& it) {
    if (p.kind == PollPeriod::LastNDays) {
        p.days = bsonr::read_u32(it);
    } else if (field == 0) {
        p.from = bsonr::read_datetime(it);
    } else {
        p.to = bsonr::read_optional(it, bsonr::read_datetime);
    }
}

PollPeriod period_from_document(const bson_iter_t& value) {
    std::optional<std::string> name;
    // The first pass looks for "type" alone, because it may stand after the fields, as in {"days":
    // 7, "type": "last_n_days"}. A second "type" is an error, not an override.
    bsonr::for_each_child(value, [&](const bson_iter_t& it) {
        if (bsonr::key_of(it) != "type") return;
        if (name) throw decode::duplicate_field("type");
        name = bsonr::read_string(it);
    });
    if (!name) throw decode::missing_field("type");
    PollPeriod p;
    p.kind = kind_of(*name);
    // Kinds without fields stop here, so other keys in the document are not looked at.
    if (field_count(p.kind) == 0) return p;
    bsonr::read_record(value, variant_spec(p.kind),
                       [&](std::size_t field, const bson_iter_t& it) { read_bson_field(p, field, it); });
    return p;
}

PollPeriod period_from_array(const bson_iter_t& value) {
    PollPeriod p;
    std::size_t index = 0;
    bsonr::for_each_child(value, [&](const bson_iter_t& it) {
        if (index == 0) {
            // Element 0 sets the kind, and the bounds test for each later element relies on it.
            p.kind = kind_of(bsonr::read_string(it));
        } else if (index > field_count(p.kind)) {
            // Thrown at the first element too many: in ["last_n_days", 7, 8] the 8 has index 2,
            // above the field count of 1.
            throw length_error(index, p.kind);
        } else {
            read_bson_field(p, index - 1, it);
        }
        ++index;
    });
    // Must come before the next check, where index - 1 would wrap around for an empty array.
    if (index == 0) throw decode::invalid_length(0, kExpecting);
    // Surplus elements have already thrown inside the walk, so this catches arrays that are too
    // short.
    if (index - 1 != field_count(p.kind)) throw length_error(index - 1, p.kind);
    return p;
}

// ---- JSON ----

// The value of a variant's field, read after the object has been walked.
struct Member {
    // How often the key was met. A repeat overwrites the value, and the count lets
    // period_from_members refuse it later, if the kind uses that field at all.
    int count = 0;
    json::Value value;
};

// An integer may arrive as signed or unsigned, and both must lie within 0 to 4294967295: -1 and
// 4294967296 are refused before the cast could change them.
std::uint32_t json_days(const json::Value& v) {
    if (v.is_int64()) {
        const std::int64_t n = v.as_int64();
        if (n < 0 || n > UINT32_MAX) throw decode::invalid_value(decode::unexpected_signed(n), "u32");
        return static_cast<std::uint32_t>(n);
    }
    if (v.is_uint64()) {
        const std::uint64_t n = v.as_uint64();
        if (n > UINT32_MAX) throw decode::invalid_value(decode::unexpected_unsigned(n), "u32");
        return static_cast<std::uint32_t>(n);
    }
    throw decode::invalid_type(records::detail::json_unexpected(v), "u32");
}

DateTime json_datetime(const json::Value& v) {
    if (!v.is_string()) throw decode::invalid_type(records::detail::json_unexpected(v), "a string");
    return DateTime::parse(v.as_string());
}

// Checks just the fields that the kind uses. A stray "from" beside "all_data" is ignored, even
// when repeated.
PollPeriod period_from_members(PollPeriod::Kind kind, const Member& days, const Member& from, const Member& to) {
    PollPeriod p;
    p.kind = kind;
    if (kind == PollPeriod::LastNDays) {
        if (days.count > 1) throw decode::duplicate_field("days");
        if (days.count == 0) throw decode::missing_field("days");
        p.days = json_days(days.value);
    } else if (kind == PollPeriod::DateRange) {
        if (from.count > 1) throw decode::duplicate_field("from");
        if (to.count > 1) throw decode::duplicate_field("to");
        if (from.count == 0) throw decode::missing_field("from");
        p.from = json_datetime(from.value);
        // A missing "to" and a null "to" both mean an open end.
        if (to.count == 1 && !to.value.is_null()) p.to = json_datetime(to.value);
    }
    return p;
}

PollPeriod read_json_object(json::Reader& r) {
    std::optional<std::string> name;
    Member days, from, to;
    r.begin_object(kExpecting);
    while (auto key = r.next_key()) {
        // Null for "type" and for unknown keys, which are told apart below.
        Member* member = *key == "days" ? &days : *key == "from" ? &from : *key == "to" ? &to : nullptr;
        if (*key == "type") {
            if (name) r.fail(decode::duplicate_field("type"));
            name = r.read_string();
        } else if (member) {
            ++member->count;
            member->value = r.read_value();
        } else {
            r.skip();
        }
    }
    // Decoding errors from here on are thrown without the reader, so they are caught and passed to
    // r.fail, like those found during the walk.
    try {
        if (!name) throw decode::missing_field("type");
        return period_from_members(kind_of(*name), days, from, to);
    } catch (const DecodeError& e) {
        r.fail(e);
    }
}

PollPeriod read_json_array(json::Reader& r) {
    r.begin_array(kExpecting);
    if (!r.next_element()) r.fail(decode::invalid_length(0, kExpecting));
    const std::string name = r.read_string();
    PollPeriod::Kind kind = PollPeriod::CurrentMonth;
    try {
        kind = kind_of(name);
    } catch (const DecodeError& e) {
        r.fail(e);
    }
    Member members[2];
    const std::size_t count = field_count(kind);
    for (std::size_t i = 0; i < count; ++i) {
        // At this point i is the number of fields already read, which is what length_error
        // expects.
        if (!r.next_element()) r.fail(length_error(i, kind));
        members[i].count = 1;
        members[i].value = r.read_value();
    }
    if (r.next_element()) r.fail(length_error(count + 1, kind));
    try {
        // The array's positions are turned into named members: a range has "from" and "to",
        // LastNDays has "days" in the first. For a kind without fields members[0] is still empty,
        // and period_from_members does not look at it.
        if (kind == PollPeriod::DateRange) return period_from_members(kind, {}, members[0], members[1]);
        return period_from_members(kind, members[0], {}, {});
    } catch (const DecodeError& e) {
        r.fail(e);
    }
}

}  // namespace

namespace detail {

PollPeriod poll_period_from_bson_value(const bson_iter_t& value) {
    switch (bson_iter_type(&value)) {
        case BSON_TYPE_DOCUMENT: return period_from_document(value);
        case BSON_TYPE_ARRAY: return period_from_array(value);
        default: bsonr::fail_type(value, kExpecting);
    }
}

}  // namespace detail

void append_poll_period(bson_t* doc, std::string_view key, const PollPeriod& p) {
    bsonw::Child child(doc, key, bsonw::Child::document);
    bson_t* d = child.get();
    records::append_text(d, "type", kPollPeriodNames[p.kind]);
    if (p.kind == PollPeriod::LastNDays) records::append_i64(d, "days", p.days);
    if (p.kind == PollPeriod::DateRange) {
        records::append_datetime(d, "from", p.from);
        if (p.to) {
            records::append_datetime(d, "to", *p.to);
        } else {
            // An open end is stored as an explicit null.
            records::append_null(d, "to");
        }
    }
    child.end();
}

void write_poll_period(json::Writer& w, const PollPeriod& p) {
    w.begin_object();
    w.key("type").string(kPollPeriodNames[p.kind]);
    if (p.kind == PollPeriod::LastNDays) w.key("days").uint64(p.days);
    if (p.kind == PollPeriod::DateRange) {
        w.key("from");
        records::detail::write_datetime(w, p.from);
        w.key("to");
        if (p.to) {
            records::detail::write_datetime(w, *p.to);
        } else {
            w.null();
        }
    }
    w.end_object();
}

PollPeriod read_poll_period(json::Reader& r) {
    // Anything that is not an array goes to the object reader, whose begin_object is given the
    // expected type for its error.
    if (r.peek() == json::Kind::array) return read_json_array(r);
    return read_json_object(r);
}

std::string poll_period_to_json(const PollPeriod& period) {
    std::string out;
    json::Writer w(out);
    write_poll_period(w, period);
    return out;
}

PollPeriod poll_period_from_json(std::string_view text) { return json::read_text(text, read_poll_period); }

}  // namespace zav::scheduler
