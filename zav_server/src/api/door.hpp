#pragma once
// How a door is admitted: every way in that a client has (a route's method, a live command)
// names the bound that admits what it makes the server hold or do, so that a door added without
// one is seen (the route table's test and the live commands' test fail for it). The bounds
// themselves, with their values per item, per owner and in sum, are the table of bounds in
// docs/architecture.md; each door there names its kind, what its cost grows with and its own
// words below, which say what bounds it at any scale of that data.
//
//     router.get("/api/devices", handler, {.access = ..., .door = Door::list().growing(Growth::devices)});
//     router.put("/api/devices/{id}", handler, {.access = ..., .door = Door::body(parsed, "...")});
//
// Light: no Asio or Beast.

#include <cstddef>
#include <string_view>

namespace zav::api {

enum class DoorKind {
    undeclared,  // no admission named: a route or command so registered fails its table's test
    cheap,       // nothing held past the request's head and a small answer: says why it is cheap
    database,    // work on the database's threads alone, in their turns and within the operation deadline
    body,        // a body within the route's limit; its parsed form a stated multiple of its bytes
    list,        // a list answer: the owners' places (4 at once, 16 waiting) and turns at the database
    hashing,     // a password's hashing: the hashing's turns by client
    poll,        // an operator's poll: the account's polls and the poller's operators' places
    run,         // a rule's run: one at a time per rule, its polls within the rules' places
    live,        // a live connection: the live connections' bounds per owner and in sum
    subscribe,   // a live subscription: the subscriptions' bounds per connection, owner and sum
};

// What a door's cost (what the server holds or reads for it, and the database's work) grows with
// among the stored data, beside its own request: a door that reads stored data names it, and its
// line says how it is read (as it is answered, or whole within what bound).
enum class Growth {
    undeclared,  // not named: a door so declared fails its table's test
    nothing,     // a fixed cost, or one bounded by its request's own limits
    devices,
    facilities,
    readings,
    corrections,
    rules,
    accounts,
    roles,
    journal_entries,  // the event log's and the scheduler journal's entries
    exchange_logs,    // the polls' exchange logs of a device
    walk_records,     // the records an archive walk reads from a meter
};

constexpr std::string_view growth_name(Growth growth) {
    switch (growth) {
        case Growth::nothing: return "nothing";
        case Growth::devices: return "devices";
        case Growth::facilities: return "facilities";
        case Growth::readings: return "readings";
        case Growth::corrections: return "corrections";
        case Growth::rules: return "rules";
        case Growth::accounts: return "accounts";
        case Growth::roles: return "roles";
        case Growth::journal_entries: return "journal entries";
        case Growth::exchange_logs: return "exchange logs";
        case Growth::walk_records: return "a walk's records";
        case Growth::undeclared: break;
    }
    return "undeclared";
}

// The parsed multiples of the body doors: bytes of memory for each byte of a body, beside its own.
// A record's body: the reader's tokens (about its bytes), its free values (at most 4 a byte: the
// shared JSON reader's count), its stored form and its answer (about its bytes each).
inline constexpr std::size_t record_parsed_multiple = 7;
// A record's change: the record as it is (what a creation stored: at most a record's own
// multiple's share), the new one, and the change set of the two, which names the old and the new
// value of each key that changed.
inline constexpr std::size_t update_parsed_multiple = 12;
// A device's change: the same, with its metadata's change set, which names the old and the new
// value of every member that changed (a tree of two values and an object a member, about 5 bytes a
// byte), and that set stored as its audit entry (its stored form and the database's command,
// about 2 bytes a byte each). Measured: a change of every member of 32,093 (1.8 MB) grows the
// server by 39 MiB, 22.7 times its bytes with the body (bench/README.md, "Every parsed form
// counted"), so that a body of the route's limit and this takes 48 MiB, as the largest import.
inline constexpr std::size_t device_update_parsed_multiple = 23;
// A list import: the reader's tokens (about the body's bytes) and one batch of at most 4 MiB
// (a quarter of the largest body), read again from them.
inline constexpr std::size_t import_parsed_multiple = 2;

// What a body of a body door makes before its permission is checked, which comes after its typed
// record is read: the reader's tokens (about its bytes) and its free values (at most 4 a byte).
// A body whose token does not grant its route takes this (or its door's multiple, when smaller).
inline constexpr std::size_t typed_record_parsed_multiple = 5;
// What a body read by a handler of any other door makes (a login, a registration, an account's
// password, a poll, a rule's run, the scheduler's control): the reader's tokens, at most its bytes
// and 1/64 of them; its record's fields are texts within their limits (records/text_limit.hpp).
inline constexpr std::size_t token_parsed_multiple = 1;

// The lines of the doors that find one record by its id: every collection's id is indexed
// (db/prepare.hpp), the database finds the record through the index and the server holds that
// one record, at any number of records.
inline constexpr std::string_view read_by_id_line = "one record read by its id";
inline constexpr std::string_view delete_by_id_line = "one record deleted by its id, its audit entry";
inline constexpr std::string_view update_by_id_line = "the record read by its id, its change set, the record stored";

// The kind's name as the table of doors writes it.
constexpr std::string_view door_kind_name(DoorKind kind) {
    switch (kind) {
        case DoorKind::cheap: return "cheap";
        case DoorKind::database: return "database";
        case DoorKind::body: return "body";
        case DoorKind::list: return "list";
        case DoorKind::hashing: return "hashing";
        case DoorKind::poll: return "poll";
        case DoorKind::run: return "run";
        case DoorKind::live: return "live";
        case DoorKind::subscribe: return "subscribe";
        case DoorKind::undeclared: break;
    }
    return "undeclared";
}

struct Door {
    DoorKind kind = DoorKind::undeclared;
    // For a body: the memory its handler's parsed form and the work built from it (a change set, a
    // batch) may take, in bytes for each byte of the body, beside the body's own bytes.
    std::size_t parsed_multiple = 0;
    // What else bounds it, or why it needs nothing: one line of the table of doors; for a door
    // that grows with stored data, what bounds it at any scale of that data.
    std::string_view why;
    Growth grows = Growth::undeclared;

    // The same door, naming what its cost grows with.
    constexpr Door growing(Growth what) const {
        Door door = *this;
        door.grows = what;
        return door;
    }

    static constexpr Door cheap(std::string_view why) { return {DoorKind::cheap, 0, why}; }
    static constexpr Door database(std::string_view why) { return {DoorKind::database, 0, why}; }
    static constexpr Door body(std::size_t parsed_multiple, std::string_view why) {
        return {DoorKind::body, parsed_multiple, why};
    }
    static constexpr Door list(std::string_view why = "the owner's places of a list answer") {
        return {DoorKind::list, 0, why};
    }
    static constexpr Door hashing(std::string_view why) { return {DoorKind::hashing, 0, why}; }
    static constexpr Door poll(std::string_view why) { return {DoorKind::poll, 0, why}; }
    static constexpr Door run(std::string_view why) { return {DoorKind::run, 0, why}; }
    static constexpr Door live(std::string_view why) { return {DoorKind::live, 0, why}; }
    static constexpr Door subscribe(std::string_view why) { return {DoorKind::subscribe, 0, why}; }

    bool declared() const { return kind != DoorKind::undeclared; }
};

// The bytes of memory for each byte of a body, beside its own, that a handler behind `door` makes
// of it: a body door's parsed multiple, the reader's tokens for any other door's (none for a
// route without a door, a test's).
constexpr std::size_t parsed_multiple_of(const Door& door) {
    if (door.kind == DoorKind::body) return door.parsed_multiple;
    return door.declared() ? token_parsed_multiple : 0;
}

}  // namespace zav::api
