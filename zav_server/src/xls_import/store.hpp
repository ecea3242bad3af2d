#pragma once
// Storing the devices of an uploaded spreadsheet in bounded memory: the file is checked as a
// whole first, then its rows are converted and inserted a bounded batch at a time, so that
// what an import holds beside the upload is one batch, whatever the file holds. Imports run
// one at a time in a server: the next waits for the turn of the one running.
//
//     auto turn = co_await take_import_turn();            // nullopt: still busy after the patience
//     auto outcome = co_await store_devices(db, bytes);   // throws XlsImportError before storing
//
// Each batch is its own database operation with its own deadline: an import the database
// keeps accepting is never cut off by the deadline, however long it takes as a whole. A batch
// the database does not answer (stopped, frozen, away) is tried again under the retry policy
// of the reading inserts (db::DbWriteRetry), so an import outlasts the pauses a poll does.

#include "async/rw_lock.hpp"
#include "db/database.hpp"
#include "db/write_retry.hpp"
#include "records/event_log.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav::xls_import {

// The bounds of one insert. A device of an ordinary sheet takes about 1 KiB beside its
// stored document, so a full batch holds a few MiB at most; a batch of larger devices
// ends at `batch_bytes` of their text.
struct BatchLimits {
    std::size_t batch_devices = 1000;
    std::size_t batch_bytes = 4 * 1024 * 1024;
};

// What an import did.
struct StoredDevices {
    std::uint64_t rows = 0;    // the devices the file gives
    std::uint64_t stored = 0;  // the devices of this import the database holds
    // False when the database did not answer the count after a failed batch within the
    // retry policy: `stored` then counts the batches it acknowledged, and part of the failed
    // one may have been stored too.
    bool stored_exact = true;
    std::vector<std::string> errors;     // per-row failures; no step fails for one row
    std::optional<std::string> failure;  // the database error that stopped the insert
    // The sheet's number of the row whose device the database refused (a refusal that every
    // try would meet: a device document larger than the database takes), named in `failure`.
    std::optional<std::uint64_t> refused_row;
};

struct ImportTurnState {};
// Held while an import runs; the next import's turn comes when it is released.
using ImportTurn = async::RwLock<ImportTurnState>::WriteGuard;

// How long an import waits for its turn: the database's operation deadline, so that a
// client waits no longer for a busy import than for any other answer of the database. Tests
// may shorten it.
std::chrono::milliseconds import_turn_patience();
void set_import_turn_patience(std::chrono::milliseconds patience);

// The server's import turn, waited for at most import_turn_patience(); nullopt when the
// import that holds it has not ended by then.
boost::asio::awaitable<std::optional<ImportTurn>> take_import_turn();

// Checks the whole file (throwing the XlsImportError of import_xls, with nothing stored),
// then converts and inserts its devices in order, batch by batch; the conversion runs on the
// CPU pool. A batch goes as one ordered insert; when the database does not answer, it is
// sent again under `retry` (unordered, its devices that an earlier try stored
// counted as stored, each device being stored once). A refusal (the server's, or the
// driver's of a device document it cannot send) is not tried again: the batch's devices are
// then stored one at a time up to the refused one, whose row the failure names. A refusal,
// or a batch given up, ends the import: the devices stored so far stay, and the outcome says
// how many they are (the failed batch counted in the database by its device ids, under the
// same retry). `retry` is the policy of all its writes (its batches, the count after a failed
// one): the reading inserts' own by default. `bytes` must outlive the call.
boost::asio::awaitable<StoredDevices> store_devices(const db::Database& db, std::string_view bytes,
                                                    db::DbWriteRetry retry = {}, BatchLimits limits = {});

// Stores the import's audit entry under `retry` (an entry an earlier, unanswered try stored
// is not stored twice). Gives the last failure's text when it was
// given up, which is logged at ERROR; nullopt when it was stored.
boost::asio::awaitable<std::optional<std::string>> store_import_entry(const db::Database& db,
                                                                      const records::EventLog& entry,
                                                                      db::DbWriteRetry retry = {});

}  // namespace zav::xls_import
