/*
 * Connects the flash models to the board's shared links in both directions and lists them for
 * power-on, with the chip first.
 */
#include "FlashSubsystem.h"

namespace sim {

FlashSubsystem::FlashSubsystem(PlatformLinks &Links) : Links_(Links) {
  Controller.MeRegionOpen = [this] { return Links_.MeRegionOpenForHost && Links_.MeRegionOpenForHost(); };
  Links_.InspectMeRegion = [this] { return Verifier.Inspect(); };
}

std::vector<SimDevice *> FlashSubsystem::Devices() {
  if (!Chip.Loaded()) Load(ImageBuilder::Default());
  return {&Chip, &Controller, &Service};
}

} // namespace sim
