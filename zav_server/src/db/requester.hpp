#pragma once
// Whose the database operations of a request are, and whether its client is still there: the
// owner whose turn they take at the database's threads (db/driver.hpp), and the drop of what
// a client that has gone left queued.
//
//     auto requester = std::make_shared<db::Requester>(owner_key);
//     auto db = state.db.for_requester(requester);   // its operations in the owner's turn
//     ...                                            // once the client has gone:
//     requester->gone();                             // its queued reads dropped (ClientGone)

#include "error/error.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zav::db {

namespace detail {
struct BlockingCall;
class RequesterCalls;
}  // namespace detail

// The error a request's operation gets when it is dropped, or refused before it is queued,
// because the request's client has gone (Requester::gone). Not a DbError: the database was
// not asked, and no retry of a write is worth it.
class ClientGone : public zav::Error {
public:
    ClientGone() : zav::Error("клиент ушёл, не дождавшись ответа базы данных") {}
};

// The requester of the operations of a handle (Database::for_requester). Shared by the request's
// handle, its copies and its calls; any thread may call it.
class Requester {
public:
    explicit Requester(std::string owner) : owner_(std::move(owner)) {}
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    // Whose turns its operations take: an account, or a client's address (api/answer_places.hpp).
    const std::string& owner() const noexcept { return owner_; }

    // Its client has gone. Until one of its operations that may write has begun, its operations
    // not yet begun are dropped (their callers get ClientGone at once) and later ones are
    // refused so; a read under way ends as it would. Once a write has begun, nothing of the
    // request is dropped: its work goes on to its end (the change and what is stored with it,
    // its audit entry), as it would had the client stayed.
    void gone();
    // gone() has been called and no write has begun: its operations are dropped.
    bool dropping() const;

private:
    friend class detail::RequesterCalls;
    const std::string owner_;
    mutable std::mutex mutex_;
    bool gone_ = false;
    bool wrote_ = false;
    // Its calls queued and not yet begun (those gone expire), for gone() to drop.
    std::vector<std::weak_ptr<detail::BlockingCall>> queued_;
};

}  // namespace zav::db
