/*
 * Checks the text forms, byte constructor, ordering, hash and random generator of zav::Uuid. The
 * parsing tests share one sample value, held both as bytes and as its canonical text, so each
 * conversion can be compared with a known result. Refusals are checked down to the exact message,
 * since the header documents those texts. The last test passes random identifiers to Python's uuid
 * module and compares what it reports, and it is skipped where the interpreter is not installed.
 */
#include "uuid/uuid.hpp"

#include "error/decode_error.hpp"
#include "testing/run_command.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <unordered_set>
#include <unistd.h>

namespace {

using zav::Uuid;

// The same value as sample_text, byte for byte: the first text group 67e55044 is bytes 0 to 3. The
// two constants must be changed together, and the literals in the tests below spell the same
// digits.
const Uuid::Bytes sample_bytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                  0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
constexpr const char* sample_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsTheFourTextForms) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410b1426F9247bb680e5fe0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    // Each form has to give the same bytes, and writing them back has to give lower case with
    // hyphens whatever form was read.
    for (const char* text : forms) {
        Uuid id = Uuid::parse(text);
        EXPECT_EQ(id.bytes(), sample_bytes) << text;
        EXPECT_EQ(id.to_string(), sample_text) << text;
    }
    EXPECT_EQ(Uuid(sample_bytes).to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
    // The brackets show that the formatter writes exactly the 36 characters and nothing after
    // them; its buffer has no terminating zero.
    EXPECT_EQ(fmt::format("[{}]", Uuid(sample_bytes)), std::string("[") + sample_text + "]");
}

TEST(Uuid, RefusesOtherTextWithItsReason) {
    // Each reason is the message without its common prefix. Positions count from 1 over the whole
    // text, prefix included: in "urn:uuid:{..." the prefix takes 9 characters, so the brace is
    // found at 10. A wrong character is reported whole, even the two-byte `ж`. The group count is
    // judged before the group lengths: with an extra hyphen inside the last group the answer is
    // "expected 5, found 6", not a short group 4. When two groups are wrong, the first is named.
    const std::pair<std::string, std::string> cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `g` at 36"},
        {"x7e5504410b1426f9247bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `x` at 1"},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found ` ` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0ж8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `ж` at 35"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `{` at 1"},
        {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `{` at 10"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `U` at 1"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8\n",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `\n` at 37"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6"},
    };
    // Both entry points are run on each text, as they must refuse the same input with the same
    // words: try_parse() through its error argument, parse() through the exception.
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(Uuid::try_parse(text, &error)) << text;
        EXPECT_EQ(error, "UUID parsing failed: " + reason) << text;
        try {
            Uuid::parse(text);
            // Reached only when parse() returns without throwing.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const zav::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), "UUID parsing failed: " + reason);
        }
    }
}

TEST(Uuid, FromBytesNeedsSixteen) {
    EXPECT_EQ(Uuid::from_bytes(sample_bytes).to_string(), sample_text);
    // Empty input, one byte too few and one too many; the message carries the number of bytes
    // found.
    for (std::size_t n : {0u, 15u, 17u}) {
        std::vector<std::uint8_t> bytes(n, 0xAB);
        try {
            Uuid::from_bytes(bytes);
            ADD_FAILURE() << n;
        } catch (const zav::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(n));
        }
    }
}

TEST(Uuid, NilOrderingAndHash) {
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(Uuid(sample_bytes).is_nil());
    // Order is the byte order, which is the order of the lower-case text.
    Uuid a = Uuid::parse("00000000-0000-0000-0000-0000000000ff");
    // Differs from the previous value in the last two bytes, 01 00 against 00 ff. It is greater
    // only if the earlier byte decides; a comparison starting from the last byte would put ff
    // above 00 and reverse the order.
    Uuid b = Uuid::parse("00000000-0000-0000-0000-000000000100");
    Uuid c = Uuid::parse("ff000000-0000-0000-0000-000000000000");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(Uuid::parse("000000000000000000000000000000FF"), a);
    // The value a is given twice, so the set holds three elements only if equal identifiers hash
    // alike and compare equal.
    std::unordered_set<Uuid> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_NE(std::hash<Uuid>()(a), std::hash<Uuid>()(b));
}

TEST(Uuid, RandomVersion4) {
    // A repeated identifier would not be inserted again, so the size after the loop shows whether
    // all 1000 were different.
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4u);
        EXPECT_TRUE(id.is_rfc_variant());
        EXPECT_EQ(Uuid::parse(id.to_string()), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Python's uuid module reads our text of random identifiers as version 4, RFC variant,
// and writes the same text back; its own identifiers in its other forms read as the same.
TEST(Uuid, PythonAgrees) {
    const char* python = "/usr/bin/python3";
    if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
    std::vector<Uuid> ids;
    std::string args;
    for (int i = 0; i < 50; ++i) {
        ids.push_back(Uuid::new_v4());
        // The identifiers need no shell quoting, as their text has only hexadecimal digits and
        // hyphens.
        args += ' ' + ids.back().to_string();
    }
    // The script stands between single quotes in the shell command, so it must not contain a
    // single quote itself. It prints five fields without spaces inside them for each argument,
    // which is what the reading loop below relies on.
    std::string cmd = std::string(python) +
                      " -c 'import sys, uuid\n"
                      "for a in sys.argv[1:]:\n"
                      "    u = uuid.UUID(a)\n"
                      "    print(str(u), u.version, u.variant == uuid.RFC_4122, u.urn, u.hex.upper())\n"
                      "'" +
                      args;
    const auto run = zav::shell::run_command(cmd);
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    // Python prints in argument order, so each line belongs to the identifier at the same place in
    // ids.
    for (const Uuid& id : ids) {
        std::string text, version, rfc, urn, hex;
        ASSERT_TRUE(lines >> text >> version >> rfc >> urn >> hex);
        EXPECT_EQ(text, id.to_string());
        EXPECT_EQ(version, "4");
        EXPECT_EQ(rfc, "True");
        EXPECT_EQ(Uuid::parse(urn), id);
        // The hex field is 32 upper-case digits, so this covers the form without hyphens from a
        // foreign writer.
        EXPECT_EQ(Uuid::parse(hex), id);
        EXPECT_EQ(Uuid::parse("{" + text + "}"), id);
    }
}

}  // namespace
