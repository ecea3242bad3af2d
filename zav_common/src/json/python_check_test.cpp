// Cross-checks of the JSON reader and writer against an independent implementation:
// the json module of Debian's Python (/usr/bin/python3), used in its strict form.

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "testing/run_command.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace zav::json {
namespace {

namespace fs = std::filesystem;

// An absolute path, so PATH has no say in which interpreter runs; the test is skipped when nothing
// is there.
constexpr const char* python = "/usr/bin/python3";

// Python's side. Documents: "doc <file> <1|0|skip>" - whether strict json.loads takes the
// bytes as UTF-8 JSON ("skip" for what Python takes but JSON refuses: infinities from
// huge numbers); for accepted ones the file <file>.out holds our own writing of the value,
// which must read back to the same structure. Floats, f32 and strings: one line per
// mismatch.
constexpr const char* script = R"PY(
import json, math, os, struct, sys
d = sys.argv[1]

class Refused(Exception):
    pass

def refuse_constant(name):
    raise Refused(name)

def checked_float(text):
    v = float(text)
    if math.isinf(v):
        raise OverflowError(text)
    return v

def load(data):
    return json.loads(data.decode('utf-8'), parse_constant=refuse_constant, parse_float=checked_float)

def normal(v):
    # Integers beyond 64 bits are read as doubles on our side.
    if type(v) is int and not (-2**63 <= v < 2**64):
        return float(v)
    if isinstance(v, list):
        return [normal(x) for x in v]
    if isinstance(v, dict):
        return {k: normal(x) for k, x in v.items()}
    return v

def typed(v):
    # json.dumps keeps 1 and 1.0 apart; the order of members is kept too.
    return json.dumps(normal(v), ensure_ascii=False)

for name in sorted(os.listdir(os.path.join(d, 'docs'))):
    if name.endswith('.out'):
        continue
    path = os.path.join(d, 'docs', name)
    data = open(path, 'rb').read()
    try:
        v = load(data)
    except OverflowError:
        print('doc', name, 'skip')
        continue
    except (ValueError, Refused, RecursionError):
        print('doc', name, 0)
        continue
    print('doc', name, 1)
    if os.path.exists(path + '.out'):
        ours = load(open(path + '.out', 'rb').read())
        if typed(ours) != typed(v):
            print('value-mismatch', name, typed(v), typed(ours))

for line in open(os.path.join(d, 'floats.txt')):
    text, hexa = line.split()
    v = json.loads(text)
    want = float.fromhex(hexa)
    if type(v) is not float or v != want or math.copysign(1, v) != math.copysign(1, want):
        print('f64-mismatch', text, hexa)

for line in open(os.path.join(d, 'f32.txt')):
    text, hexa = line.split()
    v = json.loads(text)
    single = struct.unpack('f', struct.pack('f', v))[0]
    if single != float.fromhex(hexa):
        print('f32-mismatch', text, hexa)

for line in open(os.path.join(d, 'strings.txt'), encoding='utf-8'):
    text, hexa = line.rstrip('\n').split('\t')
    if json.loads(text) != bytes.fromhex(hexa).decode('utf-8'):
        print('string-mismatch', text, hexa)
)PY";

// Owns a fresh directory for as long as the object lives and removes it with its contents at the
// end, also when the test leaves by an exception. It must not be copied: the copy's destructor
// would delete the directory the original still uses.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zav_json_XXXXXX").string();
        // mkdtemp overwrites the six X in place, which is why it gets the string's own buffer;
        // afterwards pattern holds the real name.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor; the
        // failure is ignored.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
    // Binary mode and the explicit length keep the bytes as they are, including a NUL or
    // ill-formed UTF-8 in a document.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Puts the script into the directory and passes that directory as its argument. The docs
// directory, floats.txt, f32.txt and strings.txt must already be there, as the script opens them
// all.
std::string run_python(const fs::path& dir) {
    write_file(dir / "check.py", script);
    const std::string command = std::string(python) + " " + (dir / "check.py").string() + " " + dir.string();
    const auto run = zav::shell::run_command(command);
    // An uncaught Python exception ends in a non-zero status, which is reported here together with
    // the output; the output is still returned for the caller to read.
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

std::string hex_float(double d) {
    char buf[64];
    // Hexadecimal notation is exact, so Python's float.fromhex rebuilds the same bits, with no
    // decimal rounding in between that could hide or fake a mismatch. A float argument widens to
    // double without loss.
    std::snprintf(buf, sizeof buf, "%a", d);
    return buf;
}

std::string hex_bytes(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and index
    // outside the digits. 0xD0 gives "d0".
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Documents on which both parsers are asked; lone surrogate escapes, NaN and Infinity
// are left out (Python takes them, JSON does not).
std::vector<std::string> documents() {
    // A document's position in this list becomes its file name. The 128 nested arrays match the
    // reader's max_depth. The two entries with a length hold a NUL, which would otherwise end the
    // text early: a quote, a, NUL, b and a quote make 5 bytes.
    std::vector<std::string> docs = {
        "",
        " ",
        "[]",
        " [ ] ",
        "\t\n\r[]\r\n",
        "\f[]",
        "{}",
        "{\"a\":1,\"a\":2}",
        "[1,,2]",
        "[.5]",
        "[+1]",
        "[0x10]",
        "[\"\\u00\"]",
        "[True]",
        "[1 ]",
        "{\"a\" :1 }",
        "{\"a\":1,\"b\"}",
        "[\"a\\/b\"]",
        "[-]",
        "[--1]",
        "[1.0e]",
        "[1e+]",
        "[1e-5]",
        "[1E+05]",
        "[-0]",
        "[-0.0]",
        "[00]",
        "[0.]",
        "[1.e1]",
        "\"\xF0\x9F\x98\x80\"",
        "\"\xF0\x9F\x98\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\x80\"",
        "[]]",
        "[[]",
        "{}}",
        "\"\"",
        "\"",
        "nulll",
        "[true,false,null]",
        "[tRue]",
        "\"\\uD83D\\uDE00\"",
        "\"\\u0000\"",
        "\"\x7f\"",
        "\"a\x01\"",
        "\"\\a\"",
        "\"\\U0041\"",
        "\"\\u004G\"",
        "[1e-400]",
        "[123456789012345678901234567890]",
        "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
        "{\"\":\"\"}",
        "{\"a\":{\"b\":{\"c\":[[[]]]}}}",
        "{\"a\":1 /*c*/}",
        "[1] // c",
        "\xEF\xBB\xBF[]",
        "1 2",
        "\"a\" \"b\"",
        "{\"a\"}",
        "{:1}",
        "{\"a\"::1}",
        "{\"a\":1,,\"b\":2}",
        "[,1]",
        "[1,]",
        "{,}",
        "'a'",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
        "{\"Счётчик\":\"ТСРВ-024\"}",
        "[1.5e308, -2.2250738585072014e-308, 5e-324]",
        std::string(128, '[') + std::string(128, ']'),
        std::string("\"a\0b\"", 5),
        std::string("[1]\0", 4),
    };
    // Every prefix, every single-byte deletion and some insertions of two documents.
    const std::string bases[] = {
        "{\"a\": [1, -2.5e+3, true, null, \"x\\u00e9\\n\"], \"b\": {}, \"c\": 0.5}",
        "[{\"k\":\"Сч\"},[],-0,1E5,\"\\\\\\\"/\", false]",
    };
    for (const auto& base : bases) {
        // The loop runs one past the last byte, so the whole text is among the prefixes and
        // insertions at the end are tried too. A base of n bytes yields n + 1 prefixes, n
        // deletions and 11 insertions at each of n + 1 places: 13n + 12 documents. Cuts inside a
        // Cyrillic letter also give ill-formed UTF-8.
        for (std::size_t i = 0; i <= base.size(); ++i) {
            docs.push_back(base.substr(0, i));
            // At i equal to the size there is no byte to delete, and substr(i + 1) would throw.
            if (i < base.size()) docs.push_back(base.substr(0, i) + base.substr(i + 1));
            for (char c : std::string(",]}\":0.e-x ")) docs.push_back(base.substr(0, i) + c + base.substr(i));
        }
    }
    return docs;
}

// Works in two halves: our side writes its inputs and results to files, then Python runs once over
// all of them and its report is compared line by line. One run avoids starting an interpreter for
// each document.
TEST(JsonPythonCheck, AgreesWithPythonsStrictParserAndReadsBack) {
    if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
    TempDir tmp;
    const fs::path dir = tmp.path();
    // write_file does not create directories, so this must exist before the first document is
    // written.
    fs::create_directory(dir / "docs");

    // Documents: ours accepted or refused, and our writing of each accepted one.
    const auto docs = documents();
    std::map<std::string, bool> ours;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        char name[32];
        // Five padded digits make Python's sorted order the list order, and the digits after the
        // "d" lead back to the index when the report is read.
        std::snprintf(name, sizeof name, "d%05zu", i);
        write_file(dir / "docs" / name, docs[i]);
        try {
            // parse_value also demands the end of the text, so "1 2" is refused here as Python
            // refuses it.
            const Value v = parse_value(docs[i]);
            ours[name] = true;
            write_file(dir / "docs" / (std::string(name) + ".out"), to_json(v));
        } catch (const DecodeError&) {
            // Only a DecodeError counts as a refusal; another exception leaves the test and fails
            // it.
            ours[name] = false;
        }
    }

    // Floats: chosen values, random bit patterns and random short decimals.
    std::ostringstream floats, singles;
    // The chosen values include both zeros, the smallest subnormal, the smallest normal and the
    // largest double, and 9007199254740993, which is 2^53 + 1 and has no double of its own.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  100.0,
                                  0.1,
                                  0.00001,
                                  1e-6,
                                  1.5e-7,
                                  1e15,
                                  1e16,
                                  999999999999999.9,
                                  1234567890123456.7,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  9007199254740993.0,
                                  0.30000000000000004,
                                  -123.456};
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(20240301);
    for (int i = 0; i < 3000; ++i) {
        double d;
        const std::uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
        // Random bits can spell a NaN or an infinity, for which JSON has no number.
        if (std::isfinite(d)) values.push_back(d);
        // The cast to a signed type comes before the subtraction, which would wrap below zero in
        // unsigned arithmetic. A remainder of 1000123 gives 123, and with an exponent of 4 the
        // value is 0.0123.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) /
                         std::pow(10.0, static_cast<int>(rng() % 12)));
    }
    for (double d : values) {
        floats << format_f64(d) << ' ' << hex_float(d) << '\n';
        const float f = static_cast<float>(d);
        // A double too large for a float has become infinite and is left out. Python reads the
        // text as a double and narrows it before comparing, so the text need only lead back to the
        // same float, not to its exact decimal value.
        if (std::isfinite(f)) singles << format_f32(f) << ' ' << hex_float(f) << '\n';
        // Our own reader gives the same double back.
        EXPECT_EQ(parse_value(format_f64(d)).as_f64(), d) << format_f64(d);
    }
    write_file(dir / "floats.txt", floats.str());
    write_file(dir / "f32.txt", singles.str());

    // Strings: every control character, the escaped characters, Cyrillic, an emoji and
    // ill-formed UTF-8 (written with U+FFFD).
    std::vector<std::string> strings;
    // The control character is appended as a char, so NUL is kept as well and does not end the
    // string.
    for (int c = 0; c < 0x20; ++c) strings.push_back(std::string("<") + static_cast<char>(c) + ">");
    // The literal is split after \xFF because a hex escape would swallow the following b as
    // another digit.
    strings.insert(strings.end(), {"\"", "\\", "/", "\x7f", "Счётчик ТСРВ-024", "😀",
                                   "a\xFF"
                                   "b",
                                   "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "tab\tline\nquote\"end"});
    std::string string_lines;
    for (const auto& s : strings) {
        std::string line;
        append_string(line, s);
        // The expected bytes are the lossy form, as ill-formed input is written with U+FFFD. A tab
        // can separate the columns since JSON text holds no raw control characters, and hex keeps
        // the other column free of them.
        string_lines += line + "\t" + hex_bytes(text::utf8_lossy(s)) + "\n";
        EXPECT_EQ(parse_value(line), Value(text::utf8_lossy(s)));
    }
    write_file(dir / "strings.txt", string_lines);

    // Everything the script opens has to be written by now; the directory itself lasts until tmp
    // goes at the end of the test.
    std::istringstream report(run_python(dir));
    std::string line;
    std::size_t compared = 0;
    while (std::getline(report, line)) {
        std::istringstream fields(line);
        std::string kind, name, verdict;
        fields >> kind >> name >> verdict;
        // Lines of another kind are the script's mismatch reports, each a failure of its own.
        if (kind != "doc") {
            ADD_FAILURE() << line;
            continue;
        }
        // Counted before the skip, since a skipped document has still been looked at.
        ++compared;
        if (verdict == "skip") continue;
        // "d00042" gives index 42.
        const auto& doc = docs[std::stoul(name.substr(1))];
        EXPECT_EQ(ours.at(name), verdict == "1") << ::testing::PrintToString(doc);
    }
    // Without this count, a report that stops early or is empty would pass the loop with nothing
    // compared.
    EXPECT_EQ(compared, docs.size());
}

}  // namespace
}  // namespace zav::json
