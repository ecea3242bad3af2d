/*
 * Converts device models and resource kinds between their enum values and the names used in BSON,
 * in JSON and on screen. A single constexpr table holds the three names of each named model, and
 * the list of stored names is built from it with "custom" added last, so a position in that list
 * equals the enum value. Writers index the list by that value; readers search it and cast the
 * position found back to the enum. Custom alone carries a text, so the functions taking a
 * DeviceType branch on it first and give it a form of its own.
 */
#include "records/device_type.hpp"

#include "error/decode_error.hpp"
#include "records/codec.hpp"
#include "text/utf8.hpp"

namespace zav::records {

namespace {

constexpr std::string_view kCustom = "custom";

// One row per named model, in model order: its stored, display and diagnostic names.
struct ModelNames {
    DeviceType::Model model;
    std::string_view stored;
    std::string_view display;
    std::string_view debug;
};

constexpr ModelNames kModels[] = {
    {DeviceType::Karat307, "karat307", "Карат-306/307/308", "Karat307"},
    {DeviceType::Sks3, "sks3", "СКС-3", "Sks3"},
    {DeviceType::VzletTsrv03x, "vzlet_tsrv03x", "Взлёт ТСРВ-03x", "VzletTsrv03x"},
    {DeviceType::VzletTsrv024, "vzlet_tsrv024", "Взлёт ТСРВ-024", "VzletTsrv024"},
    {DeviceType::VzletTsrv026, "vzlet_tsrv026", "Взлёт ТСРВ-026", "VzletTsrv026"},
    {DeviceType::VzletTsrv042, "vzlet_tsrv042", "Взлёт ТСРВ-042", "VzletTsrv042"},
    {DeviceType::VzletTsrv043, "vzlet_tsrv043", "Взлёт ТСРВ-043", "VzletTsrv043"},
    {DeviceType::Aswega, "aswega", "Aswega", "Aswega"},
    {DeviceType::Vkt7, "vkt7", "ВКТ-7", "Vkt7"},
    {DeviceType::Ergomera125, "ergomera125", "Эргомера-125", "Ergomera125"},
    {DeviceType::Km5, "km5", "КМ-5", "Km5"},
    {DeviceType::Magika, "magika", "Магика", "Magika"},
    {DeviceType::Spt941, "spt941", "СПТ-941", "Spt941"},
    {DeviceType::Tv7, "tv7", "ТВ-7", "Tv7"},
    {DeviceType::UvrTM2, "uvr_t_m2", "УВР-Т М2", "UvrTM2"},
    {DeviceType::MurvoAutomatic, "murvo_automatic", "Murvo Automatic", "MurvoAutomatic"},
};

// A model added without its row, a row out of place or a name left out does not compile.
constexpr bool every_model_in_its_row() {
    for (std::size_t i = 0; i < std::size(kModels); ++i) {
        const auto& row = kModels[i];
        // The row number has to equal the enum value because the display and diagnostic names are
        // fetched with kModels[type.index()]. With the first two rows swapped, row 0 would hold
        // model 1 and the check would return false.
        if (row.model != i || row.stored.empty() || row.display.empty() || row.debug.empty()) return false;
    }
    return true;
}
// Covers what the loop cannot see: if the last row were missing, the 15 remaining rows would still
// sit in their places and every_model_in_its_row() would return true.
static_assert(std::size(kModels) == DeviceType::kNamedCount, "one row per named model");
static_assert(every_model_in_its_row(), "the rows follow the models' order and give each model its three names");

}  // namespace

// constinit makes the list ready at compile time, so code running during static initialisation
// elsewhere can already use it. Slots 0 to 15 come from the table and slot 16, the value of
// Custom, holds "custom".
constinit const std::array<std::string_view, DeviceType::kNamedCount + 1> kDeviceTypeNames = [] {
    std::array<std::string_view, DeviceType::kNamedCount + 1> names{};
    for (std::size_t i = 0; i < DeviceType::kNamedCount; ++i) names[i] = kModels[i].stored;
    names[DeviceType::kNamedCount] = kCustom;
    return names;
}();

// Same order as the enumerators of ResourceType, for example position 2 for both Heating and
// "heating". Names and values are matched by position alone, so a new resource has to be added at
// the same place in both.
const std::array<std::string_view, 5> kResourceTypeNames = {"cold_water", "hot_water", "heating", "electricity",
                                                            "automation"};

// Valid for Custom too, because the list has one slot more than the table. The index is not
// checked, so the model must be one of the enumerators.
std::string_view device_type_name(DeviceType::Model model) noexcept { return kDeviceTypeNames[model]; }

DeviceType::Model device_type_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kDeviceTypeNames.size(); ++i) {
        // The position is the enum value: "vkt7" is found at 8, which is Vkt7. For "custom" the
        // result is the bare model, and the caller has to supply the carried text itself.
        if (kDeviceTypeNames[i] == name) return static_cast<DeviceType::Model>(i);
    }
    throw decode::unknown_variant(name, kDeviceTypeNames);
}

std::string device_type_display_name(const DeviceType& type) {
    // Custom must leave before the lookup: its index is 16, one past the last row of the table.
    if (type.is_custom()) return type.custom_text();
    return std::string(kModels[type.index()].display);
}

std::string device_type_debug_name(const DeviceType& type) {
    if (!type.is_custom()) return std::string(kModels[type.index()].debug);
    return "Custom(" + zav::text::debug_quoted(type.custom_text()) + ")";
}

std::string_view resource_type_name(ResourceType type) noexcept {
    return kResourceTypeNames[static_cast<std::size_t>(type)];
}

ResourceType resource_type_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kResourceTypeNames.size(); ++i) {
        if (kResourceTypeNames[i] == name) return static_cast<ResourceType>(i);
    }
    throw decode::unknown_variant(name, kResourceTypeNames);
}

}  // namespace zav::records

// ---- stored and JSON forms ----

namespace zav::records {

void append_device_type(bson_t* doc, std::string_view key, const DeviceType& type) {
    if (!type.is_custom()) {
        append_text(doc, key, device_type_name(type.model()));
        return;
    }
    // The text goes into a nested document under the key "custom", and end() completes that
    // document once the text is in it.
    bsonw::Child custom(doc, key, bsonw::Child::document);
    append_text(custom.get(), kCustom, type.custom_text());
    custom.end();
}

void append_resource_type(bson_t* doc, std::string_view key, ResourceType type) {
    append_text(doc, key, resource_type_name(type));
}

void write_device_type(json::Writer& w, const DeviceType& type) {
    if (!type.is_custom()) {
        w.string(device_type_name(type.model()));
        return;
    }
    w.begin_object().key(kCustom).string(type.custom_text()).end_object();
}

void device_type_to_json(const DeviceType& type, std::string& out) {
    json::Writer w(out);
    write_device_type(w, type);
}

json::Value device_type_to_json_value(const DeviceType& type) {
    if (!type.is_custom()) return json::Value(device_type_name(type.model()));
    return json::Value(json::Object{{std::string(kCustom), json::Value(type.custom_text())}});
}

json::Value resource_type_to_json_value(ResourceType type) { return json::Value(resource_type_name(type)); }

DeviceType read_device_type(json::Reader& r) {
    // A bare name such as "karat307" comes back with has_value false and ends the read early. For
    // {"custom": "X"} the index is 16 and has_value is true, so the value is still waiting in the
    // reader and must be consumed before end_variant().
    const auto head = r.begin_variant(kDeviceTypeNames);
    const auto model = static_cast<DeviceType::Model>(head.index);
    if (!head.has_value) {
        // A bare "custom" is refused because it brings no text to carry.
        if (model == DeviceType::Custom) r.fail_invalid_type("unit variant", "newtype variant");
        return model;
    }
    DeviceType type = model;
    if (model == DeviceType::Custom) {
        type = DeviceType::custom(r.read_string());
    } else if (!r.read_null()) {
        // A named model accepts only null as its value. Anything else is read in full first, so
        // that the error can say what was found instead.
        const json::Value value = r.read_value();
        r.fail_invalid_type(detail::json_unexpected(value), "unit");
    }
    r.end_variant();
    return type;
}

ResourceType read_resource_type(json::Reader& r) {
    return static_cast<ResourceType>(r.read_unit_variant(kResourceTypeNames));
}

namespace detail {

// Accepts exactly the two shapes append_device_type writes, a string or a document keyed "custom".
// It is stricter than read_device_type: a named model in document form, such as {"karat307":
// null}, is refused here.
DeviceType device_type_from_bson(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_UTF8: {
            const auto model =
                static_cast<DeviceType::Model>(bsonr::variant_index(bsonr::read_string(it), kDeviceTypeNames));
            if (model == DeviceType::Custom) throw decode::invalid_type("unit variant", "newtype variant");
            return model;
        }
        case BSON_TYPE_DOCUMENT: {
            bson_iter_t first;
            // The key of the first child names the variant, so an empty document has nothing to
            // select by and gets its own error.
            if (!bsonr::first_child(it, first)) bsonr::fail_empty_enum();
            const auto model = static_cast<DeviceType::Model>(
                bsonr::variant_index(bsonr::checked_utf8(bsonr::key_of(first)), kDeviceTypeNames));
            if (model != DeviceType::Custom) bsonr::fail_document_enum();
            return DeviceType::custom(bsonr::read_string(first));
        }
        default: bsonr::fail_not_enum(it);
    }
}

ResourceType resource_type_from_bson(const bson_iter_t& it) {
    return static_cast<ResourceType>(bsonr::read_unit_enum(it, kResourceTypeNames));
}

}  // namespace detail
}  // namespace zav::records
