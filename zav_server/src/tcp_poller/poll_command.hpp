#pragma once
// The message on the poll-command channel: what the API, the live WebSocket and the
// scheduler ask the polling engine to do. A command is moved whole from its producer to
// the poll task that runs it.
//
// Date-times of a period are naive calendar values on the UTC wall clock: producers fill
// them from UTC fields, never from local time.

#include "async/cancellation.hpp"
#include "records/poll_data_type.hpp"
#include "tcp_poller/active_polls.hpp"
#include "tcp_poller/meter_share.hpp"
#include "time/datetime.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zav::tcp_poller {

// A calendar date and time without a zone.
using NaiveDateTime = CivilDateTime;

// Ties a regular poll to the scheduler rule that asked for it.
struct JournalContext {
    std::string rule_name;
    Uuid rule_id;
    Uuid progress_id;  // new for every command of a rule run; keys the poll's progress entry
    bool operator==(const JournalContext&) const = default;
};

// A rule's run under way as its commands see it: the run stays under way while one of them
// holds it (the scheduler's registration of the run is one).
class RunUnderWay {
public:
    virtual ~RunUnderWay() = default;
};

// What a rule's run gives each command it sends.
struct RunShare {
    // The place in the meters' share that the run took before it sent the command: the poller
    // takes none then.
    MeterShare::Slot place;
    std::shared_ptr<const RunUnderWay> run;
    // The run's stop: a command whose run has ended by the time the poller takes it up is
    // dropped unbegun.
    async::CancellationToken run_stop;
    // The end of the poll under way (its rule changed or deleted): its connection's attempts and
    // exchanges end, an exchange waiting for its answer included, and what it read stays stored.
    async::CancellationToken poll_stop;
};

// One regular poll of one device.
struct PollDevice {
    Uuid device_id;
    std::optional<std::vector<records::PollDataType>> data_types;  // absent: the regular poll chooses
    std::optional<JournalContext> journal;                         // present when a rule asked for the poll
    std::optional<NaiveDateTime> from;                             // start of the archive period
    std::optional<NaiveDateTime> to;                               // end of the archive period
    // Present when a rule's run sent the command: its share, held for as long as the command lives.
    std::shared_ptr<const RunShare> run = nullptr;
    // Present for an operator's poll-now: its account's count, its session and its stop.
    std::shared_ptr<const OperatorShare> asked_by = nullptr;
};

// One operator-driven, step-by-step poll.
struct PollDeviceInteractive {
    Uuid device_id;
    Uuid session_id;                                // used in every live event of the poll
    async::CancellationToken cancel;                // shared with the entry of active_polls under session_id
    std::vector<records::PollDataType> data_types;  // in request order
    std::optional<NaiveDateTime> from;
    std::optional<NaiveDateTime> to;
    std::optional<std::uint16_t> from_index;
    std::optional<std::uint16_t> max_records;
    bool hex_data = false;
    // The account's count and its turn among the accounts; absent: an owner of its own.
    std::shared_ptr<const OperatorShare> asked_by = nullptr;
};

// The end of a regular poll under way: its rule's change or deletion, or an operator's stop
// (a poll-now); none when nothing ends it.
std::optional<async::CancellationToken> poll_stop_of(const PollDevice& poll);

struct PollCommand {
    std::variant<PollDevice, PollDeviceInteractive> value;
};

}  // namespace zav::tcp_poller
