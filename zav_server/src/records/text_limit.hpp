#pragma once
// The longest free texts a client may give a record, in characters (Unicode code points), so
// that a record and every copy made of it (its stored document, list answers, audit entries,
// the scheduler journal and live events that carry its name) hold a bounded amount:
// - short texts, 256 characters: the names of devices, facilities, poll rules, roles and
//   users, a user's display name, a device's serial number, a facility's city, a rule's cron
//   expression, time of day and colour;
// - long texts, 1,024 characters: a role's description, a device's location, a facility's
//   address.
// Only what a client or a peer sends is checked (the JSON routes, the spreadsheet import, the
// device server's keys): stored records are read whatever their length.
// Passwords are not free texts: any length is taken, of which the first 72 bytes count.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zav::json {
class Reader;
}

namespace zav::records {

inline constexpr std::size_t short_text_chars = 256;
inline constexpr std::size_t long_text_chars = 1024;

// A JSON string of at most `most` characters. A longer one fails as the reader's failures do,
// at its position: "invalid length N, expected a string of at most M characters" (N its
// characters); a record reader puts the field's key in front (json::at_key, or the record
// helper that gives its failures paths), so that the 422 answer names the field.
std::string read_limited_text(json::Reader& r, std::size_t most);

// The characters of `text` when they are more than `most`; nullopt when it is within them.
std::optional<std::size_t> characters_past(std::string_view text, std::size_t most);

}  // namespace zav::records
