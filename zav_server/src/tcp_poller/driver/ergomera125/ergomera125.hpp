#pragma once
// Ergomera125 ("Ондара Эргомера-125.АА (заглушка)" in the type list): no protocol of its
// own yet; current values through the generic register-map poll (its map is empty), no
// archives.

#include "tcp_poller/driver/generic/generic.hpp"

namespace zav::driver {

class Ergomera125Driver final : public GenericMapDriver {};

}  // namespace zav::driver
