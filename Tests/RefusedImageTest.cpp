// A new image that SetNewImage refuses after it has copied it (the layout
// cannot be built from the copy): nothing of it stays held, and no Update
// takes it for a valid image.
#include <ImageBuilder.h>
#include <SimPlatform.h>

#include "SmallLayout.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each pass builds a fresh board, so a failure armed for one mode cannot reach the next. The image
// is refused first, and only then does the test ask for an ME range.
TEST(RefusedNewImage, HoldsNothingAndOpensNothing) {
  struct Case {
    const char *What;
    std::function<void(sim::SimPlatform &, sim::FlashImage &)> Break;
  };
  const Case Cases[] = {
      {"the layout's buffer cannot be allocated",
       [](sim::SimPlatform &Sim, sim::FlashImage &) { Sim.Machine.SmmPool.FailAllocation(2); }},
      {"every allocation from the image's size up fails",
       [](sim::SimPlatform &Sim, sim::FlashImage &I) { Sim.Machine.SmmPool.FailAllocationsOfAtLeast(I.Bytes.size()); }},
  };
  for (const Case &C : Cases) {
    for (uint64_t Mode : {0u, 2u}) {
      SCOPED_TRACE(std::string(C.What) + ", mode " + std::to_string(Mode));
      sim::SimPlatform Sim;
      const sim::FlashImage Current = sim::ImageBuilder::Build(testlayout::Small(false, sim::MeVersion(4, 1, 4, 339), 1));
      sim::FlashImage New = sim::ImageBuilder::Build(testlayout::Small(false, sim::MeVersion(4, 2, 0, 100), 77));
      Sim.Flash.Load(Current);
      ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
      auto *S = Sim.QuorvelProtocol();
      ASSERT_NE(nullptr, S);
      // Counted after start-up, so the blocks the module keeps for itself are in the baseline and
      // only what the refused call leaves behind shows as a difference.
      const size_t Held = Sim.Machine.SmmPool.OutstandingBlocks();
      C.Break(Sim, New);
      EXPECT_EQ(EFI_BUFFER_TOO_SMALL, S->SetNewImage(S, New.Bytes.data(), New.Bytes.size()));
      Sim.Machine.SmmPool.FailAllocationsOfAtLeast(0);
      EXPECT_EQ(Held, Sim.Machine.SmmPool.OutstandingBlocks());
      // The mode is set after the refusal because SetNewImage puts it back to 0 when it takes an
      // image.
      ASSERT_EQ(EFI_SUCCESS, S->SetUpgradeMode(S, Mode));
      Sim.Me.Firmware.ClearObservations();
      // The range starts at the ME region's first byte, so Update cannot pass it as lying outside,
      // as it does for BIOS ranges.
      EXPECT_EQ(EFI_ACCESS_DENIED, S->Update(S, Sim.Flash.RomBase() + Current.Layout.MeBase, 0x1000));
      EXPECT_EQ(0u, Sim.Me.Firmware.Count(sim::MkhiCommand::HmrfpoEnable));
      EXPECT_FALSE(Sim.Me.Firmware.RegionOpen());
    }
  }
}

} // namespace
