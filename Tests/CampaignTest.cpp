// The power-loss campaign on small flashes (a 1 MB ME region) and samples of
// its cut points: how the ME boots from what a cut leaves, that every cut
// point recovers, that a replayed cut is what a real power cut on a fresh
// board gives, what the record says about each cut, and that the rules
// every attempt is held to are really checked; and the log of the uncut
// update's operations that replayed cuts read.
#include <ImageBuilder.h>
#include "SmallLayout.h"
#include <CampaignUncut.h>
#include <CampaignWorkers.h>
#include <FaultCampaign.h>
#include <GenuineImages.h>
#include <SimPlatform.h>

#include <Library/SpsHeciLib.h>
#include <QuorvelContext.h>
#include <QuorvelSmm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Workers forked after the counter share it: every number up to the end is
// handed out once, to whichever worker asks first.
TEST(CampaignWorkers, ASharedCounterHandsOutEveryNumberOnceAcrossProcesses) {
  constexpr uint64_t kEnd = 3000;
  sim::campaign::SharedCounter Counter;
  int Fds[2];
  ASSERT_EQ(0, pipe(Fds));
  std::vector<pid_t> Children;
  for (int K = 0; K < 3; ++K) {
    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      close(Fds[0]);
      for (uint64_t N = Counter.Next(); N < kEnd; N = Counter.Next())
        if (write(Fds[1], &N, sizeof N) != sizeof N) _exit(2);
      _exit(0);
    }
    Children.push_back(Pid);
  }
  close(Fds[1]);
  std::vector<unsigned> Seen(kEnd, 0);
  uint64_t N;
  while (read(Fds[0], &N, sizeof N) == sizeof N) {
    ASSERT_LT(N, kEnd);
    ++Seen[N];
  }
  close(Fds[0]);
  for (pid_t Pid : Children) {
    int Status = 0;
    waitpid(Pid, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  EXPECT_EQ(std::vector<unsigned>(kEnd, 1u), Seen);
  EXPECT_GE(Counter.Next(), kEnd + 3);  // each child's last ask, past the end
}

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);

sim::ImageParams Small(bool Dual, SPS_ME_FW_VERSION Version, uint32_t Seed) {
  return testlayout::Small(Dual, Version, Seed);
}

struct Images {
  sim::FlashImage Current, New;
};
/// The current and the new image; Markers false: without the builder's own
/// records, as images from another builder come.
Images Pair(bool Dual, bool Markers = true) {
  sim::ImageParams C = Small(Dual, kOld, 1), N = Small(Dual, kNew, 9);
  C.Markers = N.Markers = Markers;
  return {sim::ImageBuilder::Build(C), sim::ImageBuilder::Build(N)};
}

sim::CampaignOptions Options(uint64_t Mode, bool Whole, bool Torn, unsigned Jobs) {
  sim::CampaignOptions O;
  O.Caller.Mode = Mode;
  O.Caller.BlockSize = 0x1000;
  O.Caller.SkipFactoryDefault = !Whole;
  O.Torn = Torn;
  O.Jobs = Jobs;
  return O;
}

std::vector<uint64_t> EveryNth(uint64_t N, uint64_t Last) {
  std::vector<uint64_t> Out;
  for (uint64_t K = 1; K <= Last; K += N) Out.push_back(K);
  return Out;
}

// --- how the ME boots from the flash ---------------------------------------------

struct BootCase {
  const char *Name;
  std::vector<const char *> Erased;  ///< partitions whose first 4 KB are erased ("$FPT": the table's block)
  bool CopyInOpr1;                   ///< OPR1 holds a copy of FTPR, as the fault-tolerant copy leaves it
  const char *Changed;               ///< a partition with one byte changed, or none
  sim::MeBoot Boot;
  unsigned State;
  bool FptBad, BupLoadFault;
  /// FptBad comes from the table's integrity record (the builder's): an
  /// image without markers has none, and its data partitions are not signed.
  bool FptBadByRecord = false;
  /// Partitions whose first half holds another genuine image's bytes (torn, mixed).
  std::vector<const char *> Mixed = {};
  /// Partitions erased but for their first 4 KB (the manifest).
  std::vector<const char *> HeadOnly = {};
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const BootCase &C, std::ostream *Os) { *Os << C.Name; }

class CampaignMeBoot : public ::testing::TestWithParam<std::tuple<BootCase, bool>> {};

// On images with and without the builder's markers alike: the ME tells a
// recovery image, an operational image and a copy by their bytes against the
// genuine set (the flash before the update and the new image).
TEST_P(CampaignMeBoot, TheMeBootsTheBestImageTheFlashHoldsAndReportsItInMefs1) {
  const BootCase &C = std::get<0>(GetParam());
  const bool Markers = std::get<1>(GetParam());
  sim::ImageParams P = Small(false, kOld, 1), Pn = Small(false, kNew, 9);
  P.Markers = Pn.Markers = Markers;
  sim::FlashImage Image = sim::ImageBuilder::Build(P);
  const sim::FlashImage Other = sim::ImageBuilder::Build(Pn);
  auto Genuine = std::make_shared<sim::GenuineImages>();
  Genuine->AddRegion(Image.Bytes.data() + Image.Layout.MeBase, Image.Layout.MeSize);
  Genuine->AddRegion(Other.Bytes.data() + Other.Layout.MeBase, Other.Layout.MeSize);
  auto At = [&](const char *Name) { return Image.Layout.MeBase + Image.Layout.Find(sim::image::Name(Name))->Offset; };
  auto SizeOf = [&](const char *Name) { return Image.Layout.Find(sim::image::Name(Name))->Size; };
  if (C.CopyInOpr1) std::copy_n(Image.Bytes.begin() + At("FTPR"), SizeOf("FTPR"), Image.Bytes.begin() + At("OPR1"));
  if (C.Changed != nullptr) Image.Bytes[At(C.Changed) + 0x100] ^= 0x01;
  for (const char *Name : C.Mixed)
    std::copy_n(Other.Bytes.begin() + At(Name), SizeOf(Name) / 2, Image.Bytes.begin() + At(Name));
  for (const char *Name : C.HeadOnly) std::fill_n(Image.Bytes.begin() + At(Name) + 0x1000, SizeOf(Name) - 0x1000, 0xFF);
  for (const char *Name : C.Erased) {
    uint32_t Offset = 0;
    if (std::string(Name) != "$FPT") Offset = Image.Layout.Find(sim::image::Name(Name))->Offset;
    std::fill_n(Image.Bytes.begin() + Image.Layout.MeBase + Offset, 0x1000, 0xFF);
  }
  sim::SimPlatform Sim;
  Sim.Flash.Load(Image);
  Sim.Flash.Verifier.Trust(Genuine);
  Sim.PowerOn();
  sim::MeFirmware &Me = Sim.Me.Firmware;
  ASSERT_TRUE(Me.BootedFrom().has_value());
  EXPECT_EQ(sim::MeBootName(C.Boot), std::string(sim::MeBootName(*Me.BootedFrom())));
  EXPECT_EQ(C.State, unsigned(Me.CurrentState()));
  EXPECT_EQ(C.FptBad && (Markers || !C.FptBadByRecord), (Me.Mefs1() & 0x20u) != 0);
  EXPECT_EQ(C.BupLoadFault, (Me.Mefs1() & 0x400u) != 0);
  const std::optional<sim::MeRegionVerdict> V = Sim.Flash.Verifier.Inspect();
  ASSERT_TRUE(V.has_value());
  EXPECT_FALSE(V->OnStructureOnly);
  SPS_ME_FW_VERSION Versions[3];
  if (C.Boot == sim::MeBoot::Nothing) {
    // Nothing to boot: no initialisation, "firmware not valid", no answers.
    EXPECT_TRUE(Me.NoFirmware());
    EXPECT_FALSE(Me.InitComplete());
    EXPECT_EQ(3u, (Me.Mefs1() >> 12) & 0xFu);
    EXPECT_TRUE(EFI_ERROR(QV_FN(Sim, HeciGetFwVersion)(Versions)));
    return;
  }
  EXPECT_FALSE(Me.NoFirmware());
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciGetFwVersion)(Versions));
  // The module's start-up lock is answered with the nonce also in recovery:
  // it is what lets the host open the region to repair it.
  const NONCE_INFO &Nonce = QV_VAR(Sim, mNonceInfo);
  EXPECT_EQ(0u, +Nonce.Result);
  EXPECT_TRUE(Nonce.Nonce == Me.Nonce());
  UINT8 Result = 0xFF;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoEnable)(Me.Nonce(), nullptr, nullptr, &Result));
  EXPECT_EQ(0u, +Result);
  EXPECT_TRUE(Me.RegionOpen());
}

INSTANTIATE_TEST_SUITE_P(
  Boot, CampaignMeBoot,
  ::testing::Combine(
    ::testing::Values(
      BootCase{"Intact", {}, false, nullptr, sim::MeBoot::Operational, 5, false, false},
      BootCase{"OperationalImageErased", {"OPR1"}, false, nullptr, sim::MeBoot::Recovery, 2, false, false},
      BootCase{"RecoveryImageErasedCopyInOpr1", {"FTPR"}, true, nullptr, sim::MeBoot::RecoveryCopy, 2, false, true},
      // An operational image is no boot-loader: without FTPR or a copy of it the ME boots nothing.
      BootCase{"RecoveryImageErasedNoCopy", {"FTPR"}, false, nullptr, sim::MeBoot::Nothing, 0, false, true},
      BootCase{"TableErased", {"$FPT"}, false, nullptr, sim::MeBoot::Scanned, 2, true, false},
      BootCase{"TableAndRecoveryImageErasedCopyInOpr1", {"$FPT", "FTPR"}, true, nullptr, sim::MeBoot::Scanned, 2, true, false},
      BootCase{"TableAndRecoveryImageErasedNoCopy", {"$FPT", "FTPR"}, false, nullptr, sim::MeBoot::Nothing, 0, true, false},
      // A data partition that does not match the table's integrity record: the table does not describe the flash.
      BootCase{"MfsChanged", {}, false, "MFS", sim::MeBoot::Operational, 5, true, false, true},
      BootCase{"NothingLeft", {"$FPT", "FTPR", "OPR1"}, false, nullptr, sim::MeBoot::Nothing, 0, true, false},
      // Torn or mixed images are no images, whatever their manifests say.
      BootCase{"RecoveryImageMixedCopyInOpr1", {}, true, nullptr, sim::MeBoot::RecoveryCopy, 2, false, true, false, {"FTPR"}},
      BootCase{"RecoveryImageMixedNoCopy", {}, false, nullptr, sim::MeBoot::Nothing, 0, false, true, false, {"FTPR"}},
      BootCase{"OperationalImageMixed", {}, false, nullptr, sim::MeBoot::Recovery, 2, false, false, false, {"OPR1"}},
      // FTPR erased but for its manifest's block, the copy in OPR1: the copy is the boot-loader.
      BootCase{"RecoveryImageManifestOnlyCopyInOpr1", {}, true, nullptr, sim::MeBoot::RecoveryCopy, 2, false, true, false, {}, {"FTPR"}},
      BootCase{"OperationalImageManifestOnly", {}, false, nullptr, sim::MeBoot::Recovery, 2, false, false, false, {}, {"OPR1"}}),
    ::testing::Bool()),
  [](const ::testing::TestParamInfo<std::tuple<BootCase, bool>> &I) {
    return std::string(std::get<0>(I.param).Name) + (std::get<1>(I.param) ? "Marked" : "WithoutMarkers");
  });

// A board nobody told which images are genuine judges on structure only,
// and says so; images of another set are no images at all.
TEST(CampaignMeBootGenuine, WithoutAGenuineSetTheVerdictIsOnStructureOnlyAndForeignImagesBootNothing) {
  sim::ImageParams P = Small(false, kOld, 1);
  P.Markers = false;
  const sim::FlashImage Image = sim::ImageBuilder::Build(P);
  const sim::FlashImage Foreign = sim::ImageBuilder::Build(Small(false, kOld, 5));
  {
    sim::SimPlatform Sim;
    Sim.Flash.Load(Image);
    Sim.PowerOn();
    const std::optional<sim::MeRegionVerdict> V = Sim.Flash.Verifier.Inspect();
    ASSERT_TRUE(V.has_value());
    EXPECT_TRUE(V->OnStructureOnly);
    EXPECT_TRUE(V->Verified);
  }
  sim::SimPlatform Sim;
  Sim.Flash.Load(Image);
  auto Genuine = std::make_shared<sim::GenuineImages>();
  ASSERT_EQ(2u, Genuine->AddRegion(Foreign.Bytes.data() + Foreign.Layout.MeBase, Foreign.Layout.MeSize));
  Sim.Flash.Verifier.Trust(Genuine);
  Sim.PowerOn();
  EXPECT_TRUE(Sim.Me.Firmware.NoFirmware());
  const std::optional<sim::MeRegionVerdict> V = Sim.Flash.Verifier.Inspect();
  ASSERT_TRUE(V.has_value());
  EXPECT_FALSE(V->OnStructureOnly);
  EXPECT_FALSE(V->Verified);
  EXPECT_NE(std::string::npos, V->Reason.find("not a genuine recovery image")) << V->Reason;
}

// --- the campaign ----------------------------------------------------------------------

struct Scenario {
  const char *Name;
  uint64_t Mode;
  bool Whole;
  bool Torn;
  bool Dual;
  /// The partition whose rewrite bricks the ME when cut (none: every cut point recovers).
  const char *BricksIn = nullptr;
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Scenario &C, std::ostream *Os) { *Os << C.Name; }

class CampaignCases : public ::testing::TestWithParam<std::tuple<Scenario, bool>> {};

// Every cut point recovers; except that a caller writing the whole ME
// region itself (mode 0) rewrites FTPR with no copy of the recovery image
// anywhere: a cut there leaves the ME nothing to boot, and only there.
// Images with and without the builder's markers give the same classes.
TEST_P(CampaignCases, EveryCutPointRecoversOrBricksWhereTheDesignHasNoCopyAndNoAttemptBreaksARule) {
  const Scenario &S = std::get<0>(GetParam());
  Images I = Pair(S.Dual, std::get<1>(GetParam()));
  sim::CampaignOptions O = Options(S.Mode, S.Whole, S.Torn, 2);
  O.Only = EveryNth(7, 4000);
  sim::CampaignResult R = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, R.Reference.What) << R.Reference.Why;
  ASSERT_GT(R.Operations.size(), 300u);
  EXPECT_EQ((R.Operations.size() + 6) / 7, R.Points.size());
  EXPECT_EQ(R.Points.size(), R.Counts.Recovered + R.Counts.Bricked);
  if (S.BricksIn != nullptr) {
    EXPECT_GT(R.Counts.Bricked, 3u);
  }
  // The partition is damaged from its first operation to its last one
  // (that one included when it is torn).
  uint64_t First = 0, Last = 0;
  for (const sim::FlashOperation &F : R.Operations)
    if (S.BricksIn != nullptr && F.Partition == S.BricksIn) {
      if (First == 0) First = F.Number;
      Last = F.Number;
    }
  for (const sim::CutPoint &P : R.Points) {
    const bool Bricks = First != 0 && P.Cut.Number >= First && (P.Cut.Number < Last || (S.Torn && P.Cut.Number == Last));
    EXPECT_EQ(CutClassName(Bricks ? sim::CutClass::Bricked : sim::CutClass::Recovered), std::string(CutClassName(P.Class)))
      << "cut after operation " << P.Cut.Number << " in " << P.Cut.Partition << ": " << P.SecondWhy;
    EXPECT_FALSE(P.Cut.Partition.empty());
    if (S.Mode == 2 && P.Cut.ByModule) {
      EXPECT_FALSE(P.Cut.Step.empty()) << P.Cut.Number;
    }
  }
  std::vector<std::string> Problems = R.Problems();
  EXPECT_TRUE(Problems.empty()) << Problems.front();
  EXPECT_EQ(std::string(S.Whole ? "whole ME region" : "operational region"), R.ScopeName());
}

INSTANTIATE_TEST_SUITE_P(
  Campaign, CampaignCases,
  ::testing::Combine(::testing::Values(Scenario{"Mode2WholeRegion", 2, true, false, true},
                    Scenario{"Mode2WholeRegionTorn", 2, true, true, true},
                    Scenario{"Mode2WholeRegionSingleImage", 2, true, false, false},
                    Scenario{"Mode2OperationalRegionTorn", 2, false, true, true},
                    Scenario{"Mode0CallerWrites", 0, true, false, true, "FTPR"},
                    Scenario{"Mode0CallerWritesOperationalRegionTorn", 0, false, true, true}),
                    ::testing::Bool()),
  [](const ::testing::TestParamInfo<std::tuple<Scenario, bool>> &I) {
    return std::string(std::get<0>(I.param).Name) + (std::get<1>(I.param) ? "Marked" : "WithoutMarkers");
  });

// With no genuine image to compare the bytes with, every verdict would be
// on structure only: no point is tried, none called recovered or bricked.
TEST(Campaign, WithoutGenuineImagesNoPointIsJudged) {
  Images I = Pair(false);
  sim::CampaignOptions O = Options(2, true, false, 0);
  O.Only = EveryNth(100, 4000);
  const sim::CampaignResult Judged = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  EXPECT_FALSE(Judged.StructureOnly);
  EXPECT_FALSE(Judged.Points.empty());
  O.Signing = std::make_shared<sim::GenuineImages>();
  const sim::CampaignResult R = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  EXPECT_TRUE(R.StructureOnly);
  EXPECT_TRUE(R.Points.empty());
  EXPECT_EQ(0u, R.Counts.Total());
}

// The uncut update's log gives back, for every operation, the bytes it
// programmed and what the board had kept before it: a program of the new
// image's bytes at their own offset is kept as a reference to the image,
// any other is copied when it is logged; the board's state is kept for
// each operation, also where it goes back to an earlier one.
TEST(CampaignLog, EveryOperationGivesBackItsBytesAndTheBoardBeforeIt) {
  std::vector<uint8_t> New(0x4000);
  for (size_t K = 0; K < New.size(); ++K) New[K] = uint8_t(K * 7 + K / 251);
  sim::campaign::AtCut Quiet, Flagged = Quiet, Refused = Quiet;
  Flagged.Cmos[0x40] = 0x5A;
  Refused.Refused = 1;
  Refused.OverUnerased = 2;
  Refused.LastRefusal = "a write into a protected range";
  sim::campaign::AtCut OtherRefusal = Refused;
  OtherRefusal.LastRefusal = "an erase of a locked block";
  sim::campaign::AtCut OnlyRefused = Quiet, OnlyOverUnerased = Quiet;
  OnlyRefused.Refused = 1;
  OnlyOverUnerased.OverUnerased = 1;
  std::vector<uint8_t> Other(0x100, 0x3C);
  std::vector<uint8_t> NearlyTheImage(New.begin() + 0x1800, New.begin() + 0x1840);
  NearlyTheImage.back() ^= 1;
  struct Case {
    bool Erase;
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
    sim::campaign::AtCut Before;
  } const Cases[] = {
      {true, 0x1000, {}, Quiet},
      {false, 0x2000, {New.begin() + 0x2000, New.begin() + 0x2100}, Quiet},  // the image's own bytes
      {false, 0x3000, Other, Quiet},                                          // bytes of their own
      {false, 0x2000, {New.begin() + 0x2001, New.begin() + 0x2011}, Flagged},  // the image's, shifted
      {true, 0x0000, {}, Flagged},
      {false, 0x3F80, {New.begin() + 0x3F00, New.end()}, Flagged},  // runs past the image's end
      {false, 0x0010, {New.begin() + 0x10, New.begin() + 0x20}, Quiet},  // back to the state before
      {false, 0x1800, NearlyTheImage, OnlyRefused},  // the image's but for the last byte
      {true, 0x2000, {}, Quiet},
      {true, 0x3000, {}, OnlyOverUnerased},
      {false, 0x0800, Other, Refused},
      {true, 0x1000, {}, OtherRefusal},
  };
  sim::campaign::OperationLog Log(&New);
  for (const Case &C : Cases) {
    std::vector<uint8_t> Scratch = C.Bytes;  // the writer's buffer, reused once logged
    Log.Add(C.Erase, C.Offset, C.Erase ? nullptr : Scratch.data(), Scratch.size(), C.Before);
    std::fill(Scratch.begin(), Scratch.end(), 0xEE);
  }
  ASSERT_EQ(std::size(Cases), Log.Size());
  for (size_t K = 0; K < std::size(Cases); ++K) {
    const Case &C = Cases[K];
    const uint64_t N = K + 1;
    SCOPED_TRACE("operation " + std::to_string(N));
    ASSERT_EQ(C.Bytes.size(), Log.Length(N));
    if (!C.Bytes.empty()) {
      EXPECT_EQ(C.Bytes, std::vector<uint8_t>(Log.Bytes(N), Log.Bytes(N) + Log.Length(N)));
    }
    EXPECT_EQ(C.Before.Refused, Log.Before(N).Refused);
    EXPECT_EQ(C.Before.OverUnerased, Log.Before(N).OverUnerased);
    EXPECT_EQ(C.Before.LastRefusal, Log.Before(N).LastRefusal);
    EXPECT_TRUE(C.Before.Cmos == Log.Before(N).Cmos);
  }
}

// A cut replayed from the recorded operations of the uncut update is what
// cutting the power on a fresh board, re-running the update up to the cut,
// gives: the same boot, the same second attempt, the same class.
TEST(Campaign, ReplayedCutsAreRealPowerCuts) {
  Images I = Pair(true);
  for (bool Torn : {false, true}) {
    SCOPED_TRACE(Torn ? "torn" : "whole");
    sim::CampaignOptions O = Options(2, true, Torn, 0);
    O.Only = EveryNth(23, 4000);
    sim::CampaignResult Real = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
    O.Jobs = 3;
    sim::CampaignResult Replayed =
      sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
    ASSERT_EQ(Real.Points.size(), Replayed.Points.size());
    ASSERT_GT(Real.Points.size(), 20u);
    for (size_t K = 0; K < Real.Points.size(); ++K) {
      const sim::CutPoint &A = Real.Points[K], &B = Replayed.Points[K];
      SCOPED_TRACE("cut after operation " + std::to_string(A.Cut.Number));
      EXPECT_EQ(A.Cut.Number, B.Cut.Number);
      EXPECT_EQ(CutClassName(A.Class), std::string(CutClassName(B.Class)));
      EXPECT_EQ(sim::MeBootName(A.BootAfterCut), std::string(sim::MeBootName(B.BootAfterCut)));
      EXPECT_EQ(A.Mefs1AfterCut, B.Mefs1AfterCut);
      EXPECT_EQ(A.SecondWhy, B.SecondWhy);
      EXPECT_EQ(A.Attempts, B.Attempts);
    }
  }
}

// The record of each operation says who made it, in which partition, and
// which row of the upgrade table the module was running.
TEST(Campaign, RecordNamesTheRowStepAndPartitionOfEachOperation) {
  Images I = Pair(true);
  sim::CampaignOptions O = Options(2, true, false, 1);
  O.Only = {1};
  sim::CampaignResult R = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  ASSERT_FALSE(R.Operations.empty());
  const sim::FlashOperation &First = R.Operations.front();
  EXPECT_TRUE(First.Erase);
  EXPECT_TRUE(First.ByModule);
  EXPECT_EQ(4, First.Row);
  EXPECT_EQ("QuorvelEraseOpr1", First.Step);
  EXPECT_EQ("OPR1", First.Partition);
  EXPECT_EQ(I.Current.Layout.MeBase + I.Current.Layout.Find(sim::image::Name("OPR1"))->Offset, First.Offset);
  auto Find = [&](const char *Step) {
    return std::find_if(R.Operations.begin(), R.Operations.end(),
                        [&](const sim::FlashOperation &F) { return F.Step == Step; });
  };
  auto Fpt = Find("QuorvelWriteFpt");
  ASSERT_NE(R.Operations.end(), Fpt);
  EXPECT_EQ(17, Fpt->Row);
  EXPECT_EQ("$FPT", Fpt->Partition);
  EXPECT_FALSE(Fpt->Erase);
  auto Opr2 = Find("QuorvelWriteOpr2");
  ASSERT_NE(R.Operations.end(), Opr2);
  EXPECT_EQ(25, Opr2->Row);
  EXPECT_EQ("OPR2", Opr2->Partition);
  // The caller writes the BIOS region itself, between its calls.
  const sim::FlashOperation &Last = R.Operations.back();
  EXPECT_FALSE(Last.ByModule);
  EXPECT_EQ(-1, Last.Row);
  EXPECT_EQ("BIOS region", Last.Partition);
  ASSERT_EQ(1u, R.Points.size());
  EXPECT_EQ(1u, R.Points[0].Cut.Number);
}

// The rules are checked, not assumed: an ME whose nonce is a value the
// module prints, and a factory-default area the policy write-protects under
// a whole-region update, are both reported.
TEST(Campaign, NonceInTheLogAndRefusedCyclesAreReported) {
  Images I = Pair(false);
  const uint64_t MeBaseAddress = 0x100000000ull - I.Current.Bytes.size() + I.Current.Layout.MeBase;
  sim::CampaignOptions O = Options(2, true, false, 1);
  O.Only = {1};
  O.Configure = [&](sim::SimPlatform &Sim) { Sim.Me.Firmware.FixedNonce = 0x5A00000000000000ull | MeBaseAddress; };
  sim::CampaignResult R = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  EXPECT_TRUE(R.ReferenceChecks.NonceLogged);
  EXPECT_NE(std::string::npos, R.ReferenceChecks.NonceLine.find("ME Region Base Address"));
  ASSERT_FALSE(R.Problems().empty());
  EXPECT_NE(std::string::npos, R.Problems().front().find("the nonce in the debug output"));

  O.Configure = [](sim::SimPlatform &Sim) { Sim.Policy.Record.ProtectMeRegion = 1; };
  R = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  EXPECT_FALSE(R.ReferenceChecks.NonceLogged);
  EXPECT_GT(R.ReferenceChecks.Refused, 0u);
  EXPECT_NE(std::string::npos, R.ReferenceChecks.LastRefusal.find("protected range"));
  ASSERT_FALSE(R.Problems().empty());
  EXPECT_NE(std::string::npos, R.Problems().front().find("flash cycles refused"));
}

} // namespace

namespace {

/// The operation number of the first flash operation of Step in the uncut update.
uint64_t FirstOf(const sim::CampaignResult &R, const char *Step, size_t Skip = 0) {
  for (const sim::FlashOperation &F : R.Operations)
    if (F.Step == Step && Skip-- == 0) return F.Number;
  ADD_FAILURE() << "no operation of " << Step;
  return 1;
}

// The classifier against points made to fail on purpose, the rest left
// alone: at one cut the board loses the start of its table and of every
// image (bricked), at another a byte of the descriptor that no update
// writes (stuck: every attempt says updated, none leaves the expected
// flash), and after a third the next attempt's flash writes fail (late:
// the attempt after it gets there). Replayed cuts and real ones alike.
TEST(Campaign, ClassifierFindsStuckLateAndBrickedPointsWhereTheyAre) {
  Images I = Pair(true);
  sim::CampaignOptions O = Options(2, true, false, 1);
  O.Only = {1};
  const sim::CampaignResult Probe = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  const uint64_t Stuck = FirstOf(Probe, "QuorvelEraseOpr2"), Scattered = FirstOf(Probe, "QuorvelWriteSca", 3),
                 Bricked = FirstOf(Probe, "QuorvelWriteMfs", 2), Late = FirstOf(Probe, "QuorvelWriteOpr1", 5);
  const std::vector<uint64_t> Only{1, Stuck, Scattered, Bricked, Late};
  ASSERT_TRUE(std::is_sorted(Only.begin(), Only.end()));
  const sim::ImageLayout &L = I.Current.Layout;
  O.AfterFault = [&](uint64_t Point, sim::SpiFlash &Flash) {
    if (Point == Bricked)
      for (const char *Name : {"$FPT", "FTPR", "OPR1", "OPR2"}) {
        const uint64_t At = L.MeBase + (std::string(Name) == "$FPT" ? 0 : L.Find(sim::image::Name(Name))->Offset);
        Flash.Poke(At, std::vector<uint8_t>(0x1000, 0xFF));
      }
    if (Point == Stuck) Flash.Poke(0xFF0, {0x5A});
  };
  O.BeforeAttempt = [&](sim::SimPlatform &Sim, uint64_t Point, unsigned Attempt) {
    if (Point == Late && Attempt == 2) Sim.Flash.Service.FailAlways(sim::FirmwareBlockService::Op::Write);
    else Sim.Flash.Service.ClearFaults();
  };
  O.Only = Only;
  for (unsigned Jobs : {2u, 0u}) {
    SCOPED_TRACE(Jobs ? "replayed cuts" : "real cuts");
    O.Jobs = Jobs;
    sim::CampaignResult R = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
    ASSERT_EQ(sim::SessionReport::Outcome::Updated, R.Reference.What) << R.Reference.Why;
    ASSERT_EQ(Only.size(), R.Points.size());
    for (const sim::CutPoint &P : R.Points) {
      SCOPED_TRACE("cut after operation " + std::to_string(P.Cut.Number) + ": " + P.SecondWhy);
      const sim::CutClass Want = P.Cut.Number == Bricked ? sim::CutClass::Bricked
                                 : P.Cut.Number == Stuck ? sim::CutClass::Stuck
                                 : P.Cut.Number == Late  ? sim::CutClass::Late
                                                         : sim::CutClass::Recovered;
      EXPECT_EQ(CutClassName(Want), std::string(CutClassName(P.Class)));
      if (P.Cut.Number == Bricked) {
        EXPECT_EQ(sim::MeBoot::Nothing, P.BootAfterCut);
        EXPECT_FALSE(P.MeAnswersAfterCut);
      }
      if (P.Cut.Number == Stuck) {
        // The ME accepts the region and runs the new image; the flash is not the expected result.
        EXPECT_EQ(sim::SessionReport::Outcome::Updated, P.Second);
        EXPECT_NE(std::string::npos, P.SecondWhy.find("but the flash is not the expected result: Descriptor region: 1 "
                                                      "of 1 block holds other bytes than expected"));
        EXPECT_EQ(3u, P.Attempts);
        EXPECT_EQ(0u, P.ReachedOnAttempt);
      }
      if (P.Cut.Number == Late) {
        EXPECT_EQ(sim::SessionReport::Outcome::Failed, P.Second);
        EXPECT_EQ(3u, P.ReachedOnAttempt);
      }
    }
    EXPECT_EQ(2u, R.Counts.Recovered);
    EXPECT_EQ(1u, R.Counts.Stuck);
    EXPECT_EQ(1u, R.Counts.Late);
    EXPECT_EQ(1u, R.Counts.Bricked);
  }
}

// A torn cut leaves half an operation on the flash: half the block erased,
// half the bytes programmed; a whole cut the whole operation. Checked on
// the bytes the cut leaves, replayed and real.
TEST(Campaign, TornCutLeavesHalfTheOperationOnTheFlash) {
  Images I = Pair(false);
  sim::CampaignOptions O = Options(2, true, false, 1);
  O.Only = {1};
  const sim::CampaignResult Probe = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
  const uint64_t Erase = FirstOf(Probe, "QuorvelEraseFtpr", 2), Program = FirstOf(Probe, "QuorvelWriteFtpr", 2);
  const uint64_t EraseAt = Probe.Operations[Erase - 1].Offset, ProgramAt = Probe.Operations[Program - 1].Offset;
  ASSERT_TRUE(Probe.Operations[Erase - 1].Erase);
  ASSERT_FALSE(Probe.Operations[Program - 1].Erase);
  ASSERT_EQ(0x1000u, Probe.Operations[Program - 1].Length);
  const std::vector<uint8_t> &Old = I.Current.Bytes, &New = I.New.Bytes;
  auto Erased = [](const std::vector<uint8_t> &B, uint64_t At, size_t N) {
    return std::all_of(B.begin() + At, B.begin() + At + N, [](uint8_t X) { return X == 0xFF; });
  };
  auto Same = [](const std::vector<uint8_t> &A, const std::vector<uint8_t> &B, uint64_t At, size_t N) {
    return std::equal(A.begin() + At, A.begin() + At + N, B.begin() + At);
  };
  ASSERT_FALSE(Erased(Old, EraseAt + 0x800, 0x800));
  ASSERT_FALSE(Erased(New, ProgramAt + 0x800, 0x800));
  for (bool Torn : {true, false}) {
    for (unsigned Jobs : {1u, 0u}) {
      SCOPED_TRACE(std::string(Torn ? "torn" : "whole") + (Jobs ? ", replayed" : ", real"));
      O.Torn = Torn;
      O.Jobs = Jobs;
      O.Only = {Erase, Program};
      // The hook sees the flash the cut left, in the worker that replays it:
      // a cut that is not what it should be is marked by a changed byte of
      // the descriptor, which no attempt can mend (the point is then stuck).
      O.AfterFault = [&](uint64_t Point, sim::SpiFlash &Flash) {
        const std::vector<uint8_t> &F = Flash.Bytes();
        bool Right = false;
        if (Point == Erase)
          Right = Erased(F, EraseAt, 0x800) && (Torn ? Same(F, Old, EraseAt + 0x800, 0x800) : Erased(F, EraseAt + 0x800, 0x800));
        if (Point == Program)
          Right = Same(F, New, ProgramAt, 0x800) &&
                  (Torn ? Erased(F, ProgramAt + 0x800, 0x800) : Same(F, New, ProgramAt + 0x800, 0x800));
        if (!Right) Flash.Poke(0xFF0, {0x00});
      };
      sim::CampaignResult R = sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
      ASSERT_EQ(2u, R.Points.size());
      for (const sim::CutPoint &P : R.Points)
        EXPECT_EQ(sim::CutClass::Recovered, P.Class)
          << "cut after operation " << P.Cut.Number << " does not leave " << (Torn ? "half" : "all") << " of its "
          << (P.Cut.Erase ? "erase" : "program") << ": " << P.SecondWhy;
    }
  }
}

} // namespace
