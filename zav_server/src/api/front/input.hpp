#pragma once
// A connection's input: its read buffer with the room it holds, and the reading of its client's
// bytes under the pace of the phase being read. The one owner of what a connection reads: the
// buffer grows through it alone, its room taken first (waited for at the bound when it must),
// its memory goes back with its room, and each read's bytes are counted once, for the client
// budget's share, the connection's count at the bound and the phase's pace. Internal to the
// HTTP front.

#include "api/front/framing.hpp"
#include "api/upgrade.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

namespace zav::api::front {

// The read buffer and its room in a share of the client budget: it grows only here, its room
// taken first, and gives its memory back with its room in the same step.
class InputBuffer {
public:
    explicit InputBuffer(ClientShare& share) : share_(share) {}
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;

    ReadBuffer& buffer() { return buffer_; }
    const ReadBuffer& buffer() const { return buffer_; }

    // Makes `room` stand for `total` bytes of the open part when they can be had without a wait
    // (Input::admit waits for them): false, nothing taken, when they cannot.
    bool admit_at_once(Room& room, std::size_t total);
    // Grows the buffer to `capacity` bytes when its room can be had without a wait (of the open
    // part); false, nothing changed, when it cannot.
    bool try_grow(std::size_t capacity);
    // Keeps `bytes` in the buffer (empty), grown to hold them (at least pooled_head_bytes) when
    // it must, without a wait: false, nothing kept, when the room cannot be had at once.
    bool try_keep(asio::const_buffer bytes);
    // Its memory goes back to its thread's pool, empty, and its room with it.
    void give_back();
    // Its capacity made `capacity` when that is less and it holds no more, and its room what its
    // capacity is then.
    void trim(std::size_t capacity);

protected:
    Room& room() { return buffer_.room_; }
    // Grows the buffer within its room, from the thread's pool when `pooled` and it is empty.
    void grow_within(std::size_t capacity, bool pooled = false);

    ClientShare& share_;
    ReadBuffer buffer_;
};

// The input of a connection being served: its buffer, and the reads of a phase (a head, a body)
// under that phase's pace.
class Input : public InputBuffer {
public:
    Input(Connection& c, const ServerLimits& limits) : InputBuffer(c.share), c_(c), limits_(limits) {}

    Connection& connection() { return c_; }
    const ServerLimits& limits() const { return limits_; }

    // What a read into the buffer ended with: its error, or none, and its bytes; when room was
    // to be had first and was not, how its wait ended (nothing read).
    struct Buffered {
        error_code ec;
        std::size_t bytes = 0;
        Admission room = Admission::granted;
    };

    // Waits, unread, for the first bytes of a request, with no buffer held meanwhile (its memory
    // and its room given back); they are read into a pooled buffer, its room taken first (waited
    // for when the connection's allowance is spent), under the idle deadline.
    asio::awaitable<Buffered> read_first();

    // The one door of a connection's requests to the client budget: makes `room` stand for what
    // `wanted` says (its total, of its part, charged to its account in the operators' part):
    // at once when it can, else waited for, unread and without a deadline of the client's (a
    // client that resets the connection, or ends its sending with fewer than `wanted.needed`
    // bytes sent, leaves the wait at once). Granted: with the room; refused or expired: answered
    // 503 with Retry-After; peer_gone or closing (chosen at the bound meanwhile): nothing
    // written. Logs the refusal, and the drop of a request that `wanted` names whose client went
    // or that was closed at the bound. A wait in a paced phase enters the phase again and starts
    // its time afresh: the server, not the client, held it.
    asio::awaitable<Admission> admit(Room& room, RoomWanted wanted);
    // The same for a protocol that took the connection over (the live channel): `total` bytes
    // of the open part, waited for at the bound as admit waits but with nothing written (the
    // protocol answers for itself); closing when the connection was chosen meanwhile. The
    // connection is busy again after a wait.
    asio::awaitable<Admission> admit_taken_over(Room& room, std::size_t total);
    // Grows the buffer to `capacity` bytes, its room of the open part taken first as admit takes
    // it (`names` naming the request in log lines).
    asio::awaitable<Admission> grow(std::size_t capacity, RoomWanted names = {});

    // A phase's reads from here on are paced by `pace`; its deadline is set at the first read.
    void begin(Pace pace);
    // The phase's reads end: its deadline with them.
    void end();
    // Reads into `into` what the socket holds, waiting while it holds nothing, or while this
    // turn's reads have had their share of the thread (the others then have theirs). Meanwhile
    // the connection is receiving for the client budget (it may be asked to give way); the bytes
    // are counted once for the budget's share, the connection and the phase's pace. The read's
    // error, or none, and its bytes.
    asio::awaitable<std::pair<error_code, std::size_t>> read(asio::mutable_buffer into);
    // Reads into the buffer, grown first when it is full (to the pooled bytes, then twice its
    // size, its room taken as grow takes it).
    asio::awaitable<Buffered> read_buffered(RoomWanted names);
    // The room a body is read into on this thread, 64 KiB: a connection that waits for its body's
    // next bytes holds none of it, and the bytes go from there to the body.
    static std::span<char> thread_room();

private:
    // Waits at the connection bound, ranked as waiting, for `room` to stand for `total` bytes of
    // `part` (charged to `account`); closing when the connection was chosen meanwhile.
    asio::awaitable<Admission> wait_at_bound(Room& room, std::size_t total, Part part, std::string_view account);
    // The wait of admit, once room was not had at once.
    asio::awaitable<Admission> wait(Room& room, RoomWanted wanted);

    Connection& c_;
    const ServerLimits& limits_;
    std::optional<Pace> pace_;  // of the phase being read
    bool paced_ = false;        // its deadline is set
    std::size_t turn_ = 0;      // the bytes read in this turn of the thread
};

}  // namespace zav::api::front
