#include "records/device_type.hpp"

#include "error/decode_error.hpp"
#include "records/codec.hpp"

#include <fmt/format.h>

namespace zav::records {

const std::array<std::string_view, 17> kDeviceTypeNames = {
    "karat307",      "sks3",          "vzlet_tsrv03x", "vzlet_tsrv024", "vzlet_tsrv026", "vzlet_tsrv042",
    "vzlet_tsrv043", "aswega",        "vkt7",          "ergomera125",   "km5",           "magika",
    "spt941",        "tv7",           "uvr_t_m2",      "murvo_automatic", "custom",
};

const std::array<std::string_view, 5> kResourceTypeNames = {"cold_water", "hot_water", "heating", "electricity",
                                                           "automation"};

namespace {

constexpr std::array<std::string_view, 16> kDisplayNames = {
    "Карат-306/307/308", "СКС-3",          "Взлёт ТСРВ-03x", "Взлёт ТСРВ-024", "Взлёт ТСРВ-026", "Взлёт ТСРВ-042",
    "Взлёт ТСРВ-043",    "Aswega",         "ВКТ-7",          "Эргомера-125",   "КМ-5",           "Магика",
    "СПТ-941",           "ТВ-7",           "УВР-Т М2",       "Murvo Automatic",
};

constexpr std::array<std::string_view, 16> kDebugNames = {
    "Karat307",      "Sks3",   "VzletTsrv03x", "VzletTsrv024", "VzletTsrv026", "VzletTsrv042",
    "VzletTsrv043",  "Aswega", "Vkt7",         "Ergomera125",  "Km5",          "Magika",
    "Spt941",        "Tv7",    "UvrTM2",       "MurvoAutomatic",
};

// Decodes one code point of well-formed UTF-8 at `i`; ill-formed bytes come back as
// themselves (a value above 0x10FFFF marks them) and advance by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0x110000 + b0;
    }
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0x110000 + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += n;
    return cp;
}

// Characters that a diagnostic text shows as \u{...}: controls, invisible format
// characters, spaces other than the plain blank, line and paragraph separators, private
// use, non-characters and combining marks.
bool escaped_in_debug(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) || (c >= 0x600 && c <= 0x605) ||
           c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x1680 || c == 0x180E || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || (c >= 0x20D0 && c <= 0x20FF) || c == 0x3000 ||
           (c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || c >= 0xE0000;
}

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
    const std::string_view text = type.custom_text();
    std::string out = "Custom(\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c > 0x10FFFF) {
                    out += "\\u{fffd}";  // a byte that is no UTF-8
                } else if (escaped_in_debug(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += "\")";
    return out;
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
            const auto model = static_cast<DeviceType::Model>(bsonr::variant_index(bsonr::read_string(it), kDeviceTypeNames));
            if (model == DeviceType::Custom) throw decode::invalid_type("unit variant", "newtype variant");
            return model;
        }
        case BSON_TYPE_DOCUMENT: {
            bson_iter_t first;
            if (!bsonr::first_child(it, first)) bsonr::fail_empty_enum();
            const auto model =
                static_cast<DeviceType::Model>(bsonr::variant_index(bsonr::checked_utf8(bsonr::key_of(first)), kDeviceTypeNames));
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
