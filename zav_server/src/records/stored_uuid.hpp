#pragma once
// Reading a stored UUID that older writers left as text (private to scheduler/).

#include "records/bson_read.hpp"

namespace zav::scheduler::detail {

// A binary of subtype 0 holding 16 bytes, or a string in any UUID text notation.
inline Uuid read_uuid_or_text(const bson_iter_t& it) {
    if (bson_iter_type(&it) == BSON_TYPE_UTF8) return Uuid::parse(records::bsonr::read_string(it));
    return records::bsonr::read_uuid(it);
}

}  // namespace zav::scheduler::detail
