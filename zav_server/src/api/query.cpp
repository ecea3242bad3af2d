/*
 * Turns query strings into typed records and path parameters into UUIDs. Each parse_query
 * specialisation holds a table of keys; read_keys takes the pairs that form_pairs has split and
 * decoded, finds each in the table and lets its setter parse and store the value. A bad value, a
 * repeated key or a missing required one is thrown as a decode error, and query_rejection makes a
 * 400 answer from such a reason. path_uuid returns its failures as a Response instead of throwing.
 */
#include "api/query.hpp"

#include "error/decode_error.hpp"
#include "records/codec.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <type_traits>

namespace zav::api {

namespace {

// Returns -1 for anything but a hex digit, which form_decode uses to tell an escape from a plain
// percent sign.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits with an optional "+" (and "-" when signed), checked digit by digit in
// order, so that an overflow met before a bad character is reported as the overflow.
template <class T>
T parse_integer(std::string_view text) {
    if (text.empty()) throw zav::decode::custom("cannot parse integer from empty string");
    bool negative = false;
    std::string_view digits = text;
    // At most one sign is removed, so "+-5" fails on the "-". For an unsigned type a leading "-"
    // is left in place and fails below as an invalid digit.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    } else if (std::is_signed_v<T> && digits.front() == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    // Reached by a sign with nothing after it, such as "+".
    if (digits.empty()) throw zav::decode::custom("invalid digit found in string");
    T value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') throw zav::decode::custom("invalid digit found in string");
        const T d = static_cast<T>(c - '0');
        if (negative) {
            // Negative numbers are built downwards, because the minimum has no positive
            // counterpart. For 32 bits and value -214748364, the digit 8 gives the bound
            // -2147483640 / 10 = -214748364 and passes, making -2147483648; the digit 9 gives
            // -214748363 and is refused.
            if (value < (std::numeric_limits<T>::min() + d) / 10) {
                throw zav::decode::custom("number too small to fit in target type");
            }
            value = static_cast<T>(value * 10 - d);
        } else {
            // Tested before multiplying, so the value itself never overflows. For an unsigned
            // 32-bit value of 429496729, the digit 5 gives the bound 4294967290 / 10 = 429496729
            // and passes; the digit 6 gives 429496728 and is refused.
            if (value > (std::numeric_limits<T>::max() - d) / 10) {
                throw zav::decode::custom("number too large to fit in target type");
            }
            value = static_cast<T>(value * 10 + d);
        }
    }
    return value;
}

// One key of a record: its name, whether it is required, and how its value is stored.
template <class Record>
struct Key {
    std::string_view name;
    bool required;
    std::function<void(Record&, std::string_view)> set;
};

// Fills a record from the query in the order of its pairs, so the first faulty pair decides the
// error: "limit=x&limit=2" fails on the x, "limit=1&limit=x" on the repetition.
template <class Record>
Record read_keys(std::string_view query, const std::vector<Key<Record>>& keys) {
    Record record{};
    std::vector<bool> seen(keys.size(), false);
    for (const auto& [name, value] : form_pairs(query)) {
        std::size_t index = 0;
        while (index < keys.size() && keys[index].name != name) ++index;
        // Unknown keys are passed over, even when repeated.
        if (index == keys.size()) continue;
        if (seen[index]) throw zav::decode::duplicate_field(name);
        seen[index] = true;
        // The key's name is put in front of the parser's message, so that the caller learns which
        // value was wrong.
        try {
            keys[index].set(record, value);
        } catch (const zav::DecodeError& e) {
            throw zav::decode::custom(fmt::format("{}: {}", name, e.what()));
        }
    }
    // Checked after all pairs, so a bad value is reported before a missing key. Of several missing
    // keys, the first in the table is named.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].required && !seen[i]) throw zav::decode::missing_field(keys[i].name);
    }
    return record;
}

// Setters of the value forms, for a plain or an optional member.
template <class Record, class T, class Parse>
std::function<void(Record&, std::string_view)> into(T Record::*member, Parse parse) {
    // An empty value is still parsed: "limit=" fails as an empty integer, while "search=" stores
    // an empty text.
    return [member, parse](Record& r, std::string_view v) { r.*member = parse(v); };
}

std::string as_text(std::string_view v) { return std::string(v); }

}  // namespace

// Undoes form encoding in one pass, so "%2B" gives 2 * 16 + 11 = 43, a "+" that is not turned into
// a space again. An incomplete or non-hex escape such as "%4" or "%zz" stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Checked only on the finished text, because one character may be spread over several escapes,
    // as in "%D0%9F".
    return zav::text::is_valid_utf8(out) ? out : zav::text::utf8_lossy(out);
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays part of its name or value.
// Only the first "=" separates: "a=b=c" gives "a" and "b=c". Repeated names are kept in order,
// which lets read_keys notice them.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(piece), std::string());
        } else {
            pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

std::uint32_t parse_query_u32(std::string_view text) { return parse_integer<std::uint32_t>(text); }
std::uint64_t parse_query_u64(std::string_view text) { return parse_integer<std::uint64_t>(text); }
// Unsigned like parse_query_u64, but nothing above the largest signed 64-bit value passes; the
// message is the same as for an ordinary overflow.
std::uint64_t parse_query_skip(std::string_view text) {
    const auto value = parse_integer<std::uint64_t>(text);
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw zav::decode::custom("number too large to fit in target type");
    }
    return value;
}
std::int32_t parse_query_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }
std::int64_t parse_query_i64(std::string_view text) { return parse_integer<std::int64_t>(text); }
zav::Uuid parse_query_uuid(std::string_view text) { return zav::Uuid::parse(text); }
zav::DateTime parse_query_datetime(std::string_view text) { return records::detail::parse_input_datetime(text); }

// The position in the table of names becomes the enum value, so the names must stand in the enum's
// order. The comparison is exact, case included.
records::PollDataType parse_query_poll_data_type(std::string_view text) {
    for (std::size_t i = 0; i < records::kPollDataTypeNames.size(); ++i) {
        if (records::kPollDataTypeNames[i] == text) return static_cast<records::PollDataType>(i);
    }
    throw zav::decode::unknown_variant(text, records::kPollDataTypeNames);
}

// The member's own name becomes the key in the URL, so renaming a member of a query record changes
// what clients must send.
#define ZAV_KEY(record, member, required, parse) \
    Key<record> { #member, required, into(&record::member, parse) }

// The pattern of all the specialisations below: a table built once, on the first call, and handed
// to read_keys. Here limit is signed and accepts "-1", while offset is unsigned and refuses it.
template <>
EventLogQuery parse_query<EventLogQuery>(std::string_view query) {
    using R = EventLogQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, user_id, false, as_text),
        ZAV_KEY(R, username, false, as_text),
        ZAV_KEY(R, action, false, as_text),
        ZAV_KEY(R, actions, false, as_text),
        ZAV_KEY(R, entity_type, false, as_text),
        ZAV_KEY(R, entity_id, false, as_text),
        ZAV_KEY(R, from, false, parse_query_datetime),
        ZAV_KEY(R, to, false, parse_query_datetime),
        ZAV_KEY(R, limit, false, parse_query_i64),
        ZAV_KEY(R, offset, false, parse_query_u64),
    };
    return read_keys(query, keys);
}

template <>
ReadingsQuery parse_query<ReadingsQuery>(std::string_view query) {
    using R = ReadingsQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, device_id, true, parse_query_uuid), ZAV_KEY(R, from, false, parse_query_datetime),
        ZAV_KEY(R, to, false, parse_query_datetime),   ZAV_KEY(R, data_type, false, parse_query_poll_data_type),
        ZAV_KEY(R, limit, false, parse_query_u64),
    };
    return read_keys(query, keys);
}

// Only the number format is checked, not the calendar: month=13 passes this parser.
template <>
ReadingStatusQuery parse_query<ReadingStatusQuery>(std::string_view query) {
    using R = ReadingStatusQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, year, false, parse_query_i32),
        ZAV_KEY(R, month, false, parse_query_u32),
    };
    return read_keys(query, keys);
}

template <>
RecentReadingsQuery parse_query<RecentReadingsQuery>(std::string_view query) {
    using R = RecentReadingsQuery;
    static const std::vector<Key<R>> keys{ZAV_KEY(R, limit, false, parse_query_u64)};
    return read_keys(query, keys);
}

// All three keys are required; an empty query is refused for device_id, the first in the table.
template <>
OverridesQuery parse_query<OverridesQuery>(std::string_view query) {
    using R = OverridesQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, device_id, true, parse_query_uuid),
        ZAV_KEY(R, from, true, parse_query_datetime),
        ZAV_KEY(R, to, true, parse_query_datetime),
    };
    return read_keys(query, keys);
}

template <>
ArchiveStatusQuery parse_query<ArchiveStatusQuery>(std::string_view query) {
    using R = ArchiveStatusQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, device_id, true, parse_query_uuid),
        ZAV_KEY(R, year, true, parse_query_i32),
        ZAV_KEY(R, month, false, parse_query_u32),
    };
    return read_keys(query, keys);
}

// scope is kept as plain text, and whether it fits the date parts given with it is not decided
// here.
template <>
DeleteArchiveQuery parse_query<DeleteArchiveQuery>(std::string_view query) {
    using R = DeleteArchiveQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, device_id, true, parse_query_uuid),
        ZAV_KEY(R, scope, true, as_text),
        ZAV_KEY(R, data_type, false, parse_query_poll_data_type),
        ZAV_KEY(R, year, false, parse_query_i32),
        ZAV_KEY(R, month, false, parse_query_u32),
        ZAV_KEY(R, day, false, parse_query_u32),
        ZAV_KEY(R, hour, false, parse_query_u32),
    };
    return read_keys(query, keys);
}

template <>
JournalQuery parse_query<JournalQuery>(std::string_view query) {
    using R = JournalQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, before, false, parse_query_datetime),
        ZAV_KEY(R, limit, false, parse_query_i64),
    };
    return read_keys(query, keys);
}

// The token is decoded like any other value, so a "+" inside it has to be sent as "%2B".
template <>
WsQuery parse_query<WsQuery>(std::string_view query) {
    using R = WsQuery;
    static const std::vector<Key<R>> keys{ZAV_KEY(R, token, true, as_text)};
    return read_keys(query, keys);
}

template <>
DeviceListQuery parse_query<DeviceListQuery>(std::string_view query) {
    using R = DeviceListQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, search, false, as_text),
        ZAV_KEY(R, resource_type, false, as_text),
        ZAV_KEY(R, limit, false, parse_query_i64),
        ZAV_KEY(R, offset, false, parse_query_skip),
    };
    return read_keys(query, keys);
}

template <>
ProtocolLogsQuery parse_query<ProtocolLogsQuery>(std::string_view query) {
    using R = ProtocolLogsQuery;
    static const std::vector<Key<R>> keys{ZAV_KEY(R, limit, false, parse_query_u64)};
    return read_keys(query, keys);
}

template <>
TrafficStatsQuery parse_query<TrafficStatsQuery>(std::string_view query) {
    using R = TrafficStatsQuery;
    static const std::vector<Key<R>> keys{
        ZAV_KEY(R, hours, false, parse_query_u32),
        ZAV_KEY(R, limit, false, parse_query_i64),
    };
    return read_keys(query, keys);
}

#undef ZAV_KEY

Response query_rejection(std::string_view reason) {
    return Response::text(400, fmt::format("Failed to deserialize query string: {}", reason));
}

Response path_rejection(std::string_view reason) { return Response::text(400, fmt::format("Invalid URL: {}", reason)); }

// Gives the id or a ready answer. A parameter the route does not have is a 500, since the name is
// the server's own choice and not the client's; text that is no UUID is a 400 with the parser's
// reason.
std::variant<zav::Uuid, Response> path_uuid(const Request& request, std::string_view name) {
    const auto text = request.param(name);
    if (!text) return Response::text(500, "No paths parameters found for matched route");
    std::string error;
    if (auto id = zav::Uuid::try_parse(*text, &error)) return *id;
    return path_rejection(error);
}

}  // namespace zav::api
