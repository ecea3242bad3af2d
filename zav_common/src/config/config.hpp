#pragma once
// The server's configuration: one JSON file "zavserver.json", every key optional.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zav::config {

struct MongoConfig {
    std::string uri = "mongodb://127.0.0.1:27017";
    std::string database = "zav";
    bool operator==(const MongoConfig&) const = default;
};

struct ApiConfig {
    std::string host = "0.0.0.0";
    std::uint16_t port = 3700;
    bool operator==(const ApiConfig&) const = default;
};

struct PollConfig {
    std::uint32_t read_retries = 3;
    std::uint32_t connect_retries = 3;
    std::uint64_t connect_timeout_ms = 8000;
    std::uint64_t response_timeout_ms = 5000;
    std::uint64_t assembly_timeout_ms = 1500;
    bool overwrite_existing = false;
    std::uint32_t expected_records_per_day = 24;
    std::uint32_t traffic_stats_period_hours = 24;
    bool operator==(const PollConfig&) const = default;
};

// The default URL of the maker's automatic device server.
std::string default_murvo_connection();

struct MurvoDriverConfig {
    std::string connection = default_murvo_connection();
    bool enabled = false;
    std::uint64_t reconnect_interval_secs = 10;
    bool time_correction_enabled = false;
    std::int64_t time_correction_threshold_secs = 300;
    bool operator==(const MurvoDriverConfig&) const = default;
};

// Driver key -> enabled; a driver without an entry counts as enabled.
using DriverSwitches = std::map<std::string, bool>;

struct ServerConfig {
    MongoConfig mongodb;
    ApiConfig api;
    std::optional<std::string> jwt_secret;
    PollConfig poll;
    MurvoDriverConfig murvo_driver;
    DriverSwitches driver_enabled;
    bool operator==(const ServerConfig&) const = default;

    // The configuration from `path` when given, else from the per-user file, else
    // from the system-wide file, else the defaults. Never fails: problems are logged.
    static ServerConfig load(const std::optional<std::filesystem::path>& path = std::nullopt);
    static ServerConfig load_from(const std::filesystem::path& path);

    // Writes the whole record in the indented layout; throws zav::Error on failure.
    void save(const std::filesystem::path& path) const;
    void save_to_user_path() const;
};

// What a load found, for start-up's decision about the first-start file.
struct LoadOutcome {
    ServerConfig config;
    std::optional<std::filesystem::path> file;  // the file that was tried; none when the search found nothing
    bool failed = false;                        // that file could not be read or parsed: `config` holds the defaults
};
LoadOutcome load_config(const std::optional<std::filesystem::path>& path);

// "<user configuration directory>/murvo-zav/zavserver.json".
std::filesystem::path user_config_path();
inline const std::filesystem::path system_config_path{"/etc/murvo-zav/zavserver.json"};

// JSON forms. Readers throw zav::DecodeError with the reader's text (" at line L column C" appended).
ServerConfig server_config_from_json(std::string_view text);
PollConfig poll_config_from_json(std::string_view text);
MurvoDriverConfig murvo_config_from_json(std::string_view text);
std::string to_json(const ServerConfig& config, bool indented);
std::string to_json(const PollConfig& config);         // compact
std::string to_json(const MurvoDriverConfig& config);  // compact

// "PollConfig { read_retries: 3, ... }" for log lines.
std::string debug_text(const PollConfig& config);

}  // namespace zav::config
