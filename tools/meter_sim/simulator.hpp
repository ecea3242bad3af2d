#pragma once
// Meter simulators: each plays one meter model on the fake meter's request-handler
// mode, in-process for tests (set its state, inject faults, read its request log) and
// in the standalone `meter_sim` process for end-to-end polls of the server.
//
//     KaratSimulator sim;                     // a model's simulator, state set by the test
//     auto meter = meter_sim::serve(sim);     // 127.0.0.1:meter->port()
//     sim.inject(Fault::silence(), reads_register(0x3003));
//     ... poll ...
//     EXPECT_EQ(sim.requests().size(), 5);
//
// A model's simulator derives from Simulator (any framing) or ModbusSimulator (an RTU
// slave with functions 3, 4, 6 and 16 through overridable register access) and
// registers a factory under its model name, with the table of its settings, for the
// standalone process:
//
//     const Settings karat_settings{{"records", "48", "hourly records"}, ...};
//     const meter_sim::Registration karat("karat307", karat_settings, [](const Options& o) { ... });

#include "fake_meter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zav::meter_sim {

using fake_meter::Answer;
using fake_meter::Bytes;

// A fault played instead of (or on) the simulator's own answer to a request.
struct Fault {
    enum class Kind {
        silence,    // no answer at all
        late,       // the answer after `pause`
        truncate,   // only the first `keep` bytes of the answer
        exception,  // a Modbus exception [address][function | 0x80][code][CRC]
        split,      // the answer in pieces of `sizes`, `pause` apart
        close,      // no answer; the connection is closed
        replace,    // `bytes` instead of the answer
        extra,      // the answer followed by `bytes`
        cut_close,  // the first `keep` bytes of the answer, then the connection closes
    };
    Kind kind = Kind::silence;
    std::chrono::milliseconds pause{0};
    std::size_t keep = 0;
    std::uint8_t code = 0;
    std::vector<std::size_t> sizes;
    Bytes bytes;

    static Fault silence() { return Fault{}; }
    static Fault late(std::chrono::milliseconds pause) {
        return make(Kind::late, [&](Fault& f) { f.pause = pause; });
    }
    static Fault truncate(std::size_t keep) {
        return make(Kind::truncate, [&](Fault& f) { f.keep = keep; });
    }
    static Fault exception(std::uint8_t code) {
        return make(Kind::exception, [&](Fault& f) { f.code = code; });
    }
    static Fault split(std::vector<std::size_t> sizes, std::chrono::milliseconds gap) {
        return make(Kind::split, [&](Fault& f) {
            f.sizes = std::move(sizes);
            f.pause = gap;
        });
    }
    static Fault cut_close(std::size_t keep) {
        return make(Kind::cut_close, [&](Fault& f) { f.keep = keep; });
    }
    static Fault close() {
        return make(Kind::close, [](Fault&) {});
    }
    static Fault replace(Bytes answer) {
        return make(Kind::replace, [&](Fault& f) { f.bytes = std::move(answer); });
    }
    static Fault extra(Bytes bytes) {
        return make(Kind::extra, [&](Fault& f) { f.bytes = std::move(bytes); });
    }

    // The plan of this fault on `answer`, the simulator's own answer to `request`.
    Answer apply(const Bytes& request, const Answer& answer) const;

private:
    template <class F>
    static Fault make(Kind kind, F&& set) {
        Fault f;
        f.kind = kind;
        set(f);
        return f;
    }
};

// Which requests a fault applies to.
using RequestMatch = std::function<bool(const Bytes& request)>;
// Modbus requests of function 3 or 4 whose start register is `start`.
RequestMatch reads_register(std::uint16_t start);
// Modbus requests of function 6 or 16 whose start register is `start`.
RequestMatch writes_register(std::uint16_t start);
// The request with this 0-based number among all requests the simulator sees.
RequestMatch request_number(std::size_t index);

// The meter's present (UTC), read each time the meter needs it.
using Clock = std::function<std::chrono::sys_seconds()>;

class Simulator {
public:
    virtual ~Simulator() = default;

    // Length of the first complete request at the start of `buffered`; nullopt while
    // incomplete. Modbus RTU framing unless a model overrides it.
    virtual std::optional<std::size_t> request_length(std::span<const std::uint8_t> buffered) const;

    // The plan for one complete request: logs it, asks the model, applies a pending fault.
    // The model sees every request, also one whose answer a fault then replaces or drops
    // (as a meter that acted on a request whose answer was lost).
    Answer handle(const Bytes& request);

    // Plays `fault` on the next `times` requests that `match` (every request when empty).
    void inject(Fault fault, RequestMatch match = {}, std::size_t times = 1);
    void clear_faults();

    // Every request seen, in order.
    std::vector<Bytes> requests() const;
    void clear_requests();

    // Runs `change` under the simulator's lock (tests change a served simulator's state).
    template <class F>
    auto locked(F&& change) {
        std::lock_guard lock(mutex_);
        return change();
    }

    // Makes the simulator follow `clock`: at once and before each answer, under the lock,
    // `set_clock` gets the clock's reading (the model shows it on its own clock), and, when
    // the reading's hour is not the one seen last, `set_archives` gets that hour (the model
    // brings its dated archives up to it). Either may be empty.
    using PresentChange = std::function<void(std::chrono::sys_seconds)>;
    void follow(Clock clock, PresentChange set_clock, PresentChange set_archives);

protected:
    // The model's answer; called under the lock.
    virtual Answer answer(const Bytes& request) = 0;

    mutable std::mutex mutex_;

private:
    struct Pending {
        Fault fault;
        RequestMatch match;
        std::size_t times;
    };
    void to_present();

    std::vector<Pending> faults_;
    std::vector<Bytes> requests_;
    Clock clock_;
    PresentChange set_clock_, set_archives_;
    std::optional<std::chrono::sys_seconds> archives_hour_;
};

// Serves the simulator on 127.0.0.1 (`port` 0: a free port); the simulator must outlive
// the server.
std::unique_ptr<fake_meter::FakeMeter> serve(Simulator& simulator, std::uint16_t port = 0);

// A Modbus RTU slave. Requests with a wrong CRC or another address get no answer.
class ModbusSimulator : public Simulator {
public:
    explicit ModbusSimulator(std::uint8_t address = 1) : address_(address) {}
    std::uint8_t address() const { return address_; }

    // Exception answer [address][function | 0x80][code][CRC].
    static Bytes exception_frame(std::uint8_t address, std::uint8_t function, std::uint8_t code);

    // Plain register storage, used by the default register access.
    std::map<std::uint16_t, std::uint16_t> holding;
    std::map<std::uint16_t, std::uint16_t> input;
    // Sets consecutive holding registers from `start` (two bytes each, as they go on the wire).
    void set_holding_bytes(std::uint16_t start, const Bytes& bytes);

    // The data bytes of a read (normally 2 × count), or an exception code.
    using ReadResult = std::variant<Bytes, std::uint8_t>;

protected:
    Answer answer(const Bytes& request) override;

    virtual ReadResult read_holding(std::uint16_t start, std::uint16_t count);
    virtual ReadResult read_input(std::uint16_t start, std::uint16_t count);
    // A write of `count` registers (function 6: one) with its data bytes; nullopt when
    // acknowledged, else an exception code.
    virtual std::optional<std::uint8_t> write_registers(std::uint16_t start, std::uint16_t count,
                                                        std::span<const std::uint8_t> data);
    // Any other function, or a frame the slave does not understand: exception 1.
    virtual Answer other_function(const Bytes& request);

private:
    std::uint8_t address_;
};

// Dated records `step` apart that end at the present (a simulator following a clock): the
// first of `count` records whose last is at `last`, and how many there are from `first` up to
// a later `last` (none when the model keeps `count` 0 of them).
template <class Time, class Step>
Time first_record(Time last, std::int64_t count, Step step) {
    return last - step * std::max<std::int64_t>(count - 1, 0);
}
template <class First, class Last, class Step>
std::int64_t records_up_to(std::int64_t count, First first, Last last, Step step) {
    if (count <= 0) return 0;
    return std::max<std::int64_t>((last - first) / step + 1, 0);
}

// Settings of a simulator made by the standalone process: the meter's address and
// model settings given as key=value.
struct Options {
    std::uint8_t address = 1;
    std::map<std::string, std::string> settings;
    // The meter's clock, given by the standalone process (the system clock; a test gives one
    // it moves itself): the model's clock shows it, and its dated archives end at its hour
    // and day and gain a record as each hour begins, unless settings give the dates. Empty
    // (the in-process simulators, `meter_sim --fixed-dates`): the model's fixed dates.
    Clock clock{};
};

// One setting of a model: its key, its default ("" when it has none, or when the model
// works it out, as the meaning then says) and what it sets. A key written in angle
// brackets ("<register>") stands for every key that starts with a digit.
struct Setting {
    std::string key;
    std::string fallback;
    std::string meaning;
};

// A model's table of settings: the model reads its settings through it, and the standalone
// process lists it (`meter_sim --help`) and refuses a key that is not in it.
class Settings {
public:
    Settings(std::initializer_list<Setting> settings) : all_(settings) {}

    // The value given in `options`, or the table's default. The key must be in the table.
    std::string get(const Options& options, const std::string& key) const;
    // The value given in `options`, if any. The key must be in the table.
    std::optional<std::string> given(const Options& options, const std::string& key) const;
    // The first key given in `options` that the table does not hold.
    std::optional<std::string> unknown_key(const Options& options) const;
    const std::vector<Setting>& all() const { return all_; }

private:
    const Setting& entry(const std::string& key) const;
    std::vector<Setting> all_;
};

using Factory = std::function<std::unique_ptr<Simulator>(const Options&)>;

// Registers a model's factory and its settings at start-up (a namespace-scope object in the
// model's file, after its table).
struct Registration {
    Registration(std::string model, const Settings& settings, Factory factory);
};

// The simulator of a registered model; nullptr for an unknown name. A setting the model's
// table does not hold, or a value it cannot take, throws std::invalid_argument.
std::unique_ptr<Simulator> make_simulator(const std::string& model, const Options& options);
std::vector<std::string> simulator_models();
// Every model with its settings, their defaults and meanings, as `meter_sim --help` shows them.
std::string simulator_help();

}  // namespace zav::meter_sim
