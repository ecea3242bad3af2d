#include "xls_import/store.hpp"

#include "async/cpu_pool.hpp"
#include "db/records.hpp"
#include "log/log.hpp"
#include "xls_import/xls_import.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <variant>

namespace zav::xls_import {

namespace {

auto& log = zav::log::target("zav_server::xls_import");

async::RwLock<ImportTurnState>& import_turn() {
    static async::RwLock<ImportTurnState> turn;
    return turn;
}

// The devices of `batch` that the database holds, by their ids.
boost::asio::awaitable<std::int64_t> count_stored(const db::Database& db, const std::vector<records::Device>& batch) {
    db::Array ids;
    ids.reserve(batch.size());
    for (const auto& device : batch) ids.push_back(db::Value::uuid(device.id));
    auto task = db.devices_collection().count(db::Doc{{"id", db::Doc{{"$in", std::move(ids)}}}});
    co_return co_await std::move(task);
}

std::atomic<std::chrono::milliseconds::rep> turn_patience_ms{db::limits::operation_deadline.count()};

}  // namespace

std::chrono::milliseconds import_turn_patience() { return std::chrono::milliseconds(turn_patience_ms.load()); }

void set_import_turn_patience(std::chrono::milliseconds patience) { turn_patience_ms.store(patience.count()); }

boost::asio::awaitable<std::optional<ImportTurn>> take_import_turn() {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto patience = import_turn_patience();
    if (auto turn = import_turn().try_write()) co_return std::move(*turn);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, patience);
    auto waited = co_await (import_turn().write() || timer.async_wait(boost::asio::use_awaitable));
    if (waited.index() == 0) co_return std::move(std::get<0>(waited));
    co_return std::nullopt;
}

boost::asio::awaitable<StoredDevices> store_devices(const db::Database& db, std::string_view bytes,
                                                    BatchLimits limits) {
    auto check = async::run_on_cpu_pool([bytes] { return std::make_unique<DeviceBatches>(bytes); });
    const auto checked = co_await std::move(check);
    DeviceBatches& batches = *checked;
    StoredDevices outcome;
    outcome.rows = batches.rows();
    for (;;) {
        auto convert = async::run_on_cpu_pool(
            [&batches, limits] { return batches.next(limits.batch_devices, limits.batch_bytes); });
        const auto batch = co_await std::move(convert);
        if (batch.empty()) break;
        std::optional<std::string> failure;
        try {
            auto insert = db::insert_devices(db, batch);
            outcome.stored += static_cast<std::uint64_t>(co_await std::move(insert));
            continue;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Part of the refused batch may be stored (an ordered insert keeps what came before
        // the refused document; a lost answer may hide a whole stored batch).
        outcome.failure = std::move(failure);
        try {
            auto count = count_stored(db, batch);
            outcome.stored += static_cast<std::uint64_t>(co_await std::move(count));
        } catch (const std::exception&) {
            outcome.stored_exact = false;
        }
        log.error("Импорт XLS прерван: сохранено приборов {}{} из {}: {}", outcome.stored_exact ? "" : "не менее ",
                  outcome.stored, outcome.rows, *outcome.failure);
        break;
    }
    co_return outcome;
}

}  // namespace zav::xls_import
