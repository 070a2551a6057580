/*
 * Keeps the controller's register state and uses it to decide which flash cycles may run. PowerOn
 * has to come first: it latches the descriptor, from which the region bounds and master
 * permissions are derived, so a descriptor changed in the flash has no effect until the next
 * PowerOn. Configuration and memory-mapped writes then change the BAR, the protected ranges and
 * the lock. HwRead, HwWrite and HwErase pass through Check, which reads those same fields, before
 * they touch the flash. A refused cycle leaves its reason in LastRefusal_ and is reported to the
 * flash.
 */
#include "SpiController.h"

#include <HostMachine.h>

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {
constexpr uint32_t kVendorDevice = 0xA1A48086u;  // SPI controller of the PCH
constexpr uint32_t kClassRevision = 0x0C800000u;
constexpr uint32_t kDescriptorBytes = 0x1000;
constexpr uint32_t kRegionDisabled = 0x00007FFFu;

// Reads past the end give all ones, as erased flash would. The bytes 5A A5 F0 0F give 0x0FF0A55A,
// the value DescriptorMode looks for.
uint32_t Le32(const std::vector<uint8_t> &Bytes, size_t Offset) {
  if (Offset + 4 > Bytes.size()) return 0xFFFFFFFFu;
  return uint32_t(Bytes[Offset]) | uint32_t(Bytes[Offset + 1]) << 8 | uint32_t(Bytes[Offset + 2]) << 16 |
         uint32_t(Bytes[Offset + 3]) << 24;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}
} // namespace

void SpiController::PowerOn(host::HostMachine &Machine) {
  Config_.clear();
  Config_[0x00] = kVendorDevice;
  Config_[0x04] = 0x00000002u;  // memory space enabled
  Config_[0x08] = kClassRevision;
  // The BAR is held in Bar_ rather than Config_, so that the range decoded on the bus moves
  // together with it.
  MoveBar(kDefaultBar);
  Hsfsc_ = 0;
  std::fill(std::begin(Pr_), std::end(Pr_), 0u);
  Fdoc_ = 0;
  Other_.clear();
  LastRefusal_.clear();
  LoadFromDescriptor();
  Machine.Bus.AttachPci(0, 31, 5, this);
  Machine.Bus.AttachMmio(this);
}

void SpiController::LoadFromDescriptor() {
  // The 0xFF fill makes a missing flash look erased, so the signature test below fails and no
  // region is set up.
  Descriptor_.assign(kDescriptorBytes, 0xFF);
  if (Flash_.Loaded()) {
    size_t N = std::min<size_t>(kDescriptorBytes, Flash_.Size());
    const uint8_t *Bytes = Flash_.Read(0, N);
    std::copy(Bytes, Bytes + N, Descriptor_.begin());
  }
  if (!DescriptorMode()) {
    // This value decodes to base 0x7FFF000 and limit 0xFFF. With the base above the limit,
    // FlashRegion reports the region unused, and Check refuses every cycle.
    std::fill(std::begin(Freg_), std::end(Freg_), kRegionDisabled);
    Frap_ = BmRap_ = BmWap_ = 0;
    return;
  }
  for (unsigned N = 0; N < 16; ++N) Freg_[N] = DescriptorRecord(0x2000u | (N << 2)) & 0x7FFF7FFFu;
  // Master section, BIOS master (FLMSTR1): read access in bits 19:8 for
  // regions 0-11 and 3:0 for 12-15, write access in bits 31:20 and 7:4.
  uint32_t Master = DescriptorRecord(0x3000u);
  // For example, 0x00A00F00 gives BmRap_ 0x00F (regions 0 to 3 readable) and BmWap_ 0x00A (regions
  // 1 and 3 writable). Frap_ has room for regions 0-7 only and becomes 0x0A0F.
  BmRap_ = ((Master >> 8) & 0xFFFu) | ((Master & 0xFu) << 12);
  BmWap_ = ((Master >> 20) & 0xFFFu) | (((Master >> 4) & 0xFu) << 12);
  Frap_ = (BmRap_ & 0xFFu) | ((BmWap_ & 0xFFu) << 8);
}

// Bits 14:12 of the selector pick the section and bits 11:2 the dword in it; the map fields give
// section bases in units of 16 bytes. If Map0 is 0x00040003, selector 0x2008 means section 2,
// index 2, and reads offset 0x48.
uint32_t SpiController::DescriptorRecord(uint32_t Selector) const {
  uint32_t Section = (Selector >> 12) & 0x7u;
  uint32_t Index = (Selector >> 2) & 0x3FFu;
  uint32_t Map0 = Le32(Descriptor_, 0x14);
  uint32_t Map1 = Le32(Descriptor_, 0x18);
  size_t Base;
  switch (Section) {
  case 0:
    Base = 0x10;
    break;
  case 1:
    Base = (Map0 & 0xFFu) << 4;
    break;
  case 2:
    Base = ((Map0 >> 16) & 0xFFu) << 4;
    break;
  case 3:
    Base = (Map1 & 0xFFu) << 4;
    break;
  case 4:
    Base = ((Map1 >> 16) & 0xFFu) << 4;
    break;
  default:
    return 0;
  }
  return Le32(Descriptor_, Base + 4u * Index);
}

// Both fields count 4 KB blocks and the limit is inclusive: 0x00FF0010 spans 0x10000 to 0xFFFFF.
// An index of 16 or more gives an unused region.
SpiController::Region SpiController::FlashRegion(unsigned Index) const {
  Region R;
  if (Index >= 16) return R;
  R.Base = uint64_t(Freg_[Index] & 0x7FFFu) << 12;
  R.Limit = (uint64_t((Freg_[Index] >> 16) & 0x7FFFu) << 12) | 0xFFFu;
  R.InUse = R.Base < R.Limit;
  return R;
}

// Where regions overlap, the lowest number wins, and its permissions decide the access.
int SpiController::RegionOf(uint64_t Offset) const {
  for (unsigned N = 0; N < 16; ++N) {
    Region R = FlashRegion(N);
    if (R.InUse && Offset >= R.Base && Offset <= R.Limit) return static_cast<int>(N);
  }
  return -1;
}

UINT32 SpiController::ConfigRead(UINT32 Register, unsigned Width) {
  uint32_t Aligned = Register & ~3u;
  uint32_t Value;
  if (Aligned == 0x10) {
    Value = Bar_;
  } else {
    auto It = Config_.find(Aligned);
    Value = It == Config_.end() ? 0 : It->second;
  }
  Value >>= (Register & 3u) * 8;
  // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
  return Width == 4 ? Value : Value & ((1u << (Width * 8)) - 1u);
}

void SpiController::ConfigWrite(UINT32 Register, unsigned Width, UINT32 Value) {
  uint32_t Aligned = Register & ~3u;
  uint32_t Shift = (Register & 3u) * 8;
  uint32_t Mask = (Width == 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1u)) << Shift;
  uint32_t Old = ConfigRead(Aligned, 4);
  uint32_t New = (Old & ~Mask) | ((Value << Shift) & Mask);
  if (Aligned == 0x00 || Aligned == 0x08) return;  // identification is read-only
  if (Aligned == 0x10) {
    // Dropping the low 12 bits also answers the usual sizing probe: all ones written reads back as
    // 0xFFFFF000, meaning 4 KB.
    MoveBar(New & 0xFFFFF000u);  // 4 KB of memory space
    return;
  }
  Config_[Aligned] = New;
}

void SpiController::MoveBar(uint32_t Bar) {
  Bar_ = Bar;
  if (Bar_ == 0) DecodeNothing();
  else DecodeWithin(Bar_, uint64_t(Bar_) + kRegisterBlockSize - 1);
}

bool SpiController::Claims(UINT64 Address) const {
  // The sum is 64-bit because a BAR of 0xFFFFF000 would wrap the end to 0 and claim nothing.
  return Bar_ != 0 && Address >= Bar_ && Address < uint64_t(Bar_) + kRegisterBlockSize;
}

// Expects a dword-aligned offset. Null means the register has no field of its own; the data
// register kFdod is one of these, since Register computes it from Fdoc_.
uint32_t *SpiController::RegisterSlot(uint32_t Offset) {
  if (Offset == kHsfsc) return &Hsfsc_;
  if (Offset == kFrap) return &Frap_;
  if (Offset >= kFreg0 && Offset < kFreg0 + 12 * 4) return &Freg_[(Offset - kFreg0) / 4];
  if (Offset >= kFreg12 && Offset < kFreg12 + 4 * 4) return &Freg_[12 + (Offset - kFreg12) / 4];
  if (Offset >= kPr0 && Offset < kPr0 + 5 * 4) return &Pr_[(Offset - kPr0) / 4];
  if (Offset == kFdoc) return &Fdoc_;
  if (Offset == kBmRap) return &BmRap_;
  if (Offset == kBmWap) return &BmWap_;
  return nullptr;
}

uint32_t SpiController::Register(uint32_t Offset) const {
  Offset &= ~3u;
  if (Offset == kFdod) return DescriptorRecord(Fdoc_);
  uint32_t *Slot = const_cast<SpiController *>(this)->RegisterSlot(Offset);
  if (Slot != nullptr) return *Slot;
  auto It = Other_.find(Offset);
  return It == Other_.end() ? 0 : It->second;
}

// Bypasses the lock and the read-only rules of Write, and can even clear the lock. Forced region,
// permission and range values take effect at the next Check.
void SpiController::ForceRegister(uint32_t Offset, uint32_t Value) {
  uint32_t *Slot = RegisterSlot(Offset & ~3u);
  if (Slot != nullptr) {
    *Slot = Value;
  } else {
    Other_[Offset & ~3u] = Value;
  }
}

UINT32 SpiController::Read(UINT64 Address, unsigned Width) {
  uint32_t Offset = static_cast<uint32_t>(Address - Bar_);
  uint32_t Value = Register(Offset) >> ((Offset & 3u) * 8);
  return Width == 4 ? Value : Value & ((1u << (Width * 8)) - 1u);
}

void SpiController::Write(UINT64 Address, unsigned Width, UINT32 Value) {
  uint32_t Offset = static_cast<uint32_t>(Address - Bar_);
  uint32_t Aligned = Offset & ~3u;
  uint32_t Shift = (Offset & 3u) * 8;
  uint32_t Mask = (Width == 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1u)) << Shift;
  // A narrow write is merged into the current dword, so the neighbouring bytes keep their values.
  uint32_t New = (Register(Aligned) & ~Mask) | ((Value << Shift) & Mask);

  if (Aligned == kHsfsc) {
    // The lock is set once and holds until reset.
    Hsfsc_ = (New & ~kFlockdn) | (Hsfsc_ & kFlockdn) | (New & kFlockdn);
  } else if (Aligned >= kPr0 && Aligned < kPr0 + 5 * 4) {
    // Once locked, the write is dropped silently.
    if (!Locked()) Pr_[(Aligned - kPr0) / 4] = New;
  } else if (Aligned == kFdoc) {
    // Keeps just the section and index bits that DescriptorRecord decodes.
    Fdoc_ = New & 0x00007FFCu;
  } else if (Aligned == kFrap || Aligned == kFdod || Aligned == kBmRap || Aligned == kBmWap ||
             (Aligned >= kFreg0 && Aligned < kFreg0 + 12 * 4) || (Aligned >= kFreg12 && Aligned < kFreg12 + 16)) {
    // Loaded from the descriptor: read-only.
  } else {
    Other_[Aligned] = New;
  }
}

EFI_STATUS SpiController::Refuse(EFI_STATUS Status, std::string Why) {
  LastRefusal_ = std::move(Why);
  Flash_.NoteRefused();
  return Status;
}

// Covers the whole range before the caller changes anything, so a refusal partway through leaves
// the flash as it was.
EFI_STATUS SpiController::Check(Access Kind, uint64_t Offset, uint64_t Length) {
  if (!Flash_.Loaded() || Length == 0 || !Flash_.InRange(Offset, Length))
    return Refuse(EFI_INVALID_PARAMETER, "cycle outside the flash at " + Hex(Offset));
  if (Flash_.PowerLost()) {
    LastRefusal_ = "flash without power";
    Flash_.NoteRefusedWithoutPower();
    return EFI_DEVICE_ERROR;
  }
  const bool ReadAccess = Kind == Access::Read;
  const bool MeOpen = MeRegionOpen && MeRegionOpen();
  uint64_t End = Offset + Length;
  // Regions and protected ranges have 4 KB granularity, so one test per block is enough. Offset
  // 0x1800 with length 0x1000 tests 0x1800 and then 0x2000.
  for (uint64_t At = Offset; At < End; At = (At & ~uint64_t(0xFFF)) + 0x1000) {
    int N = RegionOf(At);
    if (N < 0) return Refuse(EFI_ACCESS_DENIED, "no flash region at " + Hex(At));
    uint32_t Bit = 1u << N;
    bool Allowed;
    // Writes to region 2 depend on MeOpen alone, whatever BmWap_ says; reads pass with either the
    // master's permission or MeOpen.
    if (N == 2) {
      Allowed = ReadAccess ? ((BmRap_ & Bit) != 0 || MeOpen) : MeOpen;
    } else {
      Allowed = ((ReadAccess ? BmRap_ : BmWap_) & Bit) != 0;
    }
    if (!Allowed)
      return Refuse(EFI_ACCESS_DENIED, std::string(ReadAccess ? "read" : "write") + " of region " +
                                           std::to_string(N) + " at " + Hex(At) + " not permitted");
    for (unsigned P = 0; P < 5; ++P) {
      uint32_t Pr = Pr_[P];
      // Bit 15 guards reads and bit 31 writes. For example, 0x800F0008 blocks writes from 0x8000
      // to 0xFFFF and leaves reads alone.
      bool Enabled = ReadAccess ? (Pr & 0x8000u) != 0 : (Pr & 0x80000000u) != 0;
      uint64_t Base = uint64_t(Pr & 0x7FFFu) << 12;
      uint64_t Limit = (uint64_t((Pr >> 16) & 0x7FFFu) << 12) | 0xFFFu;
      if (Enabled && At <= Limit && (At | 0xFFF) >= Base)
        return Refuse(EFI_WRITE_PROTECTED, "protected range " + std::to_string(P) + " covers " + Hex(At));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SpiController::HwRead(uint64_t Offset, uint8_t *Buffer, uint64_t Length) {
  EFI_STATUS Status = Check(Access::Read, Offset, Length);
  if (EFI_ERROR(Status)) return Status;
  const uint8_t *Bytes = Flash_.Read(Offset, Length);
  std::copy(Bytes, Bytes + Length, Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS SpiController::HwWrite(uint64_t Offset, const uint8_t *Bytes, uint64_t Length) {
  EFI_STATUS Status = Check(Access::Write, Offset, Length);
  if (EFI_ERROR(Status)) return Status;
  uint64_t Done = 0;
  while (Done < Length) {
    uint64_t At = Offset + Done;
    // Program throws if a range crosses a block boundary, so 0x100 bytes at 0xF80 go out as 0x80
    // at 0xF80 and 0x80 at 0x1000.
    uint64_t Chunk = std::min<uint64_t>(Length - Done, SpiFlash::kBlockSize - (At % SpiFlash::kBlockSize));
    // Losing power midway ends here, with the earlier chunks already programmed.
    if (!Flash_.Program(At, Bytes + Done, Chunk)) return EFI_DEVICE_ERROR;
    Done += Chunk;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SpiController::HwErase(uint64_t Offset, uint64_t Length) {
  // Tested first because Check accepts any alignment, while EraseBlock throws on an unaligned
  // offset.
  if (Offset % SpiFlash::kBlockSize != 0)
    return Refuse(EFI_INVALID_PARAMETER, "erase at " + Hex(Offset) + " is not 4 KB aligned");
  uint64_t Rounded = (Length + SpiFlash::kBlockSize - 1) & ~uint64_t(SpiFlash::kBlockSize - 1);
  // An erase needs write permission on every block it touches, including those added by rounding
  // up.
  EFI_STATUS Status = Check(Access::Write, Offset, Rounded);
  if (EFI_ERROR(Status)) return Status;
  for (uint64_t At = Offset; At < Offset + Rounded; At += SpiFlash::kBlockSize) {
    if (!Flash_.EraseBlock(At)) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

} // namespace sim
