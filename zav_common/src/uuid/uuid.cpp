#include "uuid/uuid.hpp"

#include "error/decode_error.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace zav {

namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr char hex_digits[] = "0123456789abcdef";
// Lengths of the five groups of the hyphenated form.
constexpr std::size_t group_length[5] = {8, 4, 4, 4, 12};

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits, with or without the hyphens of the 36-character form.
bool decode_hex(std::string_view text, bool hyphenated, Uuid::Bytes& out) noexcept {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
            if (text[pos] != '-') return false;
            ++pos;
        }
        int hi = hex_value(text[pos]);
        int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return true;
}

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) noexcept {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// Why `text` is no UUID: the first character that is neither a hexadecimal digit nor a
// hyphen, else the number or lengths of the hyphen-separated groups, else the length.
std::string diagnose(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    if (text.substr(0, urn_prefix.size()) == urn_prefix) {
        start = urn_prefix.size();
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        start = 1;
        end = text.size() - 1;
    }
    std::string_view body = text.substr(start, end - start);
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '-' || hex_value(c) >= 0) continue;
        std::size_t len = std::min(utf8_length(static_cast<unsigned char>(c)), body.size() - i);
        return fmt::format(
            "invalid character: expected an optional prefix of `urn:uuid:` followed by "
            "[0-9a-fA-F-], found `{}` at {}",
            body.substr(i, len), start + i + 1);
    }
    // Without braces or prefix, text without hyphens is meant as the simple form.
    if (start == 0 && body.find('-') == std::string_view::npos) {
        return fmt::format("invalid length: expected length 32 for simple format, found {}", body.size());
    }
    std::size_t groups = 1;
    for (char c : body) groups += c == '-' ? 1 : 0;
    if (groups != 5) return fmt::format("invalid group count: expected 5, found {}", groups);
    std::size_t group = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || body[i] == '-') {
            if (length != group_length[group]) {
                return fmt::format("invalid group length in group {}: expected {}, found {}", group,
                                   group_length[group], length);
            }
            ++group;
            length = 0;
        } else {
            ++length;
        }
    }
    // Not reached: five groups of the right lengths and digits form a valid UUID.
    return fmt::format("invalid length: expected length 36 for hyphenated format, found {}", body.size());
}

}  // namespace

Uuid Uuid::new_v4() {
    Bytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Error("Не удалось получить случайные байты для UUID");
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::try_parse(std::string_view text, std::string* error) {
    Bytes bytes{};
    bool ok = false;
    switch (text.size()) {
        case 32: ok = decode_hex(text, false, bytes); break;
        case 36: ok = decode_hex(text, true, bytes); break;
        case 38: ok = text.front() == '{' && text.back() == '}' && decode_hex(text.substr(1, 36), true, bytes); break;
        case 45:
            ok = text.substr(0, urn_prefix.size()) == urn_prefix &&
                 decode_hex(text.substr(urn_prefix.size()), true, bytes);
            break;
        default: break;
    }
    if (ok) return Uuid(bytes);
    if (error) *error = "UUID parsing failed: " + diagnose(text);
    return std::nullopt;
}

Uuid Uuid::parse(std::string_view text) {
    std::string error;
    if (auto id = try_parse(text, &error)) return *id;
    throw decode::custom(std::move(error));
}

Uuid Uuid::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) {
        throw decode::custom(
            fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", bytes.size()));
    }
    Bytes out{};
    std::memcpy(out.data(), bytes.data(), 16);
    return Uuid(out);
}

void Uuid::write_to(char* out) const noexcept {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
        out[pos++] = hex_digits[bytes_[i] >> 4];
        out[pos++] = hex_digits[bytes_[i] & 0x0F];
    }
}

std::string Uuid::to_string() const {
    std::string text(36, '\0');
    write_to(text.data());
    return text;
}

std::string Uuid::to_simple_string() const {
    std::string text;
    text.reserve(32);
    for (std::uint8_t b : bytes_) {
        text += hex_digits[b >> 4];
        text += hex_digits[b & 0x0F];
    }
    return text;
}

bool Uuid::is_nil() const noexcept {
    for (std::uint8_t b : bytes_) {
        if (b != 0) return false;
    }
    return true;
}

}  // namespace zav

std::size_t std::hash<zav::Uuid>::operator()(const zav::Uuid& id) const noexcept {
    // The bytes of a random UUID are already well mixed; fold them with FNV-1a so that
    // other versions (time-based, hand-made) spread as well.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : id.bytes()) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
}
