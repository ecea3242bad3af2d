#pragma once
// UVR-T M2: no protocol of its own yet; current values through the generic
// register-map poll (its map is empty), no archives.

#include "tcp_poller/driver/generic/generic.hpp"

namespace zav::driver {

class UvrTM2Driver final : public GenericMapDriver {};

}  // namespace zav::driver
