// FlashSubsystem: the SPI flash, the SPI controller in front of it, the
// SMM firmware-block service that reaches the flash through the controller,
// and the ME's view of its region (Links.InspectMeRegion).
//
// Without a loaded image the board gets ImageBuilder::Default() at its first
// power-on: a 16 MB single-component flash with descriptor, ME region and
// BIOS region. Flash contents survive reboots.
#pragma once

#include "FirmwareBlockService.h"
#include "ImageBuilder.h"
#include "MeRegionVerifier.h"
#include "PlatformLinks.h"
#include "SimDevice.h"
#include "SpiController.h"
#include "SpiFlash.h"

#include <cstdint>
#include <vector>

namespace sim {

class FlashSubsystem {
public:
  explicit FlashSubsystem(PlatformLinks &Links);
  FlashSubsystem(const FlashSubsystem &) = delete;
  FlashSubsystem &operator=(const FlashSubsystem &) = delete;

  SpiFlash Chip;
  SpiController Controller{Chip};
  FirmwareBlockService Service{Chip, Controller};
  MeRegionVerifier Verifier{Chip, Controller};

  /// New flash contents (takes effect for the controller at the next power-on).
  void Load(const FlashImage &Image) { Chip.Load(Image.Bytes, Image.Layout.Components); }
  void Load(const std::vector<uint8_t> &Bytes, std::vector<size_t> Components = {}) {
    Chip.Load(Bytes, std::move(Components));
  }
  void Load(std::vector<uint8_t> &&Bytes, std::vector<size_t> Components = {}) {
    Chip.Load(std::move(Bytes), std::move(Components));
  }
  /// Address of linear flash offset 0 in the memory-mapped window.
  uint64_t RomBase() const { return 0x100000000ULL - Chip.Size(); }

  /// The models to power on, in order. Loads the default image when none is loaded.
  std::vector<SimDevice *> Devices();

private:
  PlatformLinks &Links_;
};

} // namespace sim
