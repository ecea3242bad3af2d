#pragma once
// The shared application state: created once at start-up, shared by every HTTP handler
// and task. Its fields never change after creation; what changes is the content behind
// its locks and the state of the objects it refers to.

#include "async/rw_lock.hpp"
#include "auth/token.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/write_retry.hpp"
#include "live/channels.hpp"
#include "server/process_bounds.hpp"
#include "scheduler/scheduler.hpp"
#include "tcp_poller/active_polls.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace zav::server {

struct AppState {
    auth::SigningKey jwt_encoding_key;       // from the token secret's bytes (the text is not kept)
    auth::VerificationKey jwt_decoding_key;  // a separate copy of the same bytes
    std::chrono::seconds token_lifetime{auth::default_token_lifetime};
    std::filesystem::path config_path;  // the file given with -c, else the per-user file
    db::Database db;                    // carrying the event log's queue of `bounds`
    live::PollSender poll_tx;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    live::EventSender events;
    std::shared_ptr<tcp_poller::ActivePolls> active_polls;
    std::shared_ptr<async::RwLock<config::PollConfig>> poll_config;
    std::shared_ptr<async::RwLock<config::DriverSwitches>> driver_enabled;
    std::shared_ptr<async::RwLock<config::MurvoDriverConfig>> murvo_config;
    // The retry policy of the spreadsheet import's writes (its batches and its audit entry):
    // the reading inserts' own. A test sets a shorter one before its first request.
    db::DbWriteRetry import_write_retry;
    // The process's bounds, built once at start-up (server/process_bounds.hpp).
    ProcessBounds bounds;
};

// The shared pieces that start-up creates before the polling engine starts and that
// end up in AppState, with the poll-command receiver that goes to the polling engine.
struct StatePieces {
    std::string jwt_secret;
    live::PollSender poll_tx;
    live::PollReceiver poll_rx;
    live::EventSender events;
    std::shared_ptr<tcp_poller::ActivePolls> active_polls;
    std::shared_ptr<async::RwLock<config::PollConfig>> poll_config;
    std::shared_ptr<async::RwLock<config::DriverSwitches>> driver_enabled;
    std::shared_ptr<async::RwLock<config::MurvoDriverConfig>> murvo_config;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    ProcessBounds bounds;
};

// Start-up from the token secret to the scheduler: the secret (load_jwt_secret), the
// live-event channel (its first receiver dropped), the poll-command channel, the empty
// active-poll map, the three locks over copies of the configuration's sections, and the
// stopped scheduler with its part of `bounds` (which the pieces keep for AppState).
StatePieces make_state_pieces(const config::ServerConfig& config, const db::Database& db, ProcessBounds bounds);

// AppState from the pieces (the secret becomes the two keys); the receiver stays in `pieces`.
std::shared_ptr<AppState> make_app_state(StatePieces& pieces, std::filesystem::path config_path, db::Database db);

}  // namespace zav::server
