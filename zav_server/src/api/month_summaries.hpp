#pragma once
// One shared text of a month's summary for every caller of that month (the reading-status
// summary): many callers of one month cost one build and one text.
//
//     MonthSummaries summaries({}, [&db](std::int32_t year, std::uint32_t month) { return build(db, year, month); });
//     auto task = summaries.text(2024, 2);
//     std::shared_ptr<const std::string> text = co_await std::move(task);
//
// A caller finds the month's text if it was built less than `keep` ago; else it joins the
// build of that month in progress, if any (callers of a month that arrive while its build runs
// wait for it and share its result, or its failure); else it starts a build. The build runs
// on its own (a caller that goes away does not end it for the others). A failure is given to
// the callers that waited for that build and is not kept: the next caller builds again. At most
// `months` finished texts are kept at once, the oldest built going first. The text is shared,
// never copied: callers keep it as long as they send it. Safe from any thread.

#include "server/month_summaries_settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zav::api {

using server::MonthSummariesSettings;

class MonthSummaries : public std::enable_shared_from_this<MonthSummaries> {
public:
    using Settings = MonthSummariesSettings;
    // Builds one month's text; it may throw, on the executor it is started on.
    using Build = std::function<boost::asio::awaitable<std::string>(std::int32_t year, std::uint32_t month)>;

    // Made shared: a build in progress keeps the object.
    static std::shared_ptr<MonthSummaries> make(Settings settings, Build build);

    // The month's text, built at most `keep` ago; throws the failure of the build it waited for.
    boost::asio::awaitable<std::shared_ptr<const std::string>> text(std::int32_t year, std::uint32_t month);

    // Builds started so far, and the finished texts kept now.
    std::uint64_t builds() const;
    std::size_t kept() const;

    struct Entry;

private:
    MonthSummaries(Settings settings, Build build);
    boost::asio::awaitable<void> run_build(std::shared_ptr<Entry> entry, std::int32_t year, std::uint32_t month);
    void finished(const std::shared_ptr<Entry>& entry, std::int64_t key);
    void trim();
    std::size_t kept_locked() const;

    mutable std::mutex mutex_;
    const Settings settings_;
    const Build build_;
    std::map<std::int64_t, std::shared_ptr<Entry>> months_;  // by year * 12 + month: built, or being built
    std::uint64_t builds_ = 0;
};

}  // namespace zav::api
