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
// keeps accepting is never cut off by the deadline, however long it takes as a whole.

#include "async/rw_lock.hpp"
#include "db/database.hpp"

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
    // False when the database could not be asked after a failed batch: `stored` then counts
    // the batches it acknowledged, and part of the failed one may have been stored too.
    bool stored_exact = true;
    std::vector<std::string> errors;     // per-row failures; no step fails for one row
    std::optional<std::string> failure;  // the database error that stopped the insert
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
// CPU pool. A database failure ends the import: the devices stored so far stay, and the
// outcome says how many they are (counted in the database by their ids where it answers).
// `bytes` must outlive the call.
boost::asio::awaitable<StoredDevices> store_devices(const db::Database& db, std::string_view bytes,
                                                    BatchLimits limits = {});

}  // namespace zav::xls_import
