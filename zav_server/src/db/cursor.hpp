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
// Each call is a read of its own, on the database's own threads: the find of the next page
// after the sort keys of the last document handed over (the find's sort, with "_id" after it
// to break ties, or the rest of a unique index's keys where the sort's keys are among them;
// "_id" alone for a find without a sort), limited to one batch (the first page
// to one document, each after it to four times the page before) and to a page's bytes (db/driver.hpp, page_bytes), so that a write
// before the reader's position never shifts the rest: an answer carries every document that
// existed throughout its read, once. A read holds one of the cursors' slots, from its asking,
// and a client of the pool, until it ends; between two calls the cursor holds no slot, no
// client, no thread, no server cursor: the rest of its last page (a batch) at most. The slots
// are bounded well below the pool's size, so that the reads never starve the other calls, and
// taken in turn by owner (async/owner_slots.hpp), a read ahead of its client within three
// quarters of them (CursorSlots::read_ahead); a read that would go over waits, without
// blocking a thread, and that wait counts against the operation's deadline
// (limits::operation_deadline) as the wait for a database thread does. The skip of the find
// goes with its first page alone, its limit over all; a projection that leaves out "_id" or a
// sort key keeps them. How the pages are found, and why "_id" stands for the natural order:
// db/cursor.cpp.
//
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
    // A read still running drops the rest of its page when it ends.
    ~DocumentCursor();

    // Hands the next documents to `each`, on the database's threads, until `each` returns
    // false or the cursor ends. True when more documents may follow; false once the cursor
    // has ended. A failure of the find, of a batch or of `each` is thrown and ends the
    // cursor.
    enum class For { waiting_client, read_ahead };
    awaitable<bool> next(std::function<bool(const zav::bson::Document&)> each, For whom = For::waiting_client);

    // Whose answer the cursor reads (an account, a client's address): its batches take their
    // turns as that owner's. Before the first next(); by default no one's.
    void take_turns_as(std::string owner);

    // Between two reads: the bytes, as stored, of the documents received and not yet handed
    // over, the rest of the last page (within detail::page_bytes, db/driver.hpp, and one document).
    std::size_t held_bytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zav::db
