#pragma once
// A scriptable fake meter for the tests of the meter transport and of every driver:
// a TCP server on 127.0.0.1 (a free port) that plays a script byte for byte on each
// accepted connection: the request it expects, its answer (whole or in pieces),
// delays, late bytes, silence, close. It runs on its own thread, so a test may drive
// the client any way it likes.
//
//     FakeMeter meter(Script()
//         .expect(hex("01 03 00 00 00 02 C4 0B"))
//         .send(hex("01 03 04 00 01"))
//         .delay(50ms)
//         .send(hex("00 02 2A 32")));
//     ... connect to 127.0.0.1:meter.port() and poll ...
//     EXPECT_TRUE(meter.wait_finished());
//     EXPECT_THAT(meter.failures(), IsEmpty());
//
// Bytes that arrive once a script has played out, or that differ from what a step
// expects, are failures; after a mismatch the connection is closed.
//
// In the request-handler mode a framer cuts what arrives into complete requests and a
// handler answers each with an answer plan (the simulators of tools/meter_sim use it):
//
//     auto meter = FakeMeter::with_handler([](const Request& r) {
//         return Answer::bytes(with_crc({1, 3, 2, 0, 7})).after(300ms);  // a late answer
//     });

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav::fake_meter {

using Bytes = std::vector<std::uint8_t>;

// "01 03 0A" (blanks optional) as bytes; throws std::invalid_argument on bad text.
Bytes hex(std::string_view text);
// Bytes as "01 03 0A".
std::string to_hex(const Bytes& bytes);
// CRC-16/MODBUS appended low byte first (the meter's own, independent of the server's).
Bytes with_crc(Bytes frame);

class Script {
public:
    struct Step {
        enum class Kind { expect, expect_any, send, delay, close, reset } kind;
        Bytes bytes;                         // expect, send
        std::size_t count = 0;               // expect_any
        std::chrono::milliseconds pause{0};  // delay
    };

    // Reads exactly these bytes; anything else is a failure that closes the connection.
    Script& expect(Bytes request);
    // Reads `count` bytes, whatever they are.
    Script& expect_any(std::size_t count);
    // Writes these bytes at once (one write).
    Script& send(Bytes answer);
    // Writes the bytes in pieces of the given sizes with `gap` between them; the last
    // piece takes the rest.
    Script& send_split(const Bytes& answer, const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap);
    // Does nothing for this long (silence); later steps follow.
    Script& delay(std::chrono::milliseconds pause);
    // Closes the connection; the script ends here.
    Script& close();
    // Aborts the connection (the client's next read fails with "connection reset").
    Script& reset();

    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// What the meter does with one request in the request-handler mode: nothing (silence),
// or pieces of bytes each written after its pause, then possibly a close or a reset.
//
//     Answer::bytes(frame)                       the whole answer in one write
//     Answer::split(frame, {3, 4}, 20ms)         pieces of 3, 4 and the rest, 20 ms apart
//     Answer::bytes(frame).after(300ms)          a late answer
//     Answer::bytes(frame).then(hex("00"))       an extra byte after the answer
//     Answer::bytes(frame).then(extra, 50ms)     late bytes after the answer
//     Answer::silence().then_close()             closes the connection without answering
class Answer {
public:
    struct Piece {
        std::chrono::milliseconds pause{0};  // before this piece is written
        Bytes bytes;
    };
    enum class End { stay, close, reset };

    static Answer silence() { return Answer(); }
    static Answer bytes(Bytes answer);
    // Pieces of the given sizes with `gap` between them; the last piece takes the rest.
    static Answer split(const Bytes& answer, const std::vector<std::size_t>& sizes, std::chrono::milliseconds gap);

    // Waits this long before the first piece (added to its pause).
    Answer& after(std::chrono::milliseconds pause);
    // Appends a piece written `pause` after the previous one.
    Answer& then(Bytes bytes, std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    // After the pieces, closes the connection (the client reads end of stream) or aborts
    // it (the client reads "connection reset").
    Answer& then_close();
    Answer& then_reset();

    const std::vector<Piece>& pieces() const { return pieces_; }
    End end() const { return end_; }
    // All bytes of the pieces in order.
    Bytes joined() const;
    bool silent() const { return pieces_.empty(); }

private:
    std::vector<Piece> pieces_;
    End end_ = End::stay;
};

// One complete request seen by a handler.
struct Request {
    std::size_t connection;  // 0-based accepting order
    std::size_t index;       // 0-based over all connections
    Bytes bytes;
};

// The length of the first complete request at the start of the bytes received so far,
// or nullopt while it is not complete. A framer must return a length of at least 1.
using Framer = std::function<std::optional<std::size_t>(std::span<const std::uint8_t> buffered)>;
// The answer plan of one request; called on the meter's thread, one request at a time.
using Handler = std::function<Answer(const Request&)>;

// A meter that drops its link mid-poll: `inner`'s answers on each connection, the answer
// to the connection's `requests`-th request followed by `end` (close: the client reads
// end of stream; reset: SO_LINGER 0, the client reads "connection reset"). With 0 the
// first request gets no answer and the link ends at once.
//
//     FakeMeter::with_handler(ends_after(3, Answer::End::reset, handler))
Handler ends_after(std::size_t requests, Answer::End end, Handler inner);

// Modbus RTU request framing: functions 15 and 16 by their byte count (9 + count bytes,
// also with a register count of 0), 0x11 in 4 bytes, every other function in 8 bytes.
std::optional<std::size_t> modbus_request_length(std::span<const std::uint8_t> buffered);

// Registers of a Modbus RTU slave served by FakeMeter::modbus_slave.
struct RegisterBank {
    std::uint8_t slave = 1;
    std::map<std::uint16_t, std::uint16_t> holding;
    std::map<std::uint16_t, std::uint16_t> input;
    // Sets consecutive registers from `start` (two bytes per register, high byte first).
    void set_holding_bytes(std::uint16_t start, const Bytes& bytes);
    void set_input_bytes(std::uint16_t start, const Bytes& bytes);
};

class FakeMeter {
public:
    // Connection i (in accepting order) plays script i; further connections are closed
    // at once (and counted).
    explicit FakeMeter(std::vector<Script> scripts);
    explicit FakeMeter(Script script) : FakeMeter(std::vector<Script>{std::move(script)}) {}
    // A Modbus RTU slave over TCP answering functions 3, 4, 6 and 16 from `bank`, on any
    // number of connections, until destroyed. Requests with a wrong CRC get no answer.
    static std::unique_ptr<FakeMeter> modbus_slave(RegisterBank bank);
    // The request-handler mode, on any number of connections, until destroyed. Requests
    // of one connection are answered in order: a request that arrives while an answer is
    // being played waits for it. `port` 0 takes a free port (a standalone simulator may
    // ask for a fixed one).
    static std::unique_ptr<FakeMeter> with_handler(Handler handler, Framer framer = modbus_request_length,
                                                   std::uint16_t port = 0);
    ~FakeMeter();

    FakeMeter(const FakeMeter&) = delete;
    FakeMeter& operator=(const FakeMeter&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits until every script has played its last step; false when `limit` passed first.
    bool wait_finished(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Descriptions of everything that did not go by the script.
    std::vector<std::string> failures() const;

    struct Event {
        enum class Kind { received, sent, closed } kind;
        std::size_t connection;  // 0-based accepting order
        std::chrono::steady_clock::time_point at;
        Bytes bytes;
    };
    // What happened, in order: each expect step that completed (with the bytes read), each
    // write (after it completed), each close by the meter (before the link ends: a client
    // that has seen its link end finds the close here).
    std::vector<Event> events() const;
    std::size_t connections() const;
    // Waits until the meter has accepted `count` connections; false when `limit` passed first.
    // A client that connects and closes at once is in the kernel's queue before the meter takes it.
    bool wait_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Modbus slave: number of requests answered.
    std::size_t requests_answered() const;
    // Request-handler mode: every complete request in the order of arrival.
    std::vector<Request> requests() const;

    struct State;

private:
    explicit FakeMeter(std::uint16_t port = 0);
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 that never accepts and whose queue is full, so that a
// connection attempt to it neither succeeds nor fails until the client gives up.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 whose connections complete but are never accepted nor
// read, with receive buffers as small as the system allows: a client's writes stall once
// the few kilobytes between it and the listener are full, and its reads see nothing.
class DeafListener {
public:
    DeafListener();
    ~DeafListener();
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
};

// A free port on 127.0.0.1 where nothing listens (a connection is refused).
std::uint16_t refused_port();

}  // namespace zav::fake_meter
