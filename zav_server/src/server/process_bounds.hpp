#pragma once
// The process's bounds: every share of what the process holds that is one for the whole
// process (its descriptors, the meters' connections, ...), built once by start-up after it has
// raised the open-files limit, held by the application state and handed down from there to
// each user (the polling engine, the scheduler, the front, the route handlers, the live
// channel). Nothing makes one on first use: a test builds its own.
//
// A new bound is a member here: a shared object for a share that its users take places of, or
// a settings struct (with its defaults and their reasons) for a bound its user builds from
// them; make() fills it, and start-up's users are handed the member they need.

#include "auth/hashing_settings.hpp"
#include "db/event_log_queue.hpp"
#include "db/journal_writer.hpp"
#include "server/answer_places.hpp"
#include "server/live_texts.hpp"
#include "server/month_summaries_settings.hpp"
#include "server/rebuild_places.hpp"
#include "server/subscription_ledger.hpp"
#include "system/descriptors.hpp"
#include "tcp_poller/active_polls.hpp"
#include "tcp_poller/meter_share.hpp"
#include "tcp_poller/session_log.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace zav::server {

// The settings of the bounds, one struct per area, each with its defaults and their reasons.
struct BoundsSettings {
    // An owner's list answers (its open_files is set from the descriptor shares).
    AnswerPlacesSettings answer_places{};
    // What the live channel's queued texts weigh at most, over all its connections.
    std::size_t live_texts = live_texts_most;
    // The meters' share: the places kept for the operators' interactive polls.
    tcp_poller::MeterShareSettings meter_share{};
    // An operator's interactive polls waiting or running, per account and in sum.
    tcp_poller::OperatorPollLimits operator_polls{};
    // The event log's write queue: its entries and its writers.
    db::EventLogSettings event_log{};
    // The scheduler journal's writer: the lines and bytes it holds, its inserts' retry.
    db::JournalWriterSettings journal_writer{};
    // What each poll's protocol log keeps as it runs and stores, and its insert's retry.
    tcp_poller::ProtocolLogSettings protocol_log{};
    // The devices the live channel's clients follow, per connection, per account and in sum.
    SubscriptionBounds subscriptions{};
    // The reading-status summaries: how long one month's text serves and how many are kept
    // (the route table makes the summaries with them, api/month_summaries.hpp).
    MonthSummariesSettings month_summaries{};
    // The password hashing: its threads, its places per address and in sum, a hash's longest
    // wait (auth/password.hpp).
    auth::HashingSettings hashing{};
    // The archive-status rebuilds: one an account, two under way in sum, a wait's patience.
    RebuildPlacesSettings rebuilds{};
};

struct ProcessBounds {
    // What the bounds below were made from.
    BoundsSettings settings;
    // The process's limit of open descriptors, read once (after start-up raised it); none: no
    // limit.
    std::optional<std::size_t> descriptor_limit;
    // The parts of that limit kept for the server's own work: the front's reserve, the
    // answers' temporary files, the meters' connections.
    system::DescriptorShares descriptors;
    // The meters' connections open at once (descriptors.meter_connections places): the polling
    // engine's polls and the rules' runs take their places in it.
    std::shared_ptr<tcp_poller::MeterShare> meter_share;
    // The list answers in progress, waiting and in files, per owner (an account or a client's
    // network), and their files open over the process (descriptors.answer_files): the list
    // routes' handlers take a place for each answer (api/array_answer.hpp).
    std::shared_ptr<AnswerPlaces> answer_places;
    // The texts the live channel's connections queue, each counted once, and what they weigh
    // together (settings.live_texts): the live endpoint lists every connection's queue in it.
    std::shared_ptr<LiveTexts> live_texts;
    // The event log's write queue (db::event_log_limits): the entries waiting for their write,
    // the writes at once and the counts of the entries journaled without waiting. The handlers'
    // database handle carries it (AppState::db, Database::with_event_log).
    std::shared_ptr<db::EventLogQueue> event_log;
    // The devices the live channel's connections follow, by account and in sum
    // (settings.subscriptions): the live endpoint counts every connection's subscriptions in it.
    std::shared_ptr<SubscriptionLedger> subscriptions;
    // The password hashing's threads and places (settings.hashing): login, registration and the
    // user routes that set a password take a place of their client's address in it.
    std::shared_ptr<auth::HashingPool> hashing;
    // The archive-status rebuilds waiting or under way, per account and in sum
    // (settings.rebuilds): the rebuild route takes a place of its caller's account in it.
    std::shared_ptr<RebuildPlaces> rebuilds;

    // The bounds of a process whose open-files limit is `descriptor_limit`.
    static ProcessBounds make(std::optional<std::size_t> descriptor_limit, BoundsSettings settings = {});
};

}  // namespace zav::server
