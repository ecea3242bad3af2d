#include "records/device_type.hpp"

#include "error/decode_error.hpp"
#include "records/codec.hpp"
#include "text/utf8.hpp"

namespace zav::records {

const std::array<std::string_view, 17> kDeviceTypeNames = {
    "karat307",      "sks3",   "vzlet_tsrv03x", "vzlet_tsrv024",   "vzlet_tsrv026", "vzlet_tsrv042",
    "vzlet_tsrv043", "aswega", "vkt7",          "ergomera125",     "km5",           "magika",
    "spt941",        "tv7",    "uvr_t_m2",      "murvo_automatic", "custom",
};

const std::array<std::string_view, 5> kResourceTypeNames = {"cold_water", "hot_water", "heating", "electricity",
                                                            "automation"};

namespace {

constexpr std::array<std::string_view, 16> kDisplayNames = {
    "Карат-306/307/308", "СКС-3",  "Взлёт ТСРВ-03x", "Взлёт ТСРВ-024",  "Взлёт ТСРВ-026", "Взлёт ТСРВ-042",
    "Взлёт ТСРВ-043",    "Aswega", "ВКТ-7",          "Эргомера-125",    "КМ-5",           "Магика",
    "СПТ-941",           "ТВ-7",   "УВР-Т М2",       "Murvo Automatic",
};

constexpr std::array<std::string_view, 16> kDebugNames = {
    "Karat307",     "Sks3",   "VzletTsrv03x", "VzletTsrv024",   "VzletTsrv026", "VzletTsrv042",
    "VzletTsrv043", "Aswega", "Vkt7",         "Ergomera125",    "Km5",          "Magika",
    "Spt941",       "Tv7",    "UvrTM2",       "MurvoAutomatic",
};

}  // namespace

std::string_view device_type_name(DeviceType::Model model) noexcept { return kDeviceTypeNames[model]; }

DeviceType::Model device_type_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kDeviceTypeNames.size(); ++i) {
        if (kDeviceTypeNames[i] == name) return static_cast<DeviceType::Model>(i);
    }
    throw decode::unknown_variant(name, kDeviceTypeNames);
}

std::string device_type_display_name(const DeviceType& type) {
    if (type.is_custom()) return type.custom_text();
    return std::string(kDisplayNames[type.index()]);
}

std::string device_type_debug_name(const DeviceType& type) {
    if (!type.is_custom()) return std::string(kDebugNames[type.index()]);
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

namespace {
constexpr std::string_view kCustom = "custom";
}

void append_device_type(bson_t* doc, std::string_view key, const DeviceType& type) {
    if (!type.is_custom()) {
        append_text(doc, key, device_type_name(type.model()));
        return;
    }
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
    const auto head = r.begin_variant(kDeviceTypeNames);
    const auto model = static_cast<DeviceType::Model>(head.index);
    if (!head.has_value) {
        if (model == DeviceType::Custom) r.fail_invalid_type("unit variant", "newtype variant");
        return model;
    }
    DeviceType type = model;
    if (model == DeviceType::Custom) {
        type = DeviceType::custom(r.read_string());
    } else if (!r.read_null()) {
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
