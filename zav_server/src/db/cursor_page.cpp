/*
 * Turns the position of a paged read into plain query documents, so that nothing on the database
 * side has to remember it. A PageOrder fixes its list of keys when built; sort() gives them as the
 * find's sort, and keys_of() takes their values from the last document handed over. filter_after()
 * pairs those values with the keys by position, so both must come from the same order.
 * keeping_keys() adjusts the projection beforehand, because a key missing from a returned document
 * is read as null and would misplace the next page.
 */
#include "db/cursor_page.hpp"

#include "db/driver.hpp"

#include <algorithm>
#include <string>

namespace zav::db::detail {

namespace {

// A projection's or a sort's number or flag: its value, and whether it is one.
std::optional<double> number_of(const Value& value) {
    if (const auto* b = std::get_if<bool>(&value.data)) return *b ? 1.0 : 0.0;
    if (const auto* i = std::get_if<std::int32_t>(&value.data)) return *i;
    if (const auto* l = std::get_if<std::int64_t>(&value.data)) return static_cast<double>(*l);
    if (const auto* d = std::get_if<double>(&value.data)) return *d;
    // Text, a document and the like have no number: the callers here then take a sort key as
    // ascending and a projected field as kept.
    return std::nullopt;
}

// Appends {name: {op: value}} to `to`.
void append_compared(bson_t* to, const std::string& name, const char* op, const bson_value_t& value) {
    bson_t compared;
    bson_append_document_begin(to, name.c_str(), -1, &compared);
    bson_append_value(&compared, op, -1, &value);
    bson_append_document_end(to, &compared);
}

// Appends to `branch` the documents past `value` of `key`; false when none are (descending,
// past null).
bool append_past(bson_t* branch, const PageOrder::Key& key, const bson_value_t& value) {
    // keys_of() writes null for a key the document lacks, so null here stands for a missing field
    // too.
    const bool null = value.value_type == BSON_TYPE_NULL || value.value_type == BSON_TYPE_UNDEFINED;
    if (key.ascending) {
        if (!null) {
            append_compared(branch, key.name, "$gt", value);
            return true;
        }
        // "$ne" null drops the documents without the field as well as those holding null; both
        // sort first in ascending order and tie with the last one.
        bson_t compared;
        bson_append_document_begin(branch, key.name.c_str(), -1, &compared);
        bson_append_null(&compared, "$ne", -1);
        bson_append_document_end(branch, &compared);
        return true;
    }
    if (null) return false;
    // {"$or": [{key: {"$lt": value}}, {key: null}]}: a document without the key sorts last.
    bson_t either, less, missing;
    // "$lt" compares within the value's type and so never matches null; without the second
    // alternative the documents lacking the key would be lost from a descending read.
    bson_append_array_begin(branch, "$or", -1, &either);
    bson_append_document_begin(&either, "0", -1, &less);
    append_compared(&less, key.name, "$lt", value);
    bson_append_document_end(&either, &less);
    bson_append_document_begin(&either, "1", -1, &missing);
    bson_append_null(&missing, key.name.c_str(), -1);
    bson_append_document_end(&either, &missing);
    bson_append_array_end(branch, &either);
    return true;
}

// Whether `filter` holds `name` to one scalar value at its top level.
bool fixes(const Doc& filter, std::string_view name) {
    // An equality with null also matches documents without the field, a document may be an
    // operator such as {"$gte": 7}, and a regex matches many values: none of these pins the key to
    // one value.
    return std::any_of(filter.begin(), filter.end(), [&](const Field& f) {
        const auto& v = f.value.data;
        return f.key == name && !std::holds_alternative<Null>(v) && !std::holds_alternative<Doc>(v) &&
               !std::holds_alternative<Array>(v) && !std::holds_alternative<zav::bson::Document>(v) &&
               !std::holds_alternative<Regex>(v);
    });
}

// The keys of `unique` to sort by after `keys` so that they are unique together under `filter`;
// none when a key of `keys` is not one of `unique`'s.
std::optional<std::vector<PageOrder::Key>> unique_rest(const std::vector<PageOrder::Key>& keys, const Doc& filter,
                                                       std::span<const std::string_view> unique) {
    const auto named = [&](std::string_view name) {
        return std::any_of(keys.begin(), keys.end(), [&](const PageOrder::Key& k) { return k.name == name; });
    };
    if (keys.empty() || unique.empty()) return std::nullopt;
    for (const auto& key : keys) {
        if (std::find(unique.begin(), unique.end(), key.name) == unique.end()) return std::nullopt;
    }
    std::vector<PageOrder::Key> rest;
    for (const auto name : unique) {
        // With unique keys a, b, c, a sort of {b: -1} and a filter fixing a, only c is left,
        // descending. The result may be empty, which still means the sort is unique, unlike
        // nullopt.
        if (!named(name) && !fixes(filter, name)) rest.push_back({std::string(name), keys.front().ascending});
    }
    return rest;
}

}  // namespace

PageOrder::PageOrder(const std::optional<Doc>& sort, const Doc& filter, std::span<const std::string_view> unique) {
    if (sort) {
        for (const auto& field : *sort) keys_.push_back({field.key, number_of(field.value).value_or(1) >= 0});
    }
    // An empty rest also ends here: the sort's own keys and the fixed ones already cover the
    // index, so "_id" is not added.
    if (auto rest = unique_rest(keys_, filter, unique)) {
        keys_.insert(keys_.end(), rest->begin(), rest->end());
        return;
    }
    const bool by_id = std::any_of(keys_.begin(), keys_.end(), [](const Key& k) { return k.name == "_id"; });
    if (!by_id) keys_.push_back({"_id", keys_.empty() || keys_.back().ascending});
}

Doc PageOrder::sort() const {
    Doc sort;
    for (const auto& key : keys_) sort.push_back({key.name, std::int32_t{key.ascending ? 1 : -1}});
    return sort;
}

zav::bson::Document PageOrder::keys_of(const zav::bson::Document& document) const {
    zav::bson::Document values;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const auto index = std::to_string(i);
        bson_iter_t it, found;
        // Follows dotted paths into subdocuments, as the sort does.
        if (bson_iter_init(&it, document.get()) && bson_iter_find_descendant(&it, keys_[i].name.c_str(), &found)) {
            bson_append_value(values.get(), index.c_str(), -1, bson_iter_value(&found));
        } else {
            // Keeps one value for each key, so that positions still match the keys and
            // filter_after() accepts the count.
            bson_append_null(values.get(), index.c_str(), -1);
        }
    }
    return values;
}

zav::bson::Document filter_after(const zav::bson::Document& filter, const PageOrder& order,
                                 const zav::bson::Document& after) {
    // Shallow copies: the iterator reuses its own value at each step, while strings and other long
    // values still point into `after`, which must stay unchanged until the filter is built.
    std::vector<bson_value_t> values;
    bson_iter_t it;
    if (bson_iter_init(&it, after.get())) {
        while (bson_iter_next(&it)) values.push_back(*bson_iter_value(&it));
    }
    const auto& keys = order.keys();
    // The loops below index `values` by key. An order has at least one key, so values[0] exists
    // once the counts agree.
    if (values.size() != keys.size()) throw zav::Error("a cursor's last keys do not match its order");

    zav::bson::Document out;
    bson_t and_array, past, branches;
    bson_t* target = out.get();
    const bool whole = filter.get()->len <= 5;  // an empty filter
    if (!whole) {
        // Under "$and" the find's own conditions stay in a document apart, so a range on a sort
        // key or an "$or" of its own does not collide with the ones added here.
        bson_append_array_begin(out.get(), "$and", -1, &and_array);
        bson_append_document(&and_array, "0", -1, filter.get());
        bson_append_document_begin(&and_array, "1", -1, &past);
        target = &past;
    }
    const bool first_null = values[0].value_type == BSON_TYPE_NULL || values[0].value_type == BSON_TYPE_UNDEFINED;
    // Left out after null, where "$gte" null would match only null or missing values and cut off
    // the rest, and for a descending key, whose missing values are still to come. A single key
    // needs no bound, its one branch being the bound.
    if (keys.size() > 1 && keys[0].ascending && !first_null) append_compared(target, keys[0].name, "$gte", values[0]);
    // One branch a key: the keys before it equal, and it past its value.
    bson_append_array_begin(target, "$or", -1, &branches);
    // For keys g descending and n ascending, after g = 2 and n = 7, the branches are: g below 2 or
    // null; g equal to 2 and n above 7. An equality with null also matches a missing field, so a
    // tie among documents without g is read on.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        bson_t branch;
        const auto index = std::to_string(i);
        bson_append_document_begin(&branches, index.c_str(), -1, &branch);
        for (std::size_t j = 0; j < i; ++j) bson_append_value(&branch, keys[j].name.c_str(), -1, &values[j]);
        // Left as it is, the branch would hold only its equalities, or nothing at all for the
        // first key, and would match documents already handed over.
        if (!append_past(&branch, keys[i], values[i])) {
            // Nothing sorts past it: {"_id": {"$in": []}}, which matches nothing.
            bson_t none, empty;
            bson_append_document_begin(&branch, "_id", -1, &none);
            bson_append_array_begin(&none, "$in", -1, &empty);
            bson_append_array_end(&none, &empty);
            bson_append_document_end(&branch, &none);
        }
        bson_append_document_end(&branches, &branch);
    }
    bson_append_array_end(target, &branches);
    if (!whole) {
        // Nested documents are written into their parent's buffer, so they are closed innermost
        // first.
        bson_append_document_end(&and_array, &past);
        bson_append_array_end(out.get(), &and_array);
    }
    return out;
}

std::optional<Doc> keeping_keys(std::optional<Doc> projection, const PageOrder& order) {
    if (!projection) return projection;
    const auto& keys = order.keys();
    const auto is_key = [&](const std::string& name) {
        return name == "_id" || std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.name == name; });
    };
    // Done first, so that {"_id": 0, "n": 1} becomes {"n": 1} before the test below; with a sort
    // on g and n it ends as {"n": 1, "g": 1}.
    std::erase_if(*projection, [&](const Field& f) { return is_key(f.key) && number_of(f.value) == 0.0; });
    const bool naming = std::any_of(projection->begin(), projection->end(), [](const Field& f) {
        return f.key != "_id" && number_of(f.value).value_or(1) != 0;
    });
    if (naming) {
        for (const auto& key : keys) {
            const bool named =
                std::any_of(projection->begin(), projection->end(), [&](const Field& f) { return f.key == key.name; });
            // "_id" comes back without being named, now that its exclusion is gone.
            if (key.name != "_id" && !named) projection->push_back({key.name, std::int32_t{1}});
        }
    }
    // {"_id": 0} alone ends up empty: whole documents are then read, "_id" included.
    if (projection->empty()) return std::nullopt;
    return projection;
}

}  // namespace zav::db::detail
