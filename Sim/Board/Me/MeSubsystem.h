// MeSubsystem: the ME block of the board. The function-disable registers,
// the five HECI PCI functions (HECI1 carries the ME's status registers),
// the PMC with its gate, and the ME firmware with the SPS HECI protocol.
#pragma once

#include "CsmeFunctionDisable.h"
#include "HeciPciFunction.h"
#include "MeFirmware.h"
#include "Pmc.h"
#include "PlatformLinks.h"
#include "SimDevice.h"

#include <array>
#include <vector>

namespace sim {

class MeSubsystem {
public:
  explicit MeSubsystem(PlatformLinks &Links);
  MeSubsystem(const MeSubsystem &) = delete;
  MeSubsystem &operator=(const MeSubsystem &) = delete;

  CsmeFunctionDisable FunctionDisable;
  std::array<HeciPciFunction, CsmeFunctionDisable::kFunctions> Heci;
  PowerManagementController Pmc;
  MeFirmware Firmware;

  HeciPciFunction &Heci1() { return Heci[0]; }

  /// Forgets what every model of the block recorded so far.
  void ClearObservations();

  /// The models to power on, in order.
  std::vector<SimDevice *> Devices();
};

} // namespace sim
