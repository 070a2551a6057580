// The ME's HECI3 SMM protocol peer (RAS_NOTIFY).
#pragma once

#include "PlatformLinks.h"
#include "SimDevice.h"

namespace sim {

class MeHeci3 : public SimDevice {
public:
  explicit MeHeci3(PlatformLinks &Links) : Links_(Links) {}
  void PowerOn(host::HostMachine &) override {}

private:
  [[maybe_unused]] PlatformLinks &Links_;
};

} // namespace sim
