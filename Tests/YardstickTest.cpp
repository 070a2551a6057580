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

#include <functional>
#include <string>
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

class BrokenModuleCases : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenModuleCases, NeitherTheOutcomeNorTheCampaignCallsItGood) {
  const Broken &C = GetParam();
  const sim::FlashImage Current = sim::ImageBuilder::Build(testlayout::Small(true, kOld, 1));
  const sim::FlashImage New = sim::ImageBuilder::Build(testlayout::Small(true, kNew, 9));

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
  ::testing::Values(Broken{"FtprNeverRewritten", brokenmodule::FtprNeverRewritten, "FTPR: 32 of 32 blocks hold the old image"},
                    Broken{"MfsNeverRewritten", brokenmodule::MfsNeverRewritten, "MFS: 8 of 16 blocks hold the old image"},
                    Broken{"FinalOprRowsBeforeTheFtprRewrite", brokenmodule::FinalOprRowsFirst, ""},
                    Broken{"NoFaultTolerantCopies", brokenmodule::NoFaultTolerantCopies, ""}),
  [](const ::testing::TestParamInfo<Broken> &I) { return std::string(I.param.Name); });

} // namespace
