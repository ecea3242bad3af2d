#pragma once
// The JSON list imports (devices, facilities) in bounded memory. The body is checked whole as
// the route's input: every element is read by the record's reader and let go at once, and the
// first one that does not fit refuses the body with the 422 of api/json_body.hpp, before the
// permission check and before anything is stored. The handler then reads the list again on the
// CPU pool and stores it a batch at a time, each record turned into its document as it is read,
// so that an import holds its body, the reader's parsed form of it (about the body's size) and
// one batch, whatever the list holds.
//
//     awaitable<Response> import_devices(const db::Database& db, JsonListBody<records::read_device> list);
//     auto task = store_list(db.devices_collection(), *list, device_document);

#include "api/handler.hpp"
#include "api/json_body.hpp"
#include "db/database.hpp"
#include "json/reader.hpp"
#include "records/bson.hpp"
#include "xls_import/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace zav::api {

// A JSON array body every element of which was read by the route's record reader. The text
// lies in the request, which outlives the handler.
struct CheckedList {
    std::string_view body;
};

// The elements of an array body read one by one by `read_element` (a function of
// json::Reader&), each failure under its index ("[3]: missing field `id` ..."), as
// json::read_array_at_paths reads them; nothing is kept.
template <auto read_element>
struct JsonListBody : Input<CheckedList> {
    static constexpr bool reads_body = true;
    static std::variant<JsonListBody, Response> read(const Request& request) {
        auto checked = read_json_body(request, [](json::Reader& r) {
            std::size_t elements = 0;
            r.begin_array();
            for (; r.next_element(); ++elements) {
                json::at_index(elements, [&] { static_cast<void>(read_element(r)); });
            }
            return elements;
        });
        if (auto* refused = std::get_if<Response>(&checked)) return std::move(*refused);
        return JsonListBody{{CheckedList{request.body.text()}}};
    }
};

// One element of a list read from the reader, as the document it is stored as.
using DocumentReader = zav::bson::Document (*)(json::Reader&);

// Reads the elements of `list` by `read_document` on the CPU pool and inserts them into
// `collection` in list order, a batch at a time: at most `limits.batch_devices` documents, a
// batch ending once its documents reach `limits.batch_bytes`. Each batch is one ordered
// insert-many under the database's deadline. An empty list makes no database call. A batch
// that fails (or a record whose document cannot be made) ends the import with that failure:
// the batches before it and the documents before the refused one stay stored, nothing after.
// Gives the number the database reports inserted. The freed memory goes back to the system
// at the end.
boost::asio::awaitable<std::uint64_t> store_list(db::Collection collection, CheckedList list,
                                                 DocumentReader read_document, xls_import::BatchLimits limits = {});

}  // namespace zav::api
