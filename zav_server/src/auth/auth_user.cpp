/*
 * Moves the strings out of claims taken by value and folds the permission list into a set, without
 * repeats.
 */
#include "auth/auth_user.hpp"

#include "auth/token.hpp"

namespace zav::auth {

AuthUser auth_user_from_claims(TokenClaims claims) {
    return AuthUser{std::move(claims.sub),       std::move(claims.username),        std::move(claims.role_id),
                    std::move(claims.role_name), PermissionSet(claims.permissions), claims.exp};
}

}  // namespace zav::auth
