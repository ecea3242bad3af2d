#include "xls_import/store.hpp"

#include "async/cpu_pool.hpp"
#include "db/records.hpp"
#include "log/log.hpp"
#include "xls_import/xls_import.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <memory>
#include <variant>

namespace zav::xls_import {

namespace {

auto& log = zav::log::target("zav_server::xls_import");

async::RwLock<ImportTurnState>& import_turn() {
    static async::RwLock<ImportTurnState> turn;
    return turn;
}

// The devices of a batch as the database takes them: their documents, each with an "_id" of
// its own kept over the tries (so that a later try knows the devices an earlier, unanswered
// one stored), and their ids. Each device is let go once its document is made, before that
// is copied to take its "_id": a device of large texts is never held beside two copies of it.
struct BatchDocuments {
    db::SharedDocuments documents;
    std::vector<Uuid> ids;
};

BatchDocuments documents_of(std::vector<records::Device> devices) {
    auto documents = std::make_shared<std::vector<zav::bson::Document>>();
    documents->reserve(devices.size());
    std::vector<Uuid> ids;
    ids.reserve(devices.size());
    for (auto& device : devices) {
        const auto document = records::device_to_bson(device);
        ids.push_back(device.id);
        device = records::Device{};
        documents->push_back(db::with_own_id(document));
    }
    return {std::move(documents), std::move(ids)};
}

// The devices of `ids` that the database holds.
boost::asio::awaitable<std::int64_t> count_stored(const db::Database& db, const std::vector<Uuid>& ids) {
    db::Array values;
    values.reserve(ids.size());
    for (const auto& id : ids) values.push_back(db::Value::uuid(id));
    auto task = db.devices_collection().count(db::Doc{{"id", db::Doc{{"$in", std::move(values)}}}});
    co_return co_await std::move(task);
}

// Inserts `documents` under the import's retry policy; the number stored, or how the last try
// failed.
boost::asio::awaitable<std::variant<std::int64_t, db::RetriedWrite>> insert_batch(const db::Database& db,
                                                                                  const db::SharedDocuments& documents,
                                                                                  db::DbWriteRetry retry) {
    int tries = 0;
    std::int64_t stored = 0;
    auto write = [&]() -> boost::asio::awaitable<void> {
        auto collection = db.devices_collection();
        // The first try is the ordered insert of a file that lands at once: it stops at a
        // refused device. A later try may follow one that stored any part of the batch.
        auto task = ++tries == 1 ? collection.insert_many(documents) : collection.insert_many_repeatable(documents);
        stored = co_await std::move(task);
    };
    auto insert = db::retry_db_write(retry, log, "Импорт XLS: сохранение приборов", write);
    auto result = co_await std::move(insert);
    if (result.failure) co_return result;
    co_return stored;
}

// A device refused by the database (the driver refuses a whole batch, before sending any of
// it, for one document it cannot send, and a refusal names no row): the batch's documents
// are stored one at a time, in order, each under the retry policy (one that an earlier try
// stored counting as stored), up to the first that fails. Its place in the batch and its
// failure; nullopt when every one is stored.
boost::asio::awaitable<std::optional<std::pair<std::size_t, db::RetriedWrite>>> store_one_at_a_time(
    const db::Database& db, const db::SharedDocuments& documents, db::DbWriteRetry retry) {
    for (std::size_t i = 0; i < documents->size(); ++i) {
        const auto one = std::make_shared<const std::vector<zav::bson::Document>>(1, (*documents)[i]);
        auto write = [&]() -> boost::asio::awaitable<void> {
            auto task = db.devices_collection().insert_many_repeatable(one);
            co_await std::move(task);
        };
        auto insert = db::retry_db_write(retry, log, "Импорт XLS: сохранение прибора", write);
        auto result = co_await std::move(insert);
        if (result.failure) co_return std::pair{i, std::move(result)};
    }
    co_return std::nullopt;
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
                                                    db::DbWriteRetry retry, BatchLimits limits) {
    auto check = async::run_on_cpu_pool([bytes] { return std::make_unique<DeviceBatches>(bytes); });
    const auto checked = co_await std::move(check);
    DeviceBatches& batches = *checked;
    StoredDevices outcome;
    outcome.rows = batches.rows();
    for (;;) {
        auto convert = async::run_on_cpu_pool(
            [&batches, limits] { return batches.next(limits.batch_devices, limits.batch_bytes); });
        auto batch = co_await std::move(convert);
        if (batch.empty()) break;
        const auto [documents, ids] = documents_of(std::move(batch.devices));
        auto insert = insert_batch(db, documents, retry);
        auto inserted = co_await std::move(insert);
        if (const auto* stored = std::get_if<std::int64_t>(&inserted)) {
            outcome.stored += static_cast<std::uint64_t>(*stored);
            continue;
        }
        auto failed = std::get<db::RetriedWrite>(std::move(inserted));
        if (failed.refused) {
            // A refusal comes again on every try: the batch is stored up to the refused device,
            // whose row the failure names.
            auto single = store_one_at_a_time(db, documents, retry);
            auto refused = co_await std::move(single);
            if (!refused) {
                outcome.stored += ids.size();
                continue;
            }
            failed = std::move(refused->second);
            if (failed.refused) {
                outcome.refused_row = batch.rows[refused->first];
                failed.failure =
                    fmt::format("Прибор не сохранён (строка {}): {}", *outcome.refused_row, *failed.failure);
            }
        }
        // Part of the failed batch may be stored (an ordered insert keeps what came before
        // the refused document; an unanswered try may have stored any part of it): the
        // database is asked, under the same retry.
        outcome.failure = failed.failure;
        std::int64_t counted = 0;
        auto count = [&]() -> boost::asio::awaitable<void> {
            auto task = count_stored(db, ids);
            counted = co_await std::move(task);
        };
        auto counting = db::retry_db_write(retry, log, "Импорт XLS: подсчёт сохранённых приборов", count);
        const auto count_result = co_await std::move(counting);
        if (count_result.failure) {
            outcome.stored_exact = false;
        } else {
            outcome.stored += static_cast<std::uint64_t>(counted);
        }
        log.error("Импорт XLS прерван: сохранено приборов {}{} из {}: {}", outcome.stored_exact ? "" : "не менее ",
                  outcome.stored, outcome.rows, *outcome.failure);
        break;
    }
    co_return outcome;
}

boost::asio::awaitable<std::optional<std::string>> store_import_entry(const db::Database& db,
                                                                      const records::EventLog& entry,
                                                                      db::DbWriteRetry retry) {
    const auto document = db::with_own_id(records::event_log_to_bson(entry));  // the same "_id" in every try
    auto write = [&]() -> boost::asio::awaitable<void> {
        auto task = db::insert_event_log_repeatable(db, document);
        co_await std::move(task);
    };
    auto stored = db::retry_db_write(retry, log, "Импорт XLS: запись журнала событий", write);
    auto result = co_await std::move(stored);
    if (result.failure) {
        log.error("Запись журнала событий об импорте XLS не сохранена (попыток: {}): {}", result.tries,
                  *result.failure);
    }
    co_return result.failure;
}

}  // namespace zav::xls_import
