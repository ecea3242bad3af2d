// The query-string records: one table of cases over all twelve records, the form
// decoding against Python's parse_qsl, and the path step.

#include "api/query.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace zav::api {
namespace {

using records::PollDataType;

// kUuid is parsed from kId and both are namespace-scope objects, so kId must stay defined first:
// within one source file they are initialised in order of definition.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const Uuid kUuid = Uuid::parse(kId);
DateTime at(std::string_view text) { return DateTime::parse(text); }

// The reason of a refused query, or "" when it was read.
template <class R>
std::string reason(std::string_view query) {
    // Just zav::DecodeError is turned into text. An exception of another type leaves the helper
    // and fails the running test instead of passing for a refusal. Since "" stands for a
    // successful read, a refusal with an empty reason would look like one too.
    try {
        (void)parse_query<R>(query);
        return "";
    } catch (const zav::DecodeError& e) {
        return e.what();
    }
}

// The record type is a template argument that differs from row to row, so each row wraps its call
// in a std::function. This lets one loop run them all, and the parsing happens in the loop, not
// while the table is built.
struct Case {
    const char* what;
    std::function<std::string()> refusal;  // "" when read
    std::string expected;                  // the reason, or "" when read
};

// Several rows pin the order of the checks. "limit=5&limit=x" reports the duplicate, so the key is
// checked before its second value is converted. In "limit=99999999999999999999x" nineteen nines
// still fit in 64 bits and the twentieth does not, so the overflow is reported before the "x" is
// reached. Boundary rows sit one step outside the type: -2147483649 for a signed 32-bit year,
// 4294967296 for an unsigned 32-bit month.
TEST(QueryRecords, TheCasesOverAllTwelveRecords) {
    // The variant names are compared as part of the whole message, so a new or reordered data type
    // has to be changed here as well.
    const std::string days =
        "expected one of `current`, `hourly`, `daily`, `monthly`, `archive`, `integral`, "
        "`emergency_daily`, `events`, `protected_journal`";
    // The lambdas capture nothing: kId has static storage and can be named inside them directly.
    // `days` is a local, and is used just in the expected text, outside the lambda.
    const std::vector<Case> cases{
        {"recent readings without a query", [] { return reason<RecentReadingsQuery>(""); }, ""},
        {"readings without a query", [] { return reason<ReadingsQuery>(""); }, "missing field `device_id`"},
        {"empty limit", [] { return reason<DeviceListQuery>("limit="); },
         "limit: cannot parse integer from empty string"},
        {"empty limit (event log)", [] { return reason<EventLogQuery>("limit="); },
         "limit: cannot parse integer from empty string"},
        {"empty limit (journal)", [] { return reason<JournalQuery>("limit"); },
         "limit: cannot parse integer from empty string"},
        {"empty limit (traffic)", [] { return reason<TrafficStatsQuery>("limit=&hours=1"); },
         "limit: cannot parse integer from empty string"},
        {"empty limit (protocol logs)", [] { return reason<ProtocolLogsQuery>("limit="); },
         "limit: cannot parse integer from empty string"},
        {"duplicate limit", [] { return reason<DeviceListQuery>("limit=5&limit=6"); }, "duplicate field `limit`"},
        {"duplicate before a bad value", [] { return reason<RecentReadingsQuery>("limit=5&limit=x"); },
         "duplicate field `limit`"},
        {"first refusal ends the reading", [] { return reason<DeviceListQuery>("limit=x&offset=-1"); },
         "limit: invalid digit found in string"},
        {"negative offset (device list)", [] { return reason<DeviceListQuery>("offset=-1"); },
         "offset: invalid digit found in string"},
        {"negative offset (event log)", [] { return reason<EventLogQuery>("offset=-1"); },
         "offset: invalid digit found in string"},
        // The database skips at most 2^63 - 1 documents: the device list refuses more.
        {"largest offset (device list)", [] { return reason<DeviceListQuery>("offset=9223372036854775807"); }, ""},
        {"offset above 2^63 - 1 (device list)", [] { return reason<DeviceListQuery>("offset=9223372036854775808"); },
         "offset: number too large to fit in target type"},
        {"u64 offset (device list)", [] { return reason<DeviceListQuery>("offset=18446744073709551615"); },
         "offset: number too large to fit in target type"},
        {"negative limit on readings", [] { return reason<ReadingsQuery>("device_id=" + kId + "&limit=-1"); },
         "limit: invalid digit found in string"},
        {"negative limit on recent readings", [] { return reason<RecentReadingsQuery>("limit=-1"); },
         "limit: invalid digit found in string"},
        {"a raw + is a blank", [] { return reason<RecentReadingsQuery>("limit=+7"); },
         "limit: invalid digit found in string"},
        {"7.0", [] { return reason<RecentReadingsQuery>("limit=7.0"); }, "limit: invalid digit found in string"},
        {"blank before 7", [] { return reason<RecentReadingsQuery>("limit=%207"); },
         "limit: invalid digit found in string"},
        {"lone sign", [] { return reason<JournalQuery>("limit=-"); }, "limit: invalid digit found in string"},
        {"u64 overflow", [] { return reason<RecentReadingsQuery>("limit=18446744073709551616"); },
         "limit: number too large to fit in target type"},
        {"overflow found before a bad digit", [] { return reason<RecentReadingsQuery>("limit=99999999999999999999x"); },
         "limit: number too large to fit in target type"},
        {"i32 underflow", [] { return reason<ReadingStatusQuery>("year=-2147483649"); },
         "year: number too small to fit in target type"},
        {"u32 overflow", [] { return reason<ReadingStatusQuery>("month=4294967296"); },
         "month: number too large to fit in target type"},
        {"date without time", [] { return reason<JournalQuery>("before=2024-03-01"); },
         "before: premature end of input"},
        {"time without zone", [] { return reason<JournalQuery>("before=2024-03-01T00:00:00"); },
         "before: premature end of input"},
        {"raw plus in the zone", [] { return reason<JournalQuery>("before=2024-03-01T03:00:00+03:00"); },
         "before: input contains invalid characters"},
        {"impossible day", [] { return reason<JournalQuery>("before=2024-02-30T00:00:00Z"); },
         "before: input is out of range"},
        {"trailing input", [] { return reason<JournalQuery>("before=2024-03-01T00:00:00Zx"); },
         "before: trailing input"},
        {"Hourly", [] { return reason<ReadingsQuery>("device_id=" + kId + "&data_type=Hourly"); },
         "data_type: unknown variant `Hourly`, " + days},
        {"overrides without to",
         [] { return reason<OverridesQuery>("device_id=" + kId + "&from=2024-03-01T00:00:00Z"); },
         "missing field `to`"},
        {"overrides without from and to", [] { return reason<OverridesQuery>("device_id=" + kId); },
         "missing field `from`"},
        {"archive status without year", [] { return reason<ArchiveStatusQuery>("device_id=" + kId); },
         "missing field `year`"},
        {"delete archive without scope", [] { return reason<DeleteArchiveQuery>("device_id=" + kId); },
         "missing field `scope`"},
        {"ws without token", [] { return reason<WsQuery>("tok=1"); }, "missing field `token`"},
        {"empty uuid", [] { return reason<ReadingsQuery>("device_id="); }, "device_id: UUID parsing failed: "},
        {"unknown keys are never looked at", [] { return reason<DeviceListQuery>("Limit=x&junk=%ZZ&=&&"); }, ""},
    };
    // Failures are recorded with EXPECT, so one bad row does not hide those after it; `what` names
    // the row in the output.
    for (const auto& c : cases) {
        const auto got = c.refusal();
        // An expected text ending in ": " is a prefix: the empty UUID row fixes "device_id: UUID
        // parsing failed: " and leaves the detail after it open. All other rows, including those
        // expecting "", must match exactly.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}

TEST(QueryRecords, ValuesRead) {
    // An absent optional key stays nullopt, so a handler can tell "not given" from a given 0.
    EXPECT_EQ(parse_query<RecentReadingsQuery>("").limit, std::nullopt);
    // The escaped sign arrives as "+7", which the unsigned form accepts, while a raw "+7" becomes
    // " 7" and is refused in the table above.
    EXPECT_EQ(parse_query<RecentReadingsQuery>("limit=%2B7").limit, 7u);
    // Leading zeros do not switch to octal; the digits are read as decimal.
    EXPECT_EQ(parse_query<RecentReadingsQuery>("limit=007").limit, 7u);
    // The device list's limit is signed, so -1 gets through the reader, and code that uses the
    // limit has to cope with negative values. The unsigned limits refuse the same text.
    EXPECT_EQ(parse_query<DeviceListQuery>("limit=-1").limit, -1);
    // Keys are matched with their case: "Limit" is an unknown key and is skipped, leaving limit
    // unset.
    EXPECT_EQ(parse_query<DeviceListQuery>("Limit=5").limit, std::nullopt);
    EXPECT_EQ(parse_query<EventLogQuery>("limit=-1").limit, -1);
    EXPECT_EQ(parse_query<ReadingStatusQuery>("year=-2147483648&month=%2B12"), (ReadingStatusQuery{-2147483648, 12u}));

    // An empty search, with or without "=", is present and empty.
    EXPECT_EQ(parse_query<DeviceListQuery>("search=").search, std::string());
    EXPECT_EQ(parse_query<DeviceListQuery>("search").search, std::string());
    // "+" has to become a blank before the escapes are decoded. In the other order the "+" that
    // comes from %2B would turn into a blank too, giving "a b c".
    EXPECT_EQ(parse_query<DeviceListQuery>("search=a+b%2Bc").search, "a b+c");
    // FF can never begin a UTF-8 sequence and D0 lacks its continuation byte, so each gives its
    // own U+FFFD: two replacements, six bytes.
    EXPECT_EQ(parse_query<DeviceListQuery>("search=%FF%D0").search, "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A required key with an empty value counts as present. Refusing an empty token is therefore
    // left to the code that receives the record.
    EXPECT_EQ(parse_query<WsQuery>("token=").token, "");
    // The scope is kept as plain text and not compared with a list of known scopes, so whoever
    // acts on it must handle unknown words.
    EXPECT_EQ(parse_query<DeleteArchiveQuery>("device_id=" + kId + "&scope=week").scope, "week");

    // Date-time forms, all the same instant.
    const auto instant = at("2024-03-01T00:00:00Z");
    // The offsets are worked back to UTC: 03:00 at +03:00 and 21:00 on 29 February (2024 is a leap
    // year) at -03:00 are both midnight on 1 March. %E2%88%92 is the Unicode minus sign U+2212,
    // accepted like "-". The raw "+" between date and time decodes to a blank, which may stand for
    // the "T". In the last text the fraction is below one nanosecond and does not change the
    // result.
    for (const char* text :
         {"2024-03-01T00:00:00Z", "2024-03-01+00:00:00z", "2024-03-01t00:00:00UTC", "2024-3-1T0:0:0Z",
          "2024-03-01T03:00:00%2B03:00", "2024-03-01T03:00:00%2B0300", "2024-02-29T21:00:00%E2%88%9203:00",
          "2024-02-29T21:00:00-03%2000", "2024-03-01T00:00:00.000000000999Z"}) {
        // The try sits inside the loop so that a refused form is reported with its text and the
        // remaining forms still run.
        try {
            EXPECT_EQ(parse_query<JournalQuery>(std::string("before=") + text).before, instant) << text;
        } catch (const std::exception& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }

    // The four UUID forms.
    for (const std::string& text :
         {kId, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), std::string("67e5504410b1426f9247bb680e5fe0c8"),
          "%7B" + kId + "%7D", "urn:uuid:" + kId}) {
        // The upper-case text is the hyphenated form again, showing that the case of the digits
        // does not matter. The braces are escaped in the query and must be decoded before the UUID
        // is parsed.
        EXPECT_EQ(parse_query<ReadingsQuery>("device_id=" + text).device_id, kUuid) << text;
    }

    // The keys come in another order than the members and behind an unknown one. Comparing whole
    // records also proves that `to`, which was not sent, stayed empty.
    const auto q =
        parse_query<ReadingsQuery>("x=1&device_id=" + kId + "&data_type=hourly&from=2024-03-01T00:00:00Z&limit=10");
    EXPECT_EQ(q, (ReadingsQuery{kUuid, instant, std::nullopt, PollDataType::Hourly, 10u}));
    // Year, month, day and hour carry different numbers, so two members filled from each other's
    // keys would show up in the comparison.
    EXPECT_EQ(parse_query<DeleteArchiveQuery>("device_id=" + kId +
                                              "&scope=day&data_type=daily&year=2024&month=3&day=1&hour=7"),
              (DeleteArchiveQuery{kUuid, "day", PollDataType::Daily, 2024, 3u, 1u, 7u}));
    EXPECT_EQ(parse_query<TrafficStatsQuery>("hours=48&limit=-5"), (TrafficStatsQuery{48u, -5}));
    EXPECT_EQ(parse_query<ArchiveStatusQuery>("year=2024&device_id=" + kId), (ArchiveStatusQuery{kUuid, 2024, {}}));
    // `from` and `to` are the same instant here and still read: the reader does not require a
    // period of positive length.
    EXPECT_EQ(parse_query<OverridesQuery>("device_id=" + kId + "&from=2024-03-01T00:00:00Z&to=2024-03-01T00:00:00Z"),
              (OverridesQuery{kUuid, instant, instant}));
    // %D0%B0 is the Cyrillic letter "а", and the expected username is that letter, not the Latin
    // "a" expected for the action. The two look alike in an editor, so keep them apart when
    // changing this line.
    EXPECT_EQ(parse_query<EventLogQuery>("user_id=u&username=%D0%B0&action=a&actions=b&entity_type=e&entity_id=i"
                                         "&from=2024-03-01T00:00:00Z&offset=3"),
              (EventLogQuery{"u", "а", "a", "b", "e", "i", instant, std::nullopt, std::nullopt, 3u}));
    EXPECT_EQ(parse_query<ProtocolLogsQuery>("limit=0").limit, 0u);
}

TEST(QueryRecords, RefusalIsA400WithTheReason) {
    const auto read = read_query<ReadingsQuery>("");
    // This has to be an ASSERT: std::get on the next line throws if the variant holds a record.
    ASSERT_TRUE(std::holds_alternative<Response>(read));
    const auto& r = std::get<Response>(read);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `device_id`");
    EXPECT_EQ(std::get<RecentReadingsQuery>(read_query<RecentReadingsQuery>("limit=3")).limit, 3u);
}

TEST(PathStep, UuidInFourFormsElseInvalidUrl) {
    Request request;
    for (const std::string& text :
         {kId, std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + kId + "}", "urn:uuid:" + kId}) {
        // Path parameters are set here as plain text, so the braces appear unescaped, unlike in
        // the query test.
        request.params = {{"id", text}};
        EXPECT_EQ(std::get<Uuid>(path_uuid(request, "id")), kUuid) << text;
    }
    request.params = {{"id", "traffic"}};
    const auto refused = std::get<Response>(path_uuid(request, "id"));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_TRUE(refused.body.starts_with("Invalid URL: UUID parsing failed: ")) << refused.body;
    // With no parameter at all the answer is 500, not 400: the route lacks the name the handler
    // asks for, which a different URL from the client cannot cure.
    request.params.clear();
    EXPECT_EQ(std::get<Response>(path_uuid(request, "id")).status, 500u);
}

// Our decoding of the pairs against Python's parse_qsl (keep_blank_values, "replace" errors).
TEST(FormDecoding, AgreesWithPythonParseQsl) {
    // The file holds one query per line, so no query may contain a raw line break. The escapes
    // cover cut-off and non-hexadecimal ones, an overlong UTF-8 sequence (%C0%AF) and a zero byte,
    // which a C string would end at.
    const std::vector<std::string> queries{"a=1&b=2", "a+b=c+d", "x=%2B7",      "x=+7",        "k=%",
                                           "k=%4",    "k=%zz",   "k=%FF",       "k=%D0%B0%D0", "&&a&=b&c=",
                                           "s=a=b",   "%41=%42", "k=%e2%88%92", "k=%C0%AF",    "t=%00x"};
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("zav_qsl_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the stream, so the queries are flushed to disk before Python
        // opens the file.
        std::ofstream in(dir / "in", std::ios::binary);
        for (const auto& q : queries) in << q << '\n';
    }
    // Bytes 01, 02 and 03 end a key, a value and a query; none of the queries decodes to them, so
    // the boundaries are unambiguous. The [:-1] drops the empty piece after the last line break,
    // which would otherwise add a query.
    const std::string script =
        "import sys,urllib.parse\n"
        "out=open(sys.argv[2],'wb')\n"
        "for line in open(sys.argv[1],'rb').read().decode().split('\\n')[:-1]:\n"
        "  for k,v in urllib.parse.parse_qsl(line,keep_blank_values=True,errors='replace'):\n"
        "    out.write(k.encode('utf-8','surrogatepass')+b'\\x01'+v.encode('utf-8','surrogatepass')+b'\\x02')\n"
        "  out.write(b'\\x03')\n";
    {
        std::ofstream s(dir / "qsl.py");
        s << script;
    }
    const std::string command = "/usr/bin/python3 '" + (dir / "qsl.py").string() + "' '" + (dir / "in").string() +
                                "' '" + (dir / "out").string() + "'";
    // The test needs an interpreter at /usr/bin/python3. If the command fails there is no output
    // worth comparing, so the test stops here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(dir / "out", std::ios::binary);
    const std::string theirs{std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
    std::string ours;
    for (const auto& q : queries) {
        // This must build the same layout as the script: "a=1&b=2" gives a 01 1 02 b 01 2 02, then
        // 03. The closing 03 is written even for a query without pairs, so results cannot slide
        // from one query into the next.
        for (const auto& [k, v] : form_pairs(q)) ours += k + '\x01' + v + '\x02';
        ours += '\x03';
    }
    EXPECT_EQ(ours, theirs);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zav::api
