#pragma once
// For tests: the claims of a user who need not exist, issued now and valid for an hour.

#include "auth/permissions.hpp"
#include "auth/token.hpp"
#include "time/datetime.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zav::auth::testing {

inline constexpr const char* test_user_id = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* test_role_id = "99999999-8888-4777-8666-555555555555";

// `permissions` as given (repeats kept); a role only when `role_name` is given.
inline TokenClaims test_claims(std::vector<Permission> permissions, std::optional<std::string> role_name = std::nullopt,
                               std::string username = "tester", std::string user_id = test_user_id) {
    TokenClaims claims;
    claims.sub = std::move(user_id);
    claims.username = std::move(username);
    claims.created_at = 1700000000;
    claims.iat = static_cast<std::uint64_t>(DateTime::now().unix_seconds());
    claims.exp = claims.iat + 3600;
    if (role_name) claims.role_id = test_role_id;
    claims.role_name = std::move(role_name);
    claims.permissions = std::move(permissions);
    return claims;
}

// Every permission there is.
inline std::vector<Permission> every_permission() {
    const auto all = all_permissions();
    return {all.begin(), all.end()};
}

}  // namespace zav::auth::testing
