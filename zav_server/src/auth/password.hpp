#pragma once
// Password hashes: bcrypt in its 60-character modular form "$2b$12$<22 salt><31 hash>".
//
// Only the first 72 bytes of a password count: the input is the password's bytes and one
// zero byte, cut to 72 bytes. Stored hashes of the versions 2a, 2b, 2x and 2y are checked
// alike, with costs 4 to 31. A hash computation costs about 0.2 s of CPU at cost 12, so
// request handlers use the *_on_pool forms, which run on the bounded pool for CPU-bound
// work (async/cpu_pool.hpp; never an I/O or database thread).

#include "error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace zav::auth {

inline constexpr unsigned bcrypt_cost = 12;

// A stored hash that cannot be used: wrong form, version, cost or salt.
class PasswordHashError : public zav::Error {
public:
    using zav::Error::Error;
};

// A fresh hash of `password` with a salt of 16 bytes from the operating system. Throws
// zav::Error when the random source or the hasher fails.
std::string hash_password(std::string_view password, unsigned cost = bcrypt_cost);

// True when `password` matches `stored`. Throws PasswordHashError for an unusable stored
// hash (never a mere mismatch). The two hashes are compared in constant time. A password
// holding a zero byte never matches (the hasher would stop reading at it).
bool verify_password(std::string_view password, std::string_view stored);

// The same two on the hashing pool; the caller resumes on its own executor.
boost::asio::awaitable<std::string> hash_password_on_pool(std::string password, unsigned cost = bcrypt_cost);
boost::asio::awaitable<bool> verify_password_on_pool(std::string password, std::string stored);

}  // namespace zav::auth
