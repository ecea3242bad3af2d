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
// registers a factory under its model name for the standalone process:
//
//     const meter_sim::Registration karat("karat307", [](const Options& o) { ... });

#include "fake_meter.hpp"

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
    std::vector<Pending> faults_;
    std::vector<Bytes> requests_;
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

// Settings of a simulator made by the standalone process: the meter's address and
// model settings given as key=value.
struct Options {
    std::uint8_t address = 1;
    std::map<std::string, std::string> settings;
    // The meter's present (UTC), set by the standalone process: a model's dated archives then
    // end at its hour and day and its clock shows it, unless settings give the dates. Unset
    // (the in-process simulators, `meter_sim --fixed-dates`): the model's fixed dates.
    std::optional<std::chrono::sys_seconds> now{};
    // The present's hour and day (floored), for models that date their records from it.
    std::chrono::sys_seconds present_hour() const { return std::chrono::floor<std::chrono::hours>(*now); }
    std::chrono::sys_seconds present_day() const { return std::chrono::floor<std::chrono::days>(*now); }
    // The setting, or `fallback` when absent.
    std::string get(const std::string& key, const std::string& fallback = {}) const;
};

using Factory = std::function<std::unique_ptr<Simulator>(const Options&)>;

// Registers a model's factory at start-up (a namespace-scope object in the model's file).
struct Registration {
    Registration(std::string model, Factory factory);
};

// The simulator of a registered model; nullptr for an unknown name.
std::unique_ptr<Simulator> make_simulator(const std::string& model, const Options& options);
std::vector<std::string> simulator_models();

}  // namespace zav::meter_sim
