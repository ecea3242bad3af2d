#pragma once
// An owned BSON document: the one handle on libbson memory that the records and the
// database layer pass around. libbson itself stays out of this header.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct _bson_t;

namespace zav::bson {

class Document {
public:
    Document();                                  // an empty document
    explicit Document(struct _bson_t* adopted);  // takes ownership of a heap bson_t (bson_new/bson_copy)
    Document(const Document& other);
    Document(Document&& other) noexcept;
    Document& operator=(Document other) noexcept;
    ~Document();

    // A copy of `bytes`, which must hold one whole, well-formed document; throws zav::DecodeError otherwise.
    static Document from_bytes(std::span<const std::uint8_t> bytes);

    struct _bson_t* get() noexcept {
        return doc_;
    }
    const struct _bson_t* get() const noexcept { return doc_; }
    std::span<const std::uint8_t> bytes() const noexcept;

    // Relaxed extended JSON, for log lines and test failure messages.
    std::string to_json() const;

    bool operator==(const Document& other) const noexcept;

private:
    struct _bson_t* doc_;
};

}  // namespace zav::bson
