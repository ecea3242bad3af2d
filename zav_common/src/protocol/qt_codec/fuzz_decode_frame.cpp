// The fuzzing entry of the frame decoder: any bytes as a binary frame and as a text
// frame. A refusal is a QtCodecError; anything else escaping, or a crash, is a fault.
// Built for libFuzzer by the `fuzz` preset (scripts/fuzz) and run under a fixed-seed
// mutation loop by the ordinary tests.

#include "json/writer.hpp"
#include "protocol/qt_codec/error.hpp"
#include "protocol/qt_codec/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Touches every decoded value, so that a fault in what was built shows.
void use(const zav::protocol::MurvoEvent& event) {
    if (const auto* other = std::get_if<zav::protocol::Other>(&event)) {
        (void)zav::json::to_json(other->value);
    } else if (const auto* list = std::get_if<zav::protocol::DeviceList>(&event)) {
        for (const auto& entry : list->entries) {
            if (entry.lastdata) (void)zav::protocol::extract_readings(*entry.lastdata);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        for (const auto& event : zav::protocol::decode_frame({data, size})) use(event);
    } catch (const zav::protocol::QtCodecError&) {
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        if (auto events = zav::protocol::decode_text_message(text)) {
            for (const auto& event : *events) use(event);
        }
    } catch (const zav::protocol::QtCodecError&) {
    }
    return 0;
}
