#pragma once
// Building nested documents and arrays (private to records/).

#include "records/bson_fields.hpp"

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zav::records::bsonw {

// Throws zav::Error when libbson refuses an append (a document grown past its limit,
// a key holding a NUL byte).
void check(bool appended, std::string_view key);

// An embedded document or array being written under `key` of `parent`; closed by
// end() or by the destructor.
class Child {
public:
    enum Kind { document, array };
    Child(bson_t* parent, std::string_view key, Kind kind);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bson_t* get() noexcept { return &child_; }
    // The key of the next array element: "0", "1", ...
    std::string next_index() { return std::to_string(count_++); }
    void end();

private:
    bson_t* parent_;
    bson_t child_;
    Kind kind_;
    bool open_ = true;
    std::size_t count_ = 0;
};

}  // namespace zav::records::bsonw
