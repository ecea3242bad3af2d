#include "api/list_import.hpp"

#include "async/cpu_pool.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace zav::api {

namespace {

// The documents of a checked list a batch at a time, read from one reader that stays open
// between the batches; read on the CPU pool, one batch at a time.
class ListBatches {
public:
    ListBatches(std::string_view body, DocumentReader read_document) : reader_(body), read_document_(read_document) {
        reader_.begin_array();
    }

    std::vector<zav::bson::Document> next(const xls_import::BatchLimits& limits) {
        std::vector<zav::bson::Document> batch;
        std::size_t bytes = 0;
        while (!ended_ && batch.size() < limits.batch_devices && bytes < limits.batch_bytes) {
            if (!reader_.next_element()) {
                ended_ = true;
                break;
            }
            batch.push_back(read_document_(reader_));
            bytes += batch.back().bytes().size();
        }
        return batch;
    }

private:
    json::Reader reader_;
    DocumentReader read_document_;
    bool ended_ = false;
};

}  // namespace

boost::asio::awaitable<std::uint64_t> store_list(db::Collection collection, CheckedList list,
                                                 DocumentReader read_document, xls_import::BatchLimits limits) {
    // Made first, so that it ends last: once the reader and the batches are let go, on success
    // and failure alike, the memory they took goes back.
    const async::FreeMemoryAtEnd give_back;
    auto open = async::run_on_cpu_pool(
        [list, read_document] { return std::make_unique<ListBatches>(list.body, read_document); });
    const auto batches = co_await std::move(open);
    std::uint64_t inserted = 0;
    for (;;) {
        auto read = async::run_on_cpu_pool([&batches, &limits] { return batches->next(limits); });
        auto batch = co_await std::move(read);
        if (batch.empty()) break;
        auto insert = collection.insert_many(std::move(batch));
        inserted += static_cast<std::uint64_t>(co_await std::move(insert));
    }
    co_return inserted;
}

}  // namespace zav::api
