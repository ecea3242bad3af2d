/*
 * Sends log events to standard output through spdlog, with a logger per named target whose level
 * comes from filter directives. The first install, lookup or observer call reads the environment,
 * turns the filter text into sorted directives and builds the shared colour sink. A logger is
 * created when its name is first asked for, and writes to that shared sink and to an ObserverSink
 * of its own. All of this lives in one process-wide State; functions ending in _locked expect its
 * mutex to be held.
 */
#include "log/log.hpp"
#include "log/observer.hpp"

#include "text/utf8.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace zav::log {
namespace {

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // tolower takes an unsigned char value, since a negative char, as in non-ASCII text, would be
    // undefined behaviour.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A level name is tried first, so "debug" is a bare level and not a target. The split is at the
// first '=' and nothing is trimmed around it: "a=b=info" fails because "b=info" is no level, and
// "db = info" fails on its spaces.
std::optional<Directive> parse_directive(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(text)) return Directive{"", *level};
        // A bare target enables everything of it.
        if (valid_target(text)) return Directive{std::string(text), Level::trace};
        return std::nullopt;
    }
    const auto target = text.substr(0, eq);
    const auto level = parse_level(text.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    return Directive{std::string(target), *level};
}

spdlog::level::level_enum to_spdlog(std::optional<Level> level) {
    // No matching directive means that the target stays silent.
    if (!level) return spdlog::level::off;
    switch (*level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

// Level names as operators are used to reading them: five characters, upper case.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "CRITI", "  OFF"};
        // The table follows spdlog's level numbers, from 0 for trace to 6 for off; anything larger
        // is clamped to the last entry.
        const auto name = names[std::min<std::size_t>(static_cast<std::size_t>(msg.level), 6)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Every logger has one of these besides the shared output, so that its list of sinks never
// changes once it exists (the logger reads that list without a lock). Without observers an
// event costs one atomic load here.
class ObserverSink final : public spdlog::sinks::sink {
public:
    // Observers run with mutex_ held, so observe must not log to the same target or add or remove
    // observers there: the mutex is not recursive.
    void log(const spdlog::details::log_msg& msg) override {
        if (count_.load(std::memory_order_acquire) == 0) return;
        const std::string_view message(msg.payload.data(), msg.payload.size());
        std::lock_guard lock(mutex_);
        for (auto* observer : observers_) observer->observe(msg.level, message);
    }
    void flush() override {}
    // Observers get the bare message, so patterns and formatters have no effect here.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void add(Observer& observer) {
        std::lock_guard lock(mutex_);
        observers_.push_back(&observer);
        count_.store(observers_.size(), std::memory_order_release);
    }
    // Waits for a running log call to release the mutex. Once this returns, the observer is no
    // longer called and may be destroyed.
    void remove(Observer& observer) {
        std::lock_guard lock(mutex_);
        std::erase(observers_, &observer);
        count_.store(observers_.size(), std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::vector<Observer*> observers_;
    // Mirrors observers_.size(); changed under mutex_, but read without it in log.
    std::atomic<std::size_t> count_{0};
};

// The logger holds the same ObserverSink among its sinks, but as a base pointer; this typed one
// gives access to add and remove.
struct Target {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ObserverSink> observers;
};

// The mutex guards all other members. The sink is null until installation, and targets are never
// erased, so references to them stay valid.
struct State {
    std::mutex mutex;
    bool installed = false;
    std::vector<Directive> directives;
    std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> sink;
    std::map<std::string, Target, std::less<>> targets;
};

State& state() {
    static auto* s = new State;  // never destroyed: loggers outlive every static
    return *s;
}

// installed is set last, so if a step throws, the next call starts over.
void install_locked(State& s) {
    if (s.installed) return;
    const char* no_color = std::getenv("NO_COLOR");
    const char* filter = std::getenv(filter_variable);
    std::vector<std::string> rejected;
    s.directives = effective_directives(filter ? filter : "", &rejected);
    for (const auto& r : rejected) {
        // Goes straight to stderr, as no logger exists yet.
        std::fprintf(stderr, "ignoring invalid log filter directive '%s'\n", r.c_str());
    }
    // Colour does not depend on whether the output is a terminal; NO_COLOR alone decides.
    s.sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colour_disabled(no_color) ? spdlog::color_mode::never : spdlog::color_mode::always);
    // UTC, because the pattern ends the time with a literal Z.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be registered before set_pattern, which compiles the pattern and looks up '*'
    // then. Between %^ and %$ stands just the level, so nothing else is coloured.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    s.sink->set_formatter(std::move(formatter));
    s.installed = true;
}

}  // namespace

// For example, "debug,zav_server::scheduler=debug" yields zav_server::scheduler=debug,
// zav_server=info and the bare debug, in that order.
std::vector<Directive> effective_directives(std::string_view text, std::vector<std::string>* rejected) {
    std::vector<Directive> result;
    std::size_t start = 0;
    // With <=, an empty text or a trailing comma gives one last empty item, which is skipped; end
    // + 1 then passes the size and ends the loop.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const auto item = trim(text.substr(start, end - start));
        if (!item.empty()) {
            if (auto d = parse_directive(item)) {
                // A later directive for the same target replaces an earlier one.
                std::erase_if(result, [&](const Directive& x) { return x.target == d->target; });
                result.push_back(*d);
            } else if (rejected) {
                rejected->emplace_back(item);
            }
        }
        start = end + 1;
    }
    // Also reached when all the items given were rejected.
    if (result.empty()) {
        result.push_back({"", Level::error});
        // A configuration file that was found but could not be used must not pass
        // silently: the default filter shows the configuration module's warnings.
        result.push_back({"zav_common::config", Level::warn});
    }
    // Replaces just the exact target: "zav_server=debug" ends up as info, while a directive for
    // zav_server::db keeps its level.
    std::erase_if(result, [](const Directive& d) { return d.target == "zav_server"; });
    result.push_back({"zav_server", Level::info});
    // Most specific first: longer targets before shorter ones, bare levels last.
    std::stable_sort(result.begin(), result.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return result;
}

// The first match wins, so the list must be sorted longest target first. The prefix is compared as
// plain text, without regard to "::", and a bare level's empty target matches any name, which
// makes it the fallback.
std::optional<Level> level_for(const std::vector<Directive>& directives, std::string_view target) {
    for (const auto& d : directives) {
        if (target.starts_with(d.target)) return d.level;
    }
    return std::nullopt;
}

bool colour_disabled(const char* no_color_value) {
    // Bytes that are not UTF-8 count as unset, so colour stays on.
    return no_color_value != nullptr && no_color_value[0] != '\0' && zav::text::is_valid_utf8(no_color_value);
}

void install() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    install_locked(s);
}

namespace {

Target& target_locked(State& s, std::string_view name) {
    install_locked(s);
    // Map nodes do not move when others are added, so the returned reference outlives the lock.
    if (auto it = s.targets.find(name); it != s.targets.end()) return it->second;
    auto observers = std::make_shared<ObserverSink>();
    auto logger = std::make_shared<spdlog::logger>(std::string(name), spdlog::sinks_init_list{s.sink, observers});
    // Computed once, at creation; later lookups return the logger with whatever level it has by
    // then.
    logger->set_level(to_spdlog(level_for(s.directives, name)));
    logger->flush_on(spdlog::level::warn);
    return s.targets.emplace(std::string(name), Target{std::move(logger), std::move(observers)}).first->second;
}

}  // namespace

// Takes the process-wide mutex and searches the map, so callers do better to keep the reference
// than to look it up per event.
spdlog::logger& target(std::string_view name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return *target_locked(s, name).logger;
}

// Creates the target if needed, so observing can start before anything is logged. Events below the
// logger's level do not reach the observer, because the logger filters before its sinks.
void add_observer(std::string_view name, Observer& observer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    target_locked(s, name).observers->add(observer);
}

void remove_observer(std::string_view name, Observer& observer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    target_locked(s, name).observers->remove(observer);
}

void flush() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Before installation there is no sink and nothing to flush.
    if (s.sink) s.sink->flush();
}

}  // namespace zav::log
