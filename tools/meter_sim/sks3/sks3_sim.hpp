#pragma once
// The SKS-3 heat meter on the M-Bus link layer: answers SND_NKE with E5, an archive
// selection (SND_UD, CI 51h) with E5, and each REQ_UD2 with one RSP_UD telegram: the
// current values, or, once an archive is selected, its records newest first and E5
// after the last one. Frames with a wrong checksum or another address get no answer.
//
// The frame count bit is handled leniently (every request gets the next telegram) or
// strictly: SND_NKE makes FCB 1 the expected bit; a request with the expected bit gets
// the next telegram and toggles the expectation, one with the other bit gets the last
// telegram again (the first such request after SND_NKE, with nothing to repeat, gets
// the next telegram as well).
//
// Standalone: meter_sim sks3 --address 5 [--set strict=1] [--set records=N] (`sks3_settings`
// in sks3_sim.cpp; `meter_sim --help` lists them).

#include "simulator.hpp"

#include <optional>

namespace zav::meter_sim {

class Sks3Simulator : public Simulator {
public:
    explicit Sks3Simulator(std::uint8_t address = 1);

    std::optional<std::size_t> request_length(std::span<const std::uint8_t> buffered) const override;

    // The 12-byte fixed data header of every telegram.
    Bytes header;
    // The data records of the current-values telegram.
    Bytes current_records;
    // The data records of each archive record, newest first, by selection byte
    // (4: hourly, 3: daily).
    std::map<std::uint8_t, std::vector<Bytes>> archives;
    bool strict_fcb = false;
    // Once an archive's records are used up: the last record again, forever, instead of E5.
    bool endless_archive = false;
    // When set: every archive answer is a long frame of the largest size (L=255) of undated
    // records, one in each `long_frames` (the first included) holding the newest record again.
    std::optional<std::size_t> long_frames;

    // A long frame C=08h from this meter's address with CI 72h and `data` after CI.
    Bytes rsp_ud(const Bytes& records) const;
    // The four bytes of a date and time (type F).
    static Bytes date_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute);
    // Data records of an archive record: date and time (type F) and an energy total.
    static Bytes archive_record(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                std::uint32_t energy_wh);

protected:
    Answer answer(const Bytes& request) override;

private:
    Bytes long_frame_answer();
    std::uint8_t address_;
    std::size_t long_frames_sent_ = 0;
    std::optional<std::uint8_t> selected_;
    std::size_t position_ = 0;
    bool expected_fcb_ = true;
    std::optional<Bytes> last_telegram_;
};

}  // namespace zav::meter_sim
