#pragma once
// The meter model of a device (it selects the driver) and the metered resource.
//
// A model is stored and exchanged by its lower-case name ("karat307"); a model
// outside the list is `Custom` and carries its own name ({"custom": "..."}).

#include "json/value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct _bson_t;
namespace zav::json {
class Reader;
class Writer;
}  // namespace zav::json

namespace zav::records {

class DeviceType {
public:
    // A model is stored and exchanged by its name, never by its number. The numbers index
    // the model table of device_type.cpp and give the order of the names where they are
    // listed (an unknown name's error, the list of drivers); a new model goes before Custom.
    enum Model : std::uint8_t {
        Karat307 = 0,
        Sks3,
        VzletTsrv03x,
        VzletTsrv024,
        VzletTsrv026,
        VzletTsrv042,
        VzletTsrv043,
        Aswega,
        Vkt7,
        Ergomera125,
        Km5,
        Magika,
        Spt941,
        Tv7,
        UvrTM2,
        MurvoAutomatic,
        Custom,
    };
    static constexpr std::size_t kNamedCount = Custom;  // the named models come before Custom

    DeviceType() = default;  // Karat307
    // A named model; Custom given here carries the empty text.
    DeviceType(Model model) : model_(model) {}  // NOLINT(google-explicit-constructor)
    static DeviceType custom(std::string text) {
        DeviceType t(Custom);
        t.custom_ = std::move(text);
        return t;
    }

    Model model() const noexcept { return model_; }
    std::size_t index() const noexcept { return model_; }
    bool is_custom() const noexcept { return model_ == Custom; }
    // The carried text of Custom; empty for the named models.
    const std::string& custom_text() const noexcept { return custom_; }

    friend bool operator==(const DeviceType& a, const DeviceType& b) noexcept {
        return a.model_ == b.model_ && a.custom_ == b.custom_;
    }

private:
    Model model_ = Karat307;
    std::string custom_;
};

// The stored names in model order, "custom" last.
extern const std::array<std::string_view, DeviceType::kNamedCount + 1> kDeviceTypeNames;

// Stored name of a model ("custom" for Custom).
std::string_view device_type_name(DeviceType::Model model) noexcept;
// Exact, case-sensitive lookup over the stored names ("custom" gives Custom);
// any other text throws "unknown variant `x`, expected one of `karat307`, ..., `custom`".
DeviceType::Model device_type_from_name(std::string_view name);

// Russian display name ("Карат-306/307/308"); for Custom the carried text.
std::string device_type_display_name(const DeviceType& type);
// Diagnostic name: "Karat307", ..., or Custom("text") with the text quoted and escaped.
std::string device_type_debug_name(const DeviceType& type);

enum class ResourceType : std::uint8_t { ColdWater = 0, HotWater, Heating, Electricity, Automation };

extern const std::array<std::string_view, 5> kResourceTypeNames;

std::string_view resource_type_name(ResourceType type) noexcept;
// Exact lookup; any other text throws the unknown-variant error listing the five names.
ResourceType resource_type_from_name(std::string_view name);

// ---- stored form ----
// A named model as the string of its name; Custom as the document {"custom": text}.
// Serves record writers and filters ({"device_type": ...}); each element of a stored
// list of device types is written the same way under its index key.
void append_device_type(struct _bson_t* doc, std::string_view key, const DeviceType& type);
// The string of the resource's name.
void append_resource_type(struct _bson_t* doc, std::string_view key, ResourceType type);

// ---- JSON ----
// "karat307", or {"custom":"text"}.
void write_device_type(json::Writer& w, const DeviceType& type);
void device_type_to_json(const DeviceType& type, std::string& out);
json::Value device_type_to_json_value(const DeviceType& type);
json::Value resource_type_to_json_value(ResourceType type);
// Readers of request bodies: a name string, {"name": null}, or {"custom": "text"}.
DeviceType read_device_type(json::Reader& r);
ResourceType read_resource_type(json::Reader& r);

}  // namespace zav::records
