#pragma once
// The list answers one owner has in progress at once: an account (the caller a token names), or,
// without a token, a client's address (an IPv6 address by its /64 network). A list answer takes
// a place of its owner before it reads anything, and keeps it until it has ended: written whole
// from its head, or, when long, until its spool has sent the rest or its client has gone. So an
// owner's long answers, each with its database cursor while the database's part is read and
// its temporary file while its client reads, are at most `running` at once, and their files
// hold at most `files` unread bytes together (AnswerSpool's FileShare): one account with a
// thousand slow readers holds four cursors and four files, never the server's.
//
//     const auto owner = answer_owner(request);           // api/answer_places.hpp
//     auto take = places.take(owner);                    // the process's, server::ProcessBounds
//     auto place = co_await std::move(take);
//     if (!place) co_return answer_places_refusal(places, owner);
//     ... place->files() is the share of the owner's answer files; the place goes with the answer
//
// Past `running`, an owner's next answer waits in its own line, first come first served, at most
// `patience`, and at most `waiting` of them at once; past the line's bound or its patience it is
// answered 429 with Retry-After (api::answer_places_refusal). Other owners never wait for its places.
// Safe from any thread; a waiter resumes on its own executor.

#include "server/file_share.hpp"
#include "server/head_room.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zav::server {

// Whose a list answer is: `key` tells owners apart, `name` names it in log lines (the account's
// user name, or the address).
struct AnswerOwner {
    std::string key;
    std::string name;
    bool account = false;  // a token's account; else a client's address
};

struct AnswerPlacesSettings {
    // An owner's list answers in progress at once: a few, as a browser asks for a page's lists
    // at once; each may hold a database cursor and a temporary file.
    std::size_t running = 4;
    // An owner's answers waiting in its line beyond those, at most.
    std::size_t waiting = 16;
    // How long one waits in the line before it is refused: the database's operation deadline,
    // which a list read waits at most for its database anyway.
    std::chrono::milliseconds patience{10'000};
    // Unread bytes in the temporary files of an owner's answers together: a quarter of one
    // answer's own bound (api::SpoolLimits::file), so that 32 owners fill the files of all
    // answers (SpoolLimits::all_files) before one of them fails; past it the owner's answers go at
    // their readers' pace.
    std::uint64_t files = std::uint64_t{256} << 20;
    // The answers' files open at once over every owner (api::SpoolLimits::open_files): the
    // process's share of its descriptors for them (system::DescriptorShares::answer_files, which
    // ProcessBounds sets), 1,000 at most.
    std::size_t open_files = 1'000;
    // What the answers' heads hold together before they go out (HeadRoom): sixteen heads of
    // 4 MiB (api::answer_hold_size), so that a few operators' lists go whole with their length,
    // while a crowd's heads go out after a turn.
    std::uint64_t heads = std::uint64_t{64} << 20;
};

class AnswerPlaces : public std::enable_shared_from_this<AnswerPlaces> {
public:
    using Settings = AnswerPlacesSettings;
    struct Owner;

    explicit AnswerPlaces(Settings settings = {});
    ~AnswerPlaces();
    AnswerPlaces(const AnswerPlaces&) = delete;
    AnswerPlaces& operator=(const AnswerPlaces&) = delete;

    // An owner's place, given back when it goes (to the first of the owner's line, if any).
    // Move-only; it keeps its AnswerPlaces (made shared) alive.
    class Place {
    public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        // The share of the owner's answer files, for its answer's spool (api::SpoolLimits::share).
        std::shared_ptr<FileShare> files() const;

    private:
        friend class AnswerPlaces;
        Place(std::shared_ptr<AnswerPlaces> places, std::shared_ptr<Owner> owner);
        std::shared_ptr<AnswerPlaces> places_;
        std::shared_ptr<Owner> owner_;
    };

    // A place of `owner`: at once while it holds fewer than `running` and none of its answers
    // waits; else after its turn in its line; none when its line is full or its patience ran out.
    // A refusal is logged: an owner's first while it has answers in progress at warn, with the
    // count of the others once its last answer has ended.
    boost::asio::awaitable<std::optional<Place>> take(AnswerOwner owner);

    // The places `key` holds, and its answers waiting in its line.
    std::size_t running(const std::string& key) const;
    std::size_t waiting(const std::string& key) const;

    const Settings& settings() const noexcept { return settings_; }
    // The room of the answers' heads, over every owner (settings().heads).
    const std::shared_ptr<HeadRoom>& heads() const noexcept { return heads_; }

private:
    std::shared_ptr<Owner> owner_of(const AnswerOwner& owner);
    void refused(Owner& owner);
    void give_back(const std::shared_ptr<Owner>& owner);
    void leave_line(Owner& owner);
    void hand_on_or_free(Owner& owner);
    void forget_if_idle(const Owner& owner);

    const Settings settings_;
    const std::shared_ptr<HeadRoom> heads_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Owner>> owners_;  // those with answers in progress or waiting
};

}  // namespace zav::server
