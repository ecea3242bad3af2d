/*
 * Walks text one UTF-8 sequence at a time. One strict decoder step judges the bytes at a position,
 * and the validity check, the lossy decoding and the quoted form are all loops around it that
 * differ in what they do with a fault. Counting and cutting skip that step and look just at which
 * bytes are continuation bytes, so they rely on the text being well-formed already.
 */
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zav::text {
namespace {

// Length of the well-formed sequence at `pos`, or 0 with `bad` set to the length of
// the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) noexcept {
    // The caller keeps `pos` below the size, as the first byte is read unchecked.
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // The bounds of the second byte, narrowed below for four lead bytes; later bytes take the full
    // 80 to BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
        // surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
        // pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and above: none can start a sequence, so the
        // fault is this one byte.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(s[pos + k]);
        const auto l = k == 1 ? lo : std::uint8_t{0x80};
        const auto h = k == 1 ? hi : std::uint8_t{0xBF};
        // The offending byte is not counted in `bad`, as it may start a character itself: in E2 82
        // 41 the check fails at k = 2, and 41 is read next as "A".
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// The code point of the well-formed sequence of `length` bytes at `pos`.
char32_t code_point(std::string_view s, std::size_t pos, std::size_t length) noexcept {
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    // The lead byte gives its low bits, each later byte six more: E2 82 AC goes 2, then 0x82, then
    // 0x20AC, the euro sign.
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[pos + k]) & 0x3F);
    return cp;
}

// Takes a decoded code point; the quote, the backslash and the short escapes such as \n are
// handled by the caller before it asks here.
bool escaped_in_debug(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) || (c >= 0x600 && c <= 0x605) || c == 0x61C ||
           c == 0x6DD || c == 0x70F || c == 0x1680 || c == 0x180E || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || (c >= 0x20D0 && c <= 0x20FF) || c == 0x3000 ||
           (c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || c >= 0xE0000;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0, bad = 0;
    while (pos < text.size()) {
        const auto n = sequence_length(text, pos, bad);
        if (n == 0) {
            out += "\\u{fffd}";  // a byte that is no UTF-8
            ++pos;
            continue;
        }
        const char32_t c = code_point(text, pos, n);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (escaped_in_debug(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(pos, n));
                }
        }
        pos += n;
    }
    out += '"';
    return out;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept {
    std::size_t pos = 0, bad = 0;
    while (pos < bytes.size()) {
        const auto n = sequence_length(bytes, pos, bad);
        // `bad` is set afresh on each call, so here it belongs to the sequence at `pos`.
        if (n == 0) return Utf8Fault{pos, bad};
        pos += n;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return !first_utf8_fault(bytes); }

std::size_t utf8_code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    // Each character has exactly one byte that is not of the form 10xxxxxx, so counting those
    // counts characters.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t most) noexcept {
    // Besides saving work, this keeps text[end] below in range.
    if (text.size() <= most) return text;
    // text[end] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // character and moves back to that character's start.
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string clip_utf8(std::string_view text, std::size_t most) {
    if (text.size() <= most) return std::string(text);
    constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // "…"
    // Room for the mark is taken off first: a limit of 9 leaves 6 bytes of text. The test avoids
    // wrapping below zero for limits under 3.
    std::string out(utf8_prefix(text, most > ellipsis.size() ? most - ellipsis.size() : 0));
    out += ellipsis;
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // A first guess at the size; the result can outgrow it, since one bad byte becomes three.
    out.reserve(bytes.size());
    std::size_t pos = 0, bad = 0;
    while (pos < bytes.size()) {
        const auto n = sequence_length(bytes, pos, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop always moves on.
            pos += bad;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

}  // namespace zav::text
