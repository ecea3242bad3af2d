#pragma once
// Password hashes: bcrypt in its 60-character modular form "$2b$12$<22 salt><31 hash>".
//
// Only the first 72 bytes of a password count: the input is the password's bytes and one
// zero byte, cut to 72 bytes. Stored hashes of the versions 2a, 2b, 2x and 2y are checked
// alike, with costs 4 to 31. A hash computation costs about 0.2 s of CPU at cost 12, so
// request handlers use the *_on_pool forms, which run on the hashing pool (never an I/O or
// database thread, nor the pool of the spreadsheet import): one of the process's bounds, made
// once at start-up (server/process_bounds.hpp) from HashingSettings and shared fairly among the
// clients' addresses (async/fair_pool.hpp). Its places are bounded per address and in sum, each
// held from the request's reserving it until its hash is done; the threads take the first
// waiting hash of the address holding fewest places, then of the one that has asked least
// lately (async/asked_least_queue.hpp). A hash waits for its turn at most `hashing_wait_most`,
// and no longer than its client is there: past either it is dropped unhashed. With the sum held, a request from an address holding no place
// takes the place of the newest waiting hash of the address holding the most (ties: the one
// whose turn comes last), which is dropped unhashed, unless its own turn would come last: so a
// flood that asks again at once, from few addresses or many, refuses no address that asks now
// and then.

#include "async/fair_pool.hpp"
#include "auth/hashing_settings.hpp"
#include "error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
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

// Whose turn a hash waits for: the client's address as the connection gives it ("127.0.0.1",
// "::ffff:10.0.0.7", "2001:db8::5"). An IPv4 address (also one mapped into IPv6) stands for
// itself; an IPv6 address for its /64 network, which one host usually holds whole
// ("2001:db8:0:0::/64"); any other text as it is.
std::string hashing_client(std::string_view address);

using HashingPlace = async::FairPool::Place;

// The hashing pool of `settings`: its threads, `per_client` places an address and `per_thread`
// for each thread in sum, a hash's wait of `wait_most` at most.
std::shared_ptr<HashingPool> make_hashing_pool(const HashingSettings& settings = {});

// A place of the client at `address` in `pool`, or none when that address holds
// `per_client` places already, or all addresses the sum and no hash waits that could give way
// to an address holding none (`refused` tells which): the caller refuses the request.
std::optional<HashingPlace> hashing_place(HashingPool& pool, std::string_view address,
                                          async::FairPool::Refusal* refused = nullptr);

// The two above on `pool`, in `place`'s turn; the caller resumes on its own executor. None when
// the hash was dropped unhashed: its client went while it waited (`watch`), its wait passed
// the pool's deadline, or it gave way to an address holding no place.
boost::asio::awaitable<std::optional<std::string>> hash_password_on_pool(HashingPool& pool, HashingPlace place,
                                                                         std::string password,
                                                                         async::GoneWatch watch = {},
                                                                         unsigned cost = bcrypt_cost);
boost::asio::awaitable<std::optional<bool>> verify_password_on_pool(HashingPool& pool, HashingPlace place,
                                                                    std::string password, std::string stored,
                                                                    async::GoneWatch watch = {});

}  // namespace zav::auth
