#pragma once
// The 28 archives and journals of the TSRV-026/042, which kinds each data type reads,
// the two request forms and the time points of a period. Constant tables and pure
// functions only.

#include "tcp_poller/driver/tsrv/vzlet.hpp"

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zav::driver::tsrv042 {

enum class Layout : std::uint8_t { TS, Faults, Sensor, Journal6, JournalModes, JournalControl, JournalUser, Minute };

struct ArchiveKindInfo {
    std::string_view name;    // the kind in log lines
    std::string_view prefix;  // the start of its value names
    std::uint16_t archive_number;
    Layout layout;
    std::uint16_t min_len;  // the fewest data bytes of a record
    std::uint32_t capacity;
    std::optional<ArchiveGranularity> granularity;  // none for journals
};

inline constexpr std::size_t kind_count = 28;

// The kind `kind` (0..27).
const ArchiveKindInfo& kind_info(std::uint8_t kind);
std::uint16_t archive_number_for_kind(std::uint8_t kind);
// Kinds 0, 1, 2 and 23: a failure of these ends the whole archive read.
bool is_primary_kind(std::uint8_t kind) noexcept;
// Kinds 15 to 21.
bool is_journal_kind(std::uint8_t kind) noexcept;

// The kinds a data type reads, in reading order; none for current, archive and
// protected_journal.
std::optional<std::span<const std::uint8_t>> kinds_for_data_type(records::PollDataType type) noexcept;
// The smallest capacity of the kinds; the largest u64 for none.
std::uint64_t min_capacity_of_kinds(std::span<const std::uint8_t> kinds) noexcept;

// The request data of one record by index (7 bytes) and by time (11 bytes; the year
// byte is 0 before 2001 and 255 after 2255).
vzlet::Bytes index_request(std::uint16_t archive, std::uint16_t index);
vzlet::Bytes time_request(std::uint16_t archive, const NaiveDateTime& at);
vzlet::ArchiveKey time_key(const NaiveDateTime& at) noexcept;

// `at` moved down to the start of its period (fraction dropped).
NaiveDateTime align_down(const NaiveDateTime& at, ArchiveGranularity g) noexcept;
// `at` moved by `steps` periods (negative: back).
NaiveDateTime step_by(const NaiveDateTime& at, ArchiveGranularity g, std::int64_t steps) noexcept;

// The period starts from `from` aligned down, one per step, while not after `to` and
// fewer than `count`.
std::vector<NaiveDateTime> time_points(const NaiveDateTime& from, const NaiveDateTime& to, ArchiveGranularity g,
                                       std::uint64_t count);

// The points of a merge over `from`..`to`: when the period holds more period starts
// than `capacity` (the archives keep no more), the window is anchored at the end and
// starts `capacity` - 1 steps before the aligned `to`; then at most `count` points
// forward from the start.
std::vector<NaiveDateTime> merge_points(const NaiveDateTime& from, const NaiveDateTime& to, ArchiveGranularity g,
                                        std::uint64_t capacity, std::uint64_t count);

}  // namespace zav::driver::tsrv042
