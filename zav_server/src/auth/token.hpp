#pragma once
// Access tokens: JSON Web Tokens signed with HMAC-SHA-256 (HS256), and the choice of
// the signing secret at start-up.
//
// A token is base64url(header) "." base64url(claims) "." base64url(signature), the
// header being {"typ":"JWT","alg":"HS256"}. Verification accepts HS256 only, compares
// the signature in constant time and requires `exp` (with 60 seconds of leeway).

#include "auth/permissions.hpp"
#include "time/datetime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zav::auth {

struct Role;

struct TokenClaims {
    std::string sub;  // the user's id
    std::string username;
    std::optional<std::string> display_name;  // written as null when absent
    std::int64_t created_at = 0;              // the user's creation, Unix seconds
    std::uint64_t exp = 0;                    // expiry, Unix seconds
    std::uint64_t iat = 0;                    // issue time, Unix seconds
    std::optional<std::string> role_id;       // key left out when absent
    std::optional<std::string> role_name;     // key left out when absent
    std::vector<Permission> permissions;      // always written
    bool operator==(const TokenClaims&) const = default;
};

std::string token_claims_to_json(const TokenClaims& claims);
// Throws zav::DecodeError: a missing sub/username/created_at/exp/iat, a repeated key, a
// wrong type or an unknown permission code ("unknown permission: <code>").
TokenClaims token_claims_from_json(std::string_view text);

// An HMAC-SHA-256 key holding its own copy of the secret's bytes (wiped on destruction).
class HmacKey {
public:
    explicit HmacKey(std::string_view secret);
    HmacKey(const HmacKey& other);
    HmacKey& operator=(const HmacKey& other);
    ~HmacKey();
    // HMAC-SHA-256 of `data` under this key.
    std::vector<unsigned char> sign(std::string_view data) const;

private:
    std::vector<unsigned char> bytes_;
};

// The signing and the verification key are separate copies of the same secret.
struct SigningKey : HmacKey {
    using HmacKey::HmacKey;
};
struct VerificationKey : HmacKey {
    using HmacKey::HmacKey;
};

inline constexpr std::chrono::seconds default_token_lifetime{604800};  // 7 days
inline constexpr std::int64_t expiry_leeway_secs = 60;

// The secret used to sign tokens: the configuration's `jwt_secret`, else ZAV_JWT_SECRET,
// else one generated now (tokens then do not survive a restart). An empty value counts
// as none, with a warning. Logs which source it used. Never fails.
std::string load_jwt_secret(const std::optional<std::string>& configured);
// The same with the environment value given (nullptr: unset).
std::string load_jwt_secret(const std::optional<std::string>& configured, const char* environment_value);

// "zav-auto-" + 16 hex digits + "-" + 16 hex digits, from the operating system's
// secure random source.
std::string generate_jwt_secret();

// The compact token for `claims` under `key`.
std::string sign_token(const SigningKey& key, const TokenClaims& claims);

struct IssuedToken {
    std::string token;
    zav::DateTime expires_at;
};

// A token for one user: expiry = now + lifetime; with a role its id, name and permission
// list, without one no role keys and no permissions.
IssuedToken create_token(const SigningKey& key, std::chrono::seconds lifetime, std::string_view user_id,
                         std::string_view username, const std::optional<std::string>& display_name,
                         const zav::DateTime& user_created_at, const Role* role,
                         const zav::DateTime& now = zav::DateTime::now());

// Why a token was refused: expired, or invalid for any other reason, with a short English
// description ("InvalidSignature", "ExpiredSignature", "InvalidAlgorithm", ...). The API
// answers it with status 401 and the code token_expired or invalid_token.
enum class TokenErrorKind : std::uint8_t { invalid, expired };
struct TokenError {
    TokenErrorKind kind = TokenErrorKind::invalid;
    std::string description;
    bool operator==(const TokenError&) const = default;
};

// The claims of a valid token, or the refusal.
using VerifiedToken = std::variant<TokenClaims, TokenError>;
VerifiedToken verify_token(const VerificationKey& key, std::string_view token,
                           const zav::DateTime& now = zav::DateTime::now());

// base64url without padding, as tokens use it.
std::string base64url_encode(std::string_view bytes);
// nullopt for anything but canonical unpadded base64url.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zav::auth
