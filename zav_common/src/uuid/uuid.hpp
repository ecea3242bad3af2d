#pragma once
// 128-bit identifiers (RFC 9562). The 16 bytes are kept in the order of the text form,
// which is also the order stored in BSON binaries of subtype 0.
//
// Text read by parse(): the hyphenated form (8-4-4-4-12), 32 hexadecimal digits without
// hyphens, the hyphenated form in braces "{...}", or "urn:uuid:" followed by the
// hyphenated form; hexadecimal letters in either case. Failures throw zav::DecodeError
// whose text begins "UUID parsing failed: ", for example
//   UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:`
//     followed by [0-9a-fA-F-], found `x` at 3
//   UUID parsing failed: invalid group count: expected 5, found 4
//   UUID parsing failed: invalid group length in group 4: expected 12, found 11
//   UUID parsing failed: invalid length: expected length 32 for simple format, found 31
//   UUID parsing failed: invalid length: expected 16 bytes, found 15   (from_bytes)
// Text written: 36 characters, lower-case, hyphenated.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace zav {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (16 zero bytes).
    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A random version-4 UUID from the operating system's secure random source.
    // Throws zav::Error when the source fails.
    static Uuid new_v4();

    // Throws zav::DecodeError "UUID parsing failed: ...".
    static Uuid parse(std::string_view text);
    // nullopt on failure; *error (when given) receives the full "UUID parsing failed: ..." text.
    static std::optional<Uuid> try_parse(std::string_view text, std::string* error = nullptr);

    // Exactly 16 bytes; otherwise throws zav::DecodeError
    // "UUID parsing failed: invalid length: expected 16 bytes, found {}".
    static Uuid from_bytes(std::span<const std::uint8_t> bytes);

    const Bytes& bytes() const noexcept { return bytes_; }
    std::span<const std::uint8_t, 16> as_span() const noexcept { return bytes_; }

    // "67e55044-10b1-426f-9247-bb680e5fe0c8".
    std::string to_string() const;
    // The same 36 characters written into out (no terminating zero).
    void write_to(char* out) const noexcept;
    // 32 lower-case hexadecimal digits, no hyphens.
    std::string to_simple_string() const;

    bool is_nil() const noexcept;
    // The version nibble (4 for new_v4) and whether the variant bits are RFC 9562's 10xx.
    unsigned version() const noexcept { return bytes_[6] >> 4; }
    bool is_rfc_variant() const noexcept { return (bytes_[8] & 0xC0) == 0x80; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace zav

template <>
struct std::hash<zav::Uuid> {
    std::size_t operator()(const zav::Uuid& id) const noexcept;
};

// fmt::format("{}", id) writes the lower-case hyphenated form (no format options).
template <>
struct fmt::formatter<zav::Uuid> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(const zav::Uuid& id, FormatContext& ctx) const {
        char text[36];
        id.write_to(text);
        return std::copy(text, text + 36, ctx.out());
    }
};
