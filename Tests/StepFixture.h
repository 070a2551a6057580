// Fixture for the upgrade-step tests: a fresh simulated platform with the
// module started, a recording firmware-block service over a small flash
// window in place of the platform's, ME-region layouts built from a list of
// partitions, and new images handed over through SetNewImage.
#pragma once

#include <SimPlatform.h>

#include <Library/SpsUpdateLib.h>
#include <Protocol/SmmFirmwareBlock.h>
#include <QuorvelContext.h>
#include <QuorvelSmm.h>
#include <QuorvelSpiAccess.h>
#include <QuorvelSteps.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace steptest {

inline UINT32 Name32(const char *Name) {
  UINT32 V = 0;
  for (int I = 0; I < 4 && Name[I] != '\0'; ++I) V |= UINT32(UINT8(Name[I])) << (8 * I);
  return V;
}

/// One partition of a layout. Version set: a manifest at its first byte.
struct Part {
  std::string Name;
  UINT32 Offset;
  UINT32 Size;
  std::optional<SPS_ME_FW_VERSION> Version = std::nullopt;
};

inline SPS_ME_FW_VERSION Ver(UINT16 Major, UINT16 Minor, UINT16 Patch, UINT16 Build) {
  SPS_ME_FW_VERSION V{};
  V.MajorNumber = Major;
  V.MinorNumber = Minor;
  V.PatchNumber = Patch;
  V.BuildNumber = Build;
  return V;
}

/// The byte a partition holds at offset I, different per partition and generation.
inline UINT8 PatternByte(const std::string &Name, int Generation, size_t I) {
  return UINT8(Name32(Name.c_str()) * 13 + Generation * 71 + I * 7 + (I >> 8) * 3);
}

/// An ME region of RegionSize bytes: the table at offset 0 (its pseudo
/// partition "$FPT" reaches to the first entry's offset), every partition
/// filled with its pattern, the rest erased.
inline std::vector<UINT8> BuildMeRegion(const std::vector<Part> &Parts, size_t RegionSize, int Generation) {
  std::vector<UINT8> R(RegionSize, 0xFF);
  for (const Part &P : Parts) {
    for (size_t I = 0; I < P.Size && P.Offset + I < R.size(); ++I) R[P.Offset + I] = PatternByte(P.Name, Generation, I);
    if (P.Version && P.Offset + 0x2C <= R.size()) {
      UINT8 *M = &R[P.Offset];
      const UINT16 Vendor = 0x8086;
      const UINT32 Marker = 0x324E4D24;
      std::memcpy(M + 0x10, &Vendor, 2);
      std::memcpy(M + 0x1C, &Marker, 4);
      std::memcpy(M + 0x24, &P.Version->MajorNumber, 2);
      std::memcpy(M + 0x26, &P.Version->MinorNumber, 2);
      std::memcpy(M + 0x28, &P.Version->PatchNumber, 2);
      std::memcpy(M + 0x2A, &P.Version->BuildNumber, 2);
    }
  }
  // The table is written last: it lies inside the "$FPT" area.
  std::fill(R.begin(), R.begin() + 0x30, 0);
  const UINT32 Marker = 0x54504624, N = UINT32(Parts.size());
  std::memcpy(&R[0x10], &Marker, 4);
  std::memcpy(&R[0x14], &N, 4);
  for (size_t K = 0; K < Parts.size(); ++K) {
    UINT8 *E = &R[0x30 + 32 * K];
    std::fill(E, E + 32, 0);
    const UINT32 Name = Name32(Parts[K].Name.c_str());
    std::memcpy(E + 0, &Name, 4);
    std::memcpy(E + 8, &Parts[K].Offset, 4);
    std::memcpy(E + 12, &Parts[K].Size, 4);
  }
  return R;
}

/// A full flash image: a descriptor whose ME region lies at MeOffset, then the region.
inline std::vector<UINT8> BuildFlashImage(const std::vector<UINT8> &MeRegion, UINT32 MeOffset, size_t ImageSize) {
  std::vector<UINT8> Image(ImageSize, 0xFF);
  const UINT32 Valid = 0x0FF0A55A;
  std::memcpy(&Image[0x10], &Valid, 4);
  const UINT32 Flmap0 = 0x00040003;  // region section at 0x40
  std::memcpy(&Image[0x14], &Flmap0, 4);
  const UINT32 MeEntry = ((MeOffset >> 12) & 0x7FFF) | ((((MeOffset + UINT32(MeRegion.size()) - 1) >> 12) & 0x7FFF) << 16);
  std::memcpy(&Image[0x48], &MeEntry, 4);
  std::copy(MeRegion.begin(), MeRegion.end(), Image.begin() + MeOffset);
  return Image;
}

/// A firmware-block service over a flash window, with NOR rules and a record of every call.
class RecordingFlash {
public:
  static constexpr UINT64 kWindowBase = 0xFFF00000;
  static constexpr size_t kWindowSize = 0x100000;

  struct Op {
    char Kind;  ///< 'E' erase, 'W' write, 'R' read
    UINT64 Address;
    UINT64 Size;
  };

  RecordingFlash() : Bytes(kWindowSize, 0xFF) {
    Box_.Service.Reserved = 0;
    Box_.Service.Read = ReadFn;
    Box_.Service.Write = WriteFn;
    Box_.Service.Erase = EraseFn;
    Box_.Owner = this;
  }
  RecordingFlash(const RecordingFlash &) = delete;
  RecordingFlash &operator=(const RecordingFlash &) = delete;

  std::vector<UINT8> Bytes;
  std::vector<Op> Ops;
  uint64_t OverUnerased = 0;   ///< writes that asked a 0 bit to become 1
  uint64_t OutOfWindow = 0;
  uint64_t UnalignedErases = 0;

  /// The next Calls calls of Kind fail with Status, after After good ones.
  void Fail(char Kind, int Calls, EFI_STATUS Status = EFI_DEVICE_ERROR, int After = 0) {
    FailKind_ = Kind;
    FailCalls_ = Calls;
    FailStatus_ = Status;
    FailAfter_ = After;
  }

  SMM_FW_BLOCK_SERVICE_PROTOCOL *Service() { return &Box_.Service; }
  std::vector<Op> OpsOf(char Kind) const {
    std::vector<Op> Out;
    for (const Op &O : Ops) {
      if (O.Kind == Kind) Out.push_back(O);
    }
    return Out;
  }
  std::vector<UINT8> At(UINT64 Address, size_t Length) const {
    const size_t Off = size_t(Address - kWindowBase);
    return std::vector<UINT8>(Bytes.begin() + Off, Bytes.begin() + Off + Length);
  }
  void Put(UINT64 Address, const std::vector<UINT8> &Data) {
    std::copy(Data.begin(), Data.end(), Bytes.begin() + (Address - kWindowBase));
  }

private:
  static RecordingFlash *From(SMM_FW_BLOCK_SERVICE_PROTOCOL *This) {
    return reinterpret_cast<ServiceBox *>(This)->Owner;
  }
  bool Failing(char Kind, EFI_STATUS &Status) {
    if (Kind != FailKind_ || FailCalls_ == 0) return false;
    if (FailAfter_ > 0) {
      --FailAfter_;
      return false;
    }
    if (FailCalls_ > 0) --FailCalls_;
    Status = FailStatus_;
    return true;
  }
  bool Inside(UINT64 Address, UINT64 Size) {
    if (Address < kWindowBase || Address - kWindowBase > kWindowSize || Size > kWindowSize - (Address - kWindowBase)) {
      ++OutOfWindow;
      return false;
    }
    return true;
  }
  static EFI_STATUS EFIAPI ReadFn(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 Offset, UINT64 *Size,
                                  VOID *Buffer) {
    RecordingFlash *F = From(This);
    F->Ops.push_back({'R', Address + Offset, *Size});
    EFI_STATUS Status;
    if (F->Failing('R', Status)) return Status;
    if (!F->Inside(Address + Offset, *Size)) return EFI_INVALID_PARAMETER;
    std::memcpy(Buffer, &F->Bytes[Address + Offset - kWindowBase], *Size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI WriteFn(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size, VOID *Buffer) {
    RecordingFlash *F = From(This);
    F->Ops.push_back({'W', Address, *Size});
    EFI_STATUS Status;
    if (F->Failing('W', Status)) return Status;
    if (!F->Inside(Address, *Size)) return EFI_INVALID_PARAMETER;
    const UINT8 *Src = static_cast<const UINT8 *>(Buffer);
    bool Over = false;
    for (UINT64 I = 0; I < *Size; ++I) {
      UINT8 &B = F->Bytes[Address - kWindowBase + I];
      if ((Src[I] & ~B) != 0) Over = true;
      B &= Src[I];
    }
    if (Over) ++F->OverUnerased;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI EraseFn(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size) {
    RecordingFlash *F = From(This);
    F->Ops.push_back({'E', Address, *Size});
    EFI_STATUS Status;
    if (F->Failing('E', Status)) return Status;
    if ((Address % 0x1000) != 0 || (*Size % 0x1000) != 0) ++F->UnalignedErases;
    if (!F->Inside(Address, *Size)) return EFI_INVALID_PARAMETER;
    std::fill_n(F->Bytes.begin() + (Address - kWindowBase), *Size, 0xFF);
    return EFI_SUCCESS;
  }

  struct ServiceBox {
    SMM_FW_BLOCK_SERVICE_PROTOCOL Service;  ///< first: the interface pointer is the box
    RecordingFlash *Owner;
  };
  ServiceBox Box_{};
  char FailKind_ = 0;
  int FailCalls_ = 0;
  int FailAfter_ = 0;
  EFI_STATUS FailStatus_ = EFI_SUCCESS;
};

/// The ME region's place in the recording flash window.
constexpr UINT64 kMeRegionBase = RecordingFlash::kWindowBase + 0x20000;
constexpr size_t kMeRegionSize = 0x20000;

/// A dual-image layout of whole 4 KB blocks.
inline std::vector<Part> DualLayout(SPS_ME_FW_VERSION V = Ver(6, 1, 3, 200)) {
  return {
      {"MFSB", 0x1000, 0x1000}, {"SCA", 0x2000, 0x2000},  {"FTPR", 0x4000, 0x3000, V},
      {"MFS", 0x7000, 0x3000},  {"OPR1", 0xA000, 0x6000, V}, {"OPR2", 0x10000, 0x6000, V},
  };
}

inline std::vector<Part> Without(std::vector<Part> Parts, const std::string &Name) {
  Parts.erase(std::remove_if(Parts.begin(), Parts.end(), [&](const Part &P) { return P.Name == Name; }), Parts.end());
  return Parts;
}

class StepTest : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  RecordingFlash Flash;
  std::vector<UINT8> CurrentRegion;  ///< the bytes the current layout was built from

  sim::MeFirmware &Me = Sim.Me.Firmware;

  /// The ME answers from its own configuration, not from a flash verdict.
  StepTest() { Me.UseFlashVerdict = false; }

  void SetUp() override { Boot(); }

  /// Powers on (again) and puts the recording flash service in place.
  void Boot() {
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    ASSERT_NE(nullptr, Sim.QuorvelProtocol());
    EFI_GUID Guid = SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
    while (Sim.Machine.SmmProtocols.Remove(Guid)) {
    }
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Sim.Machine.SmmProtocols.Install(&Handle, Guid, Flash.Service()));
    QV_VAR(Sim, mSmmFwBlockService) = nullptr;
  }

  QUORVEL_SUPPORT_CONTEXT &Ctx() { return QV_VAR(Sim, mContext); }
  SMM_QUORVEL_SUPPORT_PROTOCOL *This() { return Sim.QuorvelProtocol(); }

  /// The flash's ME region holds Parts (generation 0); the current layout is built from it.
  void SetCurrentLayout(const std::vector<Part> &Parts, bool BuildLayout = true) {
    CurrentRegion = BuildMeRegion(Parts, kMeRegionSize, 0);
    Flash.Put(kMeRegionBase, CurrentRegion);
    SPS_ME_REGION_INFO &Cur = QV_VAR(Sim, mCurrentRegionInfo);
    Cur.MeRegionBase = kMeRegionBase;
    Cur.MeRegionLimit = kMeRegionBase + kMeRegionSize - 1;
    Cur.MeRegionSize = kMeRegionSize;
    Cur.Valid = TRUE;
    QV_FN(Sim, QuorvelFreeSubRegions)(&Cur);
    if (BuildLayout) {
      ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelCreateRegionInfo)(CurrentRegion.data(), CurrentRegion.size(), &Cur));
    }
    Flash.Ops.clear();
  }

  /// Hands over a full image whose ME region holds Parts (generation 1).
  std::vector<UINT8> SetNewImage(const std::vector<Part> &Parts, size_t RegionSize = kMeRegionSize) {
    std::vector<UINT8> Image = BuildFlashImage(BuildMeRegion(Parts, RegionSize, 1), 0x3000, 0x3000 + RegionSize);
    // Each image starts an upgrade of its own: the reset block Finish would
    // apply (the steps driven before may have erased the ME region, after
    // which SetNewImage waits for Finish).
    QV_FN(Sim, QuorvelResetUpgradeState)(&QV_VAR(Sim, mContext));
    EXPECT_EQ(EFI_SUCCESS, This()->SetNewImage(This(), Image.data(), Image.size()));
    return Image;
  }
  /// Bytes of the new image's partition as handed over.
  std::vector<UINT8> NewBytes(const std::vector<Part> &Parts, const std::string &Name, size_t Length,
                              size_t RegionSize = kMeRegionSize) {
    auto Region = BuildMeRegion(Parts, RegionSize, 1);
    for (const Part &P : Parts) {
      if (P.Name == Name) return std::vector<UINT8>(Region.begin() + P.Offset, Region.begin() + P.Offset + Length);
    }
    ADD_FAILURE() << "no partition " << Name;
    return {};
  }

  UPGRADE_STEP StepFn(const char *Name) { return reinterpret_cast<UPGRADE_STEP>(Sim.Symbol(Name)); }
  /// Calls a step until its partition is finished or it fails; the invocations made.
  int RunStep(const char *Name, EFI_STATUS &Status, int Max = 1000) {
    UPGRADE_STEP Fn = StepFn(Name);
    for (int I = 1; I <= Max; ++I) {
      BOOLEAN Advance = FALSE;
      Status = Fn(This(), &Advance);
      if (EFI_ERROR(Status) || Advance) return I;
    }
    ADD_FAILURE() << Name << " never finished";
    return Max;
  }
  size_t Count(const std::string &Line) { return Sim.Machine.Log.Count(Line); }
  bool Logged(const std::string &Line) { return Count(Line) > 0; }
};

} // namespace steptest
