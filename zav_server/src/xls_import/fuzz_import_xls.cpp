// The fuzzing entry of the spreadsheet import: any bytes as an uploaded file, converted
// whole (import_xls: the check, then every device), then read twice more by the XML reader:
// in its own parts, and in small parts with a pause at every element's end, which must give
// the same events or both refuse the file (expat may word a refusal differently, and place it
// elsewhere, when the input comes in other parts). A refusal is an XlsImportError; anything
// else escaping, a crash, or two readings that differ is a fault. Built for libFuzzer by the
// `fuzz` preset (scripts/fuzz import_xls) and run over seeded mutations by the ordinary tests.

#include "xls_import/xls_import.hpp"
#include "xls_import/xml_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace {

using zav::xls_import::XmlAttribute;

// An FNV-1a hash of the events in order: text is hashed as one run of bytes between two
// markers, however the reader splits it.
struct EventHash final : zav::xls_import::XmlHandler {
    explicit EventHash(bool pause_at_every_end) : pause(pause_at_every_end) {}

    void add(std::string_view bytes) {
        for (const char c : bytes) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
    }
    void start(std::string_view name, std::span<const XmlAttribute> attributes) override {
        add(std::string_view("\0S", 2));
        add(name);
        for (const auto& [key, value] : attributes) {
            add(std::string_view("\0K", 2));
            add(key);
            add(std::string_view("\0V", 2));
            add(value);
        }
    }
    void empty(std::string_view name, std::span<const XmlAttribute> attributes) override {
        start(name, attributes);
        add(std::string_view("\0/", 2));
    }
    bool end(std::string_view name) override {
        add(std::string_view("\0E", 2));
        add(name);
        return pause;
    }
    void text(std::string_view text) override { add(text); }

    bool pause;
    std::uint64_t hash = 14695981039346656037ULL;
};

// The events' hash, nullopt when the document was refused.
std::optional<std::uint64_t> read_through(std::string_view bytes, std::size_t part_bytes, bool pause) {
    EventHash events(pause);
    zav::xls_import::XmlReader reader(bytes, events, part_bytes);
    try {
        while (reader.read()) {
        }
    } catch (const zav::xls_import::XlsImportError&) {
        return std::nullopt;
    }
    return events.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)zav::xls_import::import_xls(bytes);
    } catch (const zav::xls_import::XlsImportError&) {
    }
    const auto whole = read_through(bytes, zav::xls_import::XmlReader::kPartBytes, false);
    const auto parts = read_through(bytes, 1 + size % 61, true);
    if (whole != parts) std::abort();
    return 0;
}
