#pragma once
// Logging: one line per event on standard output, each event under a target such as
// `zav_server`, `zav_server::db` or `zav_common::config`.
//
// Which events are written is decided by directives taken from SPDLOG_LEVEL
// ("debug", "zav_server::scheduler=debug,info", ...): the directive with the
// longest target that is a prefix of the event's target decides; "zav_server=info"
// is always added last.  Usage:
//
//     static auto& log = zav::log::target("zav_server::db");
//     log.info("Подключено к MongoDB: {}", name);

#include <spdlog/logger.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::log {

enum class Level { trace, debug, info, warn, error, off };

struct Directive {
    std::string target;  // empty for a bare level, which applies to every target
    Level level;
    bool operator==(const Directive&) const = default;
};

// The variable holding the directives.
inline constexpr const char* filter_variable = "SPDLOG_LEVEL";

// The directives that a filter text yields, most specific first, with the
// fallback ("error", plus warnings of the configuration module) when the text
// yields none, and the final "zav_server=info" applied. Directives that do
// not parse are left out and their texts appended to `rejected`.
std::vector<Directive> effective_directives(std::string_view text, std::vector<std::string>* rejected = nullptr);

// The level from which events of `target` are written; nullopt when no directive
// matches, so that nothing of that target is written.
std::optional<Level> level_for(const std::vector<Directive>& directives, std::string_view target);

// Whether NO_COLOR's value turns colour off (set and non-empty).
bool colour_disabled(const char* no_color_value);

// Installs logging once for the process from the environment. Calling it again
// does nothing. `target()` installs with the environment on first use too.
void install();

// The logger of one target. Loggers live for the whole process.
spdlog::logger& target(std::string_view name);

// Writes out everything buffered; used right before the process ends on its own.
void flush();

}  // namespace zav::log
