/*
 * Wires the block's models to one another at construction and lists them in the order they power
 * on.
 */
#include "MeSubsystem.h"

namespace sim {

MeSubsystem::MeSubsystem(PlatformLinks &Links)
    : Heci{{HeciPciFunction{0, FunctionDisable}, HeciPciFunction{1, FunctionDisable},
            HeciPciFunction{2, FunctionDisable}, HeciPciFunction{3, FunctionDisable},
            HeciPciFunction{4, FunctionDisable}}},
      Firmware(Links) {
  // This pointer and the lambda below hold addresses inside this object, so they stay valid only
  // while it stays where it is; the deleted copy operations keep it there.
  Heci[0].Status = &Firmware;
  Firmware.Heci1Visible = [this] { return !FunctionDisable.Hidden(0); };
}

void MeSubsystem::ClearObservations() {
  FunctionDisable.ClearObservations();
  for (auto &Fn : Heci) Fn.ClearObservations();
  Pmc.ClearObservations();
  Firmware.ClearObservations();
}

std::vector<SimDevice *> MeSubsystem::Devices() {
  std::vector<SimDevice *> List{&FunctionDisable};
  for (auto &Fn : Heci) List.push_back(&Fn);
  List.push_back(&Pmc);
  List.push_back(&Firmware);
  return List;
}

} // namespace sim
