#pragma once
// The front's limits: how long it waits for a client, how fast a client must send, how many
// connections it keeps open and what they may hold. Below the HTTP server (api/http_server.hpp)
// and the front's connections (api/front/connection.hpp), which both read them, so that the
// front's includes go one way. No Asio or Beast.

#include <chrono>
#include <cstddef>
#include <optional>

namespace zav::api {

// The connections never closed for a newcomer, each kind bounded in sum by its share (in
// percent) of the clients' cap (the connection bound or the descriptors' cap, whichever is less,
// rounded down), so that together they never take the last part of it: the rest, at least
// 100 - live - answers - bodies percent (10 by default), is always free or held by connections
// that may be closed for a newcomer, who so finds a place or has one made for it once the start
// grace of the newest ends. Each kind is bounded per owner as well (below, the answer places of
// api/answer_places.hpp and ServerLimits::operators_bodies).
struct ClientShares {
    // Live channels (/ws) open at once, in sum: a quarter, 3,750 at 20,000 descriptors, far
    // more than operators' screens; past it an upgrade is refused 503 before 101.
    std::size_t live_percent = 25;
    // Live channels of one owner at once (an account, the one its token names; an address, an
    // IPv6 one by its /64 network, for what has none): a person's browser tabs on two or three
    // machines, each tab one channel; past it an upgrade is refused 429 before 101.
    std::size_t live_per_owner = 8;
    // Of the live share, the last this much of the cap is kept for accounts whose token carries
    // a permission (operators): a channel of a token without one, or of no token (what open
    // registration gives anyone by the thousand, 8 channels each), is refused 503 once the live
    // channels hold live_percent less this; 1,000 places at 20,000 descriptors, a dozen at 300,
    // more than the operators' screens open at once.
    std::size_t live_kept_percent = 5;
    // A refused upgrade (429 or 503) is answered this late, the connection closable meanwhile as
    // an idle one (the first to go for a newcomer at the cap, so the refusals held are bounded
    // by the cap and keep no one out): a client that tries again as soon as it is refused makes
    // one try per connection in this time, not thousands a second. Two seconds: an honest tab
    // told to wait Retry-After's 10 s loses nothing by it.
    std::chrono::milliseconds live_refusal_wait{2000};
    // Answers in progress kept (from their head's end to their last byte written, the
    // handler's time among it, and a live channel's hand-over): most answers take milliseconds,
    // so this many at once is a storm's or slow readers'. While answers hold more than this, one
    // may be closed for a newcomer at the cap, after idle connections, surplus bodies and senders
    // behind the least rate, in turn by owner: while an owner (an account, else an address)
    // holds more than its turn (this share over the owners holding answers), one of the owner
    // holding the most, kept or not, its slowest reader first, and none of an owner within its
    // turn; else (the owners outnumber the share's places, each holding one) any, the slowest
    // reader first, so that a newcomer of an owner holding none keeps its place. Never one
    // whose work has begun (an operator's change, its body read): that one is answered.
    std::size_t answers_percent = 40;
    // Operators' bodies being read kept (ServerLimits::operators_bodies, each account's first
    // few), over all accounts: 50 at 400 descriptors, a dozen operators' uploads at once. A
    // body begun while this many are kept is a surplus body, closed first after idle
    // connections: the newest of the account with the most bodies being read.
    std::size_t bodies_percent = 25;
};

// How long the server waits for a client, how fast a client must send, and how many
// connections it keeps open: every limit of the front in one place. A wait that runs out
// closes the connection; a request that has started and stalls is answered 408 first.
struct ServerLimits {
    // For the first byte of a request, after accepting and between keep-alive requests;
    // shorter than the minute common proxies keep an idle connection, so that the
    // server, not the proxy, ends it.
    std::chrono::milliseconds idle{45'000};
    // For the rest of a request's head, from its first byte.
    std::chrono::milliseconds head{30'000};
    // For a body: this, plus one second for every `body_rate` bytes the body may have
    // (its Content-Length, or the path's limit for a chunked one), so that a large
    // import over a slow line still arrives.
    std::chrono::milliseconds body{60'000};
    std::size_t body_rate = 64 * 1024;
    // For writing a response to a client that does not read it.
    std::chrono::milliseconds write{30'000};
    // A request head (request line and header fields) takes at most this; a longer one is
    // answered 431. Four times what browsers send with their cookies.
    std::size_t head_bytes = 16 * 1024;
    // A request head has at most this many fields; more is answered 431. Each field costs the
    // server about 150 bytes of its own beside its text once read, so a head of thousands of
    // empty fields would weigh thirty times its size. Browsers send 10 to 20; 100 is the
    // limit long used by the common front ends.
    std::size_t head_fields = 100;
    // After answering a request whose body was left unread, what the client still sends
    // is read and dropped for this long and up to this much, so that closing does not
    // reset the connection under the answer before the client has read it.
    std::chrono::milliseconds drain{2'000};
    std::size_t drain_bytes = 16 * 1024 * 1024;

    // The least a client must keep sending while it sends a head or a body, so that a
    // client trickling a byte now and then cannot hold a connection for the whole of the
    // deadlines above: once `rate_grace` has passed from the first byte of the head (from
    // the end of the head for a body), a client that has sent fewer bytes than the rate
    // allows for the time since then is answered 408 and closed. 500 bytes a second is
    // what the trusted front ends ask by default, a hundred times below a 56 kbit/s modem:
    // a 16 KiB head arrives within the head deadline at that rate, and a 16 MiB import at
    // 1 Mbit/s (125,000 bytes a second) is 250 times above it. 0 turns the rule off.
    std::size_t min_head_rate = 500;
    std::size_t min_body_rate = 500;
    // Five seconds: a head normally comes in one packet; this covers two lost packets
    // resent on a real network (the first retransmission waits a second, the next two).
    std::chrono::milliseconds rate_grace{5'000};

    // Open connections at most; 0 takes three quarters of the process's descriptor
    // limit, leaving the rest to the database, the meters and the files. At the bound a
    // new client is still served: the server closes the connection that holds a place
    // while sending least: a keep-alive connection idle between requests first, else the
    // one furthest behind the least rate above: a new one that has sent nothing yet (as of
    // its acceptance) or one sending a head or a body. A connection being answered is chosen
    // only past the answers' share, in turn by owner (ClientShares::answers_percent).
    std::size_t max_connections = 0;
    // Nor is one that connected less than this ago (by the kernel's count, so that time spent
    // in the listening queue counts): time for a client on a real network to send its request
    // after connecting (50 to 200 ms is common, where a loopback client sends at once), so that slow clients holding the other places cannot have a new client
    // closed before it has spoken (once its bytes are in, waiting to be read or being
    // read, it is no longer idle). Short, because connections within it may take the open
    // count over the bound, into the descriptors left above it: when those run out, new
    // clients wait in the listening queue until the first grace ends.
    std::chrono::milliseconds start_grace{300};
    // Nor is one reading an operator's body (its token grants the route: an upload in progress)
    // that is one of the first this many of its account (the token's subject) being read at
    // once: an operator's few uploads at a time are never lost for a newcomer. An account's
    // bodies begun while it had as many, and every body of a client without the right, may be
    // closed as above, furthest behind first, so that one account's slow bodies, however many,
    // never keep a new client waiting at the bound or at the descriptors' cap. 0: none is kept.
    std::size_t operators_bodies = 4;
    // What the connections never closed for a newcomer may take of the clients' cap, each kind
    // in sum, and the live channels of one owner.
    ClientShares shares;
    // Client connections open at most, counting those in their start grace: when they reach
    // it the server accepts no more (new clients wait in the listening queue) and closes the
    // connection that holds least, as at the bound. 0: a cap that follows the server's own
    // work (ClientDescriptorCap), so that clients never take the descriptors of the database,
    // the meters, the device-server link and the answer spool.
    std::size_t max_client_descriptors = 0;
    // The descriptors the server's own work may come to hold that no token counts as they
    // open (system::HeldDescriptor counts the device-server link's socket): the database pool
    // grown to its most (db::pool_descriptors), the answer files at their cap and the meters'
    // connections at the poller's share (server::ProcessBounds::descriptors). Start-up sets it;
    // kept from the clients' descriptors.
    std::size_t own_descriptors = 0;

    // What clients make the server hold in memory, over all connections at once: heads being
    // read, bodies being received and waiting for their handler, WebSocket messages being
    // received. Each connection holds up to `client_allowance` of it without asking: an
    // ordinary request (its head parsed, and a small JSON body) fits and never waits. Past that
    // it takes room from `client_memory` for all it is about to hold (a body's declared length,
    // a message's limit) before reading it, and gives it back when the request or message ends;
    // while the room is spent it waits its turn, unread, and a holder of room that lags (it
    // sends less than `min_body_rate` over the last `rate_grace`, or, an operator's body, it
    // cannot come before its deadline at that pace) gives way (408) while others wait. So the
    // front holds at most `client_memory` plus, for each connection, its allowance and its own
    // small state (bench/README.md gives that figure).
    //
    // 128 MiB: eight imports of 16 MiB at once, or sixty-four bodies of 2 MiB.
    // ZAV_CLIENT_MEMORY_MIB sets it for the server.
    std::size_t client_memory = 128 * 1024 * 1024;
    // Of it, the open part: read buffers and heads past the allowance, and the bodies and WebSocket messages
    // of clients whose token does not grant the route's permission (a login, a registration, a
    // request without a token or without the right, the live channel). The rest serves the
    // bodies of requests whose token grants the route's permission, and neither part grows into
    // the other: no client without a token or without the right makes an operator's upload
    // wait. 0 takes a quarter of `client_memory` (32 MiB: sixteen 2 MiB logins or thirty-two
    // whole live-channel messages at once, leaving six 16 MiB imports to the operators).
    // ZAV_OPEN_CLIENT_MEMORY_MIB sets it for the server.
    std::size_t open_client_memory = 0;
    // Of the rest, the operators' part, what one account (a token's subject) holds at most: an
    // account at it waits for more behind the others, so that no account keeps the others'
    // uploads out. 0 takes a third of the operators' part, and never less than the most room one
    // request of the route table takes (Router::largest_request_room: an import's 16 MiB body and
    // its parsed form, 48 MiB) while the part holds it: 48 MiB of 96, one import at once. The
    // server refuses to start where the part or a set share is smaller (client_memory_fault).
    std::size_t account_client_memory = 0;
    // 20 KiB: the read buffer of 4 KiB that a request's first bytes are read into, and the
    // largest ordinary head parsed (4 KiB in 32 fields: a browser's request with the longest
    // token the server issues and its cookies), which so never waits behind any other client,
    // with a small body beside it; or a head of a few hundred bytes and a JSON body of 13 KiB.
    // With the 15,000 connections of a 20,000-descriptor process each holding it and its own
    // state, and the budget, the front stays within half a gigabyte.
    std::size_t client_allowance = 20 * 1024;
    // A wait for room ends after this, answered 503 with Retry-After (a live-channel message:
    // closed "try again later"), so that clients queued before it cannot push a request back
    // without end. Twenty seconds: four times the window in which a silent holder gives way,
    // and short beside the minute a client waits for its answer.
    std::chrono::milliseconds room_wait{20'000};

    // The log lines any client can cause once per connection, without a token (a connection
    // dropped after its head by the client's close or reset, its slow sending or its eviction
    // at the bound; a refused head; a failed accept), are written once per cause in this
    // interval: the first at once, the rest counted and written as one line with their count
    // and an example when the interval has passed. Ten seconds: an operator still sees each
    // cause at once and its count soon after, and a storm of clients writes a few lines a
    // cause every ten seconds where it wrote one a connection (five megabytes a second). A
    // connection the server itself failed is still logged on its own line. 0 writes every
    // line.
    std::chrono::milliseconds log_interval{10'000};
};

// The connection bound `limits` gives in a process whose limit of open descriptors is
// `descriptor_limit` (ProcessBounds::descriptor_limit, read once at start-up; none: no limit).
std::size_t connection_bound(const ServerLimits& limits, std::optional<std::size_t> descriptor_limit);

// The descriptors kept free beside what the server's own work may hold, under a limit of
// `limit` open files: a thousand, or a tenth of the limit when that is less
// (system::DescriptorShares, beside the descriptor limit's other shares). What it covers:
// the descriptors nothing counts (a name resolved, a configuration file written, the database's
// members found beyond its seed list) and the moment between a meter's connecting and the
// closing of the clients that hold least.
std::size_t descriptor_reserve(std::size_t limit);

// The most client connections open at once, those in their start grace among them
// (ServerLimits::max_client_descriptors when set): the process's descriptor limit (read once at
// start-up: ProcessBounds::descriptor_limit), less what
// the process held as serving began that is not the server's counted work, less what that work
// may hold uncounted (ServerLimits::own_descriptors), less the descriptors of its counted work
// held now (system::HeldDescriptor), less the reserve; at least 8.
class ClientDescriptorCap {
public:
    // Looks at the descriptors held as serving begins: a look at /proc, so made once.
    // `descriptor_limit`: the process's limit of open descriptors (none: it has none).
    ClientDescriptorCap(const ServerLimits& limits, std::optional<std::size_t> descriptor_limit);

    // The cap now: one atomic read.
    std::size_t now() const noexcept;

    // The figures it rests on, for the log: the limit (none: the process has none), the
    // descriptors held as serving began less the counted ones among them, the server's own
    // work's uncounted ones, the reserve; a fixed cap (ServerLimits::max_client_descriptors).
    std::optional<std::size_t> limit;
    std::size_t held_at_start = 0;
    std::size_t own = 0;
    std::size_t reserve = 0;
    std::size_t fixed = 0;

private:
    std::size_t room_ = 0;  // the limit less those three
};

}  // namespace zav::api
