/*
 * Holds numbers against their NumberRange in one of two ways: check_range refuses by throwing with
 * the field's name, while within_ranges and timeout_within clamp to the nearer end and throw
 * nothing over a range. The JSON entry points parse first and check second, so a malformed body
 * fails in the parser before a range is looked at. Clamping works on a copy, so the caller's
 * record keeps the number it was given.
 */
#include "config/ranges.hpp"

#include "error/decode_error.hpp"
#include "json/reader.hpp"

#include <fmt/format.h>

namespace zav::config {

void check_range(const NumberRange& range, std::uint64_t value) {
    if (range.admits(value)) return;
    // Only the text of invalid_value is used, as the reason behind the field's name: 21 for
    // connect_retries gives "connect_retries: invalid value: integer `21`, expected 0 to 20".
    throw json::PathError(std::string(range.field), decode::invalid_value(decode::unexpected_unsigned(value),
                                                                          fmt::format("{} to {}", range.min, range.max))
                                                        .what());
}

void check_ranges(const PollConfig& config) {
    check_range(ranges::read_retries, config.read_retries);
    check_range(ranges::connect_retries, config.connect_retries);
    check_range(ranges::connect_timeout_ms, config.connect_timeout_ms);
    check_range(ranges::response_timeout_ms, config.response_timeout_ms);
    check_range(ranges::assembly_timeout_ms, config.assembly_timeout_ms);
    check_range(ranges::traffic_stats_period_hours, config.traffic_stats_period_hours);
}

PollConfig within_ranges(PollConfig config) {
    // The casts back to 32 bits lose nothing, as the clamped value is at most the range's max,
    // here 20.
    config.read_retries = static_cast<std::uint32_t>(ranges::read_retries.clamp(config.read_retries));
    config.connect_retries = static_cast<std::uint32_t>(ranges::connect_retries.clamp(config.connect_retries));
    config.connect_timeout_ms = ranges::connect_timeout_ms.clamp(config.connect_timeout_ms);
    config.response_timeout_ms = ranges::response_timeout_ms.clamp(config.response_timeout_ms);
    config.assembly_timeout_ms = ranges::assembly_timeout_ms.clamp(config.assembly_timeout_ms);
    config.traffic_stats_period_hours =
        static_cast<std::uint32_t>(ranges::traffic_stats_period_hours.clamp(config.traffic_stats_period_hours));
    return config;
}

std::chrono::milliseconds timeout_within(const NumberRange& range, std::uint64_t milliseconds) {
    // The clamp has to come before the cast to the signed count: 2^64 - 1 becomes 600000 under
    // response_timeout_ms, where a bare cast would give -1.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(range.clamp(milliseconds)));
}

PollConfig poll_config_in_ranges_from_json(std::string_view text) {
    auto config = poll_config_from_json(text);
    check_ranges(config);
    return config;
}

MurvoDriverConfig within_ranges(MurvoDriverConfig config) {
    config.reconnect_interval_secs = ranges::reconnect_interval_secs.clamp(config.reconnect_interval_secs);
    return config;
}

MurvoDriverConfig murvo_config_in_ranges_from_json(std::string_view text) {
    auto config = murvo_config_from_json(text);
    check_range(ranges::reconnect_interval_secs, config.reconnect_interval_secs);
    return config;
}

}  // namespace zav::config
