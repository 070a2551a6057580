// A whole-region update interrupted while it rewrites the main partitions:
// the ME reports the interruption (MEFS1 FptBad or RecoveryBupLoadFault), the
// next update skips the fault-tolerant rows and goes on at row 11 without
// having built the flash's layout. The erase of row 12 builds it: from the
// flash's table when the cut left one, from the new image's table when the
// cut had erased the flash's, so that the retry rewrites the region instead
// of stopping at the erase of "$FPT" for ever.
#include <ImageBuilder.h>
#include "SmallLayout.h"
#include <FaultCampaign.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

sim::ImageParams Layout(SPS_ME_FW_VERSION Version, uint32_t Seed) { return testlayout::Small(true, Version, Seed); }

struct Window {
  const char *Step;     ///< the row being run at the cut
  uint64_t Block;       ///< which of its operations is cut after
  sim::MeBoot Boot;     ///< what the ME boots from what the cut leaves
  const char *Layout;   ///< the line that tells where the retry's layout came from
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Window &C, std::ostream *Os) { *Os << C.Step << " block " << C.Block; }

class CampaignInterruptedUpdate : public ::testing::TestWithParam<Window> {};

TEST_P(CampaignInterruptedUpdate, RetryBuildsTheLayoutAndRewritesTheRegion) {
  const Window &W = GetParam();
  const sim::FlashImage Current = sim::ImageBuilder::Build(Layout(sim::MeVersion(4, 1, 4, 339), 1));
  const sim::FlashImage New = sim::ImageBuilder::Build(Layout(sim::MeVersion(4, 2, 0, 100), 5));
  sim::CampaignOptions O;
  O.Caller.BlockSize = 0x1000;
  O.Caller.SkipFactoryDefault = false;  // whole-region update
  O.Jobs = 0;
  O.Only = {1};
  sim::CampaignResult First = sim::RunFaultCampaign(Current.Bytes, {}, New.Bytes, O);
  std::vector<uint64_t> Ops;
  for (const sim::FlashOperation &F : First.Operations)
    if (F.Step == W.Step) Ops.push_back(F.Number);
  ASSERT_GT(Ops.size(), W.Block);

  std::vector<std::string> Lines;
  O.Only = {Ops[W.Block]};
  O.OnLog = [&](const std::string &Line) { Lines.push_back(Line); };
  sim::CampaignResult R = sim::RunFaultCampaign(Current.Bytes, {}, New.Bytes, O);
  ASSERT_EQ(1u, R.Points.size());
  const sim::CutPoint &P = R.Points[0];
  EXPECT_EQ(W.Step, P.Cut.Step);
  EXPECT_EQ(sim::MeBootName(W.Boot), std::string(sim::MeBootName(P.BootAfterCut)));
  EXPECT_EQ(sim::CutClass::Recovered, P.Class) << P.SecondWhy;
  EXPECT_TRUE(R.Problems().empty());

  // The second attempt's lines: the interruption, the skip to row 11, the
  // layout built before the first erase, the rewrite verified.
  auto Second = std::find(Lines.begin(), Lines.end(), "# attempt 2 after the cut");
  ASSERT_NE(Lines.end(), Second);
  auto Has = [&](const std::string &Text) { return std::find(Second, Lines.end(), Text) != Lines.end(); };
  EXPECT_TRUE(Has("[SMM QUORVEL] INFO: The previous update attempt was interrupted."));
  EXPECT_TRUE(Has("[SMM QUORVEL] INFO: UpgradeTable[11] => (Success)"));
  EXPECT_TRUE(Has("[SMM QUORVEL] INFO: No SPS ME layout of the SPI flash held, build it now"));
  EXPECT_TRUE(Has(W.Layout));
  EXPECT_TRUE(Has("[SMM QUORVEL] INFO: New Image is valid."));
  EXPECT_FALSE(Has("[SMM QUORVEL] INFO: UpgradeTable[12] => (Not Found)"));
}

INSTANTIATE_TEST_SUITE_P(
  Campaign, CampaignInterruptedUpdate,
  ::testing::Values(
    // The table's block erased: the ME finds its recovery image without it.
    Window{"QuorvelEraseFpt", 0, sim::MeBoot::Scanned,
           "[SMM QUORVEL] INFO: SPI ME region without Flash Partition Table, placed by the new image's table"},
    Window{"QuorvelEraseFtpr", 5, sim::MeBoot::Scanned,
           "[SMM QUORVEL] INFO: SPI ME region without Flash Partition Table, placed by the new image's table"},
    // The new table written, FTPR half rewritten: the ME runs the copy in OPR1.
    Window{"QuorvelWriteFtpr", 10, sim::MeBoot::RecoveryCopy,
           "[SMM QUORVEL] INFO: SPS ME layout of the SPI flash built from its table => (Success)"}),
  [](const ::testing::TestParamInfo<Window> &I) {
    return std::string(I.param.Step + 7) + "Block" + std::to_string(I.param.Block);
  });

} // namespace
