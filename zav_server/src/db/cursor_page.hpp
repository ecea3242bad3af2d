#pragma once
// The pages of a DocumentCursor (db/cursor.hpp): the order its pages follow, and the find of the
// page after the last document handed over. Internal to zav_server/src/db.

#include "db/database.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav::db::detail {

// A find's sort with keys after its own so that no two documents the filter lets match tie, so
// that the last document handed over says where the next page begins:
// - when each of the sort's keys is a key of `unique` (a unique index's, all ascending), the
//   rest of that index's keys in its order, those the filter fixes to one scalar left out, in
//   the direction of the sort's first key (a device's readings by time: then by kind). Where the
//   fixed keys and the sort's lead the index (that device's readings), the sort is an order of
//   the index, which the database walks for each page with no sort of its own;
// - otherwise "_id" (in the direction of the last key; ascending for a find without a sort),
//   unless the sort has it already.
class PageOrder {
public:
    struct Key {
        std::string name;  // a field, or a dotted path
        bool ascending = true;
    };

    PageOrder() : PageOrder(std::nullopt) {}
    explicit PageOrder(const std::optional<Doc>& sort, const Doc& filter = {},
                       std::span<const std::string_view> unique = {});

    const std::vector<Key>& keys() const noexcept { return keys_; }
    // The sort of a page's find.
    Doc sort() const;
    // The values of `document`'s keys, in their order, as an array document; null for a key it
    // lacks.
    zav::bson::Document keys_of(const zav::bson::Document& document) const;

private:
    std::vector<Key> keys_;
};

// {"$and": [`filter`, the documents past the one whose keys_of is `after`, in `order`]}
// (the latter alone for an empty filter). Past a key of value v: greater than v ascending (after
// null: any but null); less than v or null descending (after null: none). With more than one
// key, an ascending first key's value bounds all of them ({key: {"$gte": v}} beside the "$or"),
// which gives the database where its walk of an index on the keys begins.
zav::bson::Document filter_after(const zav::bson::Document& filter, const PageOrder& order,
                                 const zav::bson::Document& after);

// `projection` keeping "_id" and the order's keys: one that leaves them out no longer does, and
// one that names the fields it keeps names them too.
std::optional<Doc> keeping_keys(std::optional<Doc> projection, const PageOrder& order);

}  // namespace zav::db::detail
