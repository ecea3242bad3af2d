/*
 * Plays a heat meter on a serial bus: it finds request frames in the incoming bytes, checks them
 * and builds the replies from made-up records. request_length tells where a request ends, and
 * answer replies from the state earlier requests left: the selected archive, the position in it,
 * the expected frame count bit and the last telegram. Telegrams are wrapped by rsp_ud, which adds
 * header and checksum. The registration at the end fills the archives once with fixed dates or,
 * when a clock is followed, through a callback that rebuilds them.
 */
#include "sks3/sks3_sim.hpp"

#include "time/datetime.hpp"

#include <algorithm>
#include <chrono>

namespace zav::meter_sim {

namespace {

// Adds the bytes modulo 256, as the link layer's checksum requires: 0x7B + 0xFE = 0x179 gives
// 0x79.
std::uint8_t sum(std::span<const std::uint8_t> bytes) {
    unsigned s = 0;
    for (const auto b : bytes) s += b;
    return static_cast<std::uint8_t>(s);
}

const Bytes ack{0xE5};

}  // namespace

// Multi-byte values go low byte first: 10 27 00 00 is 0x2710 = 10000, and C1 02 is 0x02C1 = 705
// tenths of a degree. The date's four bytes lie at 18 to 21, a place show_clock relies on.
Sks3Simulator::Sks3Simulator(std::uint8_t address) : address_(address) {
    // Identification 12345678, maker ABC, version 1, heat (outlet), status 0.
    header = {0x78, 0x56, 0x34, 0x12, 0x43, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00};
    // Energy 10000 Wh, volume 1 m³, flow temperature 70.5 °C, date and time 05.03.2024 14:30.
    current_records = {0x04, 0x03, 0x10, 0x27, 0x00, 0x00, 0x04, 0x13, 0xE8, 0x03, 0x00,
                       0x00, 0x02, 0x5A, 0xC1, 0x02, 0x04, 0x6D, 0x1E, 0x0E, 0x05, 0x33};
}

// A result of nullopt means that more bytes are needed before the request is complete.
std::optional<std::size_t> Sks3Simulator::request_length(std::span<const std::uint8_t> buffered) const {
    if (buffered.empty()) return std::nullopt;
    switch (buffered[0]) {
        case 0x10: return buffered.size() >= 5 ? std::optional<std::size_t>(5) : std::nullopt;
        case 0x68:
            if (buffered.size() < 2) return std::nullopt;
            // L counts the bytes from C up to the checksum; four start bytes, the checksum and 16h
            // make the other 6. The selection frame with L=4 is thus 10 bytes, the size answer
            // tests for.
            if (buffered.size() < std::size_t{buffered[1]} + 6) return std::nullopt;
            return std::size_t{buffered[1]} + 6;
        default: return 1;  // a stray byte is a request of its own, answered by silence
    }
}

// L is C, address and CI plus header and records: 3 + 12 + 22 = 37 for the current values, a frame
// of 43 bytes. As L is a single byte, records may take at most 240 bytes with a 12-byte header.
Bytes Sks3Simulator::rsp_ud(const Bytes& records) const {
    // Built by appending to reserved room: GCC 12 at -O3 warns, wrongly, about inserting
    // after a braced start of a few bytes.
    const auto l = static_cast<std::uint8_t>(3 + header.size() + records.size());
    Bytes frame;
    frame.reserve(std::size_t{l} + 6);
    for (const std::uint8_t b :
         {std::uint8_t{0x68}, l, l, std::uint8_t{0x68}, std::uint8_t{0x08}, address_, std::uint8_t{0x72}}) {
        frame.push_back(b);
    }
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), records.begin(), records.end());
    // The checksum runs from C to the last record, so it has to be added before 16h.
    frame.push_back(sum(std::span<const std::uint8_t>(frame).subspan(4)));
    frame.push_back(0x16);
    return frame;
}

// The two-digit year is split: its low three bits go above the day, the rest above the month.
// 05.03.2025 has y = 25, giving 1 << 5 | 5 = 0x25 and 3 << 4 | 3 = 0x33.
Bytes Sks3Simulator::date_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    const unsigned y = static_cast<unsigned>(year % 100);
    return {static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(hour),
            static_cast<std::uint8_t>(day | (y & 0x07) << 5), static_cast<std::uint8_t>(month | (y >> 3) << 4)};
}

Bytes Sks3Simulator::archive_record(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                    std::uint32_t energy_wh) {
    const Bytes at = date_time(year, month, day, hour, minute);
    return {0x04,
            0x6D,
            at[0],
            at[1],
            at[2],
            at[3],
            0x04,
            0x03,
            static_cast<std::uint8_t>(energy_wh),
            static_cast<std::uint8_t>(energy_wh >> 8),
            static_cast<std::uint8_t>(energy_wh >> 16),
            static_cast<std::uint8_t>(energy_wh >> 24)};
}

// An energy record (6 bytes) repeated up to L=255 after the data header; the first one in
// each `long_frames` begins with the newest archive record instead.
Bytes Sks3Simulator::long_frame_answer() {
    // Needs a selection and a nonzero long_frames, which answer checks first. An unknown selection
    // byte creates an empty archive here, and the answer then holds undated records alone.
    const auto& records = archives[*selected_];
    Bytes data;
    if (long_frames_sent_++ % *long_frames == 0 && !records.empty()) data = records.front();
    // This leaves 240 bytes with the 12-byte header: 40 energy records, or one archive record of
    // 12 bytes and 38 of them, so either way L comes to exactly 255.
    const std::size_t room = 255 - 3 - header.size();
    while (data.size() + 6 <= room) data.insert(data.end(), {0x04, 0x03, 0x10, 0x27, 0x00, 0x00});
    return rsp_ud(data);
}

Answer Sks3Simulator::answer(const Bytes& request) {
    if (request.size() == 5 && request[0] == 0x10 && request[4] == 0x16) {
        if (request[2] != address_ || request[3] != sum(std::span(request).subspan(1, 2))) return Answer::silence();
        const std::uint8_t c = request[1];
        if (c == 0x40) {  // SND_NKE
            // Without a selection the next REQ_UD2 gets the current values, and without a last
            // telegram strict handling has nothing to repeat.
            selected_.reset();
            position_ = 0;
            expected_fcb_ = true;
            last_telegram_.reset();
            return Answer::bytes(ack);
        }
        // Masking out bit 5 accepts both 5Bh (FCB 0) and 7Bh (FCB 1).
        if ((c & 0xDF) == 0x5B) {  // REQ_UD2, FCB in bit 5
            const bool fcb = (c & 0x20) != 0;
            // A repeat returns before position_ moves, so a master that missed a telegram can ask
            // again without skipping a record.
            if (strict_fcb && fcb != expected_fcb_ && last_telegram_) return Answer::bytes(*last_telegram_);
            // In strict mode a 5Bh right after SND_NKE leaves FCB 1 expected; the 7Bh after it
            // gets the next telegram, and a second 7Bh repeats that one.
            if (!strict_fcb || fcb == expected_fcb_) expected_fcb_ = !fcb;
            Bytes telegram;
            if (!selected_) {
                telegram = rsp_ud(current_records);
            } else if (long_frames && *long_frames > 0) {
                telegram = long_frame_answer();
            } else {
                const auto& records = archives[*selected_];
                if (position_ < records.size()) {
                    telegram = rsp_ud(records[position_++]);
                } else if (endless_archive && !records.empty()) {
                    telegram = rsp_ud(records.back());
                } else {
                    return Answer::bytes(ack);
                }
            }
            last_telegram_ = telegram;
            return Answer::bytes(std::move(telegram));
        }
        return Answer::silence();
    }
    // SND_UD 53h with CI 51h and one selection byte.
    if (request.size() == 10 && request[0] == 0x68 && request[1] == 4 && request[2] == 4 && request[3] == 0x68 &&
        request[4] == 0x53 && request[5] == address_ && request[6] == 0x51 && request[9] == 0x16 &&
        request[8] == sum(std::span(request).subspan(4, 4))) {
        // Any selection byte is accepted, even one without records. Selecting the same archive
        // again restarts at its newest record; the expected FCB and the last telegram stay as they
        // were.
        selected_ = request[7];
        position_ = 0;
        return Answer::bytes(ack);
    }
    return Answer::silence();
}

namespace {

const Settings sks3_settings{
    {"strict", "0", "1: the frame count bit is handled strictly"},
    {"long_frames", "0",
     "N: every archive answer an L=255 long frame of undated records, one in each N holding the newest record again"},
    {"records", "5",
     "hourly and daily records, newest first: of 05.03.2024 back from 23:00 and back from the "
     "28th (present: back from the present hour and day)"},
};

// Following a clock: hourly records from the present hour back to `first_hour`, daily ones
// from the present day back to `first_day` (the energy counted from `start`'s hour and day).
struct PresentArchives {
    // None of these moves with the clock: the start values mark where the energy stands at 100000,
    // the first values the oldest records.
    std::chrono::sys_seconds start_hour, start_day, first_hour, first_day;
    bool hourly = false;
};

void fill_archives(Sks3Simulator& sim, const PresentArchives& a, std::chrono::sys_seconds hour) {
    auto& hourly = sim.archives[0x04];
    auto& daily = sim.archives[0x03];
    hourly.clear();
    daily.clear();
    // With a count of 0, first_hour lies an hour after start_hour, so the loops would start adding
    // records as the clock went on; the flag keeps both archives empty.
    if (!a.hourly) return;
    for (auto at = hour; at >= a.first_hour; at -= std::chrono::hours(1)) {
        const auto c = DateTime::from_sys(at).civil();
        // Negative for hours after the start: two hours on it is -2 and the energy 100002. A
        // record therefore keeps its energy whenever the archive is rebuilt.
        const auto back = (a.start_hour - at) / std::chrono::hours(1);
        hourly.push_back(Sks3Simulator::archive_record(c.year, c.month, c.day, c.hour, 0,
                                                       static_cast<std::uint32_t>(100000 - back)));
    }
    for (auto at = std::chrono::floor<std::chrono::days>(hour); at >= a.first_day; at -= std::chrono::days(1)) {
        const auto c = DateTime::from_sys(at).civil();
        const auto back = (a.start_day - at) / std::chrono::days(1);
        daily.push_back(Sks3Simulator::archive_record(c.year, c.month, c.day, 0, 0,
                                                      static_cast<std::uint32_t>(100000 - 24 * back)));
    }
}

// The date and time record of the current values (bytes 18..21).
void show_clock(Sks3Simulator& sim, std::chrono::sys_seconds at) {
    const auto c = DateTime::from_sys(at).civil();
    const auto bytes = Sks3Simulator::date_time(c.year, c.month, c.day, c.hour, c.minute);
    std::copy(bytes.begin(), bytes.end(), sim.current_records.begin() + 18);
}

const Registration registration("sks3", sks3_settings, [](const Options& o) -> std::unique_ptr<Simulator> {
    auto sim = std::make_unique<Sks3Simulator>(o.address);
    sim->strict_fcb = sks3_settings.get(o, "strict") == "1";
    if (const auto every = std::stoul(sks3_settings.get(o, "long_frames")); every > 0) sim->long_frames = every;
    const int count = std::stoi(sks3_settings.get(o, "records"));
    if (o.clock) {
        // The date and time of the current values shows the clock, and the records end at its
        // hour and day, gaining one as each begins.
        PresentArchives a;
        a.start_hour = std::chrono::floor<std::chrono::hours>(o.clock());
        a.start_day = std::chrono::floor<std::chrono::days>(a.start_hour);
        // Both ends count: 5 records at 14:20 run from 10:00 to 14:00.
        a.first_hour = a.start_hour - std::chrono::hours(count - 1);
        a.first_day = a.start_day - std::chrono::days(count - 1);
        a.hourly = count > 0;
        // The callbacks hold a plain pointer, since the unique_ptr moves to the caller while the
        // object stays in place.
        auto* raw = sim.get();
        sim->follow(
            o.clock, [raw](std::chrono::sys_seconds now) { show_clock(*raw, now); },
            [raw, a](std::chrono::sys_seconds hour) { fill_archives(*raw, a, hour); });
        return sim;
    }
    // Record 0 is 05.03. 23:00 and record 24 is 04.03. 23:00; i % 28 keeps the daily records' day
    // within 1 to 28.
    for (int i = 0; i < count; ++i) {
        sim->archives[0x04].push_back(Sks3Simulator::archive_record(2024, 3, 5 - static_cast<unsigned>(i / 24),
                                                                    static_cast<unsigned>(23 - i % 24), 0,
                                                                    static_cast<std::uint32_t>(100000 - i)));
        sim->archives[0x03].push_back(Sks3Simulator::archive_record(2024, 3, 28 - static_cast<unsigned>(i % 28), 0, 0,
                                                                    static_cast<std::uint32_t>(100000 - 24 * i)));
    }
    return sim;
});

}  // namespace

}  // namespace zav::meter_sim
