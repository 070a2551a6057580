// A second update in the boot of a first one that the ME refused: HMRFPO_MERESET
// at the end of the first resets the ME with its region locked again, so the
// second has to open it afresh before it tells the caller to write any ME
// range; the reset's new nonce makes that fail, and the caller is told so.
#include <FlashUpdateCaller.h>
#include <ImageBuilder.h>
#include <QuorvelContext.h>
#include <SimPlatform.h>

#include "SmallLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(SecondUpdateInOneBoot, OpensTheRegionAgainAfterAFinishTheMeRefused) {
  struct Case {
    const char *What;
    uint64_t Mode;
    bool Whole;  ///< the caller starts at the ME region's base
  };
  const Case Cases[] = {
      {"mode 0, whole region", 0, true},
      {"mode 1, whole region", 1, true},
      {"mode 0, operational region", 0, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform Sim;
    const sim::FlashImage Current = sim::ImageBuilder::Build(testlayout::Small(false, sim::MeVersion(4, 1, 4, 339), 1));
    const sim::FlashImage New = sim::ImageBuilder::Build(testlayout::Small(false, sim::MeVersion(4, 2, 0, 100), 77));
    sim::FlashImage Refused = New;
    const auto *Opr1 = Refused.Layout.Find(sim::image::Name("OPR1"));
    ASSERT_NE(nullptr, Opr1);
    Refused.Bytes[Refused.Layout.MeBase + Opr1->Offset + 0x800] ^= 0x01;  // the ME's lock refuses it
    Sim.Flash.Load(Current);
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    sim::CallerOptions O;
    O.Mode = C.Mode;
    O.BlockSize = 0x10000;
    O.SkipFactoryDefault = !C.Whole;

    const sim::CallerReport First = sim::FlashUpdateCaller(Sim).Run(Refused.Bytes, O);
    ASSERT_TRUE(First.Completed());
    ASSERT_EQ(EFI_ABORTED, First.FinishStatus);
    ASSERT_FALSE(Sim.Me.Firmware.RegionOpen());
    EXPECT_EQ(FALSE, +QV_VAR(Sim, mContext).MeRegionOpened);

    // The reset gave the ME a new nonce: its region cannot be opened again in
    // this boot, and the caller is told so at its first ME-region range
    // instead of being told to write into a locked region.
    Sim.Me.Firmware.ClearObservations();
    const uint64_t Refusals = Sim.Flash.Chip.RefusedOperations();
    const std::vector<uint8_t> Before = Sim.Flash.Chip.Bytes();
    const sim::CallerReport Second = sim::FlashUpdateCaller(Sim).Run(New.Bytes, O);
    ASSERT_TRUE(Second.Failure.has_value());
    EXPECT_EQ("Update", Second.FailureWhat);
    EXPECT_EQ(EFI_ACCESS_DENIED, Second.Failure->Status);
    EXPECT_LE(Current.Layout.RomBase() + Current.Layout.MeBase, Second.Failure->Address);
    EXPECT_GT(Sim.Me.Firmware.Count(sim::MkhiCommand::HmrfpoEnable), 0u);
    EXPECT_EQ(Refusals, Sim.Flash.Chip.RefusedOperations());
    EXPECT_NE(EFI_SUCCESS, Second.FinishStatus);
    const std::vector<uint8_t> &After = Sim.Flash.Chip.Bytes();
    EXPECT_TRUE(std::equal(Before.begin() + Current.Layout.MeBase,
                           Before.begin() + Current.Layout.MeBase + Current.Layout.MeSize,
                           After.begin() + Current.Layout.MeBase));
  }
}

} // namespace
