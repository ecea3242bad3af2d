#pragma once
// The link to the maker's automatic device server: one long-running WebSocket client
// that asks for the device list after every connection, decodes every frame into
// device-server events and acts on each: it creates a device for every new device key,
// stores each device's numeric values as a current reading, announces them live and
// corrects drifted device clocks. Everything runs on one strand. The events are handled
// strictly in the order received, each to its end before the next; the reading of the
// connection goes on beside them, so that a database write waiting for a paused database
// (tried again under the retry of db/write_retry.hpp) holds back only the frames behind
// it, in a bounded queue (MurvoLinkLimits), while the device server's pings are answered.
//
// Beast and Asio's sockets stay in listener.cpp; the event handling sees the connection
// only as a MurvoWriter.

#include "async/cancellation.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/write_retry.hpp"
#include "live/channels.hpp"
#include "log/line_limiter.hpp"
#include "protocol/murvo/messages.hpp"
#include "protocol/qt_codec/qjson.hpp"
#include "records/device.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zav::murvo {

// The log target of every line of the link.
inline constexpr std::string_view log_target = "zav_server::tcp_poller::driver::murvo_automatic::listener";

// The link's device cache: device key (the device server's "device" text, stored as the
// serial number) -> device id, for as long as the listener runs. A key is at most
// records::short_text_chars characters (a longer one is never made a device), and the cache
// holds at most Limits::entries entries and Limits::bytes of them, each counted at its key's
// bytes and entry_overhead: 100,000 devices of ordinary keys, about 15,000 of the longest.
// Past that a key is not cached: its device is looked up in the database at each entry, as
// for keys of a cache whose load failed. The cache also holds, for as long, the limiter of the
// lines about entries refused for their keys (one line in refused_interval, then a count).
class MurvoDeviceCache {
public:
    struct Limits {
        std::size_t entries = 100'000;
        std::size_t bytes = 16 * 1024 * 1024;
    };
    // A node of the hash table with its key's text and id, and its bucket.
    static constexpr std::size_t entry_overhead = 96;
    static constexpr std::chrono::seconds refused_interval{10};

    MurvoDeviceCache() : MurvoDeviceCache(Limits{}) {}
    explicit MurvoDeviceCache(Limits limits);
    MurvoDeviceCache(std::initializer_list<std::pair<const std::string, Uuid>> entries);
    MurvoDeviceCache(MurvoDeviceCache&&) noexcept;
    MurvoDeviceCache& operator=(MurvoDeviceCache&&) noexcept;
    ~MurvoDeviceCache();

    std::optional<Uuid> find(const std::string& key) const;
    bool contains(const std::string& key) const { return find(key).has_value(); }
    // The id of a key held; throws std::out_of_range for another.
    const Uuid& at(const std::string& key) const { return entries_.at(key); }
    // Puts key -> id (a key held takes the new id). False, with nothing put, when the cache
    // is full; the first time that is logged.
    bool put(const std::string& key, const Uuid& id);
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // The bytes counted for the entries held.
    std::size_t bytes() const noexcept { return bytes_; }
    zav::log::LineLimiter& refused_lines() { return *refused_lines_; }

    friend bool operator==(const MurvoDeviceCache& a, const MurvoDeviceCache& b) { return a.entries_ == b.entries_; }

private:
    Limits limits_;
    std::unordered_map<std::string, Uuid> entries_;
    std::size_t bytes_ = 0;
    bool full_said_ = false;
    std::unique_ptr<zav::log::LineLimiter> refused_lines_;
};

// The write half of the device-server connection: one text frame, written out before the
// call returns; a failure throws.
class MurvoWriter {
public:
    virtual ~MurvoWriter() = default;
    virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
};

// What the event handling is lent with every event.
struct MurvoContext {
    const config::MurvoDriverConfig& config;
    const db::Database& db;
    // "new_reading", "device_status" and "notification" go out here; a send that nobody
    // receives is dropped.
    live::EventSender& events;
    MurvoDeviceCache& cache;
    MurvoWriter& writer;
    // The device look-up and creation and each reading's save go under this retry, as a
    // poll's readings do: the device server sends a reading once.
    db::DbWriteRetry write_retry{};
};

// Acts on one event to its end (database writes, the clock command and the announcements
// included), `received` being the time its frame was received: the "now" of its entries,
// which a wait in the queue or a retried write does not turn into clock drift. Never
// throws: every failure is logged here.
boost::asio::awaitable<void> handle_murvo_event(protocol::MurvoEvent event, MurvoContext& context, DateTime received);

// One device entry of new_data or device_list; `now` is the time its frame was received.
boost::asio::awaitable<void> process_murvo_entry(const protocol::MurvoDeviceEntry& entry, MurvoContext& context,
                                                 DateTime now);

// The id of the device with this key: from the cache, else from the stored devices of
// the device server (the later match wins), else a device created now; the look-up and the
// insert are tried again together under the context's write_retry. nullopt when they were
// given up or refused (logged), and for a key of more than records::short_text_chars
// characters, which is never made a device (its entries are skipped; the cache's
// refused_lines write one line per interval).
boost::asio::awaitable<std::optional<Uuid>> find_or_create_murvo_device(const std::string& key,
                                                                        const protocol::MurvoSocketInfo& socket,
                                                                        MurvoContext& context, DateTime now);

// The device of a key never seen: name and serial number the key, the socket's host and
// port (see murvo_socket_host / murvo_socket_port), automation, Modbus address 0.
records::Device new_murvo_device(const std::string& key, const protocol::MurvoSocketInfo& socket, DateTime now);
// "ip" when it is a text, else "unknown".
std::string murvo_socket_host(const protocol::MurvoSocketInfo& socket);
// "port" when it is an integer from 0 to 65535, else 0.
std::uint16_t murvo_socket_port(const protocol::MurvoSocketInfo& socket);

// A device clock "YYYY-MM-DD HH:MM:SS" in UTC (a 17-byte text gets "20" in front first).
// Fixed widths only, seconds 00-59, a real date; nullopt otherwise.
std::optional<DateTime> parse_murvo_clock(std::string_view text);
// Whole seconds between the two instants, the fraction of the difference dropped, without sign.
std::int64_t murvo_clock_deviation(const DateTime& device, const DateTime& now);
// {"write_device":{"socket":...,"message":"timedate set YY-MM-DD HH:MM:SS","after":6000}}
std::string murvo_clock_command(const protocol::MurvoSocketInfo& socket, const DateTime& now);

// The stored devices of the device server by serial number, up to the cache's limits (a
// serial number longer than a key may be is left out); a failure is logged and gives an
// empty cache.
boost::asio::awaitable<MurvoDeviceCache> load_murvo_device_cache(const db::Database& db);

// The delay after one that was waited in full: doubled, at most 60 s.
std::uint64_t next_murvo_delay(std::uint64_t delay) noexcept;

// How one connection ended.
struct MurvoConnectionEnd {
    std::optional<std::string> error;  // none: ended normally
};

// Limits of one connection.
struct MurvoLinkLimits {
    std::chrono::milliseconds handshake{30'000};   // connect, TLS and upgrade together
    std::chrono::milliseconds close_reply{5'000};  // wait for the server's close reply
    // Frames received and waiting for the event handling: at most this many, and at most
    // this many bytes of what their events may hold (each frame counted at the room its
    // values were read under, protocol::message_value_room of its length; a larger frame goes
    // in alone). A full queue stops the reading of the connection until the handling takes
    // the next frame; nothing is dropped. That is some fifteen minutes of one entry a second
    // (each frame counted at least at the room's 64 KiB allowance), or one message of the
    // largest size.
    std::size_t queued_frames = 1024;
    std::size_t queued_bytes = protocol::message_value_most;
};

// One connection: connect, ask for the device list, read and handle frames until the
// server closes, the stream ends, a read fails or `cancel` is cancelled.
boost::asio::awaitable<MurvoConnectionEnd> run_murvo_connection(const config::MurvoDriverConfig& config,
                                                                const db::Database& db, live::EventSender& events,
                                                                MurvoDeviceCache& cache,
                                                                const async::CancellationToken& cancel,
                                                                const MurvoLinkLimits& limits = {});

// The task body: loads the cache, then connects again and again with the growing delay
// until `cancel` is cancelled. Spawn it on a strand of its own.
boost::asio::awaitable<void> run_murvo_listener(config::MurvoDriverConfig config, db::Database db,
                                                live::EventSender events, async::CancellationToken cancel,
                                                MurvoLinkLimits limits = {});

// Spawns run_murvo_listener on a strand of its own with a new cancellation token that
// nothing else holds: the link then runs for the life of the process.
void spawn_murvo_listener(const boost::asio::any_io_executor& executor, config::MurvoDriverConfig config,
                          db::Database db, live::EventSender events);

// Start-up's call, before the polling engine starts: spawn_murvo_listener when the link is
// enabled in the configuration loaded at start-up, else nothing. Returns at once.
void start_murvo_link(const boost::asio::any_io_executor& executor, const config::MurvoDriverConfig& config,
                      const db::Database& db, const live::EventSender& events);

// A text from the peer as log lines show it: control characters escaped, cut to a few
// hundred characters.
std::string murvo_log_text(std::string_view text);

}  // namespace zav::murvo
