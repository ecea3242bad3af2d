#pragma once
// Ondara Ergomera-125: no protocol of its own yet; current values through the
// generic register-map poll (its map is empty), no archives.

#include "tcp_poller/driver/generic/generic.hpp"

namespace zav::driver {

class Ergomera125Driver final : public GenericMapDriver {};

}  // namespace zav::driver
