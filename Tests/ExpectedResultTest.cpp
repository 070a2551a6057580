// The expected result of an update, computed from its inputs alone, against
// what the update really leaves on the simulated board; where each area's
// bytes come from; and how a flash that misses it is described.
#include "SmallLayout.h"

#include <ExpectedResult.h>
#include <ImageBuilder.h>
#include <SimPlatform.h>
#include <TenGbeNvm.h>
#include <UpdateSession.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);

/// The small board with a GbE region the BIOS may not write and a platform-data region it may.
sim::ImageParams Board(bool Dual, SPS_ME_FW_VERSION Version, uint32_t Seed) {
  sim::ImageParams P = testlayout::Small(Dual, Version, Seed);
  auto Fill = [Seed](uint8_t Tag) {
    return [Seed, Tag](uint8_t *Bytes, size_t Size) {
      for (size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<uint8_t>(I * 7 + Seed * 13 + Tag);
    };
  };
  P.ExtraRegions.push_back({3, 0x101000, 0x2000, Fill(3)});
  P.ExtraRegions.push_back({4, 0x103000, 0x1000, Fill(4)});
  P.BiosWrite = 0x0012;  // BIOS and platform data; not the GbE region
  return P;
}

sim::ExpectedSource SourceOf(const sim::ExpectedFlash &X, const std::string &Name) {
  for (const sim::ExpectedArea &A : X.Areas)
    if (A.Name == Name) return A.Source;
  ADD_FAILURE() << "no area " << Name;
  return sim::ExpectedSource::Mixed;
}

/// A single-image board and a newer image whose bytes the inputs borrow
/// (a test changes them after the expectation was computed); the caller
/// writes the factory-default area too.
struct BorrowedNewImage {
  const sim::FlashImage Current = sim::ImageBuilder::Build(Board(false, kOld, 1));
  const sim::FlashImage New = sim::ImageBuilder::Build(Board(false, kNew, 9));
  std::vector<uint8_t> NewBytes = New.Bytes;

  sim::UpdateInputs Inputs() {
    sim::UpdateInputs In;
    In.Board = Current.Bytes;
    In.NewImage = sim::BorrowBytes(NewBytes);
    In.Caller.SkipFactoryDefault = false;
    return In;
  }
  /// The module rewrites the whole ME region (mode 2), the caller writes 4 KB ranges.
  sim::UpdateInputs WholeRegion() {
    sim::UpdateInputs In = Inputs();
    In.Caller.Mode = 2;
    In.Caller.BlockSize = 0x1000;
    return In;
  }
};

struct Case {
  const char *Name;
  uint64_t Mode;
  bool Whole;
  bool Dual;
  uint64_t Block;
  const char *Scope;
  // Where FTPR, OPR1 and (dual) OPR2 must come from.
  sim::ExpectedSource Ftpr, Opr1, Opr2;
  bool Opr2BelowOpr1 = false;      ///< the factory-default area then ends at OPR2
  uint32_t FactoryDefaultBase = 0;  ///< the ME reports the area starting there
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Case &C, std::ostream *Os) { *Os << C.Name; }

class ExpectedResultCases : public ::testing::TestWithParam<Case> {};

// The expectation is computed from the files alone (the ME's report taken
// from the board's table, as the ME model gives it), before any board runs;
// the update on the board then leaves exactly that flash.
TEST_P(ExpectedResultCases, TheUpdateLeavesTheComputedFlash) {
  const Case &C = GetParam();
  sim::ImageParams Pc = Board(C.Dual, kOld, 1), Pn = Board(C.Dual, kNew, 9);
  Pc.Opr2BelowOpr1 = Pn.Opr2BelowOpr1 = C.Opr2BelowOpr1;
  const sim::FlashImage Current = sim::ImageBuilder::Build(Pc);
  const sim::FlashImage New = sim::ImageBuilder::Build(Pn);
  sim::UpdateInputs In;
  if (C.FactoryDefaultBase != 0) {
    // What the ME reports on this board, as the inputs give it.
    sim::MeReport Me;
    Me.FactoryDefaultBase = C.FactoryDefaultBase;
    Me.FactoryDefaultLimit = Current.Layout.FactoryDefaultLimit;
    Me.DualImage = C.Dual;
    Me.Operational1 = Me.Recovery = kOld;
    if (C.Dual) Me.Operational2 = kOld;
    In.Me = Me;
  }
  In.Board = Current.Bytes;
  In.NewImage = sim::BorrowBytes(New.Bytes);
  In.Caller.Mode = C.Mode;
  In.Caller.SkipFactoryDefault = !C.Whole;
  In.Caller.BlockSize = C.Block;
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(In);
  EXPECT_EQ(C.Scope, X.Scope);
  EXPECT_FALSE(X.DowngradeRefused);
  EXPECT_EQ(sim::ExpectedSourceName(C.Ftpr), std::string(sim::ExpectedSourceName(SourceOf(X, "FTPR"))));
  EXPECT_EQ(sim::ExpectedSourceName(C.Opr1), std::string(sim::ExpectedSourceName(SourceOf(X, "OPR1"))));
  if (C.Dual) {
    EXPECT_EQ(sim::ExpectedSourceName(C.Opr2), std::string(sim::ExpectedSourceName(SourceOf(X, "OPR2"))));
  }
  // The board's own: the descriptor (the caller leaves it), the region the
  // BIOS may not write; the caller's: the BIOS and platform-data regions.
  EXPECT_EQ(sim::ExpectedSource::Board, SourceOf(X, "Descriptor region"));
  EXPECT_EQ(sim::ExpectedSource::Board, SourceOf(X, "GbE region"));
  EXPECT_EQ(sim::ExpectedSource::NewImage, SourceOf(X, "BIOS region"));
  EXPECT_EQ(sim::ExpectedSource::NewImage, SourceOf(X, "Platform Data region"));
  ASSERT_EQ(2u, X.ProtectMap.size());
  EXPECT_EQ("GbE region (BIOS may not write it)", X.ProtectMap[0].What);
  EXPECT_TRUE(X.ProtectMap[1].FactoryDefault);
  EXPECT_EQ(Current.Layout.MeBase + C.FactoryDefaultBase, X.ProtectMap[1].Offset);
  EXPECT_EQ(Current.Layout.FactoryDefaultLimit - C.FactoryDefaultBase, X.ProtectMap[1].Size);
  // Bytes checked against the images themselves, not against any run.
  const sim::ImageLayout::Partition *Ftpr = Current.Layout.Find(sim::image::Name("FTPR"));
  const size_t At = Current.Layout.MeBase + Ftpr->Offset + 0x1000;
  const std::vector<uint8_t> Bytes = X.Bytes();
  EXPECT_EQ(C.Ftpr == sim::ExpectedSource::NewImage ? New.Bytes[At] : Current.Bytes[At], Bytes[At]);
  EXPECT_TRUE(std::equal(Bytes.begin(), Bytes.begin() + 0x1000, Current.Bytes.begin()));

  sim::SimPlatform Sim;
  Sim.Me.Firmware.FlashFactoryDefaultBase = C.FactoryDefaultBase;
  Sim.Flash.Load(Current);
  sim::SessionOptions S;
  S.Caller = In.Caller;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(New.Bytes, S);
  EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
  const sim::FlashComparison Cmp = sim::CompareWithExpected(X, Sim.Flash.Chip.Bytes().data(), Sim.Flash.Chip.Size());
  EXPECT_TRUE(Cmp.Equal()) << Cmp.Summary(10);
  ASSERT_TRUE(R.Expected.has_value());
  EXPECT_TRUE(R.Expected->Equal()) << R.Expected->Summary(10);
}

using S = sim::ExpectedSource;
INSTANTIATE_TEST_SUITE_P(
  Updates, ExpectedResultCases,
  ::testing::Values(Case{"Mode2WholeSingle", 2, true, false, 0x1000, "whole ME region", S::NewImage, S::NewImage, S::Mixed},
                    Case{"Mode2WholeDual64K", 2, true, true, 0x10000, "whole ME region", S::NewImage, S::NewImage, S::NewImage},
                    Case{"Mode2OperationalSingle", 2, false, false, 0x1000, "operational region", S::Board, S::NewImage, S::Mixed},
                    Case{"Mode2OperationalDual", 2, false, true, 0x1000, "operational region", S::Board, S::NewImage, S::Board},
                    Case{"Mode0Whole", 0, true, true, 0x1000, "whole ME region", S::NewImage, S::NewImage, S::NewImage},
                    Case{"Mode0Operational", 0, false, true, 0x1000, "operational region", S::Board, S::NewImage, S::NewImage},
                    // OPR2 below OPR1: the factory-default limit names OPR2 the inactive one.
                    Case{"Mode2OperationalDualOpr2BelowOpr1", 2, false, true, 0x1000, "operational region", S::Board,
                         S::Board, S::NewImage, true},
                    // A factory-default area above the table: the caller's first range
                    // below it (the table's) makes the update a whole-region one.
                    Case{"Mode2FactoryDefaultBaseAboveTheTable", 2, false, true, 0x1000, "whole ME region", S::NewImage,
                         S::NewImage, S::NewImage, false, 0x10000}),
  [](const ::testing::TestParamInfo<Case> &I) { return std::string(I.param.Name); });

// A mode-2 update to an older image is refused before anything in the ME
// region is erased; the caller stops at its first ME-region range, so the
// BIOS region after it keeps the board's bytes too. The board agrees.
TEST(ExpectedResult, RefusedDowngradeLeavesTheMeRegionAndWhatFollowsIt) {
  const sim::FlashImage Current = sim::ImageBuilder::Build(Board(false, kNew, 1));
  const sim::FlashImage Older = sim::ImageBuilder::Build(Board(false, kOld, 9));
  sim::UpdateInputs In;
  In.Board = Current.Bytes;
  In.NewImage = sim::BorrowBytes(Older.Bytes);
  In.Caller.SkipFactoryDefault = false;
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(In);
  EXPECT_TRUE(X.DowngradeRefused);
  EXPECT_EQ(S::Board, SourceOf(X, "FTPR"));
  EXPECT_EQ(S::Board, SourceOf(X, "BIOS region"));
  sim::SimPlatform Sim;
  Sim.Flash.Load(Current);
  sim::SessionOptions O;
  O.Caller = In.Caller;
  sim::SessionReport R = sim::UpdateSession(Sim).Run(Older.Bytes, O);
  EXPECT_EQ(sim::SessionReport::Outcome::Refused, R.What) << R.Why;
  ASSERT_TRUE(R.Expected.has_value());
  EXPECT_TRUE(R.Expected->Equal()) << R.Expected->Summary(10);

  In.AllowDowngrade = true;
  const sim::ExpectedFlash Allowed = sim::ComputeExpectedResult(In);
  EXPECT_FALSE(Allowed.DowngradeRefused);
  EXPECT_EQ(S::NewImage, SourceOf(Allowed, "FTPR"));
}

// A flash that misses the expectation is described per partition and
// region, by what its differing blocks hold.
TEST(ExpectedResult, DifferencesAreNamedByAreaAndByWhatTheBlocksHold) {
  const sim::FlashImage Current = sim::ImageBuilder::Build(Board(false, kOld, 1));
  const sim::FlashImage New = sim::ImageBuilder::Build(Board(false, kNew, 9));
  sim::UpdateInputs In;
  In.Board = Current.Bytes;
  In.NewImage = sim::BorrowBytes(New.Bytes);
  In.Caller.SkipFactoryDefault = false;
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(In);
  std::vector<uint8_t> Flash = X.Bytes();
  EXPECT_TRUE(sim::CompareWithExpected(X, Flash.data(), Flash.size()).Equal());

  auto Place = [&](const char *Name) { return Current.Layout.MeBase + Current.Layout.Find(sim::image::Name(Name))->Offset; };
  const sim::ImageLayout::Partition *Ftpr = Current.Layout.Find(sim::image::Name("FTPR"));
  // FTPR never rewritten: every block holds the old image.
  std::copy_n(Current.Bytes.begin() + Place("FTPR"), Ftpr->Size, Flash.begin() + Place("FTPR"));
  // MFS: two blocks erased, one byte changed in a third.
  std::fill_n(Flash.begin() + Place("MFS"), 0x2000, 0xFF);
  Flash[Place("MFS") + 0x2010] ^= 0x01;
  // The GbE region the BIOS may not write, overwritten with the new image's.
  std::copy_n(New.Bytes.begin() + 0x101000, 0x1000, Flash.begin() + 0x101000);
  // The descriptor's last block changed.
  Flash[0xFF0] ^= 0x80;
  sim::FlashComparison C = sim::CompareWithExpected(X, Flash.data(), Flash.size());
  EXPECT_FALSE(C.Equal());
  EXPECT_EQ(Ftpr->Size / 0x1000 + 3 + 1 + 1, C.BlocksDifferent);
  std::vector<std::string> Texts;
  for (const sim::AreaDifference &A : C.Areas) Texts.push_back(A.Text());
  const std::vector<std::string> Want{
    "Descriptor region: 1 of 1 block holds other bytes than expected",
    "FTPR: 32 of 32 blocks hold the old image",
    "MFS: 3 of 16 blocks differ (2 erased, 1 other bytes)",
    "GbE region: 1 of 2 blocks holds the new image's bytes where the board's own must stay"};
  EXPECT_EQ(Want, Texts);
  EXPECT_EQ(Want[0] + "; " + Want[1] + "; " + Want[2] + "; and 1 more area", C.Summary());
  EXPECT_TRUE(sim::CompareWithExpected(X, Flash.data(), Flash.size() - 0x1000).SizeMismatch);
}

// A partition of the board's table that the new image's lacks is erased
// and not written in a whole-region update: its bytes are expected erased,
// and a block there that holds anything else differs, and only that block.
TEST(ExpectedResult, ErasedBytesThatHoldDataDiffer) {
  const sim::FlashImage Current = sim::ImageBuilder::Build(Board(false, kOld, 1));
  const sim::FlashImage New = sim::ImageBuilder::Build(Board(false, kNew, 9));
  std::vector<uint8_t> NewBytes = New.Bytes;
  uint8_t *Fpt = NewBytes.data() + New.Layout.MeBase;
  for (uint32_t K = 0; K < sim::image::Le32(Fpt + 0x14); ++K) {
    uint8_t *E = Fpt + sim::image::kFptHeaderSize + sim::image::kFptEntrySize * K;
    if (sim::image::Le32(E) == sim::image::Name("SCA")) sim::image::PutLe32(E, sim::image::Name("NONE"));
  }
  sim::UpdateInputs In;
  In.Board = Current.Bytes;
  In.NewImage = sim::BorrowBytes(NewBytes);
  In.Caller.SkipFactoryDefault = false;
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(In);
  std::vector<uint8_t> Flash = X.Bytes();
  const sim::ExpectedArea *Sca = nullptr;
  for (const sim::ExpectedArea &A : X.Areas)
    if (A.Name == "SCA") Sca = &A;
  ASSERT_NE(nullptr, Sca);
  ASSERT_EQ(S::Mixed, Sca->Source);
  ASSERT_TRUE(std::all_of(Flash.begin() + Sca->Offset, Flash.begin() + Sca->Offset + Sca->Size,
                          [](uint8_t B) { return B == 0xFF; }));
  Flash[Sca->Offset + 0x1123] = 0x00;
  const sim::FlashComparison C = sim::CompareWithExpected(X, Flash.data(), Flash.size());
  EXPECT_EQ(1u, C.BlocksDifferent);
  ASSERT_EQ(1u, C.Areas.size());
  EXPECT_EQ("SCA: 1 of 8 blocks holds other bytes than expected", C.Areas[0].Text());
}

// The expectation shares the new image with the caller instead of copying
// it: a change to the image's bytes after the expectation was computed (a
// module writing into the caller's buffer) is a difference of its own, also
// where the flash matches what the changed image would give.
TEST(ExpectedResult, ANewImageChangedAfterTheExpectationIsNoMatch) {
  BorrowedNewImage P;
  const sim::FlashImage &New = P.New;
  std::vector<uint8_t> &NewBytes = P.NewBytes;
  sim::UpdateInputs In = P.Inputs();
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(In);
  const uint64_t Ftpr = New.Layout.MeBase + New.Layout.Find(sim::image::Name("FTPR"))->Offset;
  const std::vector<uint8_t> Before = X.Bytes();
  ASSERT_EQ(NewBytes[Ftpr + 0x100], Before[Ftpr + 0x100]);  // FTPR's bytes come from the new image
  NewBytes[Ftpr + 0x100] ^= 0x5A;
  const std::vector<uint8_t> Flash = X.Bytes();  // as the changed image gives it
  const sim::FlashComparison C = sim::CompareWithExpected(X, Flash.data(), Flash.size());
  EXPECT_TRUE(C.NewImageChanged);
  EXPECT_FALSE(C.Equal());
  EXPECT_EQ(0u, C.BlocksDifferent);
  EXPECT_EQ("the new image changed while the update ran", C.Summary());
  NewBytes[Ftpr + 0x100] ^= 0x5A;
  EXPECT_TRUE(sim::CompareWithExpected(X, Before.data(), Before.size()).Equal());
}

} // namespace

namespace {

// The 10GbE region: with 10GbE support its board data are the board's and
// Finish repairs header and checksum; without, it is a region the caller
// writes like any other. The board, built either way, agrees.
TEST(ExpectedResult, TenGbeBoardDataAreTheBoardsWithSupportAndTheImagesWithout) {
  auto WithTenGbe = [](SPS_ME_FW_VERSION Version, uint32_t Seed) {
    sim::ImageParams P = testlayout::Small(false, Version, Seed);
    sim::TenGbeParams G;
    G.BoardSeed = Seed;
    G.ContentSeed = Seed;
    P.ExtraRegions.push_back(sim::TenGbeNvm::Region(0x101000, G));
    return sim::ImageBuilder::Build(P);
  };
  const sim::FlashImage Current = WithTenGbe(kOld, 1), New = WithTenGbe(kNew, 9);
  const std::vector<sim::TenGbeRange> Ranges = sim::TenGbeNvm::BoardRanges(sim::TenGbeParams{});
  sim::UpdateInputs In;
  In.Board = Current.Bytes;
  In.NewImage = sim::BorrowBytes(New.Bytes);
  In.Caller.SkipFactoryDefault = false;
  for (bool Support : {false, true}) {
    SCOPED_TRACE(Support ? "with 10GbE support" : "without");
    In.TenGbeSupport = Support;
    const sim::ExpectedFlash X = sim::ComputeExpectedResult(In);
    EXPECT_EQ(Support ? S::Mixed : S::NewImage, SourceOf(X, "10GbE region"));
    const std::vector<uint8_t> Bytes = X.Bytes();
    const uint8_t *Region = Bytes.data() + 0x101000;
    const std::vector<uint8_t> Data = sim::TenGbeNvm::Extract(Region, Ranges);
    EXPECT_EQ(sim::TenGbeNvm::Extract((Support ? Current : New).Bytes.data() + 0x101000, Ranges), Data);
    EXPECT_NE(sim::TenGbeNvm::Extract(Current.Bytes.data() + 0x101000, Ranges),
              sim::TenGbeNvm::Extract(New.Bytes.data() + 0x101000, Ranges));
    EXPECT_EQ(std::optional<uint16_t>(0xBABA), sim::TenGbeNvm::CoveredSum(Region));
    // Both banks' board data (the second bank's too: a first bank restored
    // from it brings them back) and the factory-default area.
    EXPECT_EQ(sim::TenGbeNvm::Extract((Support ? Current : New).Bytes.data() + 0x111000, Ranges),
              sim::TenGbeNvm::Extract(Region + 0x10000, Ranges));
    EXPECT_EQ(Support ? 2 * Ranges.size() + 1 : 1u, X.ProtectMap.size());
    if (Support != (QUORVEL_10GBE_SUPPORT != 0)) continue;
    sim::SimPlatform Sim;
    Sim.Flash.Load(Current);
    sim::SessionOptions O;
    O.Caller = In.Caller;
    sim::SessionReport R = sim::UpdateSession(Sim).Run(New.Bytes, O);
    EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << R.Why;
    const sim::FlashComparison C = sim::CompareWithExpected(X, Sim.Flash.Chip.Bytes().data(), Sim.Flash.Chip.Size());
    EXPECT_TRUE(C.Equal()) << C.Summary(10);
  }
}

} // namespace

namespace {

std::string Described(const sim::FlashComparison &C) {
  std::string T = std::to_string(C.BlocksDifferent) + " blocks, first " + std::to_string(C.FirstDifferentBlock) +
                  (C.NewImageChanged ? ", new image changed" : "") + (C.SizeMismatch ? ", size" : "") + ": ";
  for (const sim::AreaDifference &D : C.Areas)
    T += D.Text() + " [" + std::to_string(D.OldImage) + "/" + std::to_string(D.NewImage) + "/" +
         std::to_string(D.Erased) + "/" + std::to_string(D.Other) + "]; ";
  return T;
}

// A comparison that follows the flash model re-reads only the blocks whose
// version moved, and says at every step what a whole comparison says: the
// flash changed by programs, erases, pokes, a load from another flash and a
// load of other contents, the new image changed behind the expectation;
// and so it does when the flash reports each program for the comparison to
// examine the block there and then.
class FollowedComparisons : public ::testing::TestWithParam<bool> {};

TEST_P(FollowedComparisons, AFollowedComparisonSaysWhatAWholeOneSays) {
  const sim::FlashImage Current = sim::ImageBuilder::Build(Board(false, kOld, 1));
  const sim::FlashImage New = sim::ImageBuilder::Build(Board(false, kNew, 9));
  std::vector<uint8_t> NewBytes = New.Bytes;
  sim::UpdateInputs In;
  In.Board = Current.Bytes;
  In.NewImage = sim::BorrowBytes(NewBytes);
  In.Caller.Mode = 2;
  In.Caller.BlockSize = 0x1000;
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(In);
  const std::vector<uint8_t> Goal = X.Bytes();
  const uint64_t Ftpr = Current.Layout.MeBase + Current.Layout.Find(sim::image::Name("FTPR"))->Offset;
  // OPR1: the goal reads it from the new image's OPR1.
  const uint64_t Opr1 = Current.Layout.MeBase + Current.Layout.Find(sim::image::Name("OPR1"))->Offset;
  const uint8_t *NewOpr1 = NewBytes.data() + New.Layout.MeBase + New.Layout.Find(sim::image::Name("OPR1"))->Offset;
  ASSERT_EQ(0, std::memcmp(Goal.data() + Opr1 + 0x4000, NewOpr1 + 0x4000, 0x1000));
  ASSERT_NE(0, std::memcmp(NewOpr1 + 0x5000, NewOpr1 + 0x6000, 0x1000));

  sim::SpiFlash Flash, Other;
  Other.Load(Goal);
  sim::FollowedComparison Followed(X);
  if (GetParam())
    Flash.AfterProgram = [&](size_t Block, const uint8_t *Copied) { Followed.Examine(Flash, Block, Copied); };
  const uint8_t Zero[8] = {};
  const std::function<void()> Steps[] = {
      [&] { Flash.Load(Current.Bytes); },                        // the board before: many blocks differ
      [&] { Flash.LoadFrom(Other); },                            // the goal itself
      [&] { ASSERT_TRUE(Flash.Program(Ftpr + 0x2010, Zero, 8)); },  // one block of FTPR
      [&] { ASSERT_TRUE(Flash.EraseBlock(Ftpr + 0x5000)); },     // another one erased
      [&] { ASSERT_TRUE(Flash.Program(Ftpr + 0x5000, Goal.data() + Ftpr + 0x5000, 0x1000)); },  // and programmed back
      [&] { Flash.Poke(Ftpr + 0x2000, std::vector<uint8_t>(Goal.begin() + long(Ftpr) + 0x2000,
                                                            Goal.begin() + long(Ftpr) + 0x3000)); },  // mended again
      [&] { Flash.Poke(Ftpr + 0x7000, std::vector<uint8_t>(Current.Bytes.begin() + long(Ftpr) + 0x7000,
                                                            Current.Bytes.begin() + long(Ftpr) + 0x9000)); },
      [&] { Flash.LoadFrom(Other); },                            // back to the goal from the dirty blocks
      // Blocks erased and copied whole from the new image itself, where the
      // goal reads them and from elsewhere in it (no read in between: they
      // are copied into blank blocks).
      [&] {
        for (uint64_t At : {0x4000, 0x5000, 0x6000}) ASSERT_TRUE(Flash.EraseBlock(Opr1 + At));
        ASSERT_TRUE(Flash.Program(Opr1 + 0x4000, NewOpr1 + 0x4000, 0x1000));
        ASSERT_TRUE(Flash.Program(Opr1 + 0x5000, NewOpr1 + 0x6000, 0x1000));  // the two swapped
        ASSERT_TRUE(Flash.Program(Opr1 + 0x6000, NewOpr1 + 0x5000, 0x1000));
      },
      [&] { NewBytes[0x1234] ^= 1; },                            // the new image changed behind the expectation
      [&] { NewBytes[0x1234] ^= 1; },
      [&] { Flash.Load(Current.Bytes); },
  };
  size_t Step = 0;
  for (const auto &Change : Steps) {
    Change();
    const sim::FlashComparison Whole = sim::CompareWithExpected(X, Flash.Bytes().data(), Flash.Size());
    const sim::FlashComparison Now = Followed.Compare(Flash);
    EXPECT_EQ(Described(Whole), Described(Now)) << "step " << Step;
    EXPECT_EQ(Whole.Equal(), Now.Equal()) << "step " << Step;
    ++Step;
  }
  // The steps saw the goal, the board before and blocks between.
  EXPECT_FALSE(Followed.Compare(Flash).Equal());
  Flash.LoadFrom(Other);
  EXPECT_TRUE(Followed.Compare(Flash).Equal());
}

INSTANTIATE_TEST_SUITE_P(ExpectedResult, FollowedComparisons, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &I) {
                           return std::string(I.param ? "ExaminedAtEachProgram" : "ExaminedWhenCompared");
                         });

// A board loaded from a source it follows, both compared with one goal: a
// block both are known to hold the goal's bytes in is left as it is, any
// other block that moved in either is copied, and the board then compares
// as a whole comparison says without examining the copied blocks again.
// Known means examined at the block's current version with the new image
// as it was then.
TEST(ExpectedResult, ABoardLoadedFromAFollowedSourceHoldsTheSourceAndComparesAsAWholeOne) {
  BorrowedNewImage P;
  const sim::FlashImage &Current = P.Current;
  std::vector<uint8_t> &NewBytes = P.NewBytes;
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(P.WholeRegion());  // FTPR from the new image
  const std::vector<uint8_t> Goal = X.Bytes();
  const uint64_t Ftpr = Current.Layout.MeBase + Current.Layout.Find(sim::image::Name("FTPR"))->Offset;
  const size_t Block = size_t(Ftpr / 0x1000) + 3;  // the FTPR block the rounds watch
  const uint64_t At = uint64_t(Block) * 0x1000;
  auto GoalOf = [&](uint64_t Offset) {
    std::vector<uint8_t> B(0x1000);
    X.Read(Offset, B.size(), B.data());
    return B;
  };
  // Where the new image holds the watched block's goal.
  const std::vector<uint8_t> Watched = GoalOf(At);
  const size_t InNew = size_t(std::search(NewBytes.begin(), NewBytes.end(), Watched.begin(), Watched.end()) - NewBytes.begin());
  ASSERT_LT(InNew, NewBytes.size());
  const std::vector<uint8_t> Other(0x1000, 0x5A);

  sim::SpiFlash Board, Source;
  Source.Load(Current.Bytes);
  sim::FollowedComparison BoardSide(X), SourceSide(X);
  BoardSide.LoadFollowing(Board, SourceSide, Source);  // the first load copies all
  struct Round {
    const char *What;
    std::function<void()> Change;
    bool LeftAlone;  ///< the watched block keeps its version
  };
  const Round Rounds[] = {
      {"the goal's bytes in both, the board compared",
       [&] {
         Board.Poke(Ftpr, std::vector<uint8_t>(Goal.begin() + long(Ftpr), Goal.begin() + long(Ftpr) + 0x8000));
         Source.Poke(At, GoalOf(At));
         BoardSide.Compare(Board);
       },
       true},
      {"nothing moved", [] {}, true},
      {"the source changed away from the goal",
       [&] {
         Board.Poke(At, GoalOf(At));
         BoardSide.Compare(Board);
         Source.Poke(At, Other);
       },
       false},
      {"the source back at the goal, the board changed since its comparison",
       [&] {
         Board.Poke(At, GoalOf(At));
         BoardSide.Compare(Board);
         Board.Poke(At, Other);
         Source.Poke(At, GoalOf(At));
       },
       false},
      {"the board at the goal again but not compared",
       [&] {
         Board.Poke(At, Other);
         Board.Poke(At, GoalOf(At));
       },
       false},
      {"the new image written between the board's comparison and the load",
       [&] {
         BoardSide.Compare(Board);
         NewBytes[InNew + 0x10] ^= 0x01;
         ASSERT_NE(Board.ReadBytes(At, 0x1000), GoalOf(At));  // the goal moved with the image
         Source.Poke(At, GoalOf(At));
       },
       false},
      {"the new image as before", [&] { NewBytes[InNew + 0x10] ^= 0x01; }, true},
  };
  for (const Round &R : Rounds) {
    SCOPED_TRACE(R.What);
    R.Change();
    const uint64_t Before = Board.BlockVersion(Block);
    BoardSide.LoadFollowing(Board, SourceSide, Source);
    EXPECT_EQ(Source.Bytes(), Board.Bytes());
    EXPECT_EQ(R.LeftAlone, Board.BlockVersion(Block) == Before);
    const sim::FlashComparison Whole = sim::CompareWithExpected(X, Board.Bytes().data(), Board.Size());
    EXPECT_EQ(Described(Whole), Described(BoardSide.Compare(Board)));
  }
}

// A board reset from a followed source again and again, both changed at
// random between the resets (erases and programs, whole, partial and torn,
// from the very bytes the goal reads, from a copy of them, from the wrong
// place of the new image, from anything; pokes; loads; the new image
// written behind the expectation and mended): after each reset the board
// holds what a plain copy of the source holds, its counters start afresh,
// and both comparisons say what a whole comparison says, also between the
// resets. The board's comparison examines each program as the campaign's
// does, or only when it compares.
class FollowedResets : public ::testing::TestWithParam<bool> {};

TEST_P(FollowedResets, ARandomlyChangedBoardResetFromAFollowedSourceIsAPlainCopyAndComparesAsAWholeOne) {
  BorrowedNewImage P;
  const sim::FlashImage &Current = P.Current;
  const sim::FlashImage &New = P.New;
  std::vector<uint8_t> &NewBytes = P.NewBytes;
  const sim::ExpectedFlash X = sim::ComputeExpectedResult(P.WholeRegion());
  const std::vector<uint8_t> Goal = X.Bytes();
  const uint64_t Ftpr = Current.Layout.MeBase + Current.Layout.Find(sim::image::Name("FTPR"))->Offset;
  const uint64_t NewFtpr = New.Layout.MeBase + New.Layout.Find(sim::image::Name("FTPR"))->Offset;
  // The blocks the rounds change: FTPR's first ones (the goal reads them
  // from the new image), the block before it, and the flash's first and last.
  std::vector<size_t> Blocks = {0, size_t(Ftpr / 0x1000) - 1, Goal.size() / 0x1000 - 1};
  for (size_t K = 0; K < 6; ++K) Blocks.push_back(size_t(Ftpr / 0x1000) + K);
  // Where the goal reads each block from, when it reads it from the new image.
  auto GoalSource = [&](uint64_t At) -> const uint8_t * {
    const uint8_t *S = At >= Ftpr ? NewBytes.data() + NewFtpr + (At - Ftpr) : nullptr;
    return X.ReadsFrom(At, S, 0x1000) ? S : nullptr;
  };
  ASSERT_NE(nullptr, GoalSource(Ftpr + 0x1000));
  const std::vector<uint8_t> Random4K = [] {
    std::vector<uint8_t> R(0x1000);
    std::mt19937 G(7);
    for (uint8_t &B : R) B = uint8_t(G());
    return R;
  }();

  host::HostMachine Machine;
  sim::SpiFlash Board, Source;
  Source.Load(Current.Bytes);
  sim::FollowedComparison BoardSide(X), SourceSide(X);
  if (GetParam())
    Board.AfterProgram = [&](size_t Block, const uint8_t *Copied) { BoardSide.Examine(Board, Block, Copied); };
  BoardSide.LoadFollowing(Board, SourceSide, Source);
  std::mt19937_64 Random(GetParam() ? 11 : 12);
  bool ImageWritten = false;
  // One change of a flash: the bytes a program writes come from the goal's
  // own source, a copy of the goal, the new image a block off, the board
  // before, or random bytes.
  auto Change = [&](sim::SpiFlash &F) {
    const uint64_t At = uint64_t(Blocks[Random() % Blocks.size()]) * 0x1000;
    const uint8_t *Own = GoalSource(At);
    // The new image a block off the goal's own bytes (before them at its end).
    const uint8_t *Off = Own == nullptr ? NewBytes.data() + At
                         : Own + 0x2000 <= NewBytes.data() + NewBytes.size() ? Own + 0x1000
                                                                             : Own - 0x1000;
    const uint8_t *Sources[] = {Own != nullptr ? Own : Goal.data() + At, Goal.data() + At, Off,
                                Current.Bytes.data() + At, Random4K.data()};
    const uint8_t *Bytes = Sources[Random() % 5];
    const bool Torn = Random() % 6 == 0;
    if (Torn) F.CutPowerAfter(1, true);
    switch (Random() % 8) {
    case 0:
    case 1:
      F.EraseBlock(At);
      break;
    case 2:
    case 3:
    case 4:  // mostly into a just erased block, as an update writes
      if (!Torn && Random() % 2 == 0) F.EraseBlock(At);
      F.Program(At, Bytes, 0x1000);
      break;
    case 5: {
      const size_t From = Random() % 0x1000, Length = Random() % (0x1000 - From) + 1;
      F.Program(At + From, Bytes + From, Length);
      break;
    }
    case 6: {  // across into the next block, but not past the flash
      if (Torn) F.CancelPowerCut();
      const size_t From = At + Random() % 0x800, Length = std::min<size_t>(0x1000, F.Size() - From);
      F.Poke(From, std::vector<uint8_t>(Bytes, Bytes + Length));
      break;
    }
    default:
      if (Torn) F.CancelPowerCut();
      if (Random() % 4 == 0) F.Load(Random() % 2 == 0 ? Goal : Current.Bytes);
      break;
    }
    if (Torn) F.PowerOn(Machine);
  };
  auto Whole = [&](const sim::SpiFlash &F) {
    return Described(sim::CompareWithExpected(X, F.Bytes().data(), F.Size()));
  };
  for (int Round = 0; Round < 120; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    for (uint64_t K = Random() % 4; K != 0; --K) Change(Source);
    for (uint64_t K = Random() % 12; K != 0; --K) {
      Change(Board);
      if (Random() % 8 == 0) {
        ASSERT_EQ(Whole(Board), Described(BoardSide.Compare(Board)));
      }
    }
    if (Random() % 10 == 0) {  // the new image written behind the expectation, or mended
      NewBytes[NewFtpr + 0x1010] ^= 0x01;
      ImageWritten = !ImageWritten;
    }
    if (Random() % 3 == 0) {
      ASSERT_EQ(Whole(Source), Described(SourceSide.Compare(Source)));
    }
    Board.CutPowerAfter(1);
    BoardSide.LoadFollowing(Board, SourceSide, Source);
    // Read only now: a read of the source writes its erased blocks' bytes,
    // which the reset must see unwritten too.
    ASSERT_EQ(Source.Bytes(), Board.Bytes());
    EXPECT_EQ(0u, Board.Operations());
    EXPECT_FALSE(Board.PowerLost());
    ASSERT_EQ(Whole(Board), Described(BoardSide.Compare(Board)));
    ASSERT_EQ(Whole(Source), Described(SourceSide.Compare(Source)));
  }
  if (ImageWritten) NewBytes[NewFtpr + 0x1010] ^= 0x01;
  // The rounds saw the goal matched and missed.
  Source.Load(Goal);
  BoardSide.LoadFollowing(Board, SourceSide, Source);
  EXPECT_TRUE(BoardSide.Compare(Board).Equal());
  Board.Poke(Ftpr + 0x1000, Random4K);
  EXPECT_FALSE(BoardSide.Compare(Board).Equal());
}

INSTANTIATE_TEST_SUITE_P(ExpectedResult, FollowedResets, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &I) {
                           return std::string(I.param ? "ExaminedAtEachProgram" : "ExaminedWhenCompared");
                         });

} // namespace

namespace {

// An expectation that keeps the board's bytes (they outlive it) digests the
// board only when a comparison first finds a difference, and one that
// watches the new image from its digest on takes no second digest: both say
// what the expectation computed the usual way says, of the same flashes,
// the new image changed and changed back before any comparison included.
// Bytes offered as kept that are not the board's are not used.
TEST(ExpectedResult, AKeptBoardAndAWatchedImageCompareAsTheUsualExpectation) {
  BorrowedNewImage P;
  std::vector<uint8_t> &NewBytes = P.NewBytes;
  const std::vector<uint8_t> OtherBoard(P.Current.Bytes.size(), 0x5A);
  auto Computed = [&](bool Keep, bool Watch, const std::vector<uint8_t> *Kept) {
    sim::UpdateInputs In = P.Inputs();
    In.Caller.Mode = 2;
    In.Caller.BlockSize = 0x1000;
    if (Keep) In.KeptBoard = sim::BorrowBytes(*Kept);
    In.WatchNewImage = Watch;
    return sim::ComputeExpectedResult(In);
  };
  const sim::ExpectedFlash Usual = Computed(false, false, nullptr);
  const std::vector<uint8_t> Goal = Usual.Bytes();
  const uint64_t Ftpr = P.Current.Layout.MeBase + P.Current.Layout.Find(sim::image::Name("FTPR"))->Offset;
  // FTPR of the old image over its first blocks, two blocks erased after them, one of other bytes.
  std::vector<uint8_t> Mixed = Goal;
  std::copy_n(P.Current.Bytes.begin() + long(Ftpr), 0x3000, Mixed.begin() + long(Ftpr));
  std::fill_n(Mixed.begin() + long(Ftpr) + 0x3000, 0x2000, uint8_t(0xFF));
  Mixed[Ftpr + 0x6010] ^= 0x20;
  // A byte of the board's own that must stay, changed.
  const auto Kept = std::find_if(Usual.Areas.begin(), Usual.Areas.end(),
                                 [](const sim::ExpectedArea &A) { return A.Source == sim::ExpectedSource::Board; });
  ASSERT_NE(Usual.Areas.end(), Kept);
  std::vector<uint8_t> BoardsOwn = Goal;
  BoardsOwn[Kept->Offset + Kept->Size / 2] ^= 0x04;
  struct Round {
    const char *What;
    std::function<void()> Before;  ///< done to the new image before the comparison
    const std::vector<uint8_t> *Flash;
  };
  const Round Rounds[] = {
    {"the goal", [] {}, &Goal},
    {"the board before", [] {}, &P.Current.Bytes},
    {"old, erased and other blocks", [] {}, &Mixed},
    {"a byte the board keeps changed", [] {}, &BoardsOwn},
    {"the new image written", [&] { NewBytes[0x10] ^= 0x01; }, &Goal},
    {"the new image written in the middle", [&] { NewBytes[NewBytes.size() / 2 + 0x123] ^= 0x01; }, &Goal},
    {"the new image written and written back",
     [&] {
       NewBytes[0x10] ^= 0x01;
       NewBytes[0x10] ^= 0x01;
     },
     &Goal},
  };
  for (const Round &R : Rounds) {
    SCOPED_TRACE(R.What);
    // Fresh expectations each round, so that the first comparison of each
    // meets the change the round makes.
    const sim::ExpectedFlash KeptBoard = Computed(true, false, &P.Current.Bytes);
    const sim::ExpectedFlash Watched = Computed(false, true, nullptr);
    const sim::ExpectedFlash Both = Computed(true, true, &P.Current.Bytes);
    const sim::ExpectedFlash NotTheBoard = Computed(true, false, &OtherBoard);
    R.Before();
    const std::string Want = Described(sim::CompareWithExpected(Usual, R.Flash->data(), R.Flash->size()));
    for (const sim::ExpectedFlash *X : {&KeptBoard, &Watched, &Both, &NotTheBoard}) {
      EXPECT_EQ(Want, Described(sim::CompareWithExpected(*X, R.Flash->data(), R.Flash->size())));
      EXPECT_EQ(Usual.Bytes(), X->Bytes());
    }
    NewBytes = P.New.Bytes;
  }
  EXPECT_NE(std::string::npos, Described(sim::CompareWithExpected(Usual, Mixed.data(), Mixed.size()))
                                 .find("FTPR: 6 of 32 blocks differ (3 the old image, 2 erased, 1 other bytes)"));
}

} // namespace
