/*
 * Checks JSON text by recursive descent and numbers its tokens, without building any values. One
 * cursor moves through the text; value() picks a production by the byte under it, and each
 * finished token goes through emit(), which counts it. The walk ends at the end of the text, at
 * the wanted token or at the first fault, and the last two unwind the recursion as exceptions that
 * run() turns into results. Locating a token and phrasing a fault are thus the same walk,
 * differing only in the token number asked for.
 */
#include "json/scanner.hpp"

#include "text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zav::json::Scanner {

namespace {

constexpr std::size_t max_depth = 128;
// The count cannot reach this number, since each token takes at least one byte of text, so the
// walk goes through to the end or to a fault.
constexpr std::size_t no_token = static_cast<std::size_t>(-1);

struct Found {};  // unwinds the walk once the wanted token is met

struct Failed {
    Fault fault;
};

// Good for one run: the cursor and the count are not reset. It keeps only a view, so the text must
// outlive it.
class Walk {
public:
    Walk(std::string_view text, std::size_t wanted) : t_(text), wanted_(wanted) {}

    // Yields nullopt both for a well-formed text and for a walk cut short by Found; found() tells
    // the two apart.
    std::optional<Fault> run() {
        try {
            skip_ws();
            value(0);
            skip_ws();
            if (p_ < t_.size()) fail_here("trailing characters");
        } catch (const Failed& failed) {
            return failed.fault;
        } catch (const Found&) {
        }
        return std::nullopt;
    }

    std::optional<Span> found() const { return found_; }

private:
    std::string_view t_;
    std::size_t p_ = 0;
    std::size_t wanted_;
    std::size_t count_ = 0;
    std::optional<Span> found_;

    // The fault concerns the byte at p_ (it counts as read), or the end of the text.
    [[noreturn]] void fail_here(const char* message) const {
        // A bad byte at offset 4 gives index 5.
        throw Failed{Fault{message, std::min(p_ + 1, t_.size())}};
    }
    [[noreturn]] void fail_eof(const char* message) const { throw Failed{Fault{message, t_.size()}}; }
    // The fault concerns what was read up to p_.
    [[noreturn]] void fail_read(const char* message) const { throw Failed{Fault{message, p_}}; }

    bool at_end() const { return p_ >= t_.size(); }
    // Needs !at_end(); callers test that first.
    char cur() const { return t_[p_]; }

    void skip_ws() {
        while (!at_end() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++p_;
    }

    // Call it once p_ has passed the token, because p_ becomes the end of the span. In {"a":1} the
    // numbers are 0 for {, 1 for the key, 2 for the 1 and 3 for }.
    void emit(std::size_t start) {
        if (count_++ == wanted_) {
            found_ = Span{start, p_};
            throw Found{};
        }
    }

    void punct() {
        const std::size_t start = p_++;
        emit(start);
    }

    // Expects white space to be skipped already. The depth is the number of brackets open around
    // the value, so the 128th nested bracket arrives with 127 and passes, while the 129th is
    // refused before it is consumed.
    void value(std::size_t depth) {
        if (at_end()) fail_eof("EOF while parsing a value");
        switch (cur()) {
            case '{':
                if (depth + 1 > max_depth) fail_here("recursion limit exceeded");
                object(depth + 1);
                break;
            case '[':
                if (depth + 1 > max_depth) fail_here("recursion limit exceeded");
                array(depth + 1);
                break;
            case '"': string(); break;
            case 't': literal("true"); break;
            case 'f': literal("false"); break;
            case 'n': literal("null"); break;
            default:
                if (cur() == '-' || (cur() >= '0' && cur() <= '9')) {
                    number();
                } else {
                    fail_here("expected value");
                }
        }
    }

    void object(std::size_t depth) {
        punct();  // {
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing an object");
        if (cur() == '}') return punct();
        if (cur() != '"') fail_here("key must be a string");
        // At the top of each round the cursor stands on the opening quote of a key, which string()
        // steps over unchecked.
        for (;;) {
            string();  // the key
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing an object");
            if (cur() != ':') fail_here("expected `:`");
            // Colons and commas are passed without emit(), as they have no token number.
            ++p_;
            skip_ws();
            value(depth);
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing an object");
            if (cur() == '}') return punct();
            if (cur() != ',') fail_here("expected `,` or `}`");
            ++p_;
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a value");
            if (cur() == '}') fail_here("trailing comma");
            if (cur() != '"') fail_here("key must be a string");
        }
    }

    void array(std::size_t depth) {
        punct();  // [
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a list");
        if (cur() == ']') return punct();
        for (;;) {
            value(depth);
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a list");
            if (cur() == ']') return punct();
            if (cur() != ',') fail_here("expected `,` or `]`");
            ++p_;
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a value");
            // Tested here because value() would report the bracket as "expected value" instead.
            if (cur() == ']') fail_here("trailing comma");
        }
    }

    // Stops at the first differing byte: trux fails at offset 3. What follows the word is left to
    // the caller, so truex at top level ends as trailing characters.
    void literal(std::string_view word) {
        const std::size_t start = p_;
        for (char c : word) {
            if (at_end()) fail_eof("EOF while parsing a value");
            if (cur() != c) fail_here("expected ident");
            ++p_;
        }
        emit(start);
    }

    bool digit() const { return !at_end() && cur() >= '0' && cur() <= '9'; }

    void digits_after(const char* what_follows) {
        if (at_end()) fail_eof("EOF while parsing a value");
        if (!digit()) fail_here(what_follows);
        while (digit()) ++p_;
    }

    void number() {
        const std::size_t start = p_;
        if (cur() == '-') ++p_;
        if (at_end()) fail_eof("EOF while parsing a value");
        if (cur() == '0') {
            ++p_;
            // A leading zero must stand alone: 01 is refused, while 0, 0.5 and 0e1 pass.
            if (digit()) fail_here("invalid number");
        } else {
            digits_after("invalid number");
        }
        bool integral = true;
        if (!at_end() && cur() == '.') {
            ++p_;
            integral = false;
            digits_after("invalid number");
        }
        if (!at_end() && (cur() == 'e' || cur() == 'E')) {
            ++p_;
            integral = false;
            if (!at_end() && (cur() == '+' || cur() == '-')) ++p_;
            digits_after("invalid number");
        }
        // An integer of at most 19 characters is far inside the range of a double and skips the
        // conversion. The copy gives strtod the terminator that a view lacks. Underflow yields no
        // infinity, so 1e-400 passes, as it does in the parser's handler.
        if (!integral || p_ - start > 19) {
            // A number beyond the range of a double is refused, not read as infinity.
            const std::string text(t_.substr(start, p_ - start));
            if (std::isinf(std::strtod(text.c_str(), nullptr))) fail_read("number out of range");
        }
        emit(start);
    }

    // Reads exactly four digits and leaves the cursor after them; 00e9 gives 233.
    unsigned hex4() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) fail_eof("EOF while parsing a string");
            const char c = cur();
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail_here("invalid escape");
            }
            value = value * 16 + d;
            ++p_;
        }
        return value;
    }

    void escape() {
        ++p_;  // the backslash
        if (at_end()) fail_eof("EOF while parsing a string");
        const char c = cur();
        if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
            ++p_;
            return;
        }
        if (c != 'u') fail_here("invalid escape");
        ++p_;
        const unsigned unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail_read("lone leading surrogate in hex escape");
        if (unit < 0xD800 || unit > 0xDBFF) return;
        if (at_end()) fail_eof("EOF while parsing a string");
        if (cur() != '\\' || p_ + 1 >= t_.size() || t_[p_ + 1] != 'u') fail_here("unexpected end of hex escape");
        p_ += 2;
        const unsigned low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail_read("lone leading surrogate in hex escape");
    }

    // One UTF-8 sequence starting at p_ (a byte above 0x7F).
    void utf8_sequence() {
        const auto lead = static_cast<unsigned char>(cur());
        // The length comes from the lead byte alone, so stray continuation bytes also get 2 and it
        // is up to the validity check to refuse them. At the end of the text substr gives fewer
        // bytes, so a cut-off sequence is checked as it stands.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (!text::is_valid_utf8(t_.substr(p_, length))) fail_here("invalid unicode code point");
        p_ += length;
    }

    // Serves keys and values alike; the span takes in both quotes, so "ab" at the start gives [0,
    // 4).
    void string() {
        const std::size_t start = p_++;
        for (;;) {
            if (at_end()) fail_eof("EOF while parsing a string");
            // Unsigned, since with a signed char the bytes from 0x80 up would be negative and pass
            // for control characters.
            const auto c = static_cast<unsigned char>(cur());
            if (c == '"') {
                ++p_;
                return emit(start);
            }
            if (c == '\\') {
                escape();
            } else if (c < 0x20) {
                fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            } else if (c >= 0x80) {
                utf8_sequence();
            } else {
                ++p_;
            }
        }
    }
};

}  // namespace

// The fault is dropped: a text that breaks before the wanted token, or has too few tokens, gives
// nullopt. Faults after the token are not noticed.
std::optional<Span> locate(std::string_view text, std::size_t token) {
    Walk walk(text, token);
    walk.run();
    return walk.found();
}

std::optional<Fault> diagnose(std::string_view text) { return Walk(text, no_token).run(); }

}  // namespace zav::json::Scanner
