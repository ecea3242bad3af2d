#pragma once
// A multipart/form-data reader over a body held in memory, part by part in order.
//
//     auto boundary = multipart_boundary(content_type);      // nullopt: not multipart
//     MultipartReader reader(request.body.text(), *boundary, request.body_too_large);
//     while (auto part = reader.next_part()) {                // throws MultipartError
//         if (part->name == "file") { auto bytes = reader.read_data(); ... }
//     }
//
// A body cut at the size limit (`truncated`) fails where the cut falls: in a part's
// headers or before the next one starts, next_part() fails; inside a part's data,
// read_data() fails. Parts after the one a caller reads need not be well-formed.

#include "error/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zav::api {

class MultipartError : public zav::Error {
public:
    using zav::Error::Error;
};

// The boundary of a "multipart/form-data" content type (type and parameter name in any
// letter case, the value plain or quoted); nullopt for another type or no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct MultipartPart {
    std::string name;  // the form field name of its Content-Disposition
};

class MultipartReader {
public:
    MultipartReader(std::string_view body, std::string boundary, bool truncated);

    // The next part's head, or nullopt after the closing delimiter. Skips what is left of
    // the current part's data.
    std::optional<MultipartPart> next_part();
    // The whole data of the current part.
    std::string_view read_data();

private:
    // Where the current part's data ends (the CRLF before the delimiter), or throws.
    std::size_t data_end();

    std::string_view body_;
    std::string delimiter_;  // "\r\n--" + boundary
    bool truncated_;
    std::size_t position_ = 0;  // at the next delimiter (or at the start)
    bool in_part_ = false;
    bool finished_ = false;
};

}  // namespace zav::api
