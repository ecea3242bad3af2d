#pragma once
// ASCII letters compared without their case, whatever the locale; every other byte as it is.

#include <string_view>

namespace zav::text {

bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace zav::text
