#pragma once
// The caller of one request, as its verified token names it. Identity and rights come
// from the token alone: nothing here reads the database.

#include "auth/permissions.hpp"

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zav::auth {

struct TokenClaims;

// A set of permissions; membership is the only question asked of it.
class PermissionSet {
public:
    PermissionSet() = default;
    // Repeated permissions collapse into one member.
    explicit PermissionSet(std::span<const Permission> permissions) noexcept {
        for (auto p : permissions) insert(p);
    }
    bool contains(Permission p) const noexcept { return bits_.test(static_cast<std::size_t>(p)); }
    void insert(Permission p) noexcept { bits_.set(static_cast<std::size_t>(p)); }
    bool empty() const noexcept { return bits_.none(); }
    bool operator==(const PermissionSet&) const = default;

private:
    std::bitset<permission_count> bits_;
};

struct AuthUser {
    std::string id;  // the token's `sub`
    std::string username;
    std::optional<std::string> role_id;
    std::optional<std::string> role_name;
    PermissionSet permissions;
    std::uint64_t exp = 0;  // the token's expiry, Unix seconds (the live channel closes at it)
    bool operator==(const AuthUser&) const = default;
};

// The caller named by verified claims; display name, creation time and issue time are dropped.
AuthUser auth_user_from_claims(TokenClaims claims);

}  // namespace zav::auth
