// PCH SPI controller at PCI 0:31.5: the SPI BAR in configuration register
// 0x10 and the memory-mapped register block behind it.
//
// At reset the controller reads the flash descriptor from the flash, as the
// chipset does, and latches it: the descriptor records behind 0xB4/0xB8, the
// flash regions 0-15, the BIOS master's read and write permissions (0x118,
// 0x11C) and the descriptor bits of 0x50. These registers are read-only.
// Protected ranges 0-4 (0x84-0x94) are writable until the configuration
// lock (bit 15 of 0x04) is set; the lock holds until the next reset.
//
// The firmware-block service reaches the flash through HwRead, HwWrite and
// HwErase, which refuse what the hardware refuses: a region the BIOS master
// may not read or write, a write-protected range, the ME region while the ME
// has not opened it to the host, and any address outside every region.
#pragma once

#include "SimDevice.h"
#include "SpiFlash.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

class SpiController : public SimDevice, public host::PciFunction, public host::MmioDevice {
public:
  static constexpr uint32_t kDefaultBar = 0xFE010000u;
  static constexpr uint32_t kRegisterBlockSize = 0x1000;

  // Register offsets.
  static constexpr uint32_t kHsfsc = 0x04;
  static constexpr uint32_t kFrap = 0x50;
  static constexpr uint32_t kFreg0 = 0x54;
  static constexpr uint32_t kFreg12 = 0xE0;
  static constexpr uint32_t kPr0 = 0x84;
  static constexpr uint32_t kFdoc = 0xB4;
  static constexpr uint32_t kFdod = 0xB8;
  static constexpr uint32_t kBmRap = 0x118;
  static constexpr uint32_t kBmWap = 0x11C;
  static constexpr uint32_t kFlockdn = 0x8000u;

  explicit SpiController(SpiFlash &Flash) : Flash_(Flash) {}

  /// Reset: configuration space and registers back to their reset values,
  /// descriptor latched from the flash.
  void PowerOn(host::HostMachine &Machine) override;

  // PCI configuration space.
  UINT32 ConfigRead(UINT32 Register, unsigned Width) override;
  void ConfigWrite(UINT32 Register, unsigned Width, UINT32 Value) override;
  // Register block at the BAR.
  bool Claims(UINT64 Address) const override;
  UINT32 Read(UINT64 Address, unsigned Width) override;
  void Write(UINT64 Address, unsigned Width, UINT32 Value) override;

  /// Provided by the board: TRUE while the ME holds its region open to host writes.
  std::function<bool()> MeRegionOpen;

  // --- state, for the models and for tests --------------------------------
  uint32_t Bar() const { return Bar_; }
  uint32_t Register(uint32_t Offset) const;
  /// Sets a register as if the hardware held that value (until the next reset).
  void ForceRegister(uint32_t Offset, uint32_t Value);
  bool Locked() const { return (Hsfsc_ & kFlockdn) != 0; }
  /// The descriptor record a selector picks, from the latched descriptor.
  uint32_t DescriptorRecord(uint32_t Selector) const;
  bool DescriptorMode() const { return DescriptorRecord(0) == 0x0FF0A55Au; }

  struct Region {
    uint64_t Base = 0;
    uint64_t Limit = 0;  ///< last byte
    bool InUse = false;
  };
  Region FlashRegion(unsigned Index) const;
  /// The region holding linear flash offset Offset, or -1.
  int RegionOf(uint64_t Offset) const;

  // --- hardware-sequenced flash cycles --------------------------------------
  EFI_STATUS HwRead(uint64_t Offset, uint8_t *Buffer, uint64_t Length);
  /// Programs Length bytes (any alignment); checked whole before anything changes.
  EFI_STATUS HwWrite(uint64_t Offset, const uint8_t *Bytes, uint64_t Length);
  /// Erases the 4 KB blocks of [Offset, Offset + Length); Offset 4 KB aligned.
  EFI_STATUS HwErase(uint64_t Offset, uint64_t Length);

  /// Why the last refused cycle was refused.
  const std::string &LastRefusal() const { return LastRefusal_; }

private:
  enum class Access { Read, Write };
  EFI_STATUS Check(Access Kind, uint64_t Offset, uint64_t Length);
  EFI_STATUS Refuse(EFI_STATUS Status, std::string Why);
  uint32_t *RegisterSlot(uint32_t Offset);
  void LoadFromDescriptor();

  SpiFlash &Flash_;
  std::vector<uint8_t> Descriptor_;  ///< latched at reset
  std::map<uint32_t, uint32_t> Config_;
  uint32_t Bar_ = kDefaultBar;
  /// The register block's base, and the bounds the bus decodes it within.
  void MoveBar(uint32_t Bar);
  uint32_t Hsfsc_ = 0;
  uint32_t Frap_ = 0;
  uint32_t Freg_[16] = {};
  uint32_t Pr_[5] = {};
  uint32_t Fdoc_ = 0;
  uint32_t BmRap_ = 0;
  uint32_t BmWap_ = 0;
  std::map<uint32_t, uint32_t> Other_;
  std::string LastRefusal_;
};

} // namespace sim
