#pragma once
// The devices of a rule's run, read a page at a time as the run sends their polls. The rule's
// list, each device once where it is first listed; with a type filter, those of the listed ids that name a
// device of those types; a type filter without a list, the enabled devices of those types in
// the order of their "_id" (the order in which they were stored). A rule that polls the current
// month leaves out, page by page, the devices whose hourly archive of the month is complete up
// to today.
//
// A run holds one page of its devices whatever its rule lists: the rule it is given holds its
// list's first id at most (db::find_schedules_without_lists_cursor), and the list is read from
// the stored rule a page at a time (db::find_listed_page); a type filter's devices are read
// through a cursor with a projection of the ids alone. Between its reads a run holds one page of
// ids, at most RunDeviceLists::page (the scheduler's), and the runs under way hold in sum one
// page each, counted in RunDeviceLists. Each read, and each count, takes a place among the
// runs' reads (RunDeviceLists::readers) in the rule's turn; a run that ends (its stop) stops
// reading at once, its wait for a place included.

#include "db/records.hpp"
#include "db/run_counts.hpp"
#include "records/poll_schedule.hpp"
#include "scheduler/rule_runs.hpp"
#include "scheduler/scheduler.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace zav::scheduler {

class RunDevices {
public:
    // Reads nothing before the first next() or count(). `rule` outlives the object; `stop` (none:
    // never) ends its reads.
    RunDevices(Scheduler& scheduler, const PollSchedule& rule, std::shared_ptr<RunStop> stop);
    ~RunDevices();
    RunDevices(const RunDevices&) = delete;
    RunDevices& operator=(const RunDevices&) = delete;

    // The next device, none after the last or once the run has ended; reads the next page when
    // the one held is used up. A failed read is thrown (a failed check of the archive's
    // completeness is logged, and the page's devices kept).
    boost::asio::awaitable<std::optional<Uuid>> next();
    // How many devices the run selects, counted by the database (none read; those it would leave
    // out as complete counted in). 0 once the run has ended. A failed count is thrown.
    boost::asio::awaitable<std::size_t> count();
    // How many of them have a complete hourly archive of the local month up to today, counted by
    // the database; a failed count is logged, and counts none.
    boost::asio::awaitable<std::size_t> count_complete();
    // Whether the run has ended (its stop): then nothing more is read.
    bool run_ended() const noexcept;

private:
    // Takes a place among the runs' reads, in the rule's turn; false when the run ended first.
    boost::asio::awaitable<bool> take_place();
    db::RunSelection selection() const;
    boost::asio::awaitable<std::size_t> count(bool complete);
    boost::asio::awaitable<void> read_page();
    boost::asio::awaitable<std::vector<Uuid>> read_listed(std::size_t size);
    boost::asio::awaitable<void> drop_complete(std::vector<Uuid>& page);
    void hold(std::vector<Uuid> page);

    Scheduler& scheduler_;
    const PollSchedule& rule_;
    std::shared_ptr<RunStop> stop_;
    bool lists_ = false;                   // the rule lists devices by id
    std::optional<db::Doc> filter_;        // the type filter's, when the rule has one
    std::int64_t listed_read_ = 0;         // how much of the stored list was read
    std::optional<bson::Document> after_;  // where the next page of a type filter starts
    bool ended_ = false;                   // the last page was read
    std::vector<Uuid> page_;
    std::size_t taken_ = 0;  // how much of the page was taken
};

}  // namespace zav::scheduler
