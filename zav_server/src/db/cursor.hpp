#pragma once
// A find that is read a batch at a time, as its reader asks for the next one: for answers
// that are written out while they are read, so that what is held at once is one batch
// whatever the number of documents.
//
//     auto cursor = db::DocumentCursor(db, "readings", filter, options);
//     for (bool more = true; more;) {
//         auto task = cursor.next([&](const bson::Document& d) { ...; return part.size() < 64 * 1024; });
//         more = co_await std::move(task);
//         ... send the part ...
//     }
//
// Between two calls the cursor keeps its client of the pool, and no thread: every driver
// call (the find, each further batch, the closing of a cursor left unfinished) runs on the
// database's own threads. The cursors of one database that hold a client at once are
// bounded well below the pool's size, so that the clients they keep never starve the
// other calls; a cursor that would go over waits, without blocking a thread, for one to end,
// and that wait counts against the operation's deadline (limits::operation_deadline) as the
// wait for a database thread does. A cursor between two calls is parked: one parked for a
// quarter of a second or more (CursorSettings::parked_grace), or read ahead of its client and
// asked for by a cursor whose client waits, has its slot taken back for a waiting owner holding
// fewer slots, and its find closed; one that keeps reading gives its slot way the same after a
// batch, once it has held it for that grace (four times as long while its client waits), while
// such an owner waits. Its next call takes a
// slot again and reopens the find past the documents already handed over (skip and limit kept;
// the order is the find's sort, or the collection's natural order, as a page read with skip
// would have it).
//
// Each batch says whom it is for: a client that waits for it, or a spool that reads ahead of
// a client that is not reading. The database's threads serve the first before the second,
// and among the first the answer begun last first (db/driver.hpp, Turn): so the heads of a
// crowd of long answers that nobody reads never hold back a new answer's first bytes. Read
// ahead, the cursor's owner (take_turns_as) takes its turns with the owners of the other
// cursors' batches, one batch of each in turn, so that one owner's many spools never hold back
// another's.

#include "db/database.hpp"

#include <functional>
#include <memory>
#include <string>

namespace zav::db {

class DocumentCursor {
public:
    // Nothing is sent before the first next().
    DocumentCursor(const Database& db, std::string collection, Doc filter, FindOptions options = {});
    DocumentCursor(DocumentCursor&&) noexcept;
    DocumentCursor& operator=(DocumentCursor&&) noexcept;
    // A cursor left unfinished is closed on the database's threads.
    ~DocumentCursor();

    // Hands the next documents to `each`, on the database's threads, until `each` returns
    // false or the cursor ends. True when more documents may follow; false once the cursor
    // has ended (its client is then back in the pool). A failure of the find, of a batch or
    // of `each` is thrown and ends the cursor.
    enum class For { waiting_client, read_ahead };
    awaitable<bool> next(std::function<bool(const zav::bson::Document&)> each, For whom = For::waiting_client);

    // Whose answer the cursor reads (an account, a client's address): its batches take their
    // turns as that owner's. Before the first next(); by default no one's.
    void take_turns_as(std::string owner);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zav::db
