/*
 * Turns a device type into its catalogue entry: an identifier, a description for people and, for
 * some models, a register map. device_type_info selects by model and builds the entry anew on each
 * call, so a caller may change its copy freely. The maps come from small builder functions that
 * fix the byte order of a meter family in one place. Models without a map get an empty register
 * list, and Custom gets no entry at all.
 */
#include "tcp_poller/driver/catalogue.hpp"

namespace zav::driver {
namespace {

using modbus::ByteOrder;
using modbus::RegisterDataType;
using modbus::RegisterKind;
using records::DeviceType;

// A Float32 fills two 16-bit registers, so the count is fixed at 2 and neighbouring values lie two
// addresses apart.
RegisterDef float_pair(const char* name, const char* unit, std::uint16_t address, ByteOrder order, double scale = 1.0) {
    // The fields are set by position and must follow the declaration order of RegisterDef.
    // Swapping address and count would still compile.
    return RegisterDef{name, unit, scale, address, 2, RegisterKind::Holding, order, RegisterDataType::Float32};
}

std::vector<RegisterDef> karat307_map() {
    return {float_pair("volume", "м³", 0, ByteOrder::LittleEndian),
            float_pair("energy", "Гкал", 2, ByteOrder::LittleEndian),
            float_pair("temperature_supply", "°C", 4, ByteOrder::LittleEndian),
            float_pair("temperature_return", "°C", 6, ByteOrder::LittleEndian)};
}

std::vector<RegisterDef> vzlet_map() {
    // The five pairs fill registers 0 to 9 without a gap. Only the two temperatures carry a scale
    // other than 1.0.
    return {float_pair("energy", "Гкал", 0, ByteOrder::WordSwap), float_pair("volume", "м³", 2, ByteOrder::WordSwap),
            float_pair("mass", "т", 4, ByteOrder::WordSwap),
            float_pair("temperature_supply", "°C", 6, ByteOrder::WordSwap, 0.01),
            float_pair("temperature_return", "°C", 8, ByteOrder::WordSwap, 0.01)};
}

std::vector<RegisterDef> magika_map() {
    // Count and type are given separately and must agree: 1 register for UInt16 and Bcd16, 2 for
    // Float32.
    auto value = [](const char* name, const char* unit, std::uint16_t address, std::uint16_t count,
                    RegisterDataType type) {
        return RegisterDef{name, unit, 1.0, address, count, RegisterKind::Holding, ByteOrder::BigEndian, type};
    };
    using T = RegisterDataType;
    // The list order is the reading order, not the address order: registers 51 and 52 come before
    // 11.
    std::vector<RegisterDef> map{
        value("gate_vers", "", 51, 1, T::UInt16),     value("systems_total", "", 52, 1, T::UInt16),
        value("type_sys_1", "", 11, 1, T::UInt16),    value("type_sys_2", "", 12, 1, T::UInt16),
        value("type_sys_3", "", 13, 1, T::UInt16),    value("type_sys_4", "", 14, 1, T::UInt16),
        value("type_sys_5", "", 15, 1, T::UInt16),    value("cur_thv", "°C", 19, 2, T::Float32),
        value("dt_min", "°C", 21, 2, T::Float32),     value("winter_thv_date", "", 28, 1, T::Bcd16),
        value("winter_thv", "°C", 29, 2, T::Float32), value("summer_thv_date", "", 31, 1, T::Bcd16),
        value("summer_thv", "°C", 32, 2, T::Float32),
    };
    // Ten two-register floats: i = 0 gives SV1 at 443 and i = 9 gives SV10 at 461, so the run ends
    // with register 462. Together with the 13 entries above the map holds 23.
    for (std::uint16_t i = 0; i < 10; ++i) {
        map.push_back(value("", "м³", static_cast<std::uint16_t>(443 + 2 * i), 2, T::Float32));
        // The name is composed at run time while value() takes a char pointer, so the entry is
        // pushed unnamed and named in place.
        map.back().name = "SV" + std::to_string(i + 1);
    }
    return map;
}

DeviceTypeInfo entry(const char* id, const char* name, std::vector<RegisterDef> registers = {}) {
    return DeviceTypeInfo{id, name, std::move(registers)};
}

}  // namespace

std::optional<DeviceTypeInfo> device_type_info(const DeviceType& type) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a model added without an entry.
    switch (type.model()) {
        case DeviceType::Karat307: return entry("karat307", "Карат-307 теплосчётчик", karat307_map());
        case DeviceType::Sks3:
            return entry("sks3", "СКС-3 (Axis Industries / QALCOMET) — теплосчётчик, протокол M-Bus");
        // This model and the four below share one map, so a change in vzlet_map reaches all five.
        case DeviceType::VzletTsrv03x: return entry("vzlet_tsrv03x", "Взлёт ТСРВ теплосчётчик", vzlet_map());
        case DeviceType::VzletTsrv024: return entry("vzlet_tsrv_024", "Взлёт ТСРВ-024 теплосчётчик", vzlet_map());
        case DeviceType::VzletTsrv026: return entry("vzlet_tsrv_026", "Взлёт ТСРВ-026 теплосчётчик", vzlet_map());
        case DeviceType::VzletTsrv042: return entry("vzlet_tsrv_042", "Взлёт ТСРВ-042 теплосчётчик", vzlet_map());
        case DeviceType::VzletTsrv043: return entry("vzlet_tsrv_043", "Взлёт ТСРВ-043 теплосчётчик", vzlet_map());
        case DeviceType::Aswega:
            return entry("aswega", "Aswega SA-94 (Асвега-М) — теплосчётчик, проприетарный протокол");
        case DeviceType::Vkt7: return entry("vkt7", "ВКТ-7 — вычислитель количества теплоты (ВЗЛЕТ)");
        case DeviceType::Ergomera125: return entry("ergomera125", "Ондара Эргомера-125.АА (заглушка)");
        case DeviceType::Km5: return entry("km5", "КМ-5 (заглушка)");
        case DeviceType::Magika: return entry("magika", "Магика теплосчётчик (2013+)", magika_map());
        case DeviceType::Spt941: return entry("spt941", "СПТ941.10(11) — тепловычислитель НПФ ЛОГИКА (Modbus RTU)");
        case DeviceType::Tv7: return entry("tv7", "ТВ7 (заглушка)");
        case DeviceType::UvrTM2: return entry("uvr_t_m2", "УВР-Т М2 (заглушка)");
        case DeviceType::MurvoAutomatic: return entry("murvo_automatic", "Murvo Automatic (заглушка)");
        case DeviceType::Custom: return std::nullopt;
    }
    // Reached only if model() yields a value outside the listed enumerators.
    return std::nullopt;
}

}  // namespace zav::driver
