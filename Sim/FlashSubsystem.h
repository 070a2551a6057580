// FlashSubsystem: the device models of this block of the board, in power-on order.
#pragma once

#include "PlatformLinks.h"
#include "SimDevice.h"

#include <vector>

namespace sim {

class FlashSubsystem {
public:
  explicit FlashSubsystem(PlatformLinks &Links) : Links_(Links) {}
  /// The models to power on, in order.
  std::vector<SimDevice *> Devices() { return {}; }

private:
  [[maybe_unused]] PlatformLinks &Links_;
};

} // namespace sim
