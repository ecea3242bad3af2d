#include "scheduler/run_devices.hpp"

#include "db/archive_status.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zav::scheduler {

namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_server::scheduler");
    return logger;
}

// Each device once, where it is first listed: a device listed twice is polled once.
std::vector<Uuid> without_repeats(std::vector<Uuid> devices) {
    std::unordered_set<Uuid> seen;
    seen.reserve(devices.size());
    std::erase_if(devices, [&](const Uuid& id) { return !seen.insert(id).second; });
    return devices;
}

// A place among the runs' page reads under way, taken; given back when it goes.
class ReadingPlace {
public:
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

RunDevices::RunDevices(Scheduler& scheduler, const PollSchedule& rule)
    : scheduler_(scheduler), rule_(rule), listed_(without_repeats(rule.device_ids)) {
    if (rule.device_type_filter && !rule.device_type_filter->empty()) {
        filter_ = db::device_types_filter(*rule.device_type_filter);
        if (listed_.empty()) filter_->push_back({"enabled", true});
    }
    // Neither a list nor a filter: no device.
    ended_ = listed_.empty() && !filter_;
}

RunDevices::~RunDevices() { hold({}); }

void RunDevices::restart() {
    hold({});
    listed_read_ = 0;
    after_.reset();
    ended_ = listed_.empty() && !filter_;
    left_out_ = 0;
}

void RunDevices::hold(std::vector<Uuid> page) {
    scheduler_.device_lists->remove(page_.size());
    page_ = std::move(page);
    taken_ = 0;
    scheduler_.device_lists->add(page_.size());
}

boost::asio::awaitable<std::optional<Uuid>> RunDevices::next() {
    while (taken_ == page_.size()) {
        if (ended_) co_return std::nullopt;
        auto read = read_page();
        co_await std::move(read);
    }
    co_return page_[taken_++];
}

boost::asio::awaitable<void> RunDevices::read_page() {
    hold({});
    auto readers = scheduler_.device_lists->readers;
    auto rule = rule_.id.to_string();
    auto take = readers->take(rule);
    co_await std::move(take);
    const ReadingPlace place(std::move(readers), std::move(rule));
    const std::size_t size = std::max<std::size_t>(1, scheduler_.device_lists->page);
    std::vector<Uuid> page;
    if (listed_.empty()) {
        auto find = db::find_device_id_page(scheduler_.runs_db, *filter_, after_, static_cast<std::int64_t>(size));
        auto found = co_await std::move(find);
        page = std::move(found.ids);
        after_ = std::move(found.after);
        ended_ = page.size() < size;
    } else {
        const std::size_t last = std::min(listed_.size(), listed_read_ + size);
        page.assign(listed_.begin() + static_cast<std::ptrdiff_t>(listed_read_),
                    listed_.begin() + static_cast<std::ptrdiff_t>(last));
        listed_read_ = last;
        ended_ = last == listed_.size();
        if (filter_) {
            auto find = db::find_listed_device_ids(scheduler_.runs_db, std::move(page), *filter_);
            page = co_await std::move(find);
        }
    }
    if (rule_.poll_period.kind == PollPeriod::CurrentMonth && !page.empty()) {
        auto drop = drop_complete(page);
        co_await std::move(drop);
    }
    hold(std::move(page));
}

// Leaves out the devices whose hourly archive of the local month is complete up to today.
boost::asio::awaitable<void> RunDevices::drop_complete(std::vector<Uuid>& page) {
    const CivilDateTime today = scheduler_.clock->now().to_local();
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
        co_return;
    }
    std::unordered_set<Uuid> complete;
    for (const auto& s : statuses) {
        if (s.data_type == records::PollDataType::Hourly && records::archive_hour_entries(s) >= threshold) {
            complete.insert(s.device_id);
        }
    }
    const std::size_t before = page.size();
    std::erase_if(page, [&](const Uuid& id) { return complete.contains(id); });
    left_out_ += before - page.size();
}

}  // namespace zav::scheduler
