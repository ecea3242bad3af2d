/*
 * Makes and checks bcrypt hashes, either directly or as jobs on a bounded thread pool. Both
 * directions end in run_bcrypt: a new hash gives it a setting with a fresh random salt, a check
 * rebuilds the setting from the stored text and compares the two results. A request first reserves
 * a place under its normalised address, then moves that place and the password into one of the
 * pool forms. A job that was dropped comes back as none, while other exceptions pass through to
 * the caller.
 */
#include "auth/password.hpp"

#include "system/cpus.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zav::auth {
namespace {

constexpr std::size_t salt_bytes = 16;
constexpr std::size_t input_limit = 72;
// A character's position is its 6-bit value. The order differs from ordinary base64: '.' is 0, 'A'
// is 2 and '9' is 63.
constexpr std::string_view alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Overwrites its bytes with zeros when it goes.
struct WipedBuffer {
    std::vector<char> bytes;
    // The buffer gets its full size here and must not grow later: a reallocation would leave an
    // unwiped copy behind.
    explicit WipedBuffer(std::size_t n) : bytes(n, '\0') {}
    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Fills all n bytes or throws, so a salt is never left partly zero. Short reads are added up in
// done.
void fill_random(unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const auto got = ::getrandom(out + done, n - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        // A signal interrupted the call before any byte came: ask again.
        if (got < 0 && errno == EINTR) continue;
        // Bytes already counted in done are kept; the device file supplies the rest.
        if (got < 0 && errno == ENOSYS) break;
        throw zav::Error(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    if (done == n) return;
    // No getrandom on this system: the random device file.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw zav::Error(fmt::format("/dev/urandom: {}", std::strerror(errno)));
    while (done < n) {
        const auto got = ::read(fd, out + done, n - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // A read of 0 bytes sets no errno, so EIO stands for it. The value is saved before
            // close, which may change errno.
            const int error = got < 0 ? errno : EIO;
            ::close(fd);
            throw zav::Error(fmt::format("/dev/urandom: {}", std::strerror(error)));
        }
    }
    ::close(fd);
}

// bcrypt over the password cut to 72 bytes with the given "$2b$NN$<salt>" setting; the
// whole 60-character result.
std::string run_bcrypt(std::string_view password, const std::string& setting) {
    // The hasher reads the password up to its zero byte and adds that byte itself; the cut
    // keeps its input within the 72 bytes that count.
    WipedBuffer input(std::min(password.size(), input_limit) + 1);
    // Copies all but the last byte, which stays zero from the constructor and ends the string. A
    // 100-byte password gives a buffer of 73 bytes: 72 copied and the zero.
    std::memcpy(input.bytes.data(), password.data(), input.bytes.size() - 1);
    // This work area takes tens of kilobytes in libxcrypt, hence the heap. Each call has its own,
    // so several threads can hash at once.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = ::crypt_rn(input.bytes.data(), setting.c_str(), data.get(), sizeof(crypt_data));
    std::string out;
    // A failure shows as null or as a text starting with '*'. The result lies inside the work
    // area, so it is copied before the wipe below.
    if (result != nullptr && result[0] != '*') out = result;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    // 60 is 7 characters of version and cost, 22 of salt and 31 of hash. A failed call left out
    // empty and ends here too.
    if (out.size() != 60) throw zav::Error(fmt::format("bcrypt: {}", std::strerror(errno != 0 ? errno : EINVAL)));
    return out;
}

// The index of `c` in the bcrypt base64 alphabet, or -1.
int digit(char c) {
    const auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// True when `text` is bcrypt base64 of exactly `bytes` bytes, its unused low bits zero.
bool decodes_to(std::string_view text, std::size_t bytes) {
    // Rounds the bits up to whole characters: 16 bytes need (128 + 5) / 6 = 22, and 23 bytes need
    // (184 + 5) / 6 = 31.
    if (text.size() != (bytes * 8 + 5) / 6) return false;
    for (char c : text) {
        if (digit(c) < 0) return false;
    }
    // 22 characters carry 132 bits for 128, so 4 are spare; 31 carry 186 for 184, so 2 are. A salt
    // can therefore end only in '.', 'O', 'e' or 'u' (0, 16, 32, 48).
    const unsigned spare_bits = static_cast<unsigned>(text.size() * 6 - bytes * 8);
    return (digit(text.back()) & ((1 << spare_bits) - 1)) == 0;
}

}  // namespace

std::string hash_password(std::string_view password, unsigned cost) {
    std::array<unsigned char, salt_bytes> salt{};
    fill_random(salt.data(), salt.size());
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    // Writes the version, the two-digit cost and the 22 salt characters into setting, ended by a
    // zero byte. An unusable cost gives null.
    const char* made =
        ::crypt_gensalt_rn("$2b$", cost, reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()),
                           setting.data(), static_cast<int>(setting.size()));
    OPENSSL_cleanse(salt.data(), salt.size());
    if (made == nullptr) throw zav::Error(fmt::format("bcrypt salt: {}", std::strerror(errno != 0 ? errno : EINVAL)));
    return run_bcrypt(password, setting.data());
}

bool verify_password(std::string_view password, std::string_view stored) {
    std::vector<std::string_view> pieces;
    // Empty pieces are skipped, so the leading '$' adds none: "$2b$04$..." gives "2b", "04" and
    // the rest. An empty text gives no piece at all. Each round moves start past the '$' or the
    // end, so the loop ends.
    for (std::size_t start = 0; start <= stored.size();) {
        const auto end = std::min(stored.find('$', start), stored.size());
        if (end > start) pieces.push_back(stored.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() != 3) throw PasswordHashError("Invalid hash: expected three parts");
    const auto version = pieces[0];
    if (version != "2a" && version != "2b" && version != "2x" && version != "2y") {
        throw PasswordHashError(fmt::format("Invalid hash prefix: {}", version));
    }
    const auto cost_text = pieces[1];
    unsigned cost = 0;
    if (cost_text.empty() || cost_text.size() > 2 ||
        !std::all_of(cost_text.begin(), cost_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw PasswordHashError(fmt::format("Invalid cost: {}", cost_text));
    }
    // At most two digits reach this loop, so the value stays below 100 and cannot overflow.
    for (char c : cost_text) cost = cost * 10 + static_cast<unsigned>(c - '0');
    if (cost < 4 || cost > 31) throw PasswordHashError(fmt::format("Invalid cost: {}", cost));
    const auto rest = pieces[2];
    if (rest.size() != 53) throw PasswordHashError(fmt::format("Invalid hash length: {}", rest.size()));
    const auto salt = rest.substr(0, 22);
    const auto hash = rest.substr(22);
    // Checked before hashing, so that a damaged stored hash is reported as PasswordHashError and
    // costs no bcrypt run.
    if (!decodes_to(salt, 16) || !decodes_to(hash, 23)) throw PasswordHashError("Invalid base64 in hash");
    // The four versions are computed alike, as the current one.
    const auto computed = run_bcrypt(password, fmt::format("$2b${:02}${}", cost, salt));
    const auto computed_hash = std::string_view(computed).substr(computed.size() - 31);
    // Both sides are 31 characters here: the stored part by the length check, the computed one by
    // its cut. The comparison takes the same time wherever they differ.
    const bool equal = CRYPTO_memcmp(computed_hash.data(), hash.data(), hash.size()) == 0;
    // The hasher stops at a zero byte, so "abc\0xyz" would check as "abc": such a password never matches.
    return equal && password.find('\0') == std::string_view::npos;
}

std::string hashing_client(std::string_view address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
    // Text that is no address is its own key, so equal texts share one bound.
    if (ec) return std::string(address);
    if (parsed.is_v4()) return parsed.to_v4().to_string();
    const auto v6 = parsed.to_v6();
    // This must come before the cut to /64: mapped addresses have eight zero bytes in front, so
    // all of them would otherwise share "::/64".
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Clears the host half: 2001:db8:1:2::1 becomes 2001:db8:1:2::/64. Rebuilding from the bytes
    // also drops a scope such as "%eth0".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::make_address_v6(bytes).to_string() + "/64";
}

std::shared_ptr<HashingPool> make_hashing_pool(const HashingSettings& settings) {
    // With threads left at 0, 1 usable core gives 1 thread, 6 give 3 and 32 give 8. The sum below
    // uses this resolved number, since the setting's 0 would leave no places.
    const unsigned threads =
        settings.threads != 0 ? settings.threads : std::clamp(zav::system::usable_cpus() / 2, 1u, 8u);
    return std::make_shared<HashingPool>(async::FairPoolBounds{.threads = threads,
                                                               .per_client = settings.per_client,
                                                               .in_sum = settings.per_thread * threads,
                                                               .wait_most = settings.wait_most});
}

std::optional<HashingPlace> hashing_place(HashingPool& pool, std::string_view address,
                                          async::FairPool::Refusal* refused) {
    return pool.reserve(hashing_client(address), refused);
}

namespace {

// The outcome of `task`, or none when its job was dropped unrun.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_dropped(boost::asio::awaitable<T> task) {
    // Only Dropped becomes none. Any other exception, such as PasswordHashError, goes on to
    // whoever awaits.
    try {
        co_return co_await std::move(task);
    } catch (const async::FairPool::Dropped&) {
    }
    co_return std::nullopt;
}

}  // namespace

// An Asio awaitable starts suspended, so the job is not handed to the pool until the result is
// awaited. The pool is taken by reference and must outlive that wait; the other arguments live in
// the coroutine.
boost::asio::awaitable<std::optional<std::string>> hash_password_on_pool(HashingPool& pool, HashingPlace place,
                                                                         std::string password, async::GoneWatch watch,
                                                                         unsigned cost) {
    auto task = pool.run(
        std::move(place),
        [password = std::move(password), cost]() mutable {
            auto hash = hash_password(password, cost);
            OPENSSL_cleanse(password.data(), password.size());
            return hash;
        },
        std::move(watch));
    co_return co_await unless_dropped(std::move(task));
}

// Three outcomes must be kept apart: true or false for a finished check, none for a dropped job,
// and PasswordHashError for an unusable stored hash. None is not a mismatch.
boost::asio::awaitable<std::optional<bool>> verify_password_on_pool(HashingPool& pool, HashingPlace place,
                                                                    std::string password, std::string stored,
                                                                    async::GoneWatch watch) {
    auto task = pool.run(
        std::move(place),
        [password = std::move(password), stored = std::move(stored)]() mutable {
            const bool match = verify_password(password, stored);
            OPENSSL_cleanse(password.data(), password.size());
            return match;
        },
        std::move(watch));
    co_return co_await unless_dropped(std::move(task));
}

}  // namespace zav::auth
