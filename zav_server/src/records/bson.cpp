/*
 * Gives each Document its own heap bson_t: copies duplicate it, moves hand it over and leave null
 * behind. The destructor, bytes() and to_json() accept that null.
 */
#include "records/bson.hpp"

#include "error/decode_error.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace zav::bson {

Document::Document() : doc_(bson_new()) {}

Document::Document(bson_t* adopted) : doc_(adopted ? adopted : bson_new()) {}

Document::Document(const Document& other) : doc_(bson_copy(other.doc_)) {}

Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}

// The by-value parameter serves both copy and move assignment; the old bson_t leaves in `other`
// and is destroyed with it.
Document& Document::operator=(Document other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
}

Document::~Document() {
    if (doc_) bson_destroy(doc_);
}

Document Document::from_bytes(std::span<const std::uint8_t> bytes) {
    bson_t view;
    // The driver aborts on a null buffer instead of refusing it: an empty span never reaches it.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::int32_t>::max() ||
        !bson_init_static(&view, bytes.data(), bytes.size())) {
        throw zav::decode::custom("malformed BSON document");
    }
    // bson_init_static checks only the length and the closing zero byte; this walks the elements.
    std::size_t offset = 0;
    if (!bson_validate(&view, BSON_VALIDATE_NONE, &offset)) {
        throw zav::decode::custom("malformed BSON document");
    }
    // `view` merely points into the caller's bytes, so the result needs its own copy.
    return Document(bson_copy(&view));
}

std::span<const std::uint8_t> Document::bytes() const noexcept {
    if (!doc_) return {};
    return {bson_get_data(doc_), doc_->len};
}

std::string Document::to_json() const {
    if (!doc_) return "{}";
    std::size_t length = 0;
    char* text = bson_as_relaxed_extended_json(doc_, &length);
    if (!text) return "<invalid BSON>";
    std::string result(text, length);
    bson_free(text);
    return result;
}

// Compares encoded bytes, so field order and number width count: int32 1 differs from int64 1.
bool Document::operator==(const Document& other) const noexcept {
    const auto a = bytes();
    const auto b = other.bytes();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace zav::bson
