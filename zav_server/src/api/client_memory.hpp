#pragma once
// What a client makes the server hold in memory, as the code that holds or reads a client's
// bytes sees it. The process's client-memory budget itself is the HTTP front's
// (api/front/client_budget.hpp); the rest of the API reaches it only through these:
//
// - Room: room in the budget for one piece of memory (a head with its read buffer, a body, a
//   live-channel message). It is move-only and held by the memory it stands for, so that it goes
//   back as that memory goes, on every path: a request's body holds its room (ClientText, the
//   body's text and its room in one), the request the room of its parsed head
//   (Request::head_room), the connection's read buffer the room of all its memory (ReadBuffer,
//   api/upgrade.hpp), a live-channel message the room of its buffer.
// - Receiving: the one mark, for every protocol, that a connection waits for its client's bytes.
// - ClientMemory: a connection's share of the budget as a protocol that takes the connection over
//   (the live channel) uses it: room waited for unread, the reading of client bytes told, and the
//   action that ends the connection when it must give way.
//
// Light: no Asio or Beast beyond the awaitable type.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace zav::api {

// How a wait for room ended.
enum class Admission {
    granted,
    refused,    // it could never be had: larger than its part or its account's share, or than the waiting holders leave
    expired,    // not had within the longest wait
    peer_gone,  // the client went meanwhile (reset, or ended its sending too soon)
    closing,    // the connection is being closed (chosen at the connection bound)
};

class RoomKeeper;

// Room in the client-memory budget for `size()` bytes, given back when it is reset, destroyed or
// assigned over. Used on its connection's thread alone; it never outlives the connection's share.
class Room {
public:
    Room() = default;
    Room(Room&& other) noexcept;
    Room& operator=(Room&& other) noexcept;
    ~Room() { reset(); }

    // The bytes it stands for, those of its connection's allowance among them.
    std::size_t size() const { return size_; }
    // Gives the room back.
    void reset();

private:
    friend class RoomKeeper;
    RoomKeeper* keeper_ = nullptr;
    std::size_t size_ = 0;
    std::size_t allowance_ = 0;  // of size_, from its connection's allowance
    unsigned char part_ = 0;     // the keeper's own mark of where the rest comes from
};

// Who gives room: a connection's share of the budget. Rooms go back to it, and it alone reads
// and changes what a room records.
class RoomKeeper {
protected:
    ~RoomKeeper() = default;
    // Gives back all that `room` holds; the room is then empty.
    virtual void give_back(Room& room) noexcept = 0;

    // A room's records, for the keeper.
    static RoomKeeper* keeper(const Room& room) { return room.keeper_; }
    static std::size_t allowance(const Room& room) { return room.allowance_; }
    static unsigned char part(const Room& room) { return room.part_; }
    static void set(Room& room, RoomKeeper* keeper, std::size_t size, std::size_t allowance, unsigned char part) {
        room.keeper_ = keeper;
        room.size_ = size;
        room.allowance_ = allowance;
        room.part_ = part;
    }

private:
    friend class Room;
};

// Text a client sent (a request's body) and the room it holds in the budget, as one object: they
// move together, from the body being read to the request and its handler, and go together. Its
// text is read through text(); it is written only as it arrives (reserved within its room, then
// appended) or made whole from text the caller already holds.
class ClientText {
public:
    ClientText() = default;
    // Text that holds no room (a request made within the server, or a test's).
    explicit ClientText(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }
    std::size_t size() const { return text_.size(); }
    std::size_t capacity() const { return text_.capacity(); }
    bool empty() const { return text_.empty(); }

    void reserve(std::size_t bytes) { text_.reserve(bytes); }
    void append(const char* bytes, std::size_t size) { text_.append(bytes, size); }

    Room room;

private:
    std::string text_;
};

// Who learns that a connection waits for its client's bytes: the connection's share of the budget
// (and a protocol's view of it), which may then be asked to give way.
class Receiver {
protected:
    ~Receiver() = default;

private:
    friend class Receiving;
    virtual void receiving(bool on) = 0;
};

// While a Receiving lives, the connection waits for its client's bytes for what holds room, and
// may be asked to give way; each read's bytes are told to the share. Only the code that reads the
// client's bytes records these: the front's one reader of a head's or a body's bytes, and a
// protocol's that takes the connection over.
class Receiving {
public:
    explicit Receiving(Receiver& receiver) : receiver_(receiver) { receiver_.receiving(true); }
    ~Receiving() { receiver_.receiving(false); }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

private:
    Receiver& receiver_;
};

// A connection's share of the client-memory budget, for a protocol that takes the connection
// over. Used on the connection's thread alone.
class ClientMemory : public Receiver {
public:
    // Makes `room` stand for `total` bytes (it never shrinks here), from the connection's
    // allowance while it lasts and then from the budget's open part, waiting its turn unread
    // while that is spent; meanwhile the connection ranks at the connection bound as one that
    // waits, and may be closed there (closing). Unless granted, `room` is as it was.
    virtual boost::asio::awaitable<Admission> admit(Room& room, std::size_t total) = 0;
    // Makes `room` stand for `total` bytes at most: what it held past them goes back.
    virtual void trim(Room& room, std::size_t total) = 0;

    // The bytes of a read made while a Receiving of it lived.
    virtual void received(std::size_t bytes) = 0;

    // The protocol's last action when the connection gives way, run on its thread (the live
    // channel closes its socket); an empty one: none.
    virtual void on_give_way(std::function<void()> action) = 0;

protected:
    ~ClientMemory() = default;
};

}  // namespace zav::api
