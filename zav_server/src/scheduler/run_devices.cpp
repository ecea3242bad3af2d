/*
 * Walks the device ids a rule selects: next() hands out ids from the page held and, once it is
 * used up, has read_page() fetch another from the stored list or the type filter, drop the
 * complete devices of a current-month rule and store the rest through hold(). Pages and counts
 * alike first wait for a place under the rule's id, and a ReadingPlace returns it on leaving the
 * scope. Only hold() changes page_, which keeps the shared sum in device_lists in step. The
 * reading position only moves forward and has no lock, so one object serves one pass by one caller
 * at a time.
 */
#include "scheduler/run_devices.hpp"

#include "db/archive_status.hpp"
#include "db/run_counts.hpp"
#include "db/schedules.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>

namespace zav::scheduler {

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::scheduler");
    return logger;
}

// A place among the runs' page reads under way, taken; given back when it goes.
class ReadingPlace {
public:
    // Takes no place itself: construct it only after take_place() gave true, or the destructor
    // returns a place that was never taken.
    ReadingPlace(std::shared_ptr<async::OwnerSlots> readers, std::string rule)
        : readers_(std::move(readers)), rule_(std::move(rule)) {}
    ReadingPlace(const ReadingPlace&) = delete;
    ReadingPlace& operator=(const ReadingPlace&) = delete;
    ~ReadingPlace() { readers_->give_back(rule_); }

private:
    std::shared_ptr<async::OwnerSlots> readers_;
    std::string rule_;
};

}  // namespace

RunDevices::RunDevices(Scheduler& scheduler, const PollSchedule& rule, std::shared_ptr<RunStop> stop)
    : scheduler_(scheduler), rule_(rule), stop_(std::move(stop)), lists_(!rule.device_ids.empty()) {
    if (rule.device_type_filter && !rule.device_type_filter->empty()) {
        filter_ = db::device_types_filter(*rule.device_type_filter);
        // Asked for only without a list, so this filter does not leave out a listed device for
        // being disabled.
        if (!lists_) filter_->push_back({"enabled", true});
    }
    // Neither a list nor a filter: no device.
    ended_ = !lists_ && !filter_;
}

RunDevices::~RunDevices() { hold({}); }

void RunDevices::hold(std::vector<Uuid> page) {
    // The old size must come off before page_ is replaced: going from 3 ids to 5 is remove(3),
    // then add(5).
    scheduler_.device_lists->remove(page_.size());
    page_ = std::move(page);
    taken_ = 0;
    scheduler_.device_lists->add(page_.size());
}

bool RunDevices::run_ended() const noexcept { return stop_ && stop_->ended(); }

boost::asio::awaitable<std::optional<Uuid>> RunDevices::next() {
    // A loop, because a page can come back empty with more behind it, when the filter or
    // drop_complete() removed all its ids; ended_ or the stop then decides.
    while (taken_ == page_.size()) {
        if (ended_ || run_ended()) co_return std::nullopt;
        auto read = read_page();
        co_await std::move(read);
    }
    co_return page_[taken_++];
}

namespace {

// Gives take's wait a value that unless_stopped can return in an optional. Both parameters are by
// value, so the coroutine owns them while it is suspended.
boost::asio::awaitable<bool> taken(std::shared_ptr<async::OwnerSlots> readers, std::string rule) {
    auto take = readers->take(std::move(rule));
    co_await std::move(take);
    co_return true;
}

}  // namespace

boost::asio::awaitable<bool> RunDevices::take_place() {
    auto take = unless_stopped(taken(scheduler_.device_lists->readers, rule_.id.to_string()), stop_);
    co_return (co_await std::move(take)).has_value();
}

db::RunSelection RunDevices::selection() const { return db::RunSelection{rule_.id, lists_, filter_}; }

boost::asio::awaitable<std::size_t> RunDevices::count(bool complete) {
    if (!lists_ && !filter_) co_return 0;
    auto take = take_place();
    if (!co_await std::move(take)) co_return 0;
    const ReadingPlace place(scheduler_.device_lists->readers, rule_.id.to_string());
    std::int64_t counted = 0;
    if (complete) {
        const CivilDateTime today = scheduler_.clock->now().to_local();
        auto count = db::count_complete(scheduler_.runs_db, selection(), today.year,
                                        static_cast<std::int32_t>(today.month), std::int64_t{today.day} * 24);
        counted = co_await std::move(count);
    } else {
        auto count = db::count_selected(scheduler_.runs_db, selection());
        counted = co_await std::move(count);
    }
    // A negative count would turn into a huge size_t, hence the floor of 0.
    co_return static_cast<std::size_t>(std::max<std::int64_t>(counted, 0));
}

boost::asio::awaitable<std::size_t> RunDevices::count() { return count(false); }

// A failed count is logged as a failed check of completeness is, and leaves none out.
boost::asio::awaitable<std::size_t> RunDevices::count_complete() {
    std::optional<std::string> failure;
    std::size_t complete = 0;
    try {
        auto count_now = count(true);
        complete = co_await std::move(count_now);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log().warn("Не удалось проверить archive_status: {}", *failure);
    co_return complete;
}

boost::asio::awaitable<void> RunDevices::read_page() {
    // Let go before the wait, so a run queued for a place adds no ids to the sum, and a stop or a
    // failed read leaves an empty page.
    hold({});
    auto take = take_place();
    if (!co_await std::move(take)) co_return;
    const ReadingPlace place(scheduler_.device_lists->readers, rule_.id.to_string());
    // At least 1: with a size of 0 no page would be shorter than the size, ended_ would stay false
    // and next() would loop forever.
    const std::size_t size = std::max<std::size_t>(1, scheduler_.device_lists->page);
    std::vector<Uuid> page;
    if (lists_) {
        auto read = read_listed(size);
        page = co_await std::move(read);
    } else {
        auto find = db::find_device_id_page(scheduler_.runs_db, *filter_, after_, static_cast<std::int64_t>(size));
        auto found = co_await std::move(find);
        page = std::move(found.ids);
        after_ = std::move(found.after);
        // Judged before drop_complete() shortens the page. With 200 devices and pages of 100, the
        // third read finds none and ends the walk.
        ended_ = page.size() < size;
    }
    if (rule_.poll_period.kind == PollPeriod::CurrentMonth && !page.empty()) {
        auto drop = drop_complete(page);
        co_await std::move(drop);
    }
    hold(std::move(page));
}

// The next page of the stored rule's list; with a filter, those of its ids that name a device of
// the filter.
boost::asio::awaitable<std::vector<Uuid>> RunDevices::read_listed(std::size_t size) {
    auto find = db::find_listed_page(scheduler_.runs_db, rule_.id, listed_read_, static_cast<std::int64_t>(size));
    auto listed = co_await std::move(find);
    std::vector<Uuid> page = std::move(listed.ids);
    // Position and end go by how much of the list was read, not by how many ids came back.
    listed_read_ += listed.read;
    ended_ = listed.read < static_cast<std::int64_t>(size);
    if (filter_ && !page.empty()) {
        auto keep = db::find_listed_device_ids(scheduler_.runs_db, std::move(page), *filter_);
        page = co_await std::move(keep);
    }
    co_return page;
}

// Leaves out the devices whose hourly archive of the local month is complete up to today.
boost::asio::awaitable<void> RunDevices::drop_complete(std::vector<Uuid>& page) {
    const CivilDateTime today = scheduler_.clock->now().to_local();
    // On the 5th the threshold is 120: a device with 119 hour entries is still polled, one with
    // 120 is left out.
    const std::uint64_t threshold = static_cast<std::uint64_t>(today.day) * 24;
    std::vector<records::ArchiveStatus> statuses;
    std::optional<std::string> failure;
    try {
        auto find = db::find_month_archive_status(scheduler_.runs_db, page, today.year, today.month);
        statuses = co_await std::move(find);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log().warn("Не удалось проверить archive_status: {}", *failure);
        // Returns with the page untouched, so a failed check costs extra polls rather than missed
        // devices.
        co_return;
    }
    std::unordered_set<Uuid> complete;
    for (const auto& s : statuses) {
        // Only hourly statuses count; a device without one never enters the set and stays in the
        // page.
        if (s.data_type == records::PollDataType::Hourly && records::archive_hour_entries(s) >= threshold) {
            complete.insert(s.device_id);
        }
    }
    std::erase_if(page, [&](const Uuid& id) { return complete.contains(id); });
}

}  // namespace zav::scheduler
