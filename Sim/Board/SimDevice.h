// Base of every device model and peer of the simulated platform.
#pragma once

#include <HostMachine.h>

namespace sim {

class SimDevice {
public:
  virtual ~SimDevice() = default;
  /// Power-on (and every reboot): reset power state, attach to the buses,
  /// install protocols. Configuration set by the user survives.
  virtual void PowerOn(host::HostMachine &Machine) = 0;
  /// Called after the module's entry returned, before the platform goes on.
  virtual void ModuleStarted(host::HostMachine &) {}
};

} // namespace sim
