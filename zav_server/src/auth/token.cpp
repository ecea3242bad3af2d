/*
 * Issues and checks signed tokens and chooses the secret behind them. create_token gathers the
 * claims of a user and an optional role, and sign_token turns them into JSON, encodes them and
 * appends a signature over the encoded text. verify_token goes the other way in a fixed order:
 * split, algorithm, signature, claims, expiry, audience; the first failed step decides the
 * refusal. A malformed token comes back as a TokenError value, not as an exception. The base64url
 * pair serves both directions and must stay an exact inverse.
 */
#include "auth/token.hpp"

#include "auth/role.hpp"
#include "error/decode_error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zav::auth {
namespace {

auto& log = zav::log::target("zav_server::auth");

// Encoded as it stands into each signed token. verify_token looks only at `alg` in the header, so
// spacing and key order here do not matter to it.
constexpr std::string_view header_json = R"({"typ":"JWT","alg":"HS256"})";

// The position in this table is the number the switch in token_claims_from_json receives: `sub` is
// 0 and `permissions` is 8. Reorder or insert entries only together with those cases.
constexpr json::Field claim_fields[] = {
    {"sub", json::Need::required},        {"username", json::Need::required},  {"display_name", json::Need::optional},
    {"created_at", json::Need::required}, {"exp", json::Need::required},       {"iat", json::Need::required},
    {"role_id", json::Need::optional},    {"role_name", json::Need::optional}, {"permissions", json::Need::defaulted},
};
constexpr json::RecordSpec claims_spec{"struct TokenClaims", claim_fields};

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a character, or -1. Padding '=' and the '+' and '/' of ordinary base64 give
// -1, so the decoder refuses them.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The kind is derived from the text: a description containing "ExpiredSignature" means expired,
// others mean invalid. Changing that word in verify_token without changing it here would turn
// expired tokens into invalid ones.
TokenError refusal(std::string description) {
    const bool expired = description.find("ExpiredSignature") != std::string::npos;
    return TokenError{expired ? TokenErrorKind::expired : TokenErrorKind::invalid, std::move(description)};
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // Exact size without padding, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give
    // 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four groups of six: "Man" becomes 19, 22, 5, 46,
        // which is "TWFu". The casts to unsigned char keep bytes from 0x80 up from spreading their
        // sign bit over the neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
        out += b64_alphabet[v & 63];
    }
    const auto rest = bytes.size() - i;
    // One or two bytes left over are filled with zero bits on the right and get no '=': "M" gives
    // "TQ" and "Ma" gives "TWE". The decoder checks that those filler bits are zero.
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
    }
    return out;
}

// Empty text decodes to an empty string, not to nullopt. "TQ" gives "M", but "TR" is refused
// because its four spare bits are 0001.
std::optional<std::string> base64url_decode(std::string_view text) {
    // A single character beyond a group of four carries 6 bits, too few for a byte, so no input
    // encodes to such a length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    // `acc` is never cleared; old bits simply shift out at the top, which is well defined for
    // unsigned. Only its lowest `bits` bits are still pending, at most 12 before a byte is taken
    // out.
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The bits left over must be zero, so that one byte string has one text only.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// ------------------------------------------------------------------ claims

std::string token_claims_to_json(const TokenClaims& c) {
    std::string out;
    json::Writer w(out);
    // The key order fixes the payload bytes but not their validity: verify_token signs the text it
    // received and never writes the claims again, so tokens issued under another order still
    // verify.
    w.begin_object().key("sub").string(c.sub).key("username").string(c.username);
    w.key("display_name").optional_string(c.display_name);
    w.key("created_at").int64(c.created_at).key("exp").uint64(c.exp).key("iat").uint64(c.iat);
    if (c.role_id) w.key("role_id").string(*c.role_id);
    if (c.role_name) w.key("role_name").string(*c.role_name);
    w.key("permissions").begin_array();
    for (auto p : c.permissions) w.string(code(p));
    w.end_array().end_object();
    return out;
}

TokenClaims token_claims_from_json(std::string_view text) {
    return json::read_text(text, [](json::Reader& r) {
        TokenClaims c;
        json::read_record(r, claims_spec, [&](std::size_t field) {
            switch (field) {
                case 0: c.sub = r.read_string(); break;
                case 1: c.username = r.read_string(); break;
                case 2: c.display_name = r.read_optional([&] { return r.read_string(); }); break;
                case 3: c.created_at = r.read_i64(); break;
                case 4: c.exp = r.read_u64(); break;
                case 5: c.iat = r.read_u64(); break;
                case 6: c.role_id = r.read_optional([&] { return r.read_string(); }); break;
                case 7: c.role_name = r.read_optional([&] { return r.read_string(); }); break;
                case 8:
                    // A null list counts as an empty one, the same result as leaving the key out.
                    if (r.read_null()) {
                        c.permissions.clear();
                        break;
                    }
                    c.permissions = r.read_array([&] {
                        const auto text = r.read_string();
                        const auto p = permission_from_str(text);
                        // One unknown code fails the whole token rather than being dropped from
                        // the list. The dereference below relies on fail() not returning.
                        if (!p) r.fail(decode::custom("unknown permission: " + text));
                        return *p;
                    });
                    break;
            }
        });
        return c;
    });
}

// ------------------------------------------------------------------ keys

HmacKey::HmacKey(std::string_view secret) : bytes_(secret.begin(), secret.end()) {}
// With the copy operations declared, the class has no implicit move: moving a key copies it, and
// the source still wipes its own bytes when destroyed.
HmacKey::HmacKey(const HmacKey& other) : bytes_(other.bytes_) {}
HmacKey& HmacKey::operator=(const HmacKey& other) {
    if (this != &other) {
        // The old secret is wiped before the assignment, which may free the old buffer and leave
        // its content in memory. The self-assignment check above keeps a key from erasing itself.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
    }
    return *this;
}
HmacKey::~HmacKey() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::vector<unsigned char> HmacKey::sign(std::string_view data) const {
    std::vector<unsigned char> mac(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // An empty vector may return a null data(), so an empty secret passes this byte's address with
    // length 0 and HMAC still gets a valid pointer.
    static const unsigned char empty_key = 0;
    const unsigned char* key = bytes_.empty() ? &empty_key : bytes_.data();
    if (HMAC(EVP_sha256(), key, static_cast<int>(bytes_.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), mac.data(), &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed");
    }
    // The buffer has room for the largest digest; SHA-256 fills 32 bytes and the rest is cut off.
    // verify_token compares this size too.
    mac.resize(length);
    return mac;
}

// ------------------------------------------------------------------ secret

std::string generate_jwt_secret() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `filled` until all 16 are there. Other errors throw, so a partly filled secret
    // is never returned.
    while (filled < bytes.size()) {
        const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "zav-auto-";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The dash falls after 8 bytes, that is after 16 digits; the whole text is 42 characters
        // long.
        if (i == 8) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

std::string load_jwt_secret(const std::optional<std::string>& configured) {
    return load_jwt_secret(configured, std::getenv("ZAV_JWT_SECRET"));
}

// The first non-empty source wins. An empty configured value only warns and falls through to the
// environment, and an empty environment value falls through to a generated secret.
std::string load_jwt_secret(const std::optional<std::string>& configured, const char* environment_value) {
    if (configured) {
        if (!configured->empty()) {
            log.info("JWT secret загружен из конфигурационного файла");
            return *configured;
        }
        log.warn("jwt_secret в конфигурационном файле пуст и не используется");
    }
    // The null test must come first, as the UTF-8 check needs a real string. A value that is not
    // valid UTF-8 is passed over like an unset one.
    if (environment_value != nullptr && zav::text::is_valid_utf8(environment_value)) {
        if (*environment_value != '\0') {
            log.info("JWT secret загружен из ZAV_JWT_SECRET");
            return environment_value;
        }
        log.warn("ZAV_JWT_SECRET пуст и не используется");
    }
    log.warn(
        "ZAV_JWT_SECRET не задан — используется автогенерированный секрет. Токены не переживут перезапуск сервера!");
    return generate_jwt_secret();
}

// ------------------------------------------------------------------ issue and verify

std::string sign_token(const SigningKey& key, const TokenClaims& claims) {
    std::string token = base64url_encode(header_json);
    token += '.';
    token += base64url_encode(token_claims_to_json(claims));
    // Signed before the second dot is added, so the signature covers exactly "header.claims".
    // verify_token signs the same stretch, up to but not including that dot.
    const auto mac = key.sign(token);
    token += '.';
    token += base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    return token;
}

IssuedToken create_token(const SigningKey& key, std::chrono::seconds lifetime, std::string_view user_id,
                         std::string_view username, const std::optional<std::string>& display_name,
                         const zav::DateTime& user_created_at, const Role* role, const zav::DateTime& now) {
    // expires_at keeps the fraction of `now`, while the claim holds whole seconds: issued at
    // 1000.25 for 3600 s, it returns 4600.25 and writes `exp` 4600.
    const auto expires_at = zav::DateTime::from_unix(now.unix_seconds() + lifetime.count(), now.subsec_nanos());
    TokenClaims claims;
    claims.sub = user_id;
    claims.username = username;
    claims.display_name = display_name;
    claims.created_at = user_created_at.unix_seconds();
    claims.exp = static_cast<std::uint64_t>(expires_at.unix_seconds());
    claims.iat = static_cast<std::uint64_t>(now.unix_seconds());
    // The role is copied into the claims as it is now. verify_token returns this stored list
    // without looking the role up, so later changes to the role do not alter a token already
    // issued.
    if (role != nullptr) {
        claims.role_id = role->id;
        claims.role_name = role->name;
        claims.permissions = role->permissions;
    }
    return IssuedToken{sign_token(key, claims), expires_at};
}

VerifiedToken verify_token(const VerificationKey& key, std::string_view token, const zav::DateTime& now) {
    const auto first_dot = token.find('.');
    // A missing first dot carries npos over to the second, so one test covers tokens with no dot
    // or one dot; the extra find refuses a third.
    const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
        return refusal("InvalidToken");
    }
    const auto header_part = token.substr(0, first_dot);
    const auto payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
    const auto signature_part = token.substr(second_dot + 1);

    // 1. The header names the algorithm; only HS256 is accepted.
    const auto header = base64url_decode(header_part);
    if (!header) return refusal("Base64(header)");
    std::optional<std::string> alg;
    try {
        json::Reader r(*header);
        r.begin_object();
        while (auto name = r.next_key()) {
            if (*name == "alg") {
                // A repeated `alg` is refused, so there is no question of which one counts. Other
                // header keys are skipped unread.
                if (alg) return refusal("Json(duplicate field `alg`)");
                alg = r.read_string();
            } else {
                r.skip();
            }
        }
        r.finish();
    } catch (const std::exception& e) {
        return refusal(std::string("Json(") + e.what() + ")");
    }
    if (!alg) return refusal("Json(missing field `alg`)");
    // The comparison is exact: "none" and "hs256" are both refused, before any signature work is
    // done.
    if (*alg != "HS256") return refusal("InvalidAlgorithm");

    // 2. The signature, compared in constant time.
    const auto signature = base64url_decode(signature_part);
    if (!signature) return refusal("Base64(signature)");
    // Computed over the received text, not over re-encoded parts. A failure inside HMAC itself is
    // outside the try blocks and leaves this function as an exception.
    const auto expected = key.sign(token.substr(0, second_dot));
    // The sizes must be compared first, because CRYPTO_memcmp reads expected.size() bytes from
    // both sides and would run past the end of a shorter signature.
    if (signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return refusal("InvalidSignature");
    }

    // 3. The claims.
    const auto payload = base64url_decode(payload_part);
    if (!payload) return refusal("Base64(payload)");
    TokenClaims claims;
    bool has_audience = false;
    try {
        claims = token_claims_from_json(*payload);
        // TokenClaims has no field for `aud`, so the payload is read a second time just to see
        // whether that key is present, whatever its value.
        json::Reader r(*payload);
        r.begin_object();
        while (auto name = r.next_key()) {
            has_audience = has_audience || *name == "aud";
            r.skip();
        }
    } catch (const std::exception& e) {
        return refusal(std::string("Json(") + e.what() + ")");
    }

    // 4. The standard claims: expiry with a leeway, no audience.
    if (static_cast<std::int64_t>(std::min<std::uint64_t>(claims.exp, INT64_MAX)) <
        now.unix_seconds() - expiry_leeway_secs) {
        // With `exp` 1000 a token passes up to second 1060 and is refused from 1061. Capping `exp`
        // at INT64_MAX keeps a huge value from turning negative in the cast and looking long
        // expired.
        return refusal("ExpiredSignature");
    }
    // Tested after expiry, so an expired token that also names an audience is reported as expired.
    if (has_audience) return refusal("InvalidAudience");
    return claims;
}

}  // namespace zav::auth
