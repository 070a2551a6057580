// Mode 2 end to end: the module rewrites the ME region itself, from power-on
// to the reboot after Finish, on the simulated board with the simulated ME.
//
// The caller is either the platform's flash-update caller, or a driver in
// this file that walks the flash the same way and also records what every
// Update call erased and wrote.
#include <ExpectedResult.h>
#include <FlashUpdateCaller.h>
#include <Library/SpsPolicyLib.h>
#include <ImageBuilder.h>
#include <QuorvelContext.h>
#include <QuorvelSmm.h>
#include <QuorvelSteps.h>
#include <SimPlatform.h>
#include <UpdateProperties.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using sim::FirmwareBlockService;
using sim::MeVersion;

bool SameVersion(const SPS_ME_FW_VERSION &A, const SPS_ME_FW_VERSION &B) { return std::memcmp(&A, &B, sizeof A) == 0; }
std::string VersionText(const SPS_ME_FW_VERSION &V) {
  return std::to_string(V.MajorNumber) + "." + std::to_string(V.MinorNumber) + "." + std::to_string(V.PatchNumber) +
         "." + std::to_string(V.BuildNumber);
}

const SPS_ME_FW_VERSION kOld = MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = MeVersion(4, 2, 0, 100);

/// A layout in which the new FTPR and SCA fit into an operational partition.
sim::ImageParams Params(bool Dual, SPS_ME_FW_VERSION Version, uint32_t Seed) {
  sim::ImageParams P;
  // 4 MB, every byte in a region: descriptor, ME region, BIOS region.
  P.Components = {0x400000};
  P.MeSize = 0x1FF000;
  P.BiosSize = 0x200000;
  P.FtprSize = 0x40000;
  P.MfsSize = 0x20000;
  P.MfsbSize = 0x10000;
  P.ScaSize = 0x10000;
  P.Opr1Size = 0x60000;
  P.Opr2Size = 0x60000;
  P.WithOpr2 = Dual;
  P.RecoveryVersion = P.Opr1Version = P.Opr2Version = Version;
  P.ContentSeed = Seed;
  return P;
}

/// One byte in the middle of partition Name flipped: the ME's check refuses the image.
void FlipByte(sim::FlashImage &I, const char *Name) {
  const auto *P = I.Layout.Find(sim::image::Name(Name));
  ASSERT_NE(nullptr, P) << Name;
  I.Bytes[I.Layout.MeBase + P->Offset + 0x800] ^= 0x01;
}

struct Case {
  bool Whole;      ///< first ME-region range below the end of the factory-default area
  bool ApWaiting;
  bool Dual;
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Case &C, std::ostream *Os) { *Os << (C.Whole ? "whole" : "operational") << (C.ApWaiting ? " ApWaiting" : "") << (C.Dual ? " dual" : " single"); }

std::string CaseName(const ::testing::TestParamInfo<Case> &I) {
  return std::string(I.param.Whole ? "WholeRegion" : "Operational") + (I.param.Dual ? "Dual" : "Single") +
         (I.param.ApWaiting ? "ApWaiting" : "");
}

/// What one Update call made the flash service do.
struct UpdateCall {
  EFI_STATUS Status;
  uint64_t Address;      ///< the range passed
  uint64_t Erases = 0, Writes = 0;
  uint64_t LargestErase = 0, LargestWrite = 0;
};

struct DriveResult {
  std::vector<UpdateCall> Calls;  ///< every Update call for an ME-region range
  std::vector<sim::CallerRange> Ranges;
  EFI_STATUS SetNewImage = EFI_NOT_STARTED;
  EFI_STATUS Finish = EFI_NOT_STARTED;
  std::optional<sim::CallerRange> Failure;
  uint64_t NotReady = 0;
};

class UpgradeEndToEnd : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  sim::FlashImage Current, New;
  size_t PoolBaseline = 0;
  sim::RunningMe MeBefore;  ///< what the ME ran before the update
  /// The caller's walk of the last update (Drive or the platform caller):
  /// its ranges, whether it was told success, its range size.
  std::optional<std::vector<sim::CallerRange>> Walk;
  bool Succeeded = true;
  uint64_t WalkBlock = 0x10000;

  void Prepare(bool Dual, bool ApWaiting, SPS_ME_FW_VERSION NewVersion = kNew, uint8_t AllowDowngrade = 0) {
    Current = sim::ImageBuilder::Build(Params(Dual, kOld, 1));
    New = sim::ImageBuilder::Build(Params(Dual, NewVersion, 77));
    Sim.Flash.Load(Current);
    Sim.Policy.Record.ApWaiting = ApWaiting ? 1 : 0;
    Sim.Policy.Record.AllowDowngrade = AllowDowngrade;
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    ASSERT_NE(nullptr, Service());
    const SPS_ME_FW_VERSION *Running = Sim.Me.Firmware.RunningVersions();
    MeBefore = {true, Running[0], Running[1], Running[2]};
    Walk.reset();
    Succeeded = true;
    PoolBaseline = Sim.Machine.SmmPool.OutstandingBlocks();
    Sim.Cmos.ClearWrites();
  }

  SMM_QUORVEL_SUPPORT_PROTOCOL *Service() { return Sim.QuorvelProtocol(); }
  QUORVEL_SUPPORT_CONTEXT &Ctx() { return QV_VAR(Sim, mContext); }
  uint64_t Rom() { return Sim.Flash.RomBase(); }
  uint64_t MeStart() { return Rom() + Current.Layout.MeBase; }
  uint64_t MeEnd() { return MeStart() + Current.Layout.MeSize; }
  const sim::ImageLayout::Partition &PartOf(const sim::FlashImage &I, const char *Name) {
    const auto *P = I.Layout.Find(sim::image::Name(Name));
    EXPECT_NE(nullptr, P) << Name;
    return *P;
  }
  size_t Blocks(const sim::FlashImage &I, const char *Name) {
    const auto *P = I.Layout.Find(sim::image::Name(Name));
    return P == nullptr ? 1 : P->Size / 0x1000;  // a missing optional partition is one skipping invocation
  }

  /// Step invocations of a whole run, one per 4 KB block for the block-wise steps.
  uint64_t ExpectedInvocations(bool Whole) {
    const sim::FlashImage &C = Current;
    if (!Whole) return 4 + Blocks(C, "OPR1") + PartOf(New, "OPR1").Size / 0x1000 + 2;
    const uint64_t Fpt = C.Layout.Partitions.front().Offset / 0x1000;
    const uint64_t Main = Fpt + Blocks(C, "MFSB") + Blocks(C, "SCA") + Blocks(C, "FTPR") + Blocks(C, "MFS");
    const uint64_t Opr = Blocks(C, "OPR1") + Blocks(C, "OPR2");
    return 4 + Opr + 4 + 1 + 1 + 2 * Main + 2 * Opr + 1 + 1;
  }

  /// Walks the flash in 64 KB ranges the way the platform's caller does:
  /// protect map, new image, mode 2, Update for each range (again while it
  /// answers EFI_NOT_READY), erase and write what it is told to write, Finish.
  DriveResult Drive(bool Whole, uint64_t Block = 0x10000) {
    DriveResult R;
    auto *S = Service();
    UINT64 Count = 0;
    S->GetProtectMap(S, nullptr, &Count);
    std::vector<SPI_PROTECT_MAP_ENTRY> Map(Count);
    EXPECT_EQ(EFI_SUCCESS, S->GetProtectMap(S, Map.data(), &Count));
    std::vector<uint8_t> Image = New.Bytes;
    R.SetNewImage = S->SetNewImage(S, Image.data(), Image.size());
    EXPECT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
    auto &Fwb = Sim.Flash.Service;
    SMM_FW_BLOCK_SERVICE_PROTOCOL *Fw = Fwb.Protocol();
    for (uint64_t Off = 0; Off < Image.size() && !R.Failure; Off += Block) {
      const uint64_t Address = Rom() + Off, Length = std::min<uint64_t>(Block, Image.size() - Off);
      bool Protected = false;
      for (const auto &E : Map) {
        if (E.Attribute == SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT && Whole) continue;
        if (Address <= E.Limit && Address + Length > E.Base) Protected = true;
      }
      if (Protected) {
        R.Ranges.push_back({Address, Length, sim::CallerRange::Action::SkippedProtected, EFI_SUCCESS});
        continue;
      }
      const bool InMe = Address < MeEnd() && Address + Length > MeStart();
      EFI_STATUS Status;
      do {
        const size_t Before = Fwb.History().size();
        Status = S->Update(S, Address, Length);
        if (InMe) {
          UpdateCall C{Status, Address};
          for (size_t I = Before; I < Fwb.History().size(); ++I) {
            const auto &H = Fwb.History()[I];
            if (H.Member == FirmwareBlockService::Op::Erase) ++C.Erases, C.LargestErase = std::max(C.LargestErase, H.Size);
            if (H.Member == FirmwareBlockService::Op::Write) ++C.Writes, C.LargestWrite = std::max(C.LargestWrite, H.Size);
          }
          R.Calls.push_back(C);
        }
        if (Status == EFI_NOT_READY) ++R.NotReady;
      } while (Status == EFI_NOT_READY && R.NotReady < 1000000);
      if (Status == EFI_WRITE_PROTECTED) {
        R.Ranges.push_back({Address, Length, sim::CallerRange::Action::SkippedWriteProtected, Status});
        continue;
      }
      if (Status != EFI_SUCCESS) {
        R.Failure = sim::CallerRange{Address, Length, sim::CallerRange::Action::Failed, Status};
        R.Ranges.push_back(*R.Failure);
        break;
      }
      UINT64 Size = Length;
      EXPECT_EQ(EFI_SUCCESS, Fw->Erase(Fw, Address, &Size));
      Size = Length;
      EXPECT_EQ(EFI_SUCCESS, Fw->Write(Fw, Address, &Size, Image.data() + Off));
      R.Ranges.push_back({Address, Length, sim::CallerRange::Action::Written, EFI_SUCCESS});
    }
    R.Finish = S->Finish(S);
    Walk = R.Ranges;
    Succeeded = !R.Failure && R.Finish == EFI_SUCCESS;
    WalkBlock = Block;
    return R;
  }

  /// After the reboot: what every update must keep (no downgrade, the
  /// board's data, no success with another flash than the inputs give).
  void ExpectPropertiesHold(bool Whole) {
    sim::PropertyInputs In;
    In.Before = &Current.Bytes;
    In.NewImage = &New.Bytes;
    In.After = &Sim.Flash.Chip.Bytes();
    In.MeBefore = MeBefore;
    const SPS_ME_FW_VERSION *Running = Sim.Me.Firmware.RunningVersions();
    In.MeAfter = {!Sim.Me.Firmware.NoFirmware(), Running[0], Running[1], Running[2]};
    if (Sim.Links.InspectMeRegion) {
      const auto Verdict = Sim.Links.InspectMeRegion();
      In.MeVerifiesAfter = Verdict && Verdict->Verified;
    }
    In.AllowDowngrade = Sim.Policy.Record.AllowDowngrade != 0;
    In.Caller.Mode = 2;
    In.Caller.BlockSize = WalkBlock;
    In.Caller.SkipFactoryDefault = !Whole;
    In.ReportedSuccess = Succeeded;
    sim::ExpectedFlash E;
    if (Walk) {
      // Only a walk of the whole flash leaves what the inputs say.
      for (const sim::CallerRange &R : *Walk)
        if (R.What == sim::CallerRange::Action::Written) In.CallerWrote.push_back({R.Address - Rom(), R.Address - Rom() + R.Length - 1});
      sim::UpdateInputs U;
      U.Board = Current.Bytes;
      U.NewImage = sim::BorrowBytes(New.Bytes);
      U.Caller = In.Caller;
      U.AllowDowngrade = In.AllowDowngrade;
      E = sim::ComputeExpectedResult(U);
      In.Expected = &E;
    }
    const sim::PropertyVerdict V = sim::CheckProperties(In);
    EXPECT_TRUE(V.AllHold()) << V.Text();
  }

  /// The flash holds what the upgrade intends: outside the ME region what
  /// the caller wrote; inside it the new partitions (whole region) or the
  /// new operational image in the inactive partition, the rest as it was.
  void ExpectFlashAfterUpgrade(bool Whole, const std::vector<sim::CallerRange> &Ranges) {
    const auto &Flash = Sim.Flash.Chip.Bytes();
    std::vector<const std::vector<uint8_t> *> Want(Flash.size() / 0x1000, &Current.Bytes);
    for (const auto &R : Ranges) {
      if (R.What != sim::CallerRange::Action::Written) continue;
      for (uint64_t A = R.Address; A < R.Address + R.Length; A += 0x1000) Want[(A - Rom()) / 0x1000] = &New.Bytes;
    }
    for (const auto &P : New.Layout.Partitions) {
      const bool Rewritten = Whole || P.Name == sim::image::Name("OPR1");
      if (!Rewritten) continue;
      for (uint64_t O = P.Offset; O < P.Offset + P.Size; O += 0x1000) Want[(New.Layout.MeBase + O) / 0x1000] = &New.Bytes;
    }
    if (Whole) {
      for (uint64_t O = 0; O < New.Layout.Partitions.front().Offset; O += 0x1000) Want[(New.Layout.MeBase + O) / 0x1000] = &New.Bytes;
    }
    size_t Mismatches = 0;
    for (size_t B = 0; B < Want.size() && Mismatches < 5; ++B) {
      if (std::memcmp(&Flash[B * 0x1000], &(*Want[B])[B * 0x1000], 0x1000) != 0) {
        ADD_FAILURE() << "flash block at 0x" << std::hex << B * 0x1000 << " is not the "
                      << (Want[B] == &New.Bytes ? "new" : "current") << " image's";
        ++Mismatches;
      }
    }
    EXPECT_EQ(0u, Sim.Flash.Chip.ProgramsOverUnerased());
    EXPECT_EQ(0u, Sim.Flash.Chip.RefusedOperations());
  }

  /// After a reboot the ME runs what the flash holds.
  void ExpectVersionsAfterReboot(bool Whole, bool Dual, SPS_ME_FW_VERSION NewVersion = kNew) {
    ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
    const SPS_ME_FW_VERSION *Running = Sim.Me.Firmware.RunningVersions();
    EXPECT_EQ(VersionText(NewVersion), VersionText(Running[0]));
    EXPECT_EQ(VersionText(Whole ? NewVersion : kOld), VersionText(Running[1]));
    EXPECT_EQ(VersionText(Dual ? (Whole ? NewVersion : kOld) : SPS_ME_FW_VERSION{}), VersionText(Running[2]));
    EXPECT_TRUE(SameVersion(NewVersion, QV_VAR(Sim, mCurrentRegionInfo).OperationImage1Version));
    ExpectPropertiesHold(Whole);
  }

  /// Every ME-region range was either protected or refused with EFI_WRITE_PROTECTED.
  void ExpectMeRangesWriteProtected(const std::vector<sim::CallerRange> &Ranges) {
    size_t WriteProtected = 0;
    for (const auto &R : Ranges) {
      if (R.Address >= MeEnd() || R.Address + R.Length <= MeStart()) continue;
      if (R.What == sim::CallerRange::Action::SkippedProtected) continue;
      EXPECT_EQ(sim::CallerRange::Action::SkippedWriteProtected, R.What) << std::hex << R.Address;
      EXPECT_EQ(EFI_WRITE_PROTECTED, R.Status);
      ++WriteProtected;
    }
    EXPECT_GT(WriteProtected, 0u);
  }
};

class UpgradeEndToEndCases : public UpgradeEndToEnd, public ::testing::WithParamInterface<Case> {};

TEST_P(UpgradeEndToEndCases, ModuleRewritesTheMeRegionAndTheMeRunsTheNewImage) {
  const Case C = GetParam();
  Prepare(C.Dual, C.ApWaiting);
  DriveResult R = Drive(C.Whole);
  ASSERT_FALSE(R.Failure) << host::StatusName(R.Failure->Status) << " at 0x" << std::hex << R.Failure->Address;
  EXPECT_EQ(EFI_SUCCESS, R.SetNewImage);
  EXPECT_EQ(EFI_SUCCESS, R.Finish);
  EXPECT_TRUE(Sim.Machine.Log.Contains(C.Whole ? "[SMM QUORVEL] INFO: Update whole ME region"
                                               : "[SMM QUORVEL] INFO: Only update operational region"));

  // With ApWaiting every step invocation costs one EFI_NOT_READY; the call
  // after the last one finds the table done and the image verified.
  const uint64_t Invocations = ExpectedInvocations(C.Whole);
  EXPECT_EQ(C.ApWaiting ? Invocations : 0u, R.NotReady);
  ASSERT_FALSE(R.Calls.empty());
  const size_t Finished = C.ApWaiting ? Invocations : 0;
  ASSERT_GT(R.Calls.size(), Finished);
  EXPECT_EQ(EFI_WRITE_PROTECTED, R.Calls[Finished].Status);

  // One 4 KB block per Update call, except the fault-tolerant copies, which
  // write a whole partition in one call.
  if (C.ApWaiting) {
    uint64_t Largest = 0, Copies = 0;
    for (const UpdateCall &U : R.Calls) {
      EXPECT_LE(U.Erases + U.Writes, 1u);
      EXPECT_LE(U.LargestErase, 0x1000u);
      if (U.LargestWrite > 0x1000) {
        ++Copies;
        EXPECT_TRUE(U.LargestWrite == PartOf(New, "FTPR").Size || U.LargestWrite == PartOf(New, "SCA").Size);
      }
      Largest = std::max({Largest, U.LargestWrite, U.LargestErase});
    }
    EXPECT_EQ(C.Whole ? (C.Dual ? 4u : 2u) : 0u, Copies);
    EXPECT_EQ(C.Whole ? PartOf(New, "FTPR").Size : 0x1000u, Largest);
    RecordProperty("LargestBytesPerUpdateCall", std::to_string(Largest));
  }

  // The ME verified the result, the caller was told to skip the ME region,
  // the flag is in CMOS, and nothing is left allocated.
  EXPECT_EQ(C.Whole ? 2u : 1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: New Image is valid."));
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: HMRFPO is locked"));
  ExpectMeRangesWriteProtected(R.Ranges);
  EXPECT_EQ(SPS_ME_UPGRADED_FLAG, Sim.Cmos.Byte(Sim.Policy.Record.CmosOffset));
  EXPECT_EQ(PoolBaseline, Sim.Machine.SmmPool.OutstandingBlocks());
  EXPECT_EQ(0u, Sim.Machine.SmmPool.BadFrees());
  ExpectFlashAfterUpgrade(C.Whole, R.Ranges);
  ExpectVersionsAfterReboot(C.Whole, C.Dual);
}

TEST_P(UpgradeEndToEndCases, PlatformCallerCompletesTheUpgrade) {
  const Case C = GetParam();
  Prepare(C.Dual, C.ApWaiting);
  sim::CallerOptions O;
  O.Mode = 2;
  O.SkipFactoryDefault = !C.Whole;
  auto R = sim::FlashUpdateCaller(Sim).Run(New.Bytes, O);
  Walk = R.Ranges;
  Succeeded = R.Completed() && R.FinishStatus == EFI_SUCCESS;
  WalkBlock = O.BlockSize;
  ASSERT_TRUE(R.Completed()) << R.FailureWhat << " " << host::StatusName(R.Failure ? R.Failure->Status : 0) << " at 0x" << std::hex << (R.Failure ? R.Failure->Address : 0);
  EXPECT_EQ(EFI_SUCCESS, R.FinishStatus);
  EXPECT_EQ(C.ApWaiting ? ExpectedInvocations(C.Whole) : 0u, R.NotReadyAnswers);
  ExpectMeRangesWriteProtected(R.Ranges);
  EXPECT_EQ(PoolBaseline, Sim.Machine.SmmPool.OutstandingBlocks());
  ExpectFlashAfterUpgrade(C.Whole, R.Ranges);
  ExpectVersionsAfterReboot(C.Whole, C.Dual);
}

INSTANTIATE_TEST_SUITE_P(Upgrade, UpgradeEndToEndCases,
                         ::testing::Values(Case{true, false, false}, Case{true, true, false}, Case{true, false, true},
                                           Case{true, true, true}, Case{false, false, false}, Case{false, true, false},
                                           Case{false, false, true}, Case{false, true, true}),
                         CaseName);

// The flash has no OPR2, the new image has one: the whole-region upgrade
// places it by the new layout, and the ME comes back in dual image mode.
TEST_F(UpgradeEndToEnd, SingleImageFlashTakesADualImage) {
  Prepare(false, false);
  New = sim::ImageBuilder::Build(Params(true, kNew, 77));
  DriveResult R = Drive(true);
  ASSERT_FALSE(R.Failure) << host::StatusName(R.Failure->Status);
  EXPECT_EQ(EFI_SUCCESS, R.Finish);
  const auto Opr2 = PartOf(New, "OPR2");
  EXPECT_EQ(Opr2.Size / 0x1000, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: Get Old(OPR2) info => (Not Found) Use New image info."));
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: Get SPS Operational Image 2 => (Not Found) Skip this region!"));
  const size_t At = New.Layout.MeBase + Opr2.Offset;
  EXPECT_EQ(0, std::memcmp(&Sim.Flash.Chip.Bytes()[At], &New.Bytes[At], Opr2.Size));
  EXPECT_EQ(0u, Sim.Flash.Chip.ProgramsOverUnerased());
  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  EXPECT_EQ(VersionText(kNew), VersionText(Sim.Me.Firmware.RunningVersions()[2]));
  EXPECT_EQ(TRUE, Ctx().DualImage);
}

// Also when the ME reports an interrupted update and the run leaves out the
// version-check row: the first erase makes the test.
TEST_F(UpgradeEndToEnd, DowngradeIsRefusedBeforeAnythingIsErasedUnlessAllowed) {
  for (bool Interrupted : {false, true})
  for (uint8_t Allow : {0, 1}) {
    SCOPED_TRACE(std::string(Interrupted ? "interrupted, " : "") + "allow " + std::to_string(Allow));
    Sim.Me.Firmware.FptBad = Interrupted;
    Prepare(false, false, MeVersion(4, 1, 4, 338), Allow);
    Sim.Flash.Service.ClearHistory();
    const uint64_t ErasesBefore = Sim.Flash.Chip.Erases();
    DriveResult R = Drive(true);
    if (Allow == 0) {
      ASSERT_TRUE(R.Failure);
      EXPECT_EQ(EFI_ABORTED, R.Failure->Status);
      EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported"));
      // Nothing in the ME region was erased or written.
      EXPECT_EQ(ErasesBefore, Sim.Flash.Chip.Erases());
      for (const UpdateCall &U : R.Calls) EXPECT_EQ(0u, U.Erases + U.Writes);
      EXPECT_EQ(0, std::memcmp(&Sim.Flash.Chip.Bytes()[Current.Layout.MeBase], &Current.Bytes[Current.Layout.MeBase],
                               Current.Layout.MeSize));
      EXPECT_EQ(Interrupted ? 1u : 0u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: UpgradeTable[12] => (Aborted)"));
      Sim.Me.Firmware.FptBad = false;
      ExpectVersionsAfterReboot(true, false, kOld);
    } else {
      ASSERT_FALSE(R.Failure);
      EXPECT_FALSE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported"));
      ExpectFlashAfterUpgrade(true, R.Ranges);
      Sim.Me.Firmware.FptBad = false;
      ExpectVersionsAfterReboot(true, false, MeVersion(4, 1, 4, 338));
    }
  }
}

TEST_F(UpgradeEndToEnd, FailedVerificationRefusesEveryUpdateUntilANewImageOrFinish) {
  Prepare(true, true);
  // A recovery image whose bytes no longer match its manifest's integrity value.
  const sim::ImageLayout::Partition Ftpr = PartOf(New, "FTPR");
  New.Bytes[New.Layout.MeBase + Ftpr.Offset + 0x1000] ^= 0x5A;
  auto *S = Service();
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  const uint64_t Address = MeStart();
  EFI_STATUS Status;
  uint64_t Calls = 0;
  while ((Status = S->Update(S, Address, 0x1000)) == EFI_NOT_READY && ++Calls < 100000) {
  }
  EXPECT_EQ(EFI_ABORTED, Status);
  EXPECT_EQ(10u, +Ctx().TableIndex);  // the first lock verification
  EXPECT_EQ(TRUE, Ctx().VerifyFailed);
  EXPECT_EQ(QUORVEL_PROGRESS_VERIFY_FAILED, +Ctx().Progress);
  // FTPR, the recovery image, has not been touched.
  EXPECT_EQ(0, std::memcmp(&Sim.Flash.Chip.Bytes()[Current.Layout.MeBase + Ftpr.Offset],
                           &Current.Bytes[Current.Layout.MeBase + Ftpr.Offset], Ftpr.Size));
  for (uint64_t A : {MeStart(), MeStart() + 0x100000, MeEnd() - 1}) EXPECT_EQ(EFI_WRITE_PROTECTED, S->Update(S, A, 0x1000));
  EXPECT_EQ(10u, +Ctx().TableIndex);
  // Every call is refused, a range outside the ME region too.
  EXPECT_EQ(EFI_WRITE_PROTECTED, S->Update(S, Rom() + Current.Layout.BiosBase, 0x1000));

  // A new image starts a fresh upgrade.
  New = sim::ImageBuilder::Build(Params(true, kNew, 77));
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  EXPECT_EQ(EFI_NOT_READY, S->Update(S, Address, 0x1000));
  EXPECT_EQ(FALSE, Ctx().VerifyFailed);

  // Finish, too, ends the refusal.
  Prepare(true, false);
  New.Bytes[New.Layout.MeBase + Ftpr.Offset + 0x1000] ^= 0x5A;
  S = Service();
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  EXPECT_EQ(EFI_ABORTED, S->Update(S, Address, 0x1000));
  EXPECT_EQ(EFI_WRITE_PROTECTED, S->Update(S, Address, 0x1000));
  S->Finish(S);
  EXPECT_EQ(FALSE, Ctx().VerifyFailed);
  // Finish dropped the image: no mode opens the ME region without one.
  EXPECT_EQ(EFI_ACCESS_DENIED, S->Update(S, Address, 0x1000));
}

// Modes 0 and 1: the caller writes the region and Finish is its only verdict.
// A region the ME does not verify, or an ME that does not come back to
// normal, is a failure of Finish; the flag, the reset and the clean-up still
// happen as for a good image.
TEST(UpgradeFinish, ReportsARegionTheMeDoesNotAcceptAsAFailure) {
  struct Case {
    const char *What;
    uint64_t Mode;
    const char *Partition;  ///< one byte of it flipped in the new image; nullptr: none
    bool ResetIntoRecovery;  ///< the ME comes back from HMRFPO_MERESET in recovery
    bool NotNormal;          ///< the ME is not in normal state 5 s after the reset
    EFI_STATUS Finish;       ///< the first failure wins
    const char *Broken = nullptr;  ///< one byte of it flipped in the flash: the ME boots its recovery image
  };
  const Case Cases[] = {
      {"good image, mode 0", 0, nullptr, false, false, EFI_SUCCESS},
      {"good image, mode 1", 1, nullptr, false, false, EFI_SUCCESS},
      {"MFS byte flipped, mode 0", 0, "MFS", false, false, EFI_ABORTED},
      {"MFS byte flipped, mode 1", 1, "MFS", false, false, EFI_ABORTED},
      {"FTPR byte flipped, mode 0", 0, "FTPR", false, true, EFI_ABORTED},
      {"verified, but the ME stays in recovery after the reset", 0, nullptr, true, true, EFI_TIMEOUT},
      // In recovery since power-on, the ME answers a lock that follows the
      // refused one with success: it only locks, it verifies nothing.
      {"ME in recovery at power-on, good image, mode 0", 0, nullptr, false, false, EFI_SUCCESS, "OPR1"},
      {"ME in recovery at power-on, MFS byte flipped, mode 0", 0, "MFS", false, false, EFI_ABORTED, "OPR1"},
      {"ME in recovery at power-on, MFS byte flipped, mode 1", 1, "MFS", false, false, EFI_ABORTED, "OPR1"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform Sim;
    const sim::FlashImage Current = sim::ImageBuilder::Build(Params(false, kOld, 1));
    sim::FlashImage New = sim::ImageBuilder::Build(Params(false, kNew, 77));
    sim::FlashImage Flash = Current;
    if (C.Broken != nullptr) FlipByte(Flash, C.Broken);
    if (C.Partition != nullptr) FlipByte(New, C.Partition);
    Sim.Flash.Load(Flash);
    Sim.Policy.Record.UpgradedFlagEnable = 1;
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    ASSERT_EQ(C.Broken != nullptr, Sim.Me.Firmware.BootedFrom() != sim::MeBoot::Operational);
    Sim.Me.Firmware.BootInRecovery = C.ResetIntoRecovery;
    const size_t Pool = Sim.Machine.SmmPool.OutstandingBlocks();
    sim::CallerOptions O;
    O.Mode = C.Mode;
    O.SkipFactoryDefault = false;
    const sim::CallerReport R = sim::FlashUpdateCaller(Sim).Run(New.Bytes, O);
    ASSERT_TRUE(R.Completed());
    EXPECT_EQ(C.Finish, R.FinishStatus);
    const bool Verified = C.Partition == nullptr;
    EXPECT_EQ(!Verified && C.Broken == nullptr,
              Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: HMRFPO Lock failed (result : 1), could not perform update procedure!"));
    EXPECT_EQ(!Verified && C.Broken != nullptr,
              Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: HMRFPO_LOCK answered, but the ME stayed in Recovery state: its region is not verified"));
    EXPECT_EQ(!Verified, Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: The ME did not verify its region, the new image is not accepted."));
    EXPECT_EQ(C.NotNormal, Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: Timeout when waiting for ME into normal"));
    EXPECT_EQ(Verified, !Sim.Cmos.Writes().empty());
    EXPECT_EQ(1u, Sim.Me.Firmware.Count(sim::MkhiCommand::HmrfpoMeReset));
    EXPECT_EQ(Pool, Sim.Machine.SmmPool.OutstandingBlocks());
  }
}

// In mode 2 the table's first verification is what allows the erase of
// FTPR. An ME that came up in recovery answers the lock that follows a
// refused one with success: that is no verification, and nothing but the
// operational partitions' copies may be erased.
TEST(UpgradeVerification, OfAnMeInRecoverySinceStartUpNeedsItBackInNormalState) {
  struct Case {
    const char *What;
    const char *Partition;  ///< one byte of it flipped in the new image; nullptr: none
    EFI_STATUS Update;
    bool FtprRewritten;  ///< the first verification passed (the copies in OPR1 and OPR2 boot)
  };
  const Case Cases[] = {
      {"good image", nullptr, EFI_WRITE_PROTECTED, true},
      {"MFS byte flipped: refused by the last verification", "MFS", EFI_ABORTED, true},
      {"FTPR byte flipped: refused by the first verification", "FTPR", EFI_ABORTED, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform Sim;
    sim::FlashImage Flash = sim::ImageBuilder::Build(Params(false, kOld, 1));
    sim::FlashImage New = sim::ImageBuilder::Build(Params(false, kNew, 77));
    const auto *Ftpr = Flash.Layout.Find(sim::image::Name("FTPR"));
    ASSERT_NE(nullptr, Ftpr);
    FlipByte(Flash, "OPR1");
    if (C.Partition != nullptr) FlipByte(New, C.Partition);
    Sim.Flash.Load(Flash);
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    ASSERT_NE(sim::MeBoot::Operational, Sim.Me.Firmware.BootedFrom());
    auto *S = Sim.QuorvelProtocol();
    ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
    ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
    EXPECT_EQ(C.Update, S->Update(S, Sim.Flash.RomBase() + Flash.Layout.MeBase, 0x1000));
    const std::vector<uint8_t> &After = Sim.Flash.Chip.Bytes();
    const size_t FtprAt = Flash.Layout.MeBase + Ftpr->Offset;
    EXPECT_EQ(C.FtprRewritten, !std::equal(Flash.Bytes.begin() + long(FtprAt),
                                           Flash.Bytes.begin() + long(FtprAt + Ftpr->Size), After.begin() + long(FtprAt)));
    const EFI_STATUS Finish = S->Finish(S);
    EXPECT_EQ(C.Partition == nullptr, Finish == EFI_SUCCESS) << Finish;
  }
}

// MEFS1 bit 5 or 10: the run goes from row 0 straight to row 11. On a fresh
// start no layout has been built: the erase of row 12 builds it from the
// flash's table first, then the whole region is rewritten and verified.
TEST_F(UpgradeEndToEnd, InterruptedPreviousUpdateAfterAFreshStartBuildsTheLayoutAtRowTwelve) {
  for (bool Bit5 : {true, false}) {
    SCOPED_TRACE(Bit5 ? "bit 5" : "bit 10");
    Sim.Me.Firmware.FptBad = Bit5;
    Sim.Me.Firmware.RecoveryBupLoadFault = !Bit5;
    Prepare(false, false);
    auto *S = Service();
    ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
    ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
    EXPECT_EQ(EFI_WRITE_PROTECTED, S->Update(S, MeStart(), 0x1000));
    EXPECT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: UpgradeTable[0] => (Device Error)"));
    EXPECT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: UpgradeTable[11] => (Success)"));
    EXPECT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: No SPS ME layout of the SPI flash held, build it now"));
    EXPECT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: New Image is valid."));
    EXPECT_FALSE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: UpgradeTable[1] =>"));
    EXPECT_EQ(EFI_SUCCESS, S->Finish(S));
    Sim.Me.Firmware.FptBad = false;
    Sim.Me.Firmware.RecoveryBupLoadFault = false;
    ExpectVersionsAfterReboot(true, false);
  }
}

// With the flash's layout known from an earlier attempt of this boot, the
// run that continues at row 11 rewrites the whole region and verifies it.
TEST_F(UpgradeEndToEnd, InterruptedPreviousUpdateContinuesAtRowElevenWithTheLayoutKnown) {
  Prepare(true, true);
  auto *S = Service();
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  while (+Ctx().TableIndex < 4) ASSERT_EQ(EFI_NOT_READY, S->Update(S, MeStart(), 0x1000));  // layout built

  Sim.Me.Firmware.RecoveryBupLoadFault = true;  // the ME now reports an interrupted update
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  Sim.Machine.Log.Clear();
  EXPECT_EQ(EFI_NOT_READY, S->Update(S, MeStart(), 0x1000));
  EXPECT_EQ(11u, +Ctx().TableIndex);
  EFI_STATUS Status;
  uint64_t Calls = 0;
  while ((Status = S->Update(S, MeStart(), 0x1000)) == EFI_NOT_READY && ++Calls < 100000) {
  }
  EXPECT_EQ(EFI_WRITE_PROTECTED, Status);
  // Rows 1 to 10 were left out: one verification only, no copies.
  EXPECT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: New Image is valid."));
  EXPECT_FALSE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: UpgradeTable[6] =>"));
  EXPECT_EQ(EFI_SUCCESS, S->Finish(S));
  Sim.Me.Firmware.RecoveryBupLoadFault = false;
  ExpectVersionsAfterReboot(true, true);
}

// An earlier update that the ME reports interrupted opens no way to a
// downgrade: the run that goes on at row 11 still refuses the older image,
// and the ME runs what it ran before.
TEST_F(UpgradeEndToEnd, InterruptedPreviousUpdateStillRefusesADowngrade) {
  for (bool Bit5 : {true, false}) {
    SCOPED_TRACE(Bit5 ? "bit 5" : "bit 10");
    Sim.Me.Firmware.FptBad = Bit5;
    Sim.Me.Firmware.RecoveryBupLoadFault = !Bit5;
    Prepare(true, false, MeVersion(4, 1, 4, 338));
    DriveResult R = Drive(true);
    EXPECT_TRUE(R.Failure);
    Sim.Me.Firmware.FptBad = false;
    Sim.Me.Firmware.RecoveryBupLoadFault = false;
    ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
    ExpectPropertiesHold(true);
  }
}

TEST_F(UpgradeEndToEnd, FailedBlockIsRetriedFromTheSameRowAndBlock) {
  Prepare(true, true);
  auto *S = Service();
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  // Up to the fourth block of the erase of FTPR (row 15).
  while (!(+Ctx().TableIndex == 15 && +Ctx().BlockIndex == 3)) ASSERT_EQ(EFI_NOT_READY, S->Update(S, MeStart(), 0x1000));
  const uint64_t Block = MeStart() + PartOf(Current, "FTPR").Offset + 3 * 0x1000;

  Sim.Flash.Service.FailNext(FirmwareBlockService::Op::Erase, 100);
  Sim.Flash.Service.ClearHistory();
  EXPECT_EQ(EFI_DEVICE_ERROR, S->Update(S, MeStart(), 0x1000));
  EXPECT_EQ(15u, +Ctx().TableIndex);
  EXPECT_EQ(3u, +Ctx().BlockIndex);
  ASSERT_EQ(100u, Sim.Flash.Service.History().size());
  EXPECT_EQ(Block, Sim.Flash.Service.History().back().Address);

  Sim.Flash.Service.ClearHistory();
  EXPECT_EQ(EFI_NOT_READY, S->Update(S, MeStart(), 0x1000));
  ASSERT_EQ(1u, Sim.Flash.Service.History().size());
  EXPECT_EQ(Block, Sim.Flash.Service.History()[0].Address);
  EXPECT_EQ(EFI_SUCCESS, Sim.Flash.Service.History()[0].Status);
  EXPECT_EQ(4u, +Ctx().BlockIndex);

  EFI_STATUS Status;
  uint64_t Calls = 0;
  while ((Status = S->Update(S, MeStart(), 0x1000)) == EFI_NOT_READY && ++Calls < 100000) {
  }
  EXPECT_EQ(EFI_WRITE_PROTECTED, Status);
  EXPECT_EQ(EFI_SUCCESS, S->Finish(S));
  ExpectVersionsAfterReboot(true, true);
}

} // namespace
