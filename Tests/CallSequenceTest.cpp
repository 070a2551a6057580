// Call sequences other than the platform caller's one walk: a second new
// image in the middle of a run, a new image after an earlier one's checks,
// Update without a usable new image, and ranges that wrap. Each must leave
// the board able to boot and be updated, and never report success for what
// did not happen.
#include <FlashUpdateCaller.h>
#include <ImageBuilder.h>
#include <ImageViews.h>
#include <QuorvelContext.h>
#include <QuorvelSmm.h>
#include <SimPlatform.h>
#include <UpdateSession.h>

#include "SmallLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::MeVersion;
using sim::MkhiCommand;

const SPS_ME_FW_VERSION kOld = MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kA = MeVersion(4, 2, 0, 100);
const SPS_ME_FW_VERSION kB = MeVersion(4, 2, 0, 200);

constexpr const char *kRewriteStartedLine =
    "[SMM QUORVEL] ERROR: The ME region is partly rewritten by this update, no new image before Finish => (Already started)";
constexpr const char *kNoImageLine = "[SMM QUORVEL] ERROR: No valid new image, the ME region is not opened.";

sim::ImageParams Board(SPS_ME_FW_VERSION Version, uint32_t Seed) { return testlayout::Small(false, Version, Seed); }

std::string Text(const SPS_ME_FW_VERSION &V) { return sim::VersionText(V); }

/// The manifest marker of the new image's partition Name broken.
void BreakManifest(sim::FlashImage &I, const char *Name) {
  const auto *P = I.Layout.Find(sim::image::Name(Name));
  ASSERT_NE(nullptr, P) << Name;
  I.Bytes[I.Layout.MeBase + P->Offset + 0x1C] ^= 0xFF;  // "$MN2"
}

class CallSequence : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  sim::FlashImage Current = sim::ImageBuilder::Build(Board(kOld, 1));
  sim::FlashImage A = sim::ImageBuilder::Build(Board(kA, 77));
  sim::FlashImage B = sim::ImageBuilder::Build(Board(kB, 9));

  void Boot(bool ApWaiting) {
    Sim.Flash.Load(Current);
    Sim.Policy.Record.ApWaiting = ApWaiting ? 1 : 0;
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    ASSERT_NE(nullptr, Service());
  }
  SMM_QUORVEL_SUPPORT_PROTOCOL *Service() { return Sim.QuorvelProtocol(); }
  QUORVEL_SUPPORT_CONTEXT &Ctx() { return QV_VAR(Sim, mContext); }
  uint64_t MeStart() { return Sim.Flash.RomBase() + Current.Layout.MeBase; }
  uint64_t MeRegionBlocksChanged() {
    uint64_t N = 0;
    for (size_t B = Current.Layout.MeBase / 0x1000; B < (Current.Layout.MeBase + Current.Layout.MeSize) / 0x1000; ++B)
      N += Sim.Flash.Chip.EraseCount(B) + Sim.Flash.Chip.ProgramCount(B);
    return N;
  }
  /// Update calls at the ME region's base, as the caller repeats them with ApWaiting.
  void Steps(uint64_t N) {
    for (uint64_t I = 0; I < N; ++I) ASSERT_EQ(EFI_NOT_READY, Service()->Update(Service(), MeStart(), 0x1000)) << I;
  }
  /// A mode-2 run of A with ApWaiting up to the start of table row Row.
  void RunAToRow(uint64_t Row) {
    auto *S = Service();
    ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, A.Bytes.data(), A.Bytes.size()));
    ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
    for (uint64_t I = 0; I < 100000 && Ctx().TableIndex < Row; ++I) Steps(1);
    ASSERT_EQ(Row, +Ctx().TableIndex);
  }
  /// The ME trusts the three genuine images (the copy of A's recovery image
  /// boots while FTPR is being rewritten); A's run reaches row 20.
  std::shared_ptr<sim::GenuineImages> BootTrustingAndRunAToRow20() {
    auto Genuine = std::make_shared<sim::GenuineImages>();
    for (const sim::FlashImage *I : {&Current, &A, &B}) sim::AddGenuineImages(*Genuine, I->Bytes);
    Sim.Flash.Verifier.Trust(Genuine);
    Boot(true);
    RunAToRow(20);
    return Genuine;
  }
};

//
// A second SetNewImage after the module's rewrite has erased part of the ME
// region is refused until Finish; the run it would have restarted goes on.
// Whether the board then loses power or the caller calls Finish, the board
// boots, and a fresh update installs the second image.
//
struct Retry {
  const char *Name;
  bool PowerCut;  ///< power lost after the second image's Update calls, else Finish before the reboot
};
void PrintTo(const Retry &C, std::ostream *Os) { *Os << C.Name; }

class SecondImageMidRewrite : public CallSequence, public ::testing::WithParamInterface<Retry> {};

TEST_P(SecondImageMidRewrite, IsRefusedUntilFinishAndTheBoardIsUpdatedAfterwards) {
  const Retry &C = GetParam();
  Boot(true);
  auto *S = Service();
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, A.Bytes.data(), A.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  // Row 20 (write FTPR) half done: the flash's FTPR is half A's, OPR1 holds
  // A's recovery image copied at row 6, nothing else can boot.
  const uint64_t FtprBlocks = Current.Layout.Find(sim::image::Name("FTPR"))->Size / 0x1000;
  for (uint64_t I = 0; I < 100000 && !(Ctx().TableIndex == 20 && Ctx().BlockIndex >= FtprBlocks / 2); ++I) Steps(1);
  ASSERT_EQ(20u, +Ctx().TableIndex);

  EXPECT_EQ(EFI_ALREADY_STARTED, S->SetNewImage(S, B.Bytes.data(), B.Bytes.size()));
  EXPECT_EQ(1u, Sim.Machine.Log.Count(kRewriteStartedLine));
  EXPECT_EQ(20u, +Ctx().TableIndex);  // the run keeps its place
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  Steps(60);
  EXPECT_GE(+Ctx().TableIndex, 20u);  // A's run went on, it did not start again

  // The caller gives up: it either loses power or calls Finish, and the
  // board reboots on what the flash holds.
  if (!C.PowerCut) S->Finish(S);
  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  ASSERT_TRUE(Sim.Me.Firmware.BootedFrom().has_value());
  EXPECT_NE(sim::MeBoot::Nothing, *Sim.Me.Firmware.BootedFrom());
  EXPECT_FALSE(Sim.Me.Firmware.NoFirmware());

  // A fresh update with B from the board as it was left.
  sim::SessionOptions O;
  O.Caller.BlockSize = 0x1000;
  O.Caller.SkipFactoryDefault = false;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(B.Bytes, O);
  EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
  ASSERT_TRUE(Sim.Me.Firmware.BootedFrom().has_value());
  EXPECT_EQ(sim::MeBoot::Operational, *Sim.Me.Firmware.BootedFrom());
  EXPECT_EQ(Text(kB), Text(Sim.Me.Firmware.RunningVersions()[0]));
  EXPECT_EQ(Text(kB), Text(Sim.Me.Firmware.RunningVersions()[1]));
}

INSTANTIATE_TEST_SUITE_P(Sequences, SecondImageMidRewrite,
                         ::testing::Values(Retry{"PowerCut", true}, Retry{"FinishThenReboot", false}),
                         [](const ::testing::TestParamInfo<Retry> &I) { return std::string(I.param.Name); });

//
// The same run stopped by the refused image, then a reboot whose start-up
// cannot build the protect map (a pool allocation fails): that boot refuses
// every update and says success for none, the ME boots the copy of the
// recovery image, and the next boot without the fault finishes the
// recovery and installs B.
//
TEST_F(CallSequence, ARewriteStoppedThenABootWithoutMapIsRecoveredByTheNextBoot) {
  auto Genuine = BootTrustingAndRunAToRow20();
  auto *S = Service();
  ASSERT_EQ(EFI_ALREADY_STARTED, S->SetNewImage(S, B.Bytes.data(), B.Bytes.size()));

  Sim.StartModuleOnPowerOn = false;
  Sim.Reboot();  // the board only: the module is started below
  Sim.Machine.SmmPool.FailAllocation(1);
  Sim.StartModule();
  Sim.StartModuleOnPowerOn = true;
  ASSERT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: Allocate memory for temp protect map fail."));
  ASSERT_NE(nullptr, Service());
  S = Service();
  EXPECT_TRUE(EFI_ERROR(S->SetNewImage(S, B.Bytes.data(), B.Bytes.size())));
  EXPECT_TRUE(EFI_ERROR(S->Update(S, MeStart(), 0x1000)));
  const uint64_t Changed = MeRegionBlocksChanged();
  sim::CallerOptions Caller;
  Caller.BlockSize = 0x1000;
  Caller.SkipFactoryDefault = false;
  const sim::CallerReport Refused = sim::FlashUpdateCaller(Sim).Run(B.Bytes, Caller);
  EXPECT_FALSE(Refused.Completed());
  EXPECT_NE(EFI_SUCCESS, Refused.FinishStatus);
  EXPECT_EQ(Changed, MeRegionBlocksChanged());
  ASSERT_TRUE(Sim.Me.Firmware.BootedFrom().has_value());
  EXPECT_NE(sim::MeBoot::Nothing, *Sim.Me.Firmware.BootedFrom());

  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  sim::SessionOptions O;
  O.Caller = Caller;
  O.Signing = Genuine;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(B.Bytes, O);
  EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
  EXPECT_EQ(Text(kB), Text(Sim.Me.Firmware.RunningVersions()[0]));
}

//
// A rewrite stopped at row 20 by a power cut leaves FTPR half written: the
// ME boots the copy of the recovery image in OPR1. After the reboot a run
// above the factory-default area (operational scope) must not erase that
// copy, in any mode: it is refused with one error line before any ME-region
// change, and the board then boots as before and a whole-region update
// installs B.
//
class OperationalRunAfterAnInterruptedRewrite : public CallSequence, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(OperationalRunAfterAnInterruptedRewrite, IsRefusedAndTheWholeRegionUpdateRecovers) {
  auto Genuine = BootTrustingAndRunAToRow20();
  Steps(1);  // FTPR's first block written
  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  ASSERT_TRUE(Sim.Me.Firmware.BootedFrom().has_value());
  ASSERT_EQ(sim::MeBoot::RecoveryCopy, *Sim.Me.Firmware.BootedFrom());

  const uint64_t Changed = MeRegionBlocksChanged();
  sim::CallerOptions Caller;
  Caller.BlockSize = 0x1000;
  Caller.Mode = GetParam();
  Caller.SkipFactoryDefault = true;
  const sim::CallerReport Refused = sim::FlashUpdateCaller(Sim).Run(B.Bytes, Caller);
  EXPECT_FALSE(Refused.Completed());
  ASSERT_TRUE(Refused.Failure.has_value());
  EXPECT_EQ(EFI_ACCESS_DENIED, Refused.Failure->Status);
  EXPECT_EQ(1u, Sim.Machine.Log.Count(
                    "[SMM QUORVEL] ERROR: The previous update of the ME region was interrupted, only the whole region can be updated => (Access Denied)"));
  EXPECT_EQ(Changed, MeRegionBlocksChanged());

  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  ASSERT_TRUE(Sim.Me.Firmware.BootedFrom().has_value());
  EXPECT_EQ(sim::MeBoot::RecoveryCopy, *Sim.Me.Firmware.BootedFrom());
  sim::SessionOptions O;
  O.Caller.BlockSize = 0x1000;
  O.Caller.SkipFactoryDefault = false;
  O.Signing = Genuine;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(B.Bytes, O);
  EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
  EXPECT_EQ(Text(kB), Text(Sim.Me.Firmware.RunningVersions()[0]));
}

INSTANTIATE_TEST_SUITE_P(Sequences, OperationalRunAfterAnInterruptedRewrite, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<uint64_t> &I) { return "Mode" + std::to_string(I.param); });

//
// A new image is judged on its own manifests: the versions read for an
// earlier image do not stand in for manifests that do not read. B with
// broken FTPR and OPR1 manifests is refused as 0.0.0.0 on a fresh boot and
// after A's checks alike, with nothing erased.
//
struct Stale {
  const char *Name;
  uint64_t RowsOfA;  ///< rows of A's run before B is set (0: B only)
};
void PrintTo(const Stale &C, std::ostream *Os) { *Os << C.Name; }

class NewImageVersions : public CallSequence, public ::testing::WithParamInterface<Stale> {};

TEST_P(NewImageVersions, AreReadFromTheNewImageAlone) {
  const Stale &C = GetParam();
  BreakManifest(B, "FTPR");
  BreakManifest(B, "OPR1");
  Boot(true);
  auto *S = Service();
  if (C.RowsOfA != 0) {
    ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, A.Bytes.data(), A.Bytes.size()));
    ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
    Steps(C.RowsOfA);
    ASSERT_EQ(C.RowsOfA, +Ctx().TableIndex);
    EXPECT_EQ(Text(kA), Text(QV_VAR(Sim, mNewRegionInfo).RecoveryImageVersion));
  }
  const uint64_t Before = MeRegionBlocksChanged();
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, B.Bytes.data(), B.Bytes.size()));
  EXPECT_EQ(Text({}), Text(QV_VAR(Sim, mNewRegionInfo).RecoveryImageVersion));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  EFI_STATUS Status = EFI_NOT_READY;
  for (int I = 0; I < 100 && Status == EFI_NOT_READY; ++I) Status = S->Update(S, MeStart(), 0x1000);
  EXPECT_EQ(EFI_ABORTED, Status);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: New Recovery Image Version: 0.0.0.0"));
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported"));
  EXPECT_EQ(Before, MeRegionBlocksChanged());
}

INSTANTIATE_TEST_SUITE_P(Sequences, NewImageVersions,
                         ::testing::Values(Stale{"FreshBoot", 0}, Stale{"AfterTheChecksOfAnEarlierImage", 4}),
                         [](const ::testing::TestParamInfo<Stale> &I) { return std::string(I.param.Name); });

//
// Without a new image the module has taken, no Update opens the ME region,
// in any mode: no HMRFPO_ENABLE, one error line per refused call, the flash
// as it was.
//
struct NoImage {
  const char *Name;
  bool Erased4K;  ///< SetNewImage with the image's first 4 KB of the ME region erased, else no SetNewImage
  uint64_t Mode;
};
void PrintTo(const NoImage &C, std::ostream *Os) { *Os << C.Name; }

class UpdateWithoutImage : public CallSequence, public ::testing::WithParamInterface<NoImage> {};

TEST_P(UpdateWithoutImage, OpensNothing) {
  const NoImage &C = GetParam();
  Boot(false);
  auto *S = Service();
  if (C.Erased4K) {
    std::fill_n(A.Bytes.begin() + A.Layout.MeBase, 0x1000, 0xFF);
    EXPECT_EQ(EFI_NOT_FOUND, S->SetNewImage(S, A.Bytes.data(), A.Bytes.size()));
  }
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, C.Mode));
  Sim.Me.Firmware.ClearObservations();
  for (uint64_t Offset : {0x0u, 0x1000u, 0xFF000u}) {
    EXPECT_EQ(EFI_ACCESS_DENIED, S->Update(S, MeStart() + Offset, 0x1000));
  }
  EXPECT_EQ(3u, Sim.Machine.Log.Count(kNoImageLine));
  EXPECT_EQ(0u, Sim.Me.Firmware.Count(MkhiCommand::HmrfpoEnable));
  EXPECT_FALSE(+Ctx().MeRegionOpened);
  EXPECT_EQ(0u, MeRegionBlocksChanged());
  // Ranges outside the ME region are still the caller's.
  EXPECT_EQ(EFI_SUCCESS, S->Update(S, MeStart() - 0x1000, 0x1000));
}

INSTANTIATE_TEST_SUITE_P(Sequences, UpdateWithoutImage,
                         ::testing::Values(NoImage{"NoSetNewImageMode0", false, 0},
                                           NoImage{"NoSetNewImageMode2", false, 2},
                                           NoImage{"NoTableMode0", true, 0}, NoImage{"NoTableMode1", true, 1},
                                           NoImage{"NoTableMode2", true, 2}),
                         [](const ::testing::TestParamInfo<NoImage> &I) { return std::string(I.param.Name); });

// The platform's caller stops at the refused image: nothing written, no
// Finish, and the ME boots the image it ran before.
TEST_F(CallSequence, CallerStopsAtAnImageWithoutTable) {
  std::fill_n(A.Bytes.begin() + A.Layout.MeBase, 0x1000, 0xFF);
  Sim.Flash.Load(Current);
  sim::SessionOptions O;
  O.Caller.BlockSize = 0x1000;
  O.Caller.SkipFactoryDefault = false;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(A.Bytes, O);
  ASSERT_TRUE(R.Caller.Failure.has_value());
  EXPECT_EQ("SetNewImage", R.Caller.FailureWhat);
  EXPECT_EQ(EFI_NOT_FOUND, R.Caller.Failure->Status);
  EXPECT_EQ(EFI_NOT_STARTED, R.Caller.FinishStatus);
  EXPECT_EQ(0u, R.Caller.UpdateCalls);
  EXPECT_EQ(0u, R.Total.Erases + R.Total.Programs);
  EXPECT_EQ(sim::SessionReport::Outcome::Failed, R.What);
  EXPECT_EQ(Text(kOld), Text(R.After.Operational1));
}

//
// A mode-2 run whose first verification the ME refused: the ME has locked
// its region at that lock, only the OPR copies are erased, and a second
// image is taken in the same boot. The caller's update with it, in any
// mode, opens the region again before anything is written to it: no cycle
// refused by the controller, Finish says success and the board boots B.
//
struct AfterRefusal {
  const char *Name;
  uint64_t Mode;
};
void PrintTo(const AfterRefusal &C, std::ostream *Os) { *Os << C.Name; }

class SecondImageAfterARefusedVerification : public CallSequence,
                                             public ::testing::WithParamInterface<AfterRefusal> {};

TEST_P(SecondImageAfterARefusedVerification, OpensTheRegionAgainBeforeAnyWrite) {
  const AfterRefusal &C = GetParam();
  Boot(false);
  auto *S = Service();
  sim::FlashImage Refused = A;
  const auto *Ftpr = Refused.Layout.Find(sim::image::Name("FTPR"));
  ASSERT_NE(nullptr, Ftpr);
  Refused.Bytes[Refused.Layout.MeBase + Ftpr->Offset + 0x800] ^= 0x01;
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, Refused.Bytes.data(), Refused.Bytes.size()));
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, 2));
  ASSERT_EQ(EFI_ABORTED, S->Update(S, MeStart(), 0x1000));
  ASSERT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: UpgradeTable[10] => (Aborted)"));
  ASSERT_FALSE(Sim.Me.Firmware.RegionOpen());

  const uint64_t Refusals = Sim.Flash.Chip.RefusedOperations();
  sim::CallerOptions O;
  O.Mode = C.Mode;
  O.BlockSize = 0x1000;
  O.SkipFactoryDefault = false;
  const sim::CallerReport R = sim::FlashUpdateCaller(Sim).Run(B.Bytes, O);
  EXPECT_TRUE(R.Completed()) << (R.Failure ? R.FailureWhat : "");
  EXPECT_EQ(Refusals, Sim.Flash.Chip.RefusedOperations());
  EXPECT_EQ(EFI_SUCCESS, R.FinishStatus);
  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  EXPECT_EQ(Text(kB), Text(Sim.Me.Firmware.RunningVersions()[0]));
}

INSTANTIATE_TEST_SUITE_P(Sequences, SecondImageAfterARefusedVerification,
                         ::testing::Values(AfterRefusal{"Mode0", 0}, AfterRefusal{"Mode1", 1}, AfterRefusal{"Mode2", 2}),
                         [](const ::testing::TestParamInfo<AfterRefusal> &I) { return std::string(I.param.Name); });

//
// A switch to mode 0 or 1 after the whole-region table's first verification
// (its lock closed the region; row 11 has not opened it again): the next
// ME-region range is answered for the caller to write only once the region
// is open again.
//
class ModeSwitchAfterTheFirstVerification : public CallSequence, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ModeSwitchAfterTheFirstVerification, OpensTheRegionAgain) {
  Boot(true);
  RunAToRow(11);
  auto *S = Service();
  ASSERT_FALSE(Sim.Me.Firmware.RegionOpen());
  ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, GetParam()));
  EXPECT_EQ(EFI_SUCCESS, S->Update(S, MeStart(), 0x1000));
  EXPECT_TRUE(Sim.Me.Firmware.RegionOpen());
  EXPECT_TRUE(+Ctx().MeRegionOpened);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ModeSwitchAfterTheFirstVerification, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint64_t> &I) { return "Mode" + std::to_string(I.param); });

//
// A range whose end wraps past 2^64 is refused before anything else; the
// ranges next to it that do not wrap are judged as before.
//
TEST_F(CallSequence, RangesThatWrapAreInvalid) {
  Boot(false);
  auto *S = Service();
  ASSERT_EQ(EFI_SUCCESS, S->SetNewImage(S, A.Bytes.data(), A.Bytes.size()));
  struct Range {
    const char *What;
    int64_t FromMe;  ///< Address relative to the ME region's base
    uint64_t Length;  ///< 0: up to 2^64
    EFI_STATUS Want;
  } Cases[] = {
      {"below the region, wrapping", -0x1000, 0xFFFFFFFFFFFFF800ull, EFI_INVALID_PARAMETER},
      {"inside the region, wrapping", 0x1000, 0xFFFFFFFFFFFFFFFFull, EFI_INVALID_PARAMETER},
      {"ending at 2^64", -0x1000, 0, EFI_INVALID_PARAMETER},
      {"ending at the region's base", -0x1000, 0x1000, EFI_SUCCESS},
  };
  for (const Range &C : Cases) {
    SCOPED_TRACE(C.What);
    const uint64_t Address = MeStart() + static_cast<uint64_t>(C.FromMe);
    EXPECT_EQ(C.Want, S->Update(S, Address, C.Length != 0 ? C.Length : 0 - Address));
  }
  EXPECT_EQ(0u, Sim.Me.Firmware.Count(MkhiCommand::HmrfpoEnable));
  EXPECT_FALSE(+Ctx().MeRegionOpened);
  EXPECT_EQ(5u, +Ctx().UpdateScope);
}

} // namespace
