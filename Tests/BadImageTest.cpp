// A new image that the upgrade table could not write whole is refused before
// the first erase: a partition the table writes is missing, lies outside the
// image's ME region, or does not fit where the flash keeps it. Nothing the
// flash held is lost: the ME boots the old image after the reboot.
#include <ImageBuilder.h>
#include "SmallLayout.h"
#include <ImageViews.h>
#include <SimPlatform.h>
#include <UpdateSession.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using sim::image::Le32;
using sim::image::PutLe32;

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);

sim::ImageParams Layout(SPS_ME_FW_VERSION Version, uint32_t Seed) { return testlayout::Small(true, Version, Seed); }

/// The table entry of Name in the image's ME region, or nullptr.
uint8_t *Entry(sim::FlashImage &I, const char *Name) {
  uint8_t *Fpt = I.Bytes.data() + I.Layout.MeBase;
  for (uint32_t K = 0; K < Le32(Fpt + 0x14); ++K)
    if (Le32(Fpt + 0x30 + 0x20 * K) == sim::image::Name(Name)) return Fpt + 0x30 + 0x20 * K;
  return nullptr;
}

void RemoveEntry(sim::FlashImage &I, const char *Name) {
  uint8_t *Fpt = I.Bytes.data() + I.Layout.MeBase;
  uint8_t *E = Entry(I, Name);
  ASSERT_NE(nullptr, E);
  uint8_t *End = Fpt + 0x30 + 0x20 * Le32(Fpt + 0x14);
  std::copy(E + 0x20, End, E);
  std::fill(End - 0x20, End, 0xFF);
  PutLe32(Fpt + 0x14, Le32(Fpt + 0x14) - 1);
}

/// Appends an entry to the image's table (Name may be nullptr: an entry of erased bytes).
void AddEntry(sim::FlashImage &I, const char *Name, uint32_t Offset, uint32_t Length) {
  uint8_t *Fpt = I.Bytes.data() + I.Layout.MeBase;
  uint8_t *E = Fpt + 0x30 + 0x20 * Le32(Fpt + 0x14);
  std::fill(E, E + 0x20, Name == nullptr ? 0xFF : 0x00);
  if (Name != nullptr) {
    PutLe32(E, sim::image::Name(Name));
    PutLe32(E + 0x08, Offset);
    PutLe32(E + 0x0C, Length);
  }
  PutLe32(Fpt + 0x14, Le32(Fpt + 0x14) + 1);
}

/// The entry's length made to reach 4 KB past the end of the image's ME region.
void PastTheMeRegion(sim::FlashImage &I, const char *Name) {
  uint8_t *E = Entry(I, Name);
  ASSERT_NE(nullptr, E);
  PutLe32(E + 0x0C, I.Layout.MeSize - Le32(E + 0x08) + 0x1000);
}

struct BadImage {
  const char *Name;
  bool Whole;                                   ///< whole-region update (else the operational region)
  std::function<void(sim::ImageParams &)> Params;  ///< a layout of the new image of its own
  std::function<void(sim::FlashImage &)> Break;    ///< or a change of the built image
  const char *Line;                             ///< the reason logged
  std::function<void(sim::FlashImage &)> BreakCurrent = nullptr;  ///< a change of the flash's image
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const BadImage &C, std::ostream *Os) { *Os << C.Name; }

class BadImageCases : public ::testing::TestWithParam<BadImage> {};

TEST_P(BadImageCases, IsRefusedBeforeTheFirstEraseAndTheFlashKeepsItsImage) {
  const BadImage &C = GetParam();
  sim::FlashImage Current = sim::ImageBuilder::Build(Layout(kOld, 1));
  if (C.BreakCurrent) C.BreakCurrent(Current);
  sim::ImageParams P = Layout(kNew, 7);
  if (C.Params) C.Params(P);
  sim::FlashImage New = sim::ImageBuilder::Build(P);
  if (C.Break) C.Break(New);

  sim::SimPlatform Sim;
  Sim.Flash.Load(Current);
  sim::SessionOptions S;
  S.Caller.BlockSize = 0x1000;
  S.Caller.SkipFactoryDefault = !C.Whole;
  S.Reboot = false;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(New.Bytes, S);

  EXPECT_TRUE(Sim.Machine.Log.Contains(C.Line)) << C.Line;
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: New image refused, nothing erased => (Volume Corrupt)"));
  ASSERT_TRUE(R.Caller.Failure.has_value());
  EXPECT_EQ(EFI_VOLUME_CORRUPTED, R.Caller.Failure->Status);
  EXPECT_EQ(0u, R.ByModule.Erases);
  EXPECT_EQ(0u, R.ByModule.Programs);
  EXPECT_EQ(0u, R.RefusedOperations);

  // Nothing of the ME region changed, and the ME boots the old image.
  const auto &Flash = Sim.Flash.Chip.Bytes();
  const uint32_t Me = Current.Layout.MeBase, Size = Current.Layout.MeSize;
  EXPECT_TRUE(std::equal(Flash.begin() + Me, Flash.begin() + Me + Size, Current.Bytes.begin() + Me));
  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  ASSERT_TRUE(Sim.Me.Firmware.BootedFrom().has_value());
  EXPECT_EQ(sim::MeBoot::Operational, *Sim.Me.Firmware.BootedFrom());
  EXPECT_EQ(sim::VersionText(kOld), sim::VersionText(Sim.Me.Firmware.RunningVersions()[0]));
}

INSTANTIATE_TEST_SUITE_P(
  BadImage, BadImageCases,
  ::testing::Values(
    BadImage{"NoRecoveryImage", true, nullptr, [](sim::FlashImage &I) { RemoveEntry(I, "FTPR"); },
             "[SMM QUORVEL] ERROR: New image has no (FTPR) inside its ME region"},
    BadImage{"NoMfsb", true, nullptr, [](sim::FlashImage &I) { RemoveEntry(I, "MFSB"); },
             "[SMM QUORVEL] ERROR: New image has no (MFSB) inside its ME region"},
    BadImage{"MfsPastItsMeRegion", true, nullptr, [](sim::FlashImage &I) { PastTheMeRegion(I, "MFS"); },
             "[SMM QUORVEL] ERROR: New image has no (MFS) inside its ME region"},
    BadImage{"OptionalScaPastItsMeRegion", true, nullptr, [](sim::FlashImage &I) { PastTheMeRegion(I, "SCA"); },
             "[SMM QUORVEL] ERROR: New image has no (SCA) inside its ME region"},
    BadImage{"RecoveryCopyLargerThanAnOperationalPartition", true,
             [](sim::ImageParams &P) { P.FtprSize = 0x30000; }, nullptr,
             "[SMM QUORVEL] ERROR: New (FTPR) (0x00038000 bytes) does not fit into (OPR1) (0x00030000 bytes)"},
    BadImage{"Opr1LargerThanTheFlashsOpr1", true, [](sim::ImageParams &P) { P.Opr1Size = 0x40000; }, nullptr,
             "[SMM QUORVEL] ERROR: New (OPR1) (0x00040000 bytes) does not fit into (OPR1) (0x00030000 bytes)"},
    BadImage{"Opr1LargerThanTheInactivePartition", false, [](sim::ImageParams &P) { P.Opr1Size = 0x40000; },
             nullptr,
             "[SMM QUORVEL] ERROR: New (OPR1) (0x00040000 bytes) does not fit into (OPR1) (0x00030000 bytes)"},
    BadImage{"Opr1PastItsMeRegionForTheOperationalRegion", false, nullptr,
             [](sim::FlashImage &I) { PastTheMeRegion(I, "OPR1"); },
             "[SMM QUORVEL] ERROR: New image has no (OPR1) inside its ME region"},
    // The whole region writes the new table: what it writes must start where the flash's table has it.
    BadImage{"SmallerFtprMovesThePartitionsBehindIt", true, [](sim::ImageParams &P) { P.FtprSize = 0x18000; },
             nullptr, "[SMM QUORVEL] ERROR: New (MFSB) starts at 0x00029000, the SPI flash's table has it at 0x00031000"},
    BadImage{"FlashWithoutScaTakesNoImageThatMovesOpr1", true, nullptr, nullptr,
             "[SMM QUORVEL] ERROR: New (OPR1) starts at 0x00041000, the SPI flash's table has it at 0x00039000",
             [](sim::FlashImage &I) {
               I = sim::ImageBuilder::Build([] {
                 sim::ImageParams Q = Layout(kOld, 1);
                 Q.WithSca = false;
                 return Q;
               }());
             }},
    // A partition the flash lacks, placed by the new table, must not land on another one.
    BadImage{"ScaPlacedOverAPartitionOfTheFlash", true, nullptr, nullptr,
             "[SMM QUORVEL] ERROR: New (SCA) at 0x00039000 overlaps (MFSB) at 0x00031000 of the SPI flash's table",
             [](sim::FlashImage &I) {
               RemoveEntry(I, "SCA");
               uint8_t *Mfsb = Entry(I, "MFSB");
               PutLe32(Mfsb + 0x0C, Le32(Mfsb + 0x0C) + 0x8000);  // MFSB reaches to OPR1
             }},
    // The whole new table is written, and the ME reads every entry of it,
    // not only the partitions the steps write.
    BadImage{"TableCountsAnEntryOfErasedBytes", true, nullptr, [](sim::FlashImage &I) { AddEntry(I, nullptr, 0, 0); },
             "[SMM QUORVEL] ERROR: New table entry 7 of 7 (\xff\xff\xff\xff) at 0xffffffff, 0xffffffff bytes, lies outside the ME region"},
    BadImage{"TableEntryNotOnA4KBoundary", true, nullptr,
             [](sim::FlashImage &I) { AddEntry(I, "NFTP", 0xF0800, 0x1000); },
             "[SMM QUORVEL] ERROR: New table entry 7 of 7 (NFTP) at 0x000f0800 is not on a 4 KB boundary"},
    BadImage{"TableEntriesOverlap", true, nullptr,
             [](sim::FlashImage &I) {
               AddEntry(I, "NFTP", 0xF0000, 0x2000);
               AddEntry(I, "IVBP", 0xF1000, 0x1000);
             },
             "[SMM QUORVEL] ERROR: New table entry 8 of 8 (IVBP) at 0x000f1000 overlaps (NFTP) at 0x000f0000"},
    BadImage{"TableEntryOverTheTableArea", true, nullptr,
             [](sim::FlashImage &I) { AddEntry(I, "NFTP", 0x0, 0x1000); },
             "[SMM QUORVEL] ERROR: New table entry 7 of 7 (NFTP) at 0x00000000 overlaps ($FPT) at 0x00000000"},
    BadImage{"TableCountPastItsArea", true, nullptr,
             [](sim::FlashImage &I) { PutLe32(I.Bytes.data() + I.Layout.MeBase + 0x14, 200); },
             "[SMM QUORVEL] ERROR: New table lists 200 entries, its area before the first partition (0x00001000 bytes) holds fewer"}),
  [](const ::testing::TestParamInfo<BadImage> &I) { return std::string(I.param.Name); });

// An image that fits is not refused: the same check lets the good update
// through. The operational region keeps the flash's table, so partitions the
// new image places elsewhere do not matter there.
TEST(BadImage, ImageThatFitsIsWrittenWhole) {
  struct Fits {
    const char *Name;
    std::function<void(sim::ImageParams &)> Params;
    std::function<void(sim::FlashImage &)> Break;
    std::vector<bool> Scopes;  ///< whole region, operational region
    bool FlashWithoutOpr2 = false;  ///< the flash's table lacks OPR2: the new table places it
  };
  const Fits Cases[] = {
      // Smaller than the flash's and last: written over the flash's extent.
      {"SmallerLastOpr2", [](sim::ImageParams &P) { P.Opr2Size = 0x28000; }, nullptr, {true, false}},
      // A smaller FTPR in a table that keeps every offset (an independent builder's).
      {"SmallerFtprSameOffsets", nullptr,
       [](sim::FlashImage &I) {
         uint8_t *E = Entry(I, "FTPR");
         const uint32_t Size = Le32(E + 0x0C) - 0x8000;
         PutLe32(E + 0x0C, Size);
         sim::ImageBuilder::WriteManifest(I.Bytes.data() + I.Layout.MeBase + Le32(E + 0x08), Size, kNew, true,
                                          sim::image::Name("FTPR"));
         ASSERT_TRUE(sim::ImageBuilder::SealTable(I.Bytes.data() + I.Layout.MeBase, I.Layout.MeSize));
       },
       {true, false}},
      {"SmallerFtprMovesTheRest", [](sim::ImageParams &P) { P.FtprSize = 0x18000; }, nullptr, {false}},
      // Placed by the new table, ending exactly at the ME region's end: written whole.
      {"Opr2EndingAtTheMeRegionEnd",
       [](sim::ImageParams &P) {
         const sim::FlashImage I = sim::ImageBuilder::Build(P);
         P.Opr2Size = P.MeSize - I.Layout.Find(sim::image::Name("OPR2"))->Offset;
       },
       [](sim::FlashImage &I) {
         const auto *Opr2 = I.Layout.Find(sim::image::Name("OPR2"));
         ASSERT_EQ(I.Layout.MeSize, Opr2->Offset + Opr2->Size);
       },
       {true}, true},
  };
  for (const Fits &F : Cases) {
    const sim::FlashImage Current = sim::ImageBuilder::Build(testlayout::Small(!F.FlashWithoutOpr2, kOld, 1));
    sim::ImageParams P = Layout(kNew, 7);
    if (F.Params) F.Params(P);
    sim::FlashImage New = sim::ImageBuilder::Build(P);
    if (F.Break) F.Break(New);
    for (bool Whole : F.Scopes) {
      SCOPED_TRACE(std::string(F.Name) + (Whole ? " whole region" : " operational region"));
      sim::SimPlatform Sim;
      Sim.Flash.Load(Current);
      sim::SessionOptions S;
      S.Caller.BlockSize = 0x1000;
      S.Caller.SkipFactoryDefault = !Whole;
      sim::SessionReport R = sim::UpdateSession(Sim).Run(New.Bytes, S);
      EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
      EXPECT_FALSE(R.Caller.Failure.has_value());
      EXPECT_FALSE(Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: New image refused, nothing erased => (Volume Corrupt)"));
    }
  }
}

} // namespace
