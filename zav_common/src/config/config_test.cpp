/*
 * Checks the configuration from three sides: files on disk, JSON text, and the numeric ranges a
 * poll may use. The file tests run in a scratch directory with their own HOME, since the search
 * depends on the environment and the working directory. They save or plant a file, load it and
 * compare whole records, so a newly added member is covered by the equality checks. The JSON tests
 * need no files and pin the exact error texts and output layout. The range tests show that
 * clamping is a step apart from decoding.
 */
#include "config/config.hpp"
#include "config/ranges.hpp"

#include "error/decode_error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using zav::config::ServerConfig;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent directories too, because the per-user path lies several levels below the
// scratch HOME.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Compared byte for byte with a saved default record, so changing a default, the key order or the
// indentation means changing this text too. There is no newline after the last brace.
constexpr std::string_view default_layout = R"({
  "mongodb": {
    "uri": "mongodb://127.0.0.1:27017",
    "database": "zav"
  },
  "api": {
    "host": "0.0.0.0",
    "port": 3700
  },
  "jwt_secret": null,
  "poll": {
    "read_retries": 3,
    "connect_retries": 3,
    "connect_timeout_ms": 8000,
    "response_timeout_ms": 5000,
    "assembly_timeout_ms": 1500,
    "overwrite_existing": false,
    "expected_records_per_day": 24,
    "traffic_stats_period_hours": 24
  },
  "murvo_driver": {
    "connection": "ws://127.0.0.1:9344",
    "enabled": false,
    "reconnect_interval_secs": 10,
    "time_correction_enabled": false,
    "time_correction_threshold_secs": 300
  },
  "driver_enabled": {}
})";

// Each test gets its own HOME and working directory.
class ConfigFiles : public testing::Test {
protected:
    // The process id and the test name together keep tests that run in parallel out of each
    // other's directories. HOME is redirected before anything is loaded, so the tester's own
    // configuration is neither read nor replaced.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zav_config_test_" + std::to_string(::getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left behind.
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        old_cwd_ = fs::current_path();
        fs::current_path(root_);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        // Leaves the scratch directory before deleting it, so the process does not stay in a
        // removed working directory.
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
    }
    fs::path root_;
    fs::path old_cwd_;
};

TEST_F(ConfigFiles, UserPathFollowsXdgThenHome) {
    EXPECT_EQ(zav::config::user_config_path(), root_ / "home/.config/murvo-zav/zavserver.json");
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    // A relative XDG_CONFIG_HOME is ignored, so the path under HOME still applies.
    EXPECT_EQ(zav::config::user_config_path(), root_ / "home/.config/murvo-zav/zavserver.json");
    ::setenv("XDG_CONFIG_HOME", "/xdg/", 1);
    // The trailing slash of "/xdg/" must not be doubled.
    EXPECT_EQ(zav::config::user_config_path(), fs::path("/xdg/murvo-zav/zavserver.json"));
}

// Neither a nor a/b exists at first, so the first save has to create both. The second save then
// takes the path for an existing file, which must parse before it is replaced.
TEST_F(ConfigFiles, SavedDefaultsHaveTheIndentedLayoutAndReadBack) {
    const auto path = root_ / "a/b/zavserver.json";
    ServerConfig{}.save(path);
    EXPECT_EQ(read_file(path), default_layout);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask removes the file type bits, leaving the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root_ / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ServerConfig changed;
    // The quotes inside the secret must be escaped on writing and restored on reading.
    changed.jwt_secret = "s3cret \"quoted\"";
    changed.murvo_driver.time_correction_threshold_secs = -5;
    changed.driver_enabled["karat_306"] = false;
    changed.api.port = 8080;
    changed.save(path);
    const auto outcome = zav::config::load_config(path);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.config, changed);
}

// "bare.json" has an empty parent path, so no directory is created and the temporary file lands in
// the working directory.
TEST_F(ConfigFiles, SaveToABareNameWritesIntoTheWorkingDirectory) {
    ServerConfig{}.save("bare.json");
    EXPECT_EQ(read_file(root_ / "bare.json"), default_layout);
}

TEST_F(ConfigFiles, SaveKeepsTheModeOfAnExistingFile) {
    const auto path = root_ / "kept.json";
    // An empty object is a valid configuration, so the save goes ahead. The mode 0640 set next
    // differs from the 0600 of a new file, which shows that it was carried over.
    write_file(path, "{}");
    ::chmod(path.c_str(), 0640);
    ServerConfig{}.save(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ConfigFiles, SaveRefusesToReplaceAFileItCannotUnderstand) {
    const auto path = root_ / "broken.json";
    // Well-formed JSON with a port of the wrong type: the refusal covers any file that fails to
    // decode, not just broken syntax.
    write_file(path, "{\"api\": {\"port\": \"3700\"}}");
    EXPECT_THROW(ServerConfig{}.save(path), zav::Error);
    // The old contents must be intact after the refusal.
    EXPECT_EQ(read_file(path), "{\"api\": {\"port\": \"3700\"}}");
}

TEST_F(ConfigFiles, SearchOrderAndFallbacks) {
    // Nothing anywhere: defaults, no file.
    auto outcome = zav::config::load_config(std::nullopt);
    // The search ends at the system-wide path, so this expects a machine without a file there.
    EXPECT_FALSE(outcome.file.has_value());
    EXPECT_FALSE(outcome.failed);

    // An explicit missing path: defaults, and the per-user file is not tried.
    write_file(zav::config::user_config_path(), R"({"api": {"port": 1}})");
    outcome = zav::config::load_config(root_ / "missing.json");
    EXPECT_TRUE(outcome.failed);
    // The per-user file planted above sets port 1, so falling through to it would break this
    // equality.
    EXPECT_EQ(outcome.config, ServerConfig{});

    // The per-user file is found without a path.
    outcome = zav::config::load_config(std::nullopt);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.config.api.port, 1);
    // Only the port is in the file; the host is filled in from the defaults.
    EXPECT_EQ(outcome.config.api.host, "0.0.0.0");

    // A per-user path that is a directory: the read fails, nothing else is tried.
    fs::remove(zav::config::user_config_path());
    // Opening a directory for reading succeeds and the read itself then fails, so this reaches the
    // error branch inside the read loop.
    fs::create_directories(zav::config::user_config_path());
    outcome = zav::config::load_config(std::nullopt);
    EXPECT_TRUE(outcome.failed);
    // The file is still reported after a failure, so a caller can tell a bad file from none at
    // all.
    EXPECT_EQ(outcome.file, zav::config::user_config_path());
}

// The byte 0xff is stopped by the UTF-8 check before parsing; the other cases are valid text that
// the JSON reader refuses.
TEST_F(ConfigFiles, UnusableFilesGiveTheDefaults) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"blank", "  \n\t "},
        {"two objects", "{} {}"},
        {"not utf-8", "{\"jwt_secret\": \"\xff\"}"},
        {"null section", R"({"poll": null})"},
        {"port as text", R"({"api": {"port": "3700"}})"},
    };
    for (const auto& [name, text] : cases) {
        const auto path = root_ / "c.json";
        write_file(path, text);
        const auto outcome = zav::config::load_config(path);
        EXPECT_TRUE(outcome.failed) << name;
        EXPECT_EQ(outcome.config, ServerConfig{}) << name;
    }
}

}  // namespace

namespace {

using zav::config::server_config_from_json;

TEST(ConfigJson, MissingKeysTakeTheirDefaults) {
    EXPECT_EQ(server_config_from_json("{}"), ServerConfig{});
    EXPECT_EQ(server_config_from_json(" {\"jwt_secret\": null} \n"), ServerConfig{});

    // Unknown keys are skipped at the top level and inside a section, including nested values such
    // as an array holding an object.
    const auto c = server_config_from_json(R"({"api": {"port": 8080}, "unknown": [1, {"x": null}],
        "murvo_driver": {"extra": true, "time_correction_threshold_secs": -5}, "jwt_secret": ""})");
    EXPECT_EQ(c.api.host, "0.0.0.0");
    EXPECT_EQ(c.api.port, 8080);
    // An empty secret is present, not absent.
    EXPECT_EQ(c.jwt_secret, std::optional<std::string>(""));
    EXPECT_EQ(c.murvo_driver.time_correction_threshold_secs, -5);
    EXPECT_EQ(c.murvo_driver.connection, zav::config::default_murvo_connection());
    EXPECT_EQ(c.poll, zav::config::PollConfig{});

    // A record may also be given as an array in field order; one element sets uri and leaves
    // database at its default.
    const auto mongo = server_config_from_json(R"({"mongodb": ["mongodb://db:27017"]})").mongodb;
    EXPECT_EQ(mongo.uri, "mongodb://db:27017");
    EXPECT_EQ(mongo.database, "zav");

    // For driver names the last duplicate wins, so "a" ends up false.
    const auto switches = server_config_from_json(R"({"driver_enabled": {"a": true, "a": false, "b": true}})");
    EXPECT_EQ(switches.driver_enabled, (zav::config::DriverSwitches{{"a", false}, {"b", true}}));
}

// Messages are compared in full, position included. In {"poll": null} the word null covers columns
// 10 to 13, and the error names the last of them. For the repeated jwt_secret the place is the
// closing quote of the second key, before its value is read.
TEST(ConfigJson, RefusalsNameTheFaultAndItsPlace) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"poll": null})", "invalid type: null, expected struct PollConfig at line 1 column 13"},
        {R"({"driver_enabled": null})", "invalid type: null, expected a map at line 1 column 23"},
        {R"({"api": {"port": "3700"}})", "invalid type: string \"3700\", expected u16 at line 1 column 23"},
        {R"({"api": {"port": 65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
        {R"({"poll": {"read_retries": -1}})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
        {R"({"poll": {"read_retries": 3.0}})", "invalid type: floating point `3.0`, expected u32 at line 1 column 29"},
        {R"({"poll": {"read_retries": 3e0}})", "invalid type: floating point `3.0`, expected u32 at line 1 column 29"},
        {"{\"jwt_secret\": null,\n \"jwt_secret\": \"x\"}", "duplicate field `jwt_secret` at line 2 column 13"},
        {R"({"poll": {"overwrite_existing": 1}})", "invalid type: integer `1`, expected a boolean at line 1 column 33"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    for (const auto& [text, message] : cases) {
        try {
            (void)server_config_from_json(text);
            // Reached only if the text was accepted, which would otherwise pass unnoticed.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const zav::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
    // An array longer than the record fails too.
    EXPECT_THROW((void)server_config_from_json(R"({"mongodb": ["a", "b", "c"]})"), zav::DecodeError);
}

TEST(ConfigJson, WritingAndReadingBackGivesTheSameRecord) {
    ServerConfig c;
    c.mongodb.uri = "mongodb://user:pa\"ss@db/?x=1";
    c.jwt_secret = "секрет";
    // Zero differs from the default of 3, so a value lost on the way would show.
    c.poll.read_retries = 0;
    // The largest 64-bit value would be rounded if it passed through a double, so this proves
    // integer handling from end to end; INT64_MIN below does the same for the signed side.
    c.poll.connect_timeout_ms = 18446744073709551615u;
    c.murvo_driver.time_correction_threshold_secs = INT64_MIN;
    c.driver_enabled = {{"vkt7", false}, {"custom", false}};
    EXPECT_EQ(server_config_from_json(zav::config::to_json(c, false)), c);
    EXPECT_EQ(server_config_from_json(zav::config::to_json(c, true)), c);
    EXPECT_EQ(server_config_from_json(zav::config::to_json(ServerConfig{}, true)), ServerConfig{});
}

// Sending only read_retries gives 5 there and the defaults elsewhere, so a client that wants to
// keep other settings must send them as well.
TEST(ConfigJson, PollSettingsBodyIsAWholeNewRecord) {
    const auto poll = zav::config::poll_config_from_json(R"({"read_retries": 5})");
    zav::config::PollConfig expected;
    expected.read_retries = 5;
    EXPECT_EQ(poll, expected);
    // The one-argument form writes no spaces or line breaks, with keys in the order of the field
    // table.
    EXPECT_EQ(zav::config::to_json(expected),
              R"({"read_retries":5,"connect_retries":3,"connect_timeout_ms":8000,"response_timeout_ms":5000,)"
              R"("assembly_timeout_ms":1500,"overwrite_existing":false,"expected_records_per_day":24,)"
              R"("traffic_stats_period_hours":24})");
    EXPECT_EQ(zav::config::debug_text(expected),
              "PollConfig { read_retries: 5, connect_retries: 3, connect_timeout_ms: 8000, response_timeout_ms: 5000, "
              "assembly_timeout_ms: 1500, overwrite_existing: false, expected_records_per_day: 24, "
              "traffic_stats_period_hours: 24 }");
    EXPECT_EQ(zav::config::to_json(zav::config::MurvoDriverConfig{}),
              R"({"connection":"ws://127.0.0.1:9344","enabled":false,"reconnect_interval_secs":10,)"
              R"("time_correction_enabled":false,"time_correction_threshold_secs":300})");
}

}  // namespace

// A configuration file may hold any number (loading never fails): what a poll works with is
// clamped into the stated ranges, so the largest time-out is ten minutes and never a negative
// duration, and a retry count stays a count an operator could mean.
TEST(ConfigRanges, APollWorksWithinTheRanges) {
    using namespace zav::config;
    PollConfig largest;
    largest.read_retries = 4294967295u;
    largest.connect_retries = 4294967295u;
    largest.connect_timeout_ms = largest.response_timeout_ms = largest.assembly_timeout_ms = 18446744073709551615u;
    largest.traffic_stats_period_hours = 4294967295u;
    // within_ranges returns an adjusted copy; largest keeps its values and is used again below.
    const auto used = within_ranges(largest);
    EXPECT_EQ(used.read_retries, 20u);
    EXPECT_EQ(used.connect_retries, 20u);
    EXPECT_EQ(used.response_timeout_ms, 600'000u);
    EXPECT_EQ(used.traffic_stats_period_hours, 8'784u);
    // The 600000 ms limit compares equal to ten minutes because chrono converts between units.
    EXPECT_EQ(timeout_within(ranges::response_timeout_ms, 18446744073709551615u), std::chrono::minutes(10));
    // The lower bound matters too: a time-out of 0 is raised to 1 ms.
    EXPECT_EQ(timeout_within(ranges::assembly_timeout_ms, 0), std::chrono::milliseconds(1));
    // The defaults stand as they are.
    EXPECT_EQ(within_ranges(PollConfig{}), PollConfig{});
    EXPECT_NO_THROW(check_ranges(PollConfig{}));
    try {
        // check_ranges refuses where within_ranges adjusts. Several fields are out of range here,
        // and the message names read_retries, the first of them.
        check_ranges(largest);
        ADD_FAILURE() << "the largest values were taken";
    } catch (const zav::DecodeError& e) {
        EXPECT_STREQ(e.what(), "read_retries: invalid value: integer `4294967295`, expected 0 to 20");
    }
    // The device-server link waits at most an hour before its first new try.
    MurvoDriverConfig link;
    link.reconnect_interval_secs = 18446744073709551615u;
    // The interval is in seconds, so 3600 is the hour stated above.
    EXPECT_EQ(within_ranges(link).reconnect_interval_secs, 3'600u);
    EXPECT_EQ(within_ranges(MurvoDriverConfig{}), MurvoDriverConfig{});
}
