// The yardsticks against a module broken on purpose: the update's outcome
// (the flash against the expected result) and the power-loss campaign's
// classes (against the same expectation, with an ME that boots only what it
// can load) must not call a faulty module's update "updated" or its cut
// points "recovered".
#include "BrokenModule.h"
#include "SmallLayout.h"

#include <ImageBuilder.h>
#include <FaultCampaign.h>
#include <SimPlatform.h>
#include <UpdateSession.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);

struct Broken {
  const char *Name;
  std::function<void(sim::SimPlatform &)> Break;
  /// The update's outcome names this area first ("" when the uncut update
  /// leaves the right flash). MFS holds data in its first half only.
  const char *Missed;
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Broken &C, std::ostream *Os) { *Os << C.Name; }

/// The small dual-image layout; Markers false: without the builder's own records.
sim::FlashImage Image(SPS_ME_FW_VERSION Version, uint32_t Seed, bool Markers,
                      const std::function<void(sim::ImageParams &)> &Change = {}) {
  sim::ImageParams P = testlayout::Small(true, Version, Seed);
  P.Markers = Markers;
  if (Change) Change(P);
  return sim::ImageBuilder::Build(P);
}

class BrokenModuleCases : public ::testing::TestWithParam<std::tuple<Broken, bool>> {};

// On images with and without the builder's markers alike.
TEST_P(BrokenModuleCases, NeitherTheOutcomeNorTheCampaignCallsItGood) {
  const Broken &C = std::get<0>(GetParam());
  const sim::FlashImage Current = Image(kOld, 1, std::get<1>(GetParam()));
  const sim::FlashImage New = Image(kNew, 9, std::get<1>(GetParam()));

  // The update with the broken module, as `quorvel update --whole-region` runs it.
  sim::SessionOptions S;
  S.Caller.BlockSize = 0x1000;
  S.Caller.SkipFactoryDefault = false;
  S.BeforeUpdate = C.Break;
  {
    sim::SimPlatform Sim;
    Sim.Flash.Load(Current);
    sim::SessionReport R = sim::UpdateSession(Sim).Run(New.Bytes, S);
    ASSERT_TRUE(R.Expected.has_value());
    if (*C.Missed != '\0') {
      EXPECT_NE(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
      ASSERT_FALSE(R.Expected->Areas.empty());
      EXPECT_EQ(std::string(C.Missed), R.Expected->Areas.front().Text());
    } else {
      // The final flash is right; only the order of the work is wrong.
      EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
    }
  }  // one module loaded at a time

  // The campaign, the module broken in every attempt.
  sim::CampaignOptions O;
  O.Caller = S.Caller;
  O.Jobs = 2;
  for (uint64_t K = 1; K < 4000; K += 5) O.Only.push_back(K);
  O.BeforeAttempt = [&](sim::SimPlatform &Board, uint64_t, unsigned) { C.Break(Board); };
  sim::CampaignResult Campaign =
    sim::RunFaultCampaign(Current.Bytes, Current.Layout.Components, New.Bytes, O);
  if (*C.Missed != '\0') {
    // The uncut update misses the expectation: said first, no point tried.
    EXPECT_NE(sim::SessionReport::Outcome::Updated, Campaign.Reference.What);
    ASSERT_FALSE(Campaign.ReferenceAgainstExpected.Equal());
    EXPECT_EQ(std::string(C.Missed), Campaign.ReferenceAgainstExpected.Areas.front().Text());
    // Its properties say so too where the caller was told success over that
    // flash and the ME accepts it (most of these cases).
    const sim::PropertyInputs Told = sim::PropertyInputsFrom(Campaign.Reference, O.Caller, Current.Bytes.size());
    if (Told.ReportedSuccess && Told.MeVerifiesAfter) {
      EXPECT_FALSE(Campaign.ReferenceProperties.Holds(sim::Property::NoFalseSuccess))
        << Campaign.ReferenceProperties.Text();
    }
    EXPECT_TRUE(Campaign.Points.empty());
    return;
  }
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, Campaign.Reference.What) << Campaign.Reference.Why;
  // Without the copy of the recovery image in an operational partition
  // while FTPR is damaged (from its first erase to its last write), a cut
  // there leaves the ME nothing to boot. Elsewhere nothing bricks (without
  // the copies' rows, a cut in the final OPR rewrite is stuck: the next
  // attempt's first verification meets the half-written partition).
  uint64_t First = 0, Last = 0;
  for (const sim::FlashOperation &F : Campaign.Operations)
    if (F.Partition == "FTPR") {
      if (First == 0) First = F.Number;
      Last = F.Number;
    }
  ASSERT_NE(0u, First);
  EXPECT_GT(Campaign.Counts.Bricked, 3u);
  for (const sim::CutPoint &P : Campaign.Points) {
    const bool Damaged = P.Cut.Number >= First && P.Cut.Number < Last;
    EXPECT_EQ(Damaged, P.Class == sim::CutClass::Bricked)
      << "cut after operation " << P.Cut.Number << " in " << P.Cut.Partition << " " << sim::CutClassName(P.Class)
      << ": " << P.SecondWhy;
  }
}

INSTANTIATE_TEST_SUITE_P(
  Yardsticks, BrokenModuleCases,
  ::testing::Combine(
    ::testing::Values(Broken{"FtprNeverRewritten", brokenmodule::FtprNeverRewritten, "FTPR: 32 of 32 blocks hold the old image"},
                      Broken{"MfsNeverRewritten", brokenmodule::MfsNeverRewritten, "MFS: 8 of 16 blocks hold the old image"},
                      Broken{"FinalOprRowsBeforeTheFtprRewrite", brokenmodule::FinalOprRowsFirst, ""},
                      Broken{"NoFaultTolerantCopies", brokenmodule::NoFaultTolerantCopies, ""}),
    ::testing::Bool()),
  [](const ::testing::TestParamInfo<std::tuple<Broken, bool>> &I) {
    return std::string(std::get<0>(I.param).Name) + (std::get<1>(I.param) ? "Marked" : "WithoutMarkers");
  });

// --- boards the yardsticks run, and the faults only they show ------------------------

// Where the small layout puts the extra regions: GbE (the BIOS may write
// it), platform data (it may not), 10GbE (its board data cannot be found).
constexpr uint32_t kGbe = 0x101000, kPlatformData = 0x111000, kTenGbe = 0x121000;

void ExtraRegions(sim::ImageParams &P) {
  P.ExtraRegions = {{3, kGbe, 0x10000, {}}, {4, kPlatformData, 0x10000, {}}, {11, kTenGbe, 0x20000, {}}};
  P.FillExtraRegions = true;  // old and new images differ there; no 10GbE NVM header anywhere
  P.BiosWrite = 0x080A;       // BIOS, GbE, 10GbE: not the platform data
}

struct Variation {
  const char *Name;
  std::function<void(sim::ImageParams &)> Layout;  ///< both images
  uint64_t Mode;
  bool Whole;
  std::function<void(sim::SimPlatform &)> Configure;  ///< every board, before its first power-on
  std::function<void(sim::SimPlatform &)> Break;      ///< the module, after every start-up
  /// The update alone tells (its outcome); else the campaign does (a point
  /// that does not recover) while the broken update still ends right.
  bool ByUpdate;
  bool NeedsTenGbe = false;
  /// With the module as it is, cut points in this partition (but for the
  /// operation that completes it) are stuck (the design's, Docs/campaign.md);
  /// every other one recovers.
  const char *StuckIn = nullptr;
};

void PrintTo(const Variation &V, std::ostream *Os) { *Os << V.Name; }

class BoardVariations : public ::testing::TestWithParam<std::tuple<Variation, bool>> {};

// Each board gives the yardsticks what the default board does not: a layout
// or an ME report under which a module that ignores it goes wrong. With the
// module as it is, the update is updated and every sampled cut point
// recovers; broken, the update's outcome or the campaign says so.
TEST_P(BoardVariations, TheRightModulePassesAndTheBrokenOneIsCaught) {
  const Variation &V = std::get<0>(GetParam());
  const bool Markers = std::get<1>(GetParam());
  if (V.NeedsTenGbe && !QUORVEL_10GBE_SUPPORT) GTEST_SKIP() << "built without 10GbE support";
  const sim::FlashImage Current = Image(kOld, 1, Markers, V.Layout);
  const sim::FlashImage New = Image(kNew, 9, Markers, V.Layout);
  sim::SessionOptions S;
  S.Caller.Mode = V.Mode;
  S.Caller.BlockSize = 0x1000;
  S.Caller.SkipFactoryDefault = !V.Whole;
  auto Update = [&](const std::function<void(sim::SimPlatform &)> &Break) {
    sim::SimPlatform Sim;
    if (V.Configure) V.Configure(Sim);
    Sim.Flash.Load(Current);
    sim::SessionOptions O = S;
    O.BeforeUpdate = Break;
    return sim::UpdateSession(Sim).Run(New.Bytes, O);
  };
  auto Campaign = [&](const std::function<void(sim::SimPlatform &)> &Break) {
    sim::CampaignOptions O;
    O.Caller = S.Caller;
    O.Jobs = 2;
    for (uint64_t K = 1; K < 4000; K += 5) O.Only.push_back(K);
    O.Configure = V.Configure;
    if (Break) O.BeforeAttempt = [&](sim::SimPlatform &Board, uint64_t, unsigned) { Break(Board); };
    return sim::RunFaultCampaign(Current.Bytes, Current.Layout.Components, New.Bytes, O);
  };

  const sim::SessionReport Good = Update({});
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, Good.What) << Good.Why;
  const sim::CampaignResult GoodRun = Campaign({});
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, GoodRun.Reference.What) << GoodRun.Reference.Why;
  EXPECT_GT(GoodRun.Points.size(), 20u);
  uint64_t LastInStuck = 0;  // the operation that completes the partition
  for (const sim::FlashOperation &F : GoodRun.Operations)
    if (V.StuckIn != nullptr && F.Partition == V.StuckIn) LastInStuck = F.Number;
  for (const sim::CutPoint &P : GoodRun.Points) {
    const bool Stuck = V.StuckIn != nullptr && P.Cut.Partition == V.StuckIn && P.Cut.Number < LastInStuck;
    EXPECT_EQ(sim::CutClassName(Stuck ? sim::CutClass::Stuck : sim::CutClass::Recovered),
              std::string(sim::CutClassName(P.Class)))
      << "cut after operation " << P.Cut.Number << " in " << P.Cut.Partition << ": " << P.SecondWhy;
  }
  if (V.StuckIn == nullptr) {
    EXPECT_TRUE(GoodRun.Problems().empty()) << GoodRun.Problems().front();
  }

  const sim::SessionReport Bad = Update(V.Break);
  const sim::CampaignResult BadRun = Campaign(V.Break);
  if (V.ByUpdate) {
    EXPECT_NE(sim::SessionReport::Outcome::Updated, Bad.What) << Bad.Why;
    EXPECT_NE(sim::SessionReport::Outcome::Updated, BadRun.Reference.What) << BadRun.Reference.Why;
    EXPECT_TRUE(BadRun.Points.empty());
  } else {
    EXPECT_EQ(sim::SessionReport::Outcome::Updated, Bad.What) << Bad.Why;
    ASSERT_EQ(sim::SessionReport::Outcome::Updated, BadRun.Reference.What) << BadRun.Reference.Why;
    EXPECT_LT(BadRun.Counts.Recovered, BadRun.Counts.Total());
  }
}

INSTANTIATE_TEST_SUITE_P(
  Yardsticks, BoardVariations,
  ::testing::Combine(
    ::testing::Values(
      // The copies must hold the new FTPR: the new OPR1's bytes there are no recovery image.
      Variation{"CopyFromTheNewOpr1", {}, 2, true, {}, brokenmodule::CopyMadeFromNewOpr1, true},
      // A cut while FTPR is rewritten leaves MEFS1 reporting it; ignored, the
      // next attempt rebuilds the layout from a table that may be gone.
      Variation{"PreviousUpdateNeverChecked", {}, 2, true, {}, brokenmodule::PreviousUpdateNeverChecked, false},
      // OPR2 below OPR1: the factory-default limit names OPR2 as the inactive
      // one. A cut while it is rewritten leaves the ME reporting no second
      // image: the next attempt, in single image mode, rewrites OPR1 and the
      // region never verifies (stuck, Docs/campaign.md).
      Variation{"Opr2BelowOpr1", [](sim::ImageParams &P) { P.Opr2BelowOpr1 = true; }, 2, false, {},
                brokenmodule::InactiveAlwaysOpr1, true, false, "OPR2"},
      // A factory-default area that starts above the table: the caller's
      // first range below it makes the update a whole-region one.
      Variation{"FactoryDefaultBaseAboveTheTable", {}, 2, false,
                [](sim::SimPlatform &Sim) { Sim.Me.Firmware.FlashFactoryDefaultBase = 0x10000; },
                brokenmodule::FactoryDefaultBaseIgnored, true},
      // Old and new bytes differ outside the ME region: the platform data
      // (BIOS read-only) must stay, the GbE region be written.
      Variation{"RegionsOutsideTheMeRegionDiffer", ExtraRegions, 2, false, {},
                [](sim::SimPlatform &Sim) { brokenmodule::ProtectsWrongRegion(Sim, kPlatformData, kGbe, 0x10000); },
                true},
      // The 10GbE board data cannot be found: the whole region is kept.
      Variation{"TenGbeBoardDataNotFound", ExtraRegions, 0, false, {},
                [](sim::SimPlatform &Sim) { brokenmodule::ProtectsWrongRegion(Sim, kTenGbe, kGbe, 0x10000); }, true,
                true}),
    ::testing::Bool()),
  [](const ::testing::TestParamInfo<std::tuple<Variation, bool>> &I) {
    return std::string(std::get<0>(I.param).Name) + (std::get<1>(I.param) ? "Marked" : "WithoutMarkers");
  });

// --- a module that writes into the caller's image ------------------------------

/// SetNewImage as the module answers it, then one byte of the caller's
/// buffer changed: the module's copy is right, the caller's image is not.
struct ImageWriter {
  EFI_STATUS(EFIAPI *Real)(SMM_QUORVEL_SUPPORT_PROTOCOL *, VOID *, UINT64) = nullptr;
  uint64_t Offset = 0;
  uint8_t Value = 0;
};
ImageWriter &Writer() {
  static ImageWriter W;
  return W;
}
EFI_STATUS EFIAPI SetNewImageAndWriteIntoIt(SMM_QUORVEL_SUPPORT_PROTOCOL *This, VOID *Source, UINT64 Size) {
  const EFI_STATUS Status = Writer().Real(This, Source, Size);
  if (Writer().Offset < Size) static_cast<uint8_t *>(Source)[Writer().Offset] = Writer().Value;
  return Status;
}

struct WrittenAt {
  const char *Name;
  uint64_t Offset;  ///< from the image's start; the image's size minus it when FromEnd
  bool FromEnd;
};
void PrintTo(const WrittenAt &W, std::ostream *Os) { *Os << W.Name; }

class CallersImageWritten : public ::testing::TestWithParam<WrittenAt> {};

// From some cut point on, every attempt after the cut writes into the
// caller's image once the module has its copy: the flash it leaves is right,
// yet no such point may count as recovered, while every point before it does
// (one worker takes the points in order: the image was compared unchanged
// before it changed). At the start, in the middle and at the end of the image.
TEST_P(CallersImageWritten, NoPointAfterTheWriteRecovers) {
  const sim::FlashImage Current = Image(kOld, 1, true);
  const sim::FlashImage New = Image(kNew, 9, true);
  const uint64_t At = GetParam().FromEnd ? New.Bytes.size() - GetParam().Offset : GetParam().Offset;
  Writer().Offset = At;
  Writer().Value = static_cast<uint8_t>(~New.Bytes[At]);
  sim::CampaignOptions O;
  O.Caller.BlockSize = 0x1000;
  O.Caller.SkipFactoryDefault = false;
  O.Jobs = 1;
  O.FurtherAttempts = 0;
  for (uint64_t K = 1; K < 700; K += 29) O.Only.push_back(K);  // the update makes more
  const uint64_t FirstWritten = O.Only[O.Only.size() / 2];
  O.BeforeAttempt = [&](sim::SimPlatform &Board, uint64_t Point, unsigned Attempt) {
    if (Point < FirstWritten || Attempt < 2) return;
    SMM_QUORVEL_SUPPORT_PROTOCOL *Service = Board.QuorvelProtocol();  // the session's proxy of it
    ASSERT_NE(nullptr, Service);
    Writer().Real = Service->SetNewImage;
    Service->SetNewImage = SetNewImageAndWriteIntoIt;
  };
  const sim::CampaignResult R = sim::RunFaultCampaign(Current.Bytes, Current.Layout.Components, New.Bytes, O);
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, R.Reference.What) << R.Reference.Why;
  ASSERT_EQ(O.Only.size(), R.Points.size());
  for (const sim::CutPoint &P : R.Points) {
    const bool Written = P.Cut.Number >= FirstWritten;
    EXPECT_EQ(Written ? "stuck" : "recovered", std::string(sim::CutClassName(P.Class)))
      << "cut after operation " << P.Cut.Number << ": " << P.SecondWhy;
    if (Written) {
      EXPECT_NE(std::string::npos, P.SecondWhy.find("the new image changed while the update ran")) << P.SecondWhy;
    }
  }
}

// The uncut update programs one byte of the ME region other than the new
// image holds (the module's copy it programs from is changed on the way):
// every block was programmed whole, yet the flash it leaves is not the
// expected result; the campaign says so first and tries no point.
TEST(Yardsticks, AByteProgrammedOtherThanTheImageFailsTheUncutUpdate) {
  const sim::FlashImage Current = Image(kOld, 1, true);
  const sim::FlashImage New = Image(kNew, 9, true);
  const uint64_t Block = 0x50000;  // in the partition the module rewrites first
  ASSERT_LT(New.Layout.MeBase, Block);
  sim::CampaignOptions O;
  O.Caller.BlockSize = 0x1000;
  O.Fault = sim::FaultKind::Me;  // the flash's operations are not recorded: the hook below is the only one
  O.Jobs = 1;
  O.Only = {1};
  uint64_t Changed = 0;
  O.Configure = [&](sim::SimPlatform &Board) {
    Board.Flash.Chip.BeforeOperation = [&](const sim::SpiFlash::Operation &Op) {
      if (Op.Erase || Op.Offset != Block || Op.Length != 0x1000 || Op.Bytes == New.Bytes.data() + Block) return;
      const_cast<uint8_t *>(Op.Bytes)[0x123] ^= 0x10;
      ++Changed;
    };
  };
  const sim::CampaignResult R = sim::RunFaultCampaign(Current.Bytes, Current.Layout.Components, New.Bytes, O);
  ASSERT_NE(0u, Changed);
  EXPECT_NE(sim::SessionReport::Outcome::Updated, R.Reference.What) << R.Reference.Why;
  EXPECT_EQ(1u, R.ReferenceAgainstExpected.BlocksDifferent);
  EXPECT_EQ(Block / 0x1000, R.ReferenceAgainstExpected.FirstDifferentBlock);
  ASSERT_EQ(1u, R.ReferenceAgainstExpected.Areas.size());
  EXPECT_EQ(1u, R.ReferenceAgainstExpected.Areas[0].Other) << R.ReferenceAgainstExpected.Summary();
  EXPECT_TRUE(R.Points.empty());
}

INSTANTIATE_TEST_SUITE_P(Yardsticks, CallersImageWritten,
                         ::testing::Values(WrittenAt{"FirstByte", 0, false}, WrittenAt{"Middle", 0x180123, false},
                                           WrittenAt{"LastByte", 1, true}),
                         [](const ::testing::TestParamInfo<WrittenAt> &I) { return std::string(I.param.Name); });

} // namespace
