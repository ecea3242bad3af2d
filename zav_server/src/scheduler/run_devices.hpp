#pragma once
// The devices of a rule's run, read a page at a time as the run sends their polls. The rule's
// list, each device once where it is first listed; with a type filter, those of the listed
// devices that are of those types; a type filter without a list, the enabled devices of those
// types in the order of their "_id" (the order in which they were stored). A rule that polls
// the current month leaves out, page by page, the devices whose hourly archive of the month is
// complete up to today.
//
// Each page is read through a database cursor with a projection of the ids alone, so a run
// never holds a device's document: between its reads it holds one page of ids, at most
// RunDeviceLists::page (the scheduler's), and the runs under way hold in sum one page each,
// counted in RunDeviceLists. A rule's own list is part of the rule, which the run holds anyway.

#include "db/records.hpp"
#include "records/poll_schedule.hpp"
#include "scheduler/scheduler.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace zav::scheduler {

class RunDevices {
public:
    // Reads nothing before the first next(). `rule` outlives the object.
    RunDevices(Scheduler& scheduler, const PollSchedule& rule);
    ~RunDevices();
    RunDevices(const RunDevices&) = delete;
    RunDevices& operator=(const RunDevices&) = delete;

    // The next device, none after the last; reads the next page when the one held is used up.
    // A failed read is thrown (a failed check of the archive's completeness is logged, and the
    // page's devices kept).
    boost::asio::awaitable<std::optional<Uuid>> next();
    // Starts again from the first device.
    void restart();
    // The devices left out as complete since the start.
    std::size_t left_out() const noexcept { return left_out_; }

private:
    boost::asio::awaitable<void> read_page();
    boost::asio::awaitable<void> drop_complete(std::vector<Uuid>& page);
    void hold(std::vector<Uuid> page);

    Scheduler& scheduler_;
    const PollSchedule& rule_;
    std::vector<Uuid> listed_;             // the rule's list, each device once
    std::optional<db::Doc> filter_;        // the type filter's, when the rule has one
    std::size_t listed_read_ = 0;          // how much of the list was read
    std::optional<bson::Document> after_;  // where the next page of a type filter starts
    bool ended_ = false;                   // the last page was read
    std::vector<Uuid> page_;
    std::size_t taken_ = 0;  // how much of the page was taken
    std::size_t left_out_ = 0;
};

}  // namespace zav::scheduler
