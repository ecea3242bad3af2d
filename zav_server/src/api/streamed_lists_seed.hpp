#pragma once
// The long lists of the streamed lists' test (api/streamed_lists_test.cpp): each list route with
// its stored records of an answer of 5 to 6 MB, what the route answers, and where a stored
// document that does not read is placed in its order.

#include "api/test_support.hpp"
#include "records/reading.hpp"
#include "json/writer.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zav::api::testing {

inline const Uuid kDevice = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
inline const DateTime kStart = DateTime::parse("2024-01-01T00:00:00Z");

// Readings of `values` values each, hour by hour from kStart.
std::vector<records::Reading> readings(int count, int values);

// The whole array as one writer writes it.
template <typename Record, typename Write>
std::string whole_array(const std::vector<Record>& list, Write write) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& r : list) write(w, r);
    w.end_array();
    return out;
}

template <typename Record, typename ToBson>
void store(ApiHarness& api, const char* collection, const std::vector<Record>& list, ToBson to_bson) {
    std::vector<bson::Document> documents;
    for (const auto& r : list) documents.push_back(to_bson(r));
    api.run(api.db().collection(collection).insert_many(std::move(documents)));
}

// One list route with its stored records: what it answers whole, and how a stored document
// that does not read is placed first, somewhere within the hold, or last in its order.
struct ListRoute {
    std::string name;
    std::string target;
    // Stores the records, with a document that does not read after `unreadable_after` of them in
    // the answer's order when given; gives the answer of the records that read, written whole.
    std::function<std::string(ApiHarness&, std::optional<int> unreadable_after)> seed;
    int records;
    // The route's own answer to a failure within the hold.
    unsigned failure_status;
    bool failure_has_text;
    const char* failure_target;  // the log target of the route's own failure log line
    const char* failure_log;     // that line's start
    // The answer as the route made it before it was written while read: every record loaded
    // first, then the list written whole (none for the lists that were always streamed).
    std::function<std::string(ApiHarness&)> in_memory = nullptr;
};

// A text of `length` bytes or a few more, numbered `n`, with quotes, escapes and Cyrillic.
std::string long_text(int n, std::size_t length);

// Made once a process: the test's registration names them all, and each test takes its own.
const std::vector<ListRoute>& list_routes();

}  // namespace zav::api::testing
