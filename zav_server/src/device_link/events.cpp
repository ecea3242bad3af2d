// Acting on the events of the device server: find-or-create of devices, the readings of
// their numeric values, clock correction and the live announcements.

#include "db/records.hpp"
#include "db/value.hpp"
#include "db/write_retry.hpp"
#include "device_link/listener.hpp"
#include "json/writer.hpp"
#include "live/messages.hpp"
#include "log/log.hpp"
#include "records/text_limit.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

namespace zav::murvo {
namespace {

auto& log = zav::log::target(log_target);

using protocol::MurvoDeviceEntry;

// The device text of an entry's last data, when there is one (an empty text counts).
const std::optional<std::string>* device_text(const MurvoDeviceEntry& entry) {
    // The result points into the entry, so it is good only while the entry lives. Null means that
    // no device text came at all, which callers treat otherwise than a present but empty one: a
    // connection with "" still leads to a device, one without a text does not.
    if (!entry.lastdata || !entry.lastdata->device) return nullptr;
    return &entry.lastdata->device;
}

std::string device_name(const MurvoDeviceEntry& entry) {
    const auto* text = device_text(entry);
    return text ? murvo_log_text(**text) : std::string("unknown");
}

// Reads t[at] and t[at + 1] without a bounds check, so the caller must have checked the length
// first. Signs and spaces are refused, which a general number parser might let through: "05" gives
// 5, "+0" and " 0" give false.
bool two_digits(std::string_view t, std::size_t at, unsigned& out) {
    if (t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
    out = static_cast<unsigned>((t[at] - '0') * 10 + (t[at + 1] - '0'));
    return true;
}

// Both the look-up before a creation and the cache's load filter by this text, so a device of
// another type with the same serial number is never taken for one of these.
constexpr std::string_view murvo_type_text = "murvo_automatic";
// How many devices the cache's load reads from its cursor at once.
constexpr std::size_t cache_load_part = 256;

// The message is moved once into a shared, immutable object, so receivers can share it without
// copying the readings in it.
void publish(live::EventSender& events, live::WsServerMessage message) {
    events.send(std::make_shared<const live::WsServerMessage>(std::move(message)));
}

void publish_status(live::EventSender& events, const Uuid& id, bool online) {
    publish(events, {live::DeviceStatus{id, online, std::nullopt}});
}

// The count of the entries refused for their keys after the first of an interval.
void log_refused_keys(std::uint64_t count, std::chrono::milliseconds interval, std::string_view,
                      std::string_view example) {
    log.warn("Murvo listener: ещё {} записей пропущено за {} с: ключ устройства длиннее {} символов (первый: \"{}\")",
             count, interval.count() / 1000, records::short_text_chars, example);
}

// A key that is no device's: its entry is skipped, with one line an interval.
bool refused_key(const std::string& key, MurvoDeviceCache& cache) {
    // The limit counts characters, not bytes: 256 two-byte letters (512 bytes) pass, 257 are
    // refused and the count 257 goes into the line.
    const auto characters = records::characters_past(key, records::short_text_chars);
    if (!characters) return false;
    const auto shown = murvo_log_text(key);
    // Only the first refusal of an interval is admitted here. The later ones are counted and
    // reported through log_refused_keys: five refused entries give this line once and then a line
    // saying 4 more.
    if (cache.refused_lines().admit(&log_refused_keys, "key", shown)) {
        log.warn(
            "Murvo listener: запись пропущена: ключ устройства \"{}\" длиной {} символов длиннее {}; такие записи "
            "пропускаются, строка о них не чаще раза в {} с",
            shown, *characters, records::short_text_chars, MurvoDeviceCache::refused_interval.count());
    }
    return true;
}

}  // namespace

// The limiter is held by pointer, so a move of the cache hands over the same limiter with its
// running interval and counts. A cache that was moved from has none until it is assigned again.
MurvoDeviceCache::MurvoDeviceCache(Limits limits)
    : limits_(limits), refused_lines_(std::make_unique<zav::log::LineLimiter>(refused_interval)) {}

// Goes through put, so the default limits hold here too, and of two pairs with one key the later
// id stays.
MurvoDeviceCache::MurvoDeviceCache(std::initializer_list<std::pair<const std::string, Uuid>> entries)
    : MurvoDeviceCache() {
    for (const auto& [key, id] : entries) put(key, id);
}

MurvoDeviceCache::MurvoDeviceCache(MurvoDeviceCache&&) noexcept = default;
MurvoDeviceCache& MurvoDeviceCache::operator=(MurvoDeviceCache&&) noexcept = default;
MurvoDeviceCache::~MurvoDeviceCache() = default;

std::optional<Uuid> MurvoDeviceCache::find(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool MurvoDeviceCache::put(const std::string& key, const Uuid& id) {
    // A known key is overwritten before the bounds are looked at, so its id can be renewed even in
    // a full cache, and its bytes are not counted twice.
    if (const auto it = entries_.find(key); it != entries_.end()) {
        it->second = id;
        return true;
    }
    const std::size_t cost = key.size() + entry_overhead;
    // The cost is the key's bytes plus a fixed overhead, and a cache filled exactly to the bound
    // is allowed: with a byte limit of 2 * (1 + entry_overhead), two one-letter keys fit and a
    // third is refused. False is no error for the caller, who already has the id.
    if (entries_.size() >= limits_.entries || bytes_ + cost > limits_.bytes) {
        if (!full_said_) {
            full_said_ = true;
            log.warn(
                "Murvo listener: кэш устройств полон ({} устройств, {} байт; предел {} устройств, {} байт): "
                "устройства других ключей ищутся в базе данных при каждой записи",
                entries_.size(), bytes_, limits_.entries, limits_.bytes);
        }
        return false;
    }
    entries_.emplace(key, id);
    bytes_ += cost;
    return true;
}

std::string murvo_log_text(std::string_view text) {
    constexpr std::size_t limit = 300;
    // The cut comes before the escaping, so no escape sequence is split. The limit is therefore on
    // the bytes of the input, and a text full of control characters can come out longer: 1000
    // two-byte letters become 150 letters and the ellipsis, 303 bytes.
    const std::string_view cut = text::utf8_prefix(text, limit);  // whole characters
    const bool shortened = cut.size() < text.size();
    auto quoted = text::debug_quoted(cut);
    // Drops the quotes that debug_quoted puts around the text; the log formats set their own where
    // they want them.
    std::string shown = quoted.substr(1, quoted.size() - 2);
    if (shortened) shown += "…";
    return shown;
}

std::string murvo_socket_host(const protocol::MurvoSocketInfo& socket) {
    for (const auto& [key, value] : socket.members) {
        // The first member named "ip" decides, even when it is not a string; later ones are not
        // looked at.
        if (key == "ip") return value.is_string() ? value.as_string() : std::string("unknown");
    }
    return "unknown";
}

std::uint16_t murvo_socket_port(const protocol::MurvoSocketInfo& socket) {
    for (const auto& [key, value] : socket.members) {
        if (key != "port") continue;
        // Only a port the device can have: anything above 65535 is as unusable as a text.
        if (value.is_int64() && value.as_int64() >= 0 && value.as_int64() <= 65535) {
            return static_cast<std::uint16_t>(value.as_int64());
        }
        // A "port" that is a text, a fraction such as 5000.0, negative or above 65535 ends the
        // search with 0, the same answer as for a missing one.
        return 0;
    }
    return 0;
}

// Each call draws a new id, so the id tells the caller later whether the stored device is this one
// or an older one. The key is both name and serial number, and look-ups go by the serial number.
records::Device new_murvo_device(const std::string& key, const protocol::MurvoSocketInfo& socket, DateTime now) {
    records::Device device;
    device.id = Uuid::new_v4();
    device.name = key;
    device.device_type = records::DeviceType::MurvoAutomatic;
    device.resource_type = records::ResourceType::Automation;
    const std::string host = murvo_socket_host(socket);
    const std::uint16_t port = murvo_socket_port(socket);
    device.connection = records::ClientConnection{host, port};
    device.modbus_address = 0;
    device.serial_number = key;
    device.enabled = true;
    device.created_at = now;
    device.updated_at = now;
    device.metadata = {{"source", "murvo_automatic_auto"}, {"socket_ip", host}, {"socket_port", port}};
    return device;
}

std::optional<DateTime> parse_murvo_clock(std::string_view received) {
    std::string text(received);
    // A short form gets its century: "24-05-01 10:00:00" has 17 characters and becomes "2024-05-01
    // 10:00:00". Any other short text still fails the length or separator checks below, the empty
    // one as "20".
    if (text.size() < 19) text.insert(0, "20");
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    unsigned century = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length check above makes these fixed positions readable. A second of 60 is refused here;
    // the ranges of month, day and hour, such as 29 February in a common year, are left to
    // from_civil, which then gives no value.
    if (!two_digits(text, 0, century) || !two_digits(text, 2, year) || !two_digits(text, 5, month) ||
        !two_digits(text, 8, day) || !two_digits(text, 11, hour) || !two_digits(text, 14, minute) ||
        !two_digits(text, 17, second) || second > 59) {
        return std::nullopt;
    }
    return DateTime::from_civil(static_cast<std::int32_t>(century * 100 + year), month, day, hour, minute, second);
}

std::int64_t murvo_clock_deviation(const DateTime& device, const DateTime& now) {
    // The sign is that of now minus device, from the whole seconds alone; the fractions are
    // settled below. A device at 10:10:02 against 10:05:00.9 gives -302, and the positive
    // nanosecond difference brings it to -301, so the result is 301.
    std::int64_t seconds = DateTime::seconds_between(device, now);
    const auto nanos = static_cast<std::int64_t>(now.subsec_nanos()) - static_cast<std::int64_t>(device.subsec_nanos());
    // Whole seconds of the difference, the fraction dropped towards zero.
    if (seconds > 0 && nanos < 0) --seconds;
    if (seconds < 0 && nanos > 0) ++seconds;
    return seconds < 0 ? -seconds : seconds;
}

std::string murvo_clock_command(const protocol::MurvoSocketInfo& socket, const DateTime& now) {
    const auto c = now.civil();
    // The double remainder keeps the year within 0 to 99 even for a negative one: 2024 gives 24,
    // -1 gives 99. A second past 59 is written as 59.
    const auto message = fmt::format("timedate set {:02}-{:02}-{:02} {:02}:{:02}:{:02}", ((c.year % 100) + 100) % 100,
                                     c.month, c.day, c.hour, c.minute, std::min(c.second, 59u));
    std::string out;
    json::Writer w(out);
    w.begin_object().key("write_device").begin_object().key("socket");
    // The socket is written back with the members it was read with, including ones this code does
    // not know.
    protocol::write_murvo_socket_info(w, socket);
    w.key("message").string(message).key("after").uint64(6000).end_object().end_object();
    return out;
}

boost::asio::awaitable<std::optional<Uuid>> find_or_create_murvo_device(const std::string& key,
                                                                        const protocol::MurvoSocketInfo& socket,
                                                                        MurvoContext& context, DateTime now) {
    // The cache is asked before the key's length is checked, so what is in it must already have
    // passed that check. The length is checked before the database is touched. No value means a
    // refused key or a failed creation, and callers then drop the entry.
    if (const auto cached = context.cache.find(key)) co_return cached;
    if (refused_key(key, context.cache)) co_return std::nullopt;

    // A stored device that the cache does not hold (its load failed, or it was made by
    // another path) is found before anything is created, so that a device is never doubled.
    // Look-up and insert are one write under the retry: each try looks first, so it finds the
    // device that an earlier, unanswered try stored; and the insert keeps one "_id" over the
    // tries (a repeatable insert), so that two tries never store two devices.
    const auto device = new_murvo_device(key, socket, now);
    const auto document = db::with_own_id(records::device_to_bson(device));
    std::optional<Uuid> stored_id;
    auto write = [&]() -> boost::asio::awaitable<void> {
        auto lookup = db::find_devices(context.db, db::Doc{{"device_type", murvo_type_text}, {"serial_number", key}},
                                       std::nullopt, std::nullopt);
        const auto stored = co_await std::move(lookup);
        if (!stored.empty()) {
            // When several stored devices share the key the last one returned is taken, in line
            // with the cache's load, where a later put overwrites an earlier one.
            stored_id = stored.back().id;
            co_return;
        }
        auto insert = context.db.devices_collection().insert_many_repeatable({document});
        co_await std::move(insert);
        stored_id = device.id;
    };
    const auto what = fmt::format("Murvo listener: создание устройства \"{}\"", murvo_log_text(key));
    auto retried = db::retry_db_write(context.write_retry, log, what, write);
    const auto result = co_await std::move(retried);
    if (result.failure) {
        log.warn("Murvo listener: ошибка создания устройства \"{}\": {}", murvo_log_text(key), *result.failure);
        // Nothing is cached on failure, so the next entry of this device starts the look-up and
        // creation again.
        co_return std::nullopt;
    }
    // A write that ended without failure has set the id on either of its paths. A full cache may
    // refuse the key, which only costs a look-up next time.
    context.cache.put(key, *stored_id);
    // A different id means that the device was there before, so it is not announced as new. If an
    // unanswered insert of this call was found by a later try, the ids are equal and the
    // announcement is still made.
    if (*stored_id != device.id) co_return stored_id;
    log.info("Murvo listener: создано устройство \"{}\" ({})", murvo_log_text(key), device.id);
    publish(context.events,
            {live::Notification{scheduler::LogLevel::info, fmt::format("Новое устройство Murvo Murvo: {}", key)}});
    co_return device.id;
}

boost::asio::awaitable<void> process_murvo_entry(const MurvoDeviceEntry& entry, MurvoContext& context, DateTime now) {
    if (!entry.lastdata) co_return;
    const auto& data = *entry.lastdata;
    // Both texts must be present and filled before anything is looked up, so an entry without a
    // clock does not even create its device.
    if (!data.device || data.device->empty() || !data.datetime || data.datetime->empty()) co_return;
    const std::string& key = *data.device;

    auto find = find_or_create_murvo_device(key, entry.socket, context, now);
    const auto id = co_await std::move(find);
    if (!id) co_return;

    // The server's time stays in force when the clock cannot be read or is being corrected; only
    // an accepted clock replaces it.
    DateTime timestamp = now;
    if (const auto device_time = parse_murvo_clock(*data.datetime)) {
        const auto deviation = murvo_clock_deviation(*device_time, now);
        // The comparison is strict and in whole seconds: with a threshold of 300, a clock 300.9 s
        // off is accepted and one 301.1 s off is corrected. The deviation is never negative, so a
        // negative threshold corrects every readable clock.
        if (context.config.time_correction_enabled && deviation > context.config.time_correction_threshold_secs) {
            log.info("Murvo: коррекция времени устройства (отклонение {}с)", deviation);
            // The exception is held here so that a broken connection does not cost the reading,
            // which is still saved with the server's time.
            try {
                auto send = context.writer.send_text(murvo_clock_command(entry.socket, now));
                co_await std::move(send);
            } catch (const std::exception&) {
                // The command is not answered either; the entry goes on.
            }
        } else {
            timestamp = *device_time;
        }
    } else {
        log.warn("Murvo: не удалось распарсить datetime: \"{}\"", murvo_log_text(*data.datetime));
    }

    const auto numbers = protocol::extract_readings(data);
    // The device has been found or created by now, but without a numeric value there is no reading
    // and no online status.
    if (numbers.empty()) co_return;
    records::Reading reading;
    reading.device_id = *id;
    reading.timestamp = timestamp;
    reading.data_type = records::PollDataType::Current;
    reading.values.reserve(numbers.size());
    for (const auto& n : numbers) reading.values.push_back({n.name, n.value, "", std::nullopt, std::nullopt});
    reading.status = records::ReadingStatus::Ok;

    // Under the retry, as a poll's reading. The save is an upsert by the reading's key, so a
    // try after an unanswered one that stored the reading replaces it with itself.
    auto write = [&]() -> boost::asio::awaitable<void> {
        auto save = db::save_reading(context.db, reading, true);
        co_await std::move(save);
    };
    const auto what = fmt::format("Murvo: сохранение показания {}", murvo_log_text(key));
    // An earlier try that the database did not answer may have stored the new key first.
    auto saved = db::retry_db_write(context.write_retry, log, what, write, &db::lost_upsert_race);
    const auto result = co_await std::move(saved);
    if (result.failure) {
        log.warn("Murvo: ошибка сохранения показания {}: {}", murvo_log_text(key), *result.failure);
        co_return;
    }
    log.debug("Murvo: сохранено показание {} ({} значений)", murvo_log_text(key), reading.values.size());
    // The reading is moved away here, so this must stay after the save, whose lambda refers to it,
    // and after the log line that counts its values. The announcements follow the save, so
    // receivers hear only of stored readings.
    publish(context.events, {live::NewReading{std::move(reading)}});
    publish_status(context.events, *id, true);
}

// The event is taken by value because the coroutines below hold references into its entries while
// they are suspended. The entries of a device list all share the one time of receipt.
boost::asio::awaitable<void> handle_murvo_event(protocol::MurvoEvent event, MurvoContext& context, DateTime received) {
    if (auto* e = std::get_if<protocol::NewConnection>(&event)) {
        log.info("Murvo listener: подключено устройство {}", device_name(e->entry));
        if (const auto* key = device_text(e->entry)) {
            auto find = find_or_create_murvo_device(**key, e->entry.socket, context, received);
            if (const auto id = co_await std::move(find)) publish_status(context.events, *id, true);
        }
    } else if (auto* e = std::get_if<protocol::NewData>(&event)) {
        auto process = process_murvo_entry(e->entry, context, received);
        co_await std::move(process);
    } else if (auto* e = std::get_if<protocol::NewDisconnection>(&event)) {
        log.info("Murvo listener: отключено устройство {}", device_name(e->entry));
        if (const auto* key = device_text(e->entry)) {
            // Only the cache is asked, so a disconnection never creates a device, and one whose
            // key is not cached is logged without a status.
            if (const auto cached = context.cache.find(**key)) publish_status(context.events, *cached, false);
        }
    } else if (auto* e = std::get_if<protocol::DeviceList>(&event)) {
        log.info("Murvo listener: получен список устройств ({})", e->entries.size());
        for (const auto& entry : e->entries) {
            if (!entry.lastdata) continue;
            auto process = process_murvo_entry(entry, context, received);
            // Each entry is finished before the next begins, which keeps the announcements in list
            // order and lets a repeated key find the device made just before.
            co_await std::move(process);
        }
    } else if (auto* e = std::get_if<protocol::Other>(&event)) {
        log.debug("Murvo listener: неизвестное сообщение: {}", murvo_log_text(e->type_name));
    }
}

boost::asio::awaitable<MurvoDeviceCache> load_murvo_device_cache(const db::Database& db) {
    MurvoDeviceCache cache;
    std::optional<std::string> failure;
    try {
        // Read through a cursor, the key and the id alone of each device, a part at a time.
        db::FindOptions options;
        options.projection = db::Doc{{"_id", 0}, {"id", 1}, {"serial_number", 1}};
        db::DocumentCursor cursor(db, "devices", db::Doc{{"device_type", murvo_type_text}}, std::move(options));
        for (bool more = true; more;) {
            std::vector<std::pair<std::string, Uuid>> part;
            auto next = cursor.next([&](const bson::Document& d) {
                // A device without a serial number gives no key and is passed over, while a
                // document that cannot be read throws and ends the whole load. Keys past the limit
                // are left out because a cached key would get round the length check at the first
                // entry.
                auto key = records::device_key_of_bson(d);
                if (key && !records::characters_past(key->key, records::short_text_chars)) {
                    part.emplace_back(std::move(key->key), key->id);
                }
                // False ends the part, so at most 256 pairs are held before they go into the
                // cache. With equal keys the later device overwrites the earlier.
                return part.size() < cache_load_part;
            });
            more = co_await std::move(next);
            for (const auto& [key, id] : part) cache.put(key, id);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log.warn("Murvo listener: ошибка загрузки кэша устройств: {}", *failure);
        // A partly filled cache is thrown away. Starting empty is harmless to the stored devices,
        // since a missing key is looked up in the database and then cached.
        cache = MurvoDeviceCache{};
    }
    log.info("Murvo listener: загружено {} устройств в кэш", cache.size());
    co_return cache;
}

// The bound is tested before the doubling, so even the largest value cannot overflow: 29 gives 58,
// 30 and above give 60. A delay of 0 would stay 0.
std::uint64_t next_murvo_delay(std::uint64_t delay) noexcept { return delay >= 30 ? 60 : 2 * delay; }

}  // namespace zav::murvo
