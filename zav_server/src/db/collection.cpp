// The operations of one collection, each on the database's blocking threads in its line.

#include "db/driver.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace zav::db {

using detail::blocking;
using detail::CursorPtr;
using detail::find_options;
using detail::Reply;
using detail::throw_error;
using State = detail::Target;

// ---- Collection -------------------------------------------------------------------------
//
// The members hand copies of the state and the name to the coroutines below, so that a
// task may outlive the Collection object it came from (tasks start only when awaited).

Collection::Collection(const Database& database, std::string name)
    : state_(database.state_),
      name_(std::move(name)),
      background_(database.background_),
      completing_(database.completing_),
      requester_(database.requester_) {}

// Bundles what one call needs to know about the Database it came from. Methods that just read pass
// true, the writing ones leave `reads` at its default, and aggregate() decides it from its
// pipeline.
detail::Target Collection::target(bool reads) const {
    return detail::Target{state_, background_, completing_, requester_, reads};
}

namespace {

// A missing key and a value that is not a number both give 0, so a caller cannot tell them from a
// real count of 0. Integers of either width and doubles are accepted, as servers differ in the
// type they send.
std::int64_t reply_count(const bson_t* reply, const char* key) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
    return 0;
}

// Reads the driver's summary of a replace or update. "upsertedId" is there just when an upsert
// inserted a document; otherwise `upserted_id` keeps its default.
UpdateResult update_result(const bson_t* reply) {
    UpdateResult result;
    result.matched = reply_count(reply, "matchedCount");
    result.modified = reply_count(reply, "modifiedCount");
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply, "upsertedId")) {
        zav::bson::Document id;
        // A BSON value cannot stand outside a document, so the id is wrapped as {"_id": value}. It
        // keeps its type, whether an object id, a text or a number.
        bson_append_iter(id.get(), "_id", 3, &it);
        result.upserted_id = std::move(id);
    }
    return result;
}

// Reads the cursor to its end and keeps the whole result in memory. Each document is copied
// because the one the driver hands out is valid just until the next mongoc_cursor_next.
std::vector<zav::bson::Document> drain(mongoc_cursor_t* cursor) {
    std::vector<zav::bson::Document> result;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) result.emplace_back(bson_copy(doc));
    // mongoc_cursor_next returns false both at the end and on a failure. Without this check a
    // result cut short by an error would pass for a complete one.
    detail::check_cursor(cursor);
    return result;
}

awaitable<std::vector<zav::bson::Document>> do_find(State state, std::string name, zav::bson::Document query,
                                                    zav::bson::Document opts) {
    // The lambda owns the name, the query and the options, so they stay valid on the database
    // thread for as long as the cursor uses them, whatever becomes of the awaiting caller.
    auto task = blocking(state, [state, name = std::move(name), query = std::move(query),
                                 opts = std::move(opts)](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        // Creating the cursor sends nothing yet and reports no error here: the query goes out with
        // the first mongoc_cursor_next, and a bad filter or a lost connection shows in drain()'s
        // check. Declared last, the cursor is destroyed before the collection handle.
        CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), query.get(), opts.get(), nullptr));
        return drain(cursor.get());
    });
    co_return co_await std::move(task);
}

// Relies on its caller having put a limit of 1 into `opts`: do_find drains whatever matches, and
// just the first document is kept here.
awaitable<std::optional<zav::bson::Document>> do_find_one(State state, std::string name, zav::bson::Document query,
                                                          zav::bson::Document opts) {
    auto task = do_find(std::move(state), std::move(name), std::move(query), std::move(opts));
    auto found = co_await std::move(task);
    if (found.empty()) co_return std::nullopt;
    co_return std::move(found.front());
}

awaitable<std::int64_t> do_count(State state, std::string name, zav::bson::Document query) {
    auto task = blocking(state, [state, name = std::move(name), query = std::move(query)](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        Reply reply;
        bson_error_t error;
        // The driver counts the matching documents with an aggregation, not from the collection's
        // metadata, so the number is exact but costs a walk over the matches or their index
        // entries.
        const std::int64_t n =
            mongoc_collection_count_documents(collection.get(), query.get(), nullptr, nullptr, &reply.doc, &error);
        // A negative count is the driver's sign of failure; 0 is a valid answer for a filter that
        // matches nothing.
        if (n < 0) throw_error(error, &reply.doc);
        return n;
    });
    co_return co_await std::move(task);
}

// Walks the matches without collecting them: besides the driver's current batch, one copied
// document is held at a time. An exception from the driver's side reaches the awaiting caller
// through the task, after `each` may already have seen some documents.
awaitable<void> do_for_each(State state, std::string name, zav::bson::Document query, zav::bson::Document opts,
                            std::function<void(const zav::bson::Document&)> each) {
    auto task = blocking(state, [state, name = std::move(name), query = std::move(query), opts = std::move(opts),
                                 each = std::move(each)](mongoc_client_t* client, detail::CallerLink& caller) {
        auto collection = detail::open_collection(client, *state, name);
        CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), query.get(), opts.get(), nullptr));
        const bson_t* doc;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            detail::note_answer(*state);
            // `each` writes into its caller's frame: never once the caller has given up.
            zav::bson::Document copy(bson_copy(doc));
            // False means the caller no longer waits. Leaving here destroys the unfinished cursor,
            // which also ends it on the server, and skips the error check, as nobody is left to
            // receive its result.
            if (!caller.while_waiting([&] { each(copy); })) return;
        }
        // Reached just when mongoc_cursor_next has returned false, so this tells a finished walk
        // from one broken off by an error.
        detail::check_cursor(cursor.get());
    });
    co_await std::move(task);
}

// Finds and changes one document in a single server operation, so no other write can come between
// the two. The result is the document as it stands after the update, or none when nothing matched
// and `upsert` is false.
awaitable<std::optional<zav::bson::Document>> do_find_one_and_update(State state, std::string name,
                                                                     zav::bson::Document query,
                                                                     zav::bson::Document update, bool upsert) {
    auto task =
        blocking(state,
                 [state, name = std::move(name), query = std::move(query), update = std::move(update),
                  upsert](mongoc_client_t* client) -> std::optional<zav::bson::Document> {
                     auto collection = detail::open_collection(client, *state, name);
                     // The driver's options are a C object to be freed by hand; the deleter does
                     // so on each way out, including the throw below.
                     std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)>
                         opts(mongoc_find_and_modify_opts_new(), &mongoc_find_and_modify_opts_destroy);
                     mongoc_find_and_modify_opts_set_update(opts.get(), update.get());
                     // Without this flag the server hands back the document as it was before the
                     // update, and an upsert that inserts would come back as no document.
                     auto flags = MONGOC_FIND_AND_MODIFY_RETURN_NEW;
                     // `|` on two values of the plain enum gives an int, hence the cast back to
                     // the enum type.
                     if (upsert)
                         flags = static_cast<mongoc_find_and_modify_flags_t>(flags | MONGOC_FIND_AND_MODIFY_UPSERT);
                     mongoc_find_and_modify_opts_set_flags(opts.get(), flags);
                     Reply reply;
                     bson_error_t error;
                     if (!mongoc_collection_find_and_modify_with_opts(collection.get(), query.get(), opts.get(),
                                                                      &reply.doc, &error))
                         throw_error(error, &reply.doc);
                     bson_iter_t it;
                     // The server puts null into "value" when no document matched and none was
                     // inserted. That is an ordinary outcome, not an error, and becomes nullopt.
                     if (!bson_iter_init_find(&it, &reply.doc, "value") || !BSON_ITER_HOLDS_DOCUMENT(&it))
                         return std::nullopt;
                     std::uint32_t length = 0;
                     const std::uint8_t* data = nullptr;
                     bson_iter_document(&it, &length, &data);
                     // `data` points into the reply, which is destroyed as the lambda returns, so
                     // the bytes are copied into a document of their own.
                     return zav::bson::Document(bson_new_from_data(data, length));
                 });
    co_return co_await std::move(task);
}

// The result carries no id: a caller that must know the "_id" of what it stores has to set it
// beforehand, for example with with_own_id().
awaitable<void> do_insert_one(State state, std::string name, zav::bson::Document document) {
    auto task =
        blocking(state, [state, name = std::move(name), document = std::move(document)](mongoc_client_t* client) {
            auto collection = detail::open_collection(client, *state, name);
            Reply reply;
            bson_error_t error;
            if (!mongoc_collection_insert_one(collection.get(), document.get(), nullptr, &reply.doc, &error))
                throw_error(error, &reply.doc);
        });
    co_await std::move(task);
}

// A refusal of one document of an insert-many: the document's object id, and the server's
// code and text.
struct Refusal {
    // Kept as std::array, whose built-in ordering lets throw_refusal_not_stored sort and search
    // the ids.
    std::array<std::uint8_t, 12> id;
    // Stays 0 when the server's entry has no numeric code.
    std::uint32_t code = 0;
    std::string message;
};

// The object id of the "_id" of `document`; none when it has another or none.
std::optional<std::array<std::uint8_t, 12>> object_id(const zav::bson::Document& document) {
    bson_iter_t id;
    if (!bson_iter_init_find(&id, document.get(), "_id") || !BSON_ITER_HOLDS_OID(&id)) return std::nullopt;
    std::array<std::uint8_t, 12> bytes;
    // bson_iter_oid points into the document's own buffer; copying the 12 bytes lets the id
    // outlive it.
    std::memcpy(bytes.data(), bson_iter_oid(&id)->bytes, bytes.size());
    return bytes;
}

// The refusals of single documents of `documents` that `reply` holds, when that is all it
// holds; none when it also holds a write concern error, or a write error that names no
// document of `documents` with an object id, or no write error at all (then the server
// refused the whole command: shutting down, no longer primary, out of time).
std::optional<std::vector<Refusal>> document_refusals(const bson_t* reply,
                                                      const std::vector<zav::bson::Document>& documents) {
    bson_iter_t iter, entry;
    // The second bson_iter_next-style test matters: an empty "writeConcernErrors" array does not
    // count as an error. One entry is enough to give up, because then even the documents that were
    // not refused may not be stored as firmly as asked.
    if (bson_iter_init_find(&iter, reply, "writeConcernErrors") && bson_iter_recurse(&iter, &entry) &&
        bson_iter_next(&entry))
        return std::nullopt;
    std::vector<Refusal> refusals;
    if (!bson_iter_init_find(&iter, reply, "writeErrors") || !bson_iter_recurse(&iter, &entry)) return std::nullopt;
    while (bson_iter_next(&entry)) {
        bson_iter_t field;
        if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !bson_iter_recurse(&entry, &field)) return std::nullopt;
        // Stands for "no index seen" and is turned away by the range check below, so an entry
        // without an index makes the whole reply unusable.
        std::int64_t at = -1;
        Refusal refusal;
        // The fields may come in any order, and those not needed here are passed over.
        while (bson_iter_next(&field)) {
            const std::string_view key = bson_iter_key(&field);
            if (key == "index" && BSON_ITER_HOLDS_NUMBER(&field)) at = bson_iter_as_int64(&field);
            if (key == "code" && BSON_ITER_HOLDS_NUMBER(&field))
                refusal.code = static_cast<std::uint32_t>(bson_iter_as_int64(&field));
            if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) refusal.message = bson_iter_utf8(&field, nullptr);
        }
        // "index" counts from 0 in the order the documents were sent: with 3 documents, 2 is the
        // last valid one and 3 gives nullopt. The check comes before the cast is used to reach
        // into `documents`.
        if (at < 0 || static_cast<std::size_t>(at) >= documents.size()) return std::nullopt;
        const auto id = object_id(documents[static_cast<std::size_t>(at)]);
        // One refused document without an object id spoils the whole reply: it could not be looked
        // up afterwards, so its refusal might go unnoticed.
        if (!id) return std::nullopt;
        refusal.id = *id;
        refusals.push_back(std::move(refusal));
    }
    // An empty "writeErrors" array names no document, so the failure must have another cause and
    // is left to the caller to throw.
    if (refusals.empty()) return std::nullopt;
    return refusals;
}

// {"_id": {"$in": [the refused documents' ids]}}.
zav::bson::Document refused_ids_query(const std::vector<Refusal>& refusals) {
    zav::bson::Document query;
    bson_t in_doc, ids;
    // The nested documents are written straight into the buffer of `query`. Until each is ended,
    // innermost first, nothing else may be appended to its parent.
    bson_append_document_begin(query.get(), "_id", 3, &in_doc);
    bson_append_array_begin(&in_doc, "$in", 3, &ids);
    std::uint32_t n = 0;
    for (const auto& refusal : refusals) {
        char key_buffer[16];
        const char* key = nullptr;
        // BSON arrays are documents keyed "0", "1", "2" and so on, so the third refusal gets the
        // key "2". `key` points either to a constant text of the library or into `key_buffer`,
        // which has room for the ten digits of the largest value.
        const auto key_length = bson_uint32_to_string(n++, &key, key_buffer, sizeof key_buffer);
        bson_oid_t oid;
        std::memcpy(oid.bytes, refusal.id.data(), refusal.id.size());
        bson_append_oid(&ids, key, static_cast<int>(key_length), &oid);
    }
    bson_append_array_end(&in_doc, &ids);
    bson_append_document_end(query.get(), &in_doc);
    return query;
}

// The first of `refusals` whose document the collection does not hold (`stored` holds the
// "_id" documents of those it holds), thrown; returns when there is none.
void throw_refusal_not_stored(const std::vector<Refusal>& refusals, const std::vector<zav::bson::Document>& stored) {
    std::vector<std::array<std::uint8_t, 12>> held;
    for (const auto& s : stored) {
        // Documents whose "_id" is no object id are skipped; they cannot match a refusal, which
        // always has one.
        if (auto id = object_id(s)) held.push_back(*id);
    }
    // The binary search below needs this order.
    std::sort(held.begin(), held.end());
    // Goes through the refusals in the order of the server's reply. If A and B were refused and
    // just A is stored, B's message and code are thrown; a document refused for a duplicate in
    // some other unique index is thrown this way too, as its own id is not found.
    for (const auto& refusal : refusals) {
        if (!std::binary_search(held.begin(), held.end(), refusal.id))
            throw DbError(refusal.message, MONGOC_ERROR_SERVER, refusal.code);
    }
}

// An ordered insert-many (stopping at the first refused document), or with `repeatable`
// the unordered one of Collection::insert_many_repeatable.
awaitable<std::int64_t> do_insert_many(State state, std::string name, SharedDocuments shared, bool repeatable) {
    // An empty list is answered at once, without taking a database thread.
    if (shared->empty()) co_return 0;
    auto task = blocking(state, [state, name = std::move(name), shared = std::move(shared),
                                 repeatable](mongoc_client_t* client) {
        const auto& documents = *shared;
        auto collection = detail::open_collection(client, *state, name);
        // The driver wants an array of pointers. They point into the shared list, which the lambda
        // keeps alive, so no document is copied.
        std::vector<const bson_t*> pointers;
        pointers.reserve(documents.size());
        for (const auto& d : documents) pointers.push_back(d.get());
        // Unordered, the server tries each document even after a refusal, so the reply names all
        // the refused ones. With the ordered default it would stop at the first, and the rest
        // would be neither stored nor named, which would make the count returned at the end false.
        const auto opts = repeatable ? to_bson(Doc{{"ordered", false}}) : zav::bson::Document();
        Reply reply;
        bson_error_t error;
        if (mongoc_collection_insert_many(collection.get(), pointers.data(), pointers.size(), opts.get(), &reply.doc,
                                          &error)) {
            return reply_count(&reply.doc, "insertedCount");
        }
        // Of a repeatable insert, the server's refusals of single documents are looked at; any
        // other failure (the way to the server, the whole command refused, a write concern)
        // is thrown, the caller's to try again.
        const auto refusals =
            repeatable && error.domain == MONGOC_ERROR_SERVER ? document_refusals(&reply.doc, documents) : std::nullopt;
        // An ordered insert that failed always ends here, since `refusals` is filled just for a
        // repeatable one.
        if (!refusals) throw_error(error, &reply.doc);
        // The inserted count of such a reply is not to be trusted (some servers count the
        // refused documents too): the refused documents' ids are looked up instead.
        const auto query = refused_ids_query(*refusals);
        // The ids are all the comparison needs, so the stored documents are not sent back whole.
        const auto projection = to_bson(Doc{{"projection", Doc{{"_id", 1}}}});
        CursorPtr cursor(mongoc_collection_find_with_opts(collection.get(), query.get(), projection.get(), nullptr));
        // A failure of the lookup itself is thrown by drain(), so the insert is not reported as
        // done unless the ids were really seen.
        throw_refusal_not_stored(*refusals, drain(cursor.get()));
        // Counts the documents now stored, not those this call added: of 5 sent, with 2 refused
        // but found under their ids from an earlier attempt, the result is 5. This needs each
        // document to carry the same "_id" at every attempt.
        return static_cast<std::int64_t>(documents.size());
    });
    co_return co_await std::move(task);
}

// Chooses the driver call in do_update. A replacement is a whole document, while the two updates
// take operators such as "$set"; the driver refuses one given in place of the other.
enum class UpdateKind { replace_one, update_one, update_many };

awaitable<UpdateResult> do_update(State state, std::string name, UpdateKind kind, zav::bson::Document query,
                                  zav::bson::Document change, bool upsert) {
    auto task = blocking(state, [state, name = std::move(name), kind, query = std::move(query),
                                 change = std::move(change), upsert](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        // Without `upsert` the options are an empty document, and a filter that matches nothing
        // leaves the collection unchanged with a matched count of 0.
        const auto opts = upsert ? to_bson(Doc{{"upsert", true}}) : zav::bson::Document();
        Reply reply;
        bson_error_t error;
        bool ok = false;
        switch (kind) {
            case UpdateKind::replace_one:
                ok = mongoc_collection_replace_one(collection.get(), query.get(), change.get(), opts.get(), &reply.doc,
                                                   &error);
                break;
            case UpdateKind::update_one:
                ok = mongoc_collection_update_one(collection.get(), query.get(), change.get(), opts.get(), &reply.doc,
                                                  &error);
                break;
            case UpdateKind::update_many:
                ok = mongoc_collection_update_many(collection.get(), query.get(), change.get(), opts.get(), &reply.doc,
                                                   &error);
                break;
        }
        if (!ok) throw_error(error, &reply.doc);
        return update_result(&reply.doc);
    });
    co_return co_await std::move(task);
}

// Returns how many documents went; 0 for a filter without a match is no error. With `many` false
// at most one is deleted, even when more match.
awaitable<std::int64_t> do_delete(State state, std::string name, zav::bson::Document query, bool many) {
    auto task =
        blocking(state, [state, name = std::move(name), query = std::move(query), many](mongoc_client_t* client) {
            auto collection = detail::open_collection(client, *state, name);
            Reply reply;
            bson_error_t error;
            const bool ok =
                many ? mongoc_collection_delete_many(collection.get(), query.get(), nullptr, &reply.doc, &error)
                     : mongoc_collection_delete_one(collection.get(), query.get(), nullptr, &reply.doc, &error);
            if (!ok) throw_error(error, &reply.doc);
            return reply_count(&reply.doc, "deletedCount");
        });
    co_return co_await std::move(task);
}

// `stages` is the pipeline as a BSON array, in the order the stages run. As with a find, errors in
// the pipeline come out while the cursor is drained.
awaitable<std::vector<zav::bson::Document>> do_aggregate(State state, std::string name, zav::bson::Document stages) {
    auto task = blocking(state, [state, name = std::move(name), stages = std::move(stages)](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        CursorPtr cursor(
            mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, stages.get(), nullptr, nullptr));
        return drain(cursor.get());
    });
    co_return co_await std::move(task);
}

// Runs on the database `state->name` and opens no collection: the command itself has to name the
// one it concerns.
awaitable<void> do_write_command(State state, zav::bson::Document command) {
    auto task = blocking(state, [state, command = std::move(command)](mongoc_client_t* client) {
        Reply reply;
        bson_error_t error;
        if (!mongoc_client_write_command_with_opts(client, state->name.c_str(), command.get(), nullptr, &reply.doc,
                                                   &error)) {
            throw_error(error, &reply.doc);
        }
    });
    co_await std::move(task);
}

awaitable<std::vector<zav::bson::Document>> do_list_indexes(State state, std::string name) {
    auto task = blocking(state, [state, name = std::move(name)](mongoc_client_t* client) {
        auto collection = detail::open_collection(client, *state, name);
        CursorPtr cursor(mongoc_collection_find_indexes_with_opts(collection.get(), nullptr));
        return drain(cursor.get());
    });
    co_return co_await std::move(task);
}

}  // namespace

// This and the methods below are plain functions, not coroutines: the filter is turned into BSON
// during the call itself, and the returned task owns all it needs. A failure of that conversion is
// therefore thrown by the call, not by the await.
awaitable<std::vector<zav::bson::Document>> Collection::find(Doc filter, FindOptions options) const {
    return do_find(target(true), name_, to_bson(filter), find_options(options));
}

awaitable<std::optional<zav::bson::Document>> Collection::find_one(Doc filter, FindOptions options) const {
    // Overrides a limit the caller may have set; do_find_one depends on it to avoid reading every
    // match.
    options.limit = 1;
    return do_find_one(target(true), name_, to_bson(filter), find_options(options));
}

awaitable<std::int64_t> Collection::count(Doc filter) const { return do_count(target(true), name_, to_bson(filter)); }

awaitable<void> Collection::for_each(Doc filter, std::function<void(const zav::bson::Document&)> each,
                                     FindOptions options) const {
    // What the walk holds at once is one batch.
    if (!options.batch_size) options.batch_size = detail::walk_batch_size;
    // A batch size chosen by the caller is kept; the default above applies just when none was
    // given.
    return do_for_each(target(true), name_, to_bson(filter), find_options(options), std::move(each));
}

awaitable<std::optional<zav::bson::Document>> Collection::find_one_and_update(zav::bson::Document filter,
                                                                              zav::bson::Document update,
                                                                              bool upsert) const {
    return do_find_one_and_update(target(), name_, std::move(filter), std::move(update), upsert);
}

awaitable<void> Collection::insert_one(zav::bson::Document document) const {
    return do_insert_one(target(), name_, std::move(document));
}

awaitable<std::int64_t> Collection::insert_many(std::vector<zav::bson::Document> documents) const {
    // Moves the list into shared, constant ownership without copying the documents. A caller that
    // may have to send the same list again can use the overload below and keep its own reference.
    return insert_many(std::make_shared<const std::vector<zav::bson::Document>>(std::move(documents)));
}

awaitable<std::int64_t> Collection::insert_many(SharedDocuments documents) const {
    return do_insert_many(target(), name_, std::move(documents), false);
}

awaitable<std::int64_t> Collection::insert_many_repeatable(std::vector<zav::bson::Document> documents) const {
    return insert_many_repeatable(std::make_shared<const std::vector<zav::bson::Document>>(std::move(documents)));
}

// Meant for documents that already carry object ids when first sent: without one, a refused
// document cannot be checked and the server's error is thrown.
awaitable<std::int64_t> Collection::insert_many_repeatable(SharedDocuments documents) const {
    return do_insert_many(target(), name_, std::move(documents), true);
}

zav::bson::Document with_own_id(const zav::bson::Document& document) {
    // An "_id" of any type counts, so calling this twice on a document does not change its id.
    if (bson_has_field(document.get(), "_id")) return document;
    // Room for the whole at once (the key "_id" with its type byte and the 12 bytes of the
    // id): a large document is not grown to the next power of two.
    zav::bson::Document out(bson_sized_new(document.get()->len + 17));
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    // The id goes in first and the other fields follow in their old order. A document of 100 bytes
    // comes out at 117: one type byte, four for "_id" with its closing zero, and twelve for the
    // id.
    bson_append_oid(out.get(), "_id", 3, &id);
    bson_concat(out.get(), document.get());
    return out;
}

awaitable<UpdateResult> Collection::replace_one(Doc filter, zav::bson::Document replacement, bool upsert) const {
    return do_update(target(), name_, UpdateKind::replace_one, to_bson(filter), std::move(replacement), upsert);
}

awaitable<UpdateResult> Collection::update_one(Doc filter, Doc update, bool upsert) const {
    return do_update(target(), name_, UpdateKind::update_one, to_bson(filter), to_bson(update), upsert);
}

awaitable<UpdateResult> Collection::update_many(Doc filter, Doc update) const {
    // The fixed false means this method never inserts: without a match it changes nothing.
    return do_update(target(), name_, UpdateKind::update_many, to_bson(filter), to_bson(update), false);
}

awaitable<std::int64_t> Collection::delete_one(Doc filter) const {
    return do_delete(target(), name_, to_bson(filter), false);
}

awaitable<std::int64_t> Collection::delete_many(Doc filter) const {
    // An empty filter matches every document, so it empties the collection.
    return do_delete(target(), name_, to_bson(filter), true);
}

namespace {

// No stage of `pipeline` stores its output ($out, $merge).
bool only_reads(const Array& pipeline) {
    return std::none_of(pipeline.begin(), pipeline.end(), [](const Value& stage) {
        // A stage that is no document cannot be judged, so it counts as one that stores. An empty
        // pipeline has no such stage and counts as reading. With a "$match" followed by "$out",
        // the second makes the whole pipeline a write.
        const auto* fields = std::get_if<Doc>(&stage.data);
        return fields == nullptr || std::any_of(fields->begin(), fields->end(), [](const Field& field) {
                   return field.key == "$out" || field.key == "$merge";
               });
    });
}

}  // namespace

awaitable<std::vector<zav::bson::Document>> Collection::aggregate(Array pipeline) const {
    // Worked out before the pipeline is turned into BSON, while its stages can still be examined
    // as values.
    const bool reads = only_reads(pipeline);
    return do_aggregate(target(reads), name_, to_bson_array(pipeline));
}

awaitable<void> Collection::create_index(IndexSpec index) const {
    Doc description{{"key", std::move(index.keys)}, {"name", std::move(index.name)}};
    // Added just when true; an index without this field is not unique by the server's default.
    if (index.unique) description.push_back({"unique", true});
    // "createIndexes" must stay the first field, since the server takes a command's name from
    // there. Asking again for an index that exists with the same description is no error.
    return do_write_command(target(),
                            to_bson(Doc{{"createIndexes", name_}, {"indexes", Array{Value(std::move(description))}}}));
}

awaitable<std::vector<zav::bson::Document>> Collection::list_indexes() const {
    return do_list_indexes(target(true), name_);
}

}  // namespace zav::db
