// Password hashes against Debian's python3-bcrypt and htpasswd (apache2-utils), which make
// and check the same modular form independently of our hasher.

#include "auth/password.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/run_python.hpp"

namespace zav::auth {
namespace {

// A command's output, with standard error, checked to have ended normally.
std::string command_output(const std::string& command) {
    const auto run = shell::run_command(command + " 2>&1");
    EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
    return shell::trimmed_lines(run.output);
}

// Runs a script with Debian's python3 (python3-bcrypt is installed by scripts/setup --tests).
std::string python(const std::string& script) {
    const auto run = zav::shell::run_python_script("import bcrypt, sys\n" + script);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

// A Python bytes literal of `text`.
std::string py_bytes(std::string_view text) {
    std::string out = "b'";
    for (unsigned char c : text) out += fmt::format("\\x{:02x}", c);
    return out + "'";
}

std::string cyrillic(std::size_t letters) {
    std::string out;
    for (std::size_t i = 0; i < letters; ++i) out += "ж";
    return out;
}

TEST(Password, OurHashesHaveTheFixedFormAndCheckInPython) {
    const std::string password = "пароль-" + cyrillic(3);
    const auto first = hash_password(password);
    const auto second = hash_password(password);
    EXPECT_EQ(first.size(), 60u);
    EXPECT_TRUE(first.starts_with("$2b$12$")) << first;
    EXPECT_NE(first, second);
    EXPECT_TRUE(verify_password(password, first));
    EXPECT_TRUE(verify_password(password, second));
    EXPECT_FALSE(verify_password(password + "x", first));
    EXPECT_EQ(python("print(bcrypt.checkpw(" + py_bytes(password) + ", b'" + first + "'), bcrypt.checkpw(b'other', b'" +
                     first + "'))\n"),
              "True False");
}

TEST(Password, HashesMadeElsewhereCheckAlike) {
    const std::string password = "Секретный пароль";
    struct Case {
        const char* name;
        std::string hash;
    };
    const auto from_python = [&](const char* prefix, int rounds) {
        return python("print(bcrypt.hashpw(" + py_bytes(password) + ", bcrypt.gensalt(" + std::to_string(rounds) +
                      ", prefix=b'" + prefix + "')).decode())\n");
    };
    const auto b = from_python("2b", 5);
    // htpasswd -B writes "user:$2y$10$..." for the password it is given.
    auto htpasswd = command_output("htpasswd -nbB -C 10 user '" + password + "'");
    htpasswd = htpasswd.substr(htpasswd.find(':') + 1);
    const Case cases[] = {
        {"2a from python", from_python("2a", 5)},
        {"2b from python", b},
        {"2y cost 10 from htpasswd", htpasswd},
        {"2x with the rest of a 2b hash", "$2x$" + b.substr(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.hash.size(), 60u) << c.hash;
        EXPECT_TRUE(verify_password(password, c.hash));
        EXPECT_FALSE(verify_password("Секретный парол", c.hash));
    }
    EXPECT_TRUE(htpasswd.starts_with("$2y$10$")) << htpasswd;
}

TEST(Password, OnlyTheFirst72BytesCount) {
    // 36 Cyrillic letters are 72 bytes; the zero byte that ends the input counts below 72.
    const auto long_a = cyrillic(36) + "первый хвост";
    const auto long_b = cyrillic(36) + "второй";
    const auto ours = hash_password(long_a, 4);
    EXPECT_TRUE(verify_password(long_b, ours));
    EXPECT_EQ(python("print(bcrypt.checkpw(" + py_bytes(long_b) + ", b'" + ours + "'))\n"), "True");
    // A 100-byte password against a hash of its first 72 bytes and 28 other bytes.
    const std::string hundred(100, 'q');
    EXPECT_TRUE(verify_password(hundred, hash_password(std::string(72, 'q') + std::string(28, 'z'), 4)));
    // 71 bytes plus the zero byte are 72: the 72nd byte of a longer password still counts.
    const std::string seventy_one(71, 'a');
    const auto short_hash = hash_password(seventy_one, 4);
    EXPECT_FALSE(verify_password(seventy_one + "b", short_hash));
    EXPECT_TRUE(verify_password(seventy_one + "b", hash_password(seventy_one + "bc", 4)));
    const auto from_python =
        python("print(bcrypt.hashpw(" + py_bytes(seventy_one) + ", bcrypt.gensalt(4)).decode())\n");
    EXPECT_TRUE(verify_password(seventy_one, from_python));
    EXPECT_FALSE(verify_password(seventy_one + "b", from_python));
}

TEST(Password, APasswordHoldingAZeroByteNeverMatches) {
    const auto hash = hash_password("abcdef", 4);
    EXPECT_TRUE(verify_password("abcdef", hash));
    EXPECT_FALSE(verify_password(std::string("abcdef\0xyz", 10), hash));
    EXPECT_FALSE(verify_password(std::string("abcdef\0", 7), hash));
}

TEST(Password, UnusableStoredHashesAreErrorsNotMismatches) {
    const auto good = hash_password("password", 4);
    const std::string rest = good.substr(7);
    const std::string cases[] = {
        "",
        "not a hash",
        "$2b$04$" + rest.substr(1),                              // 52 characters
        "$2b$04$" + rest + "x",                                  // 54 characters
        "$2c$04$" + rest,                                        // unknown version
        "$2b$03$" + rest,                                        // cost below 4
        "$2b$32$" + rest,                                        // cost above 31
        "$2b$x4$" + rest,                                        // cost not a number
        "$2b$04$" + rest.substr(0, 21) + "/" + rest.substr(22),  // salt with unused bits set
        "$2b$04$" + rest.substr(0, 10) + "!" + rest.substr(11),  // outside the alphabet
        "$2b$04$",
    };
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored);
        EXPECT_THROW(verify_password("password", stored), PasswordHashError);
    }
    EXPECT_TRUE(verify_password("password", good));
}

TEST(Password, PoolFormsGiveTheSameResults) {
    // The context outlives the pool, whose thread may still be inside its last post.
    boost::asio::io_context io;
    const auto pool = make_hashing_pool();
    std::optional<std::string> hash;
    std::optional<bool> match, wrong;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto h = hash_password_on_pool(*pool, *hashing_place(*pool, "127.0.0.1"), "пароль", {}, 4);
            hash = co_await std::move(h);
            auto v = verify_password_on_pool(*pool, *hashing_place(*pool, "127.0.0.1"), "пароль", hash.value());
            match = co_await std::move(v);
            auto w = verify_password_on_pool(*pool, *hashing_place(*pool, "127.0.0.1"), "парол", hash.value());
            wrong = co_await std::move(w);
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->starts_with("$2b$04$"));
    EXPECT_EQ(match, true);
    EXPECT_EQ(wrong, false);
    // Each place went back once its hash was done.
    EXPECT_EQ(pool->places("127.0.0.1"), 0u);
    EXPECT_EQ(pool->jobs_run(), 3u);
}

// Whose turn a hash waits for: an IPv4 address as itself, also written as IPv6; an IPv6
// address as its /64 network, so that a host cannot take many turns with the addresses of its
// own network.
TEST(Password, HashingClientOfAnAddress) {
    const struct {
        std::string_view address, client;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:10.0.0.7", "10.0.0.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(hashing_client(c.address), c.client);
    }
}

// One address holds at most its bound of places; another's are its own, within the places of all
// addresses together (for each thread), and the refusal tells which bound it met.
TEST(Password, AnAddressAndAllTogetherHoldABoundedNumberOfHashingPlaces) {
    const auto pool = make_hashing_pool({.threads = 1, .per_thread = hashing_places_per_client + 2});
    std::vector<HashingPlace> held;
    for (std::size_t i = 0; i < hashing_places_per_client; ++i) {
        auto place = hashing_place(*pool, "192.0.2.1");
        ASSERT_TRUE(place) << i;
        held.push_back(std::move(*place));
    }
    auto refused = HashingPool::Refusal::sum;
    EXPECT_FALSE(hashing_place(*pool, "192.0.2.1", &refused));
    EXPECT_EQ(refused, HashingPool::Refusal::client);
    EXPECT_FALSE(hashing_place(*pool, "::ffff:192.0.2.1"));
    for (int i = 0; i < 2; ++i) held.push_back(std::move(*hashing_place(*pool, "192.0.2.2")));
    EXPECT_FALSE(hashing_place(*pool, "192.0.2.3", &refused));
    EXPECT_EQ(refused, HashingPool::Refusal::sum);
    EXPECT_EQ(pool->places(), hashing_places_per_client + 2);
    held.pop_back();
    EXPECT_TRUE(hashing_place(*pool, "192.0.2.3"));
    held.erase(held.begin());
    EXPECT_TRUE(hashing_place(*pool, "192.0.2.1"));
}

}  // namespace
}  // namespace zav::auth
