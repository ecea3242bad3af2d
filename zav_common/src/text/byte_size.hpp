#pragma once
// A number of bytes as an operator reads it: in the largest binary unit of which it holds one
// at least ("512 байт", "4 МиБ", "1.5 ГиБ"), with one decimal, cut rather than rounded (a size
// just below a unit is not shown as that unit), left out when it is 0.

#include <cstdint>
#include <string>

namespace zav::text {

std::string byte_size_text(std::uint64_t bytes);

}  // namespace zav::text
