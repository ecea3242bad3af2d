/*
 * Checks tokens, their claims, base64url text and the choice of the signing secret, with Python's
 * jwt module as an independent second implementation. Tokens go both ways: some made here are
 * decoded by a Python script, and some signed in Python are passed to verify_token. Both sides
 * share one secret, held as C++ bytes and as a Python expression for the same bytes. Refusals are
 * followed through api::token_refusal, so the tests fix the error code a client gets and, in the
 * table of refused tokens, the HTTP status and text too.
 */
#include "auth/token.hpp"

#include "api/error.hpp"
#include "auth/role.hpp"
#include "error/decode_error.hpp"
#include "log/log_capture.hpp"
#include "testing/run_python.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zav::auth {
namespace {

const std::string secret = "тестовый-секрет";

// Runs Debian's python3 (with its jwt module) on `script`; its standard output.
std::string run_python(const std::string& script) {
    auto run = zav::shell::run_python_script(script);
    // A non-fatal check: after a failed script the output is still returned and the test goes on
    // with that text.
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

// A Python script that prints a token python-jwt signs over `payload` (a Python expression).
std::string python_signed(const std::string& payload, const std::string& key_expr, const std::string& alg) {
    // The pieces are pasted in unescaped, so payload and key_expr must be valid Python; they may
    // use `now`, the script's own clock in whole seconds. print adds a newline, and the callers
    // count on the output arriving without it.
    return run_python("import jwt, time\nnow = int(time.time())\nprint(jwt.encode(" + payload + ", " + key_expr +
                      ", algorithm='" + alg + "'))\n");
}

// encode() gives UTF-8, so the key matches as long as the C++ literal is UTF-8 too. The secret
// stands between single quotes and must hold no quote or backslash. It has to be defined above
// this line, because globals of one file are initialised in order.
const std::string our_secret_py = "'" + secret + "'.encode()";

// Claims valid for an hour from the current clock. iat is read anew at each call, so tokens signed
// from two calls may differ even with nothing else changed.
TokenClaims sample_claims() {
    TokenClaims c;
    c.sub = "8a1c1f0e-4a4b-4c5d-9e7f-0123456789ab";
    c.username = "оператор";
    c.created_at = 1700000000;
    c.iat = static_cast<std::uint64_t>(DateTime::now().unix_seconds());
    c.exp = c.iat + 3600;
    c.role_id = "r1";
    c.role_name = "Диспетчер";
    c.permissions = {Permission::devices_read, Permission::server_config_update};
    return c;
}

TEST(Token, OursVerifyWithPythonJwt) {
    Role role;
    role.id = "0b0e3c1a-1111-4222-8333-944455556666";
    role.name = "Инженер";
    role.permissions = {Permission::devices_read, Permission::users_manage};
    const auto now = DateTime::now();
    // The expected 604800 s is seven days (7 * 86400). Passing `now` in lets the test compute the
    // expiry exactly instead of racing the clock.
    const auto issued = create_token(SigningKey(secret), default_token_lifetime, "user-1", "иван", std::nullopt,
                                     DateTime::from_unix(1600000000), &role, now);
    EXPECT_EQ(issued.expires_at.unix_seconds(), now.unix_seconds() + 604800);
    // The returned expiry keeps the fraction of a second, while exp inside the token is whole
    // seconds.
    EXPECT_EQ(issued.expires_at.subsec_nanos(), now.subsec_nanos());

    const auto out = run_python(
        "import jwt, json\n"
        "h = jwt.get_unverified_header('" +
        issued.token +
        "')\n"
        "c = jwt.decode('" +
        issued.token + "', " + our_secret_py +
        ", algorithms=['HS256'])\n"
        "print(json.dumps([h, c], ensure_ascii=False, sort_keys=True))\n");
    // sort_keys fixes the key order and ensure_ascii=False leaves Cyrillic unescaped, so one
    // string comparison covers the header, the claims and their JSON types. The absent display
    // name must appear as null, not be left out.
    EXPECT_EQ(
        out,
        R"([{"alg": "HS256", "typ": "JWT"}, {"created_at": 1600000000, "display_name": null, "exp": )" +
            std::to_string(now.unix_seconds() + 604800) + R"(, "iat": )" + std::to_string(now.unix_seconds()) +
            R"(, "permissions": ["devices:read", "users:manage"], "role_id": "0b0e3c1a-1111-4222-8333-944455556666", "role_name": "Инженер", "sub": "user-1", "username": "иван"}])");

    // Without a role: no role keys, an empty permission list.
    const auto bare = create_token(SigningKey(secret), default_token_lifetime, "u", "n", std::string("Имя"),
                                   DateTime::from_unix(1), nullptr, now);
    const auto claims = std::get<TokenClaims>(verify_token(VerificationKey(secret), bare.token, now));
    EXPECT_EQ(claims.role_id, std::nullopt);
    EXPECT_TRUE(claims.permissions.empty());
    EXPECT_EQ(claims.display_name, "Имя");
    // The prefix covers both role_id and role_name: without a role they are absent, not null.
    EXPECT_EQ(token_claims_to_json(claims).find("role_"), std::string::npos);
}

// What the reader must accept from another signer: a negative created_at (a time before 1970), a
// null display_name, no role keys, and an unknown key with nested values.
TEST(Token, PythonSignedWithOurSecretVerifies) {
    const auto token = python_signed(
        "{'sub': 'u1', 'username': 'petr', 'display_name': None, 'created_at': -5, 'exp': now + 100, 'iat': now, "
        "'permissions': ['journal:read'], 'extra': [1, {'x': 2}]}",
        our_secret_py, "HS256");
    const auto result = verify_token(VerificationKey(secret), token);
    ASSERT_TRUE(std::holds_alternative<TokenClaims>(result)) << std::get<TokenError>(result).description;
    const auto& c = std::get<TokenClaims>(result);
    EXPECT_EQ(c.username, "petr");
    EXPECT_EQ(c.created_at, -5);
    EXPECT_EQ(c.permissions, std::vector<Permission>{Permission::journal_read});
}

// One token to refuse and what the refusal must say; name only labels failures. An empty
// description_part accepts any text, since searching for an empty string succeeds at position 0.
struct Refused {
    const char* name;
    std::string token;
    api::ErrorCode code;
    std::string description_part;
};

TEST(Token, RefusesWhatItShould) {
    const auto base = sign_token(SigningKey(secret), sample_claims());
    const auto dot1 = base.find('.'), dot2 = base.rfind('.');
    auto changed_payload = sample_claims();
    changed_payload.permissions.push_back(Permission::users_manage);
    // The header with its dot, a payload with one more permission, then the second dot and the old
    // signature: only the signature check can notice the change.
    const auto forged =
        base.substr(0, dot1 + 1) + base64url_encode(token_claims_to_json(changed_payload)) + base.substr(dot2);
    std::string flipped_signature = base;
    // A 32-byte signature takes 43 characters, the last holding four data bits and two spare ones.
    // Any other letter turned into A changes the data bits; A turned into B sets only a spare bit,
    // so the text is no longer canonical. The reason for refusal varies, hence no expected
    // description below.
    flipped_signature.back() = flipped_signature.back() == 'A' ? 'B' : 'A';

    // The dictionary is left open so that a case can add claims before closing the brace.
    const std::string claims_py = "{'sub': 'u', 'username': 'n', 'created_at': 0, 'iat': now, 'exp': now + 100";
    // The HS384 and HS512 tokens carry the right secret, so the algorithm alone must refuse them.
    // The valid claims leave 100 s for all the Python runs before the loop verifies anything; the
    // expired token only gets older meanwhile, so it stays past the leeway.
    const std::vector<Refused> cases = {
        {"changed payload", forged, api::ErrorCode::invalid_token, "InvalidSignature"},
        {"changed signature", flipped_signature, api::ErrorCode::invalid_token, ""},
        {"another secret", python_signed(claims_py + "}", "b'other'", "HS256"), api::ErrorCode::invalid_token,
         "InvalidSignature"},
        {"alg none", python_signed(claims_py + "}", "None", "none"), api::ErrorCode::invalid_token, "InvalidAlgorithm"},
        {"HS512", python_signed(claims_py + "}", our_secret_py, "HS512"), api::ErrorCode::invalid_token,
         "InvalidAlgorithm"},
        {"HS384", python_signed(claims_py + "}", our_secret_py, "HS384"), api::ErrorCode::invalid_token,
         "InvalidAlgorithm"},
        {"expired 61 s ago",
         python_signed("{'sub': 'u', 'username': 'n', 'created_at': 0, 'iat': now, 'exp': now - 61}", our_secret_py,
                       "HS256"),
         api::ErrorCode::token_expired, "ExpiredSignature"},
        {"no exp", python_signed("{'sub': 'u', 'username': 'n', 'created_at': 0, 'iat': now}", our_secret_py, "HS256"),
         api::ErrorCode::invalid_token, "missing field `exp`"},
        {"unknown permission", python_signed(claims_py + ", 'permissions': ['devices:fly']}", our_secret_py, "HS256"),
         api::ErrorCode::invalid_token, "unknown permission: devices:fly"},
        {"audience", python_signed(claims_py + ", 'aud': 'x'}", our_secret_py, "HS256"), api::ErrorCode::invalid_token,
         "InvalidAudience"},
        {"two parts", base.substr(0, dot2), api::ErrorCode::invalid_token, ""},
        {"four parts", base + ".x", api::ErrorCode::invalid_token, ""},
        {"padding", base + "=", api::ErrorCode::invalid_token, ""},
        {"empty", "", api::ErrorCode::invalid_token, ""},
    };
    for (const auto& c : cases) {
        const auto result = verify_token(VerificationKey(secret), c.token);
        // Fatal, because std::get below would throw if the token had been accepted.
        ASSERT_TRUE(std::holds_alternative<TokenError>(result)) << c.name;
        const auto e = api::token_refusal(std::get<TokenError>(result));
        EXPECT_EQ(e.code, c.code) << c.name << ": " << e.error;
        EXPECT_EQ(e.status, 401u) << c.name;
        EXPECT_NE(e.error.find(c.description_part), std::string::npos) << c.name << ": " << e.error;
        EXPECT_EQ(e.missing_permission, std::nullopt);
    }
}

// One `now` serves both checks, so slow runs cannot move the limit: exp 30 s in the past passes,
// 61 s does not. iat is then later than exp, which is no reason for refusal.
TEST(Token, ExpiryLeewayIsSixtySeconds) {
    const auto now = DateTime::now();
    auto c = sample_claims();
    c.exp = static_cast<std::uint64_t>(now.unix_seconds() - 30);
    EXPECT_TRUE(std::holds_alternative<TokenClaims>(
        verify_token(VerificationKey(secret), sign_token(SigningKey(secret), c), now)));
    c.exp = static_cast<std::uint64_t>(now.unix_seconds() - 61);
    const auto late = verify_token(VerificationKey(secret), sign_token(SigningKey(secret), c), now);
    ASSERT_TRUE(std::holds_alternative<TokenError>(late));
    EXPECT_EQ(api::token_refusal(std::get<TokenError>(late)).code, api::ErrorCode::token_expired);
}

// A repeated key is an error rather than the last one winning, created_at must be a number, and
// exp cannot be negative because it is unsigned. Leaving out display_name and permissions is
// allowed; writing the claims back spells them out as null and an empty list.
TEST(Token, ClaimsReaderRefusesRepeatedKeysAndWrongTypes) {
    EXPECT_THROW(token_claims_from_json(R"({"sub":"a","sub":"b","username":"u","created_at":0,"exp":1,"iat":1})"),
                 DecodeError);
    EXPECT_THROW(token_claims_from_json(R"({"sub":"a","username":"u","created_at":"0","exp":1,"iat":1})"), DecodeError);
    EXPECT_THROW(token_claims_from_json(R"({"sub":"a","username":"u","created_at":0,"exp":-1,"iat":1})"), DecodeError);
    const auto c = token_claims_from_json(R"({"sub":"a","username":"u","created_at":0,"exp":1,"iat":1})");
    EXPECT_TRUE(c.permissions.empty());
    EXPECT_EQ(token_claims_to_json(c),
              R"({"sub":"a","username":"u","display_name":null,"created_at":0,"exp":1,"iat":1,"permissions":[]})");
}

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
    // Lengths 0 to 6 cover each remainder modulo 3. The last string needs its explicit length, or
    // it would end at the zero byte.
    for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                  std::string("\xff\xfe\x00\x01", 4)}) {
        EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
    }
    // The bits 111110 111111 1111 give 62, 63 and, filled with two zeros, 60: the characters -, _
    // and 8.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_decode("Zm9vYg=="), std::nullopt);  // padding
    // Five characters leave one over, whose 6 bits cannot make a byte.
    EXPECT_EQ(base64url_decode("Zm9vY"), std::nullopt);     // impossible length
    // The byte f is written Zg; h differs from g only in a bit that decoding would drop, so
    // accepting it would give one value two spellings.
    EXPECT_EQ(base64url_decode("Zh"), std::nullopt);        // stray low bits
    EXPECT_EQ(base64url_decode("Zm+v"), std::nullopt);      // standard alphabet
}

TEST(JwtSecret, ChoosesConfigurationThenEnvironmentThenGenerates) {
    {
        // Each choice names its source in the log.
        zav::log::testing::LogCapture log("zav_server::auth");
        EXPECT_EQ(load_jwt_secret(std::string("from-config"), "from-env"), "from-config");
        EXPECT_EQ(load_jwt_secret(std::nullopt, "from-env"), "from-env");
        (void)load_jwt_secret(std::nullopt, nullptr);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "INFO JWT secret загружен из конфигурационного файла",
                                   "INFO JWT secret загружен из ZAV_JWT_SECRET",
                                   "WARN ZAV_JWT_SECRET не задан — используется автогенерированный секрет. Токены не "
                                   "переживут перезапуск сервера!",
                               }));
        // Both given secrets start with this text, so its absence shows that neither value was
        // logged.
        EXPECT_FALSE(log.contains("from-"));
    }
    // Empty values count as none.
    EXPECT_EQ(load_jwt_secret(std::string(""), "from-env"), "from-env");
    // The expected form: 9 characters of prefix, 16 hex digits (9 to 24), a dash at 25, 16 more
    // (26 to 41), 42 in all. The size is tested first so that s[25] exists.
    const auto generated = [](const std::string& s) {
        if (s.size() != 42 || s.rfind("zav-auto-", 0) != 0 || s[25] != '-') return false;
        for (std::size_t i = 9; i < 42; ++i) {
            if (i != 25 && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
        }
        return true;
    };
    const auto a = load_jwt_secret(std::string(""), "");
    const auto b = load_jwt_secret(std::nullopt, nullptr);
    const auto c = load_jwt_secret(std::nullopt, "\xff\xfe");  // not valid UTF-8
    EXPECT_TRUE(generated(a)) << a;
    EXPECT_TRUE(generated(c)) << c;
    EXPECT_EQ(a.size(), 42u);
    // Each call generates anew, so a caller must keep the secret it got for as long as its tokens
    // should verify.
    EXPECT_NE(a, b);
    // A token of one generated secret is refused under another.
    const auto token = sign_token(SigningKey(a), sample_claims());
    const auto result = verify_token(VerificationKey(b), token);
    ASSERT_TRUE(std::holds_alternative<TokenError>(result));
    EXPECT_EQ(api::token_refusal(std::get<TokenError>(result)).code, api::ErrorCode::invalid_token);
}

}  // namespace
}  // namespace zav::auth
