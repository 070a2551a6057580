// The hardware models of the flash block: the NOR array with its counters
// and power cuts, and the SPI controller that loads itself from the
// descriptor in the flash at reset.
#include <FlashSubsystem.h>
#include <ImageBuilder.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using sim::SpiFlash;

std::vector<uint8_t> Erased(size_t Size) { return std::vector<uint8_t>(Size, 0xFF); }

TEST(FlashModelTest, ComponentsArePowersOfTwoFrom512KTo64M) {
  struct Case {
    std::vector<size_t> Components;
    bool Valid;
  };
  const Case Cases[] = {
      {{0x80000}, true},          {{0x4000000}, true},           {{0x1000000, 0x800000}, true},
      {{0x40000}, false},         {{0x8000000}, false},          {{0x300000}, false},
      {{}, false},                {{0x80000, 0x80000, 0x80000}, false},
  };
  for (const Case &C : Cases) {
    size_t Total = 0;
    for (size_t S : C.Components) Total += S;
    SpiFlash F;
    if (C.Valid) {
      EXPECT_NO_THROW(F.Load(Erased(Total), C.Components));
      EXPECT_EQ(Total, F.Size());
    } else {
      EXPECT_THROW(SpiFlash::CheckComponents(C.Components), std::invalid_argument);
    }
  }
  SpiFlash F;
  EXPECT_THROW(F.Load(Erased(0x80000), {0x100000}), std::invalid_argument);  // image and components disagree
}

// A program is checked and applied a lane of 16 bytes, a word of 8 and a
// byte at a time: the one bit asked back from 0 to 1 is seen wherever it
// lies, and every byte becomes old AND new.
TEST(FlashModelTest, AProgramSeesAWriteOverUnerasedFlashWhereverItLies) {
  const struct {
    size_t Offset, Length, At;
  } Cases[] = {{0x1000, 3, 2}, {0x1000, 8, 7}, {0x1003, 40, 5}, {0x1003, 40, 35}, {0x1000, 77, 76},
               {0x1000, 0x1000, 0}, {0x1000, 0x1000, 0xFFF}, {0x1010, 0x100, 0x80}};
  for (const auto &C : Cases) {
    SCOPED_TRACE("offset " + std::to_string(C.Offset) + ", length " + std::to_string(C.Length) + ", bit at " +
                 std::to_string(C.At));
    SpiFlash F;
    F.Load(Erased(0x80000));
    const std::vector<uint8_t> First(C.Length, 0xF0);
    ASSERT_TRUE(F.Program(C.Offset, First.data(), First.size()));
    EXPECT_EQ(0u, F.ProgramsOverUnerased());
    std::vector<uint8_t> Second(C.Length, 0x30);
    Second[C.At] = 0x38;  // bit 3 back to 1
    ASSERT_TRUE(F.Program(C.Offset, Second.data(), Second.size()));
    EXPECT_EQ(1u, F.ProgramsOverUnerased());
    EXPECT_EQ(std::vector<uint8_t>(C.Length, 0x30), F.ReadBytes(C.Offset, C.Length));
    EXPECT_EQ(0xFF, F.Bytes()[C.Offset + C.Length]);
  }
}

// The widest program path the processor has against the portable one: the
// same bytes and the same answer, at every length and alignment a lane
// boundary can fall on, with the bit asked back to 1 in each part or nowhere.
TEST(FlashModelTest, EveryProgramPathGivesThePortableBytesAndAnswer) {
  std::mt19937 Random(7);
  std::vector<uint8_t> Old(0x1200), New(0x1200);
  for (size_t Length : {size_t(1), size_t(7), size_t(15), size_t(16), size_t(33), size_t(127), size_t(128),
                        size_t(129), size_t(255), size_t(1000), size_t(0x1000)}) {
    for (size_t Align = 0; Align < 3; ++Align) {
      for (int Bit = -1; Bit < 3; ++Bit) {
        SCOPED_TRACE("length " + std::to_string(Length) + ", at " + std::to_string(Align) + ", bit " +
                     std::to_string(Bit));
        // Cell I is Old[Align + I], its new byte New[Align + 1 + I]: nothing
        // asked back to 1 but the bit in the first cell, the middle or the last.
        for (size_t I = 0; I + 1 < Old.size(); ++I) {
          Old[I] = uint8_t(Random());
          New[I + 1] = uint8_t(Random()) & Old[I];
        }
        if (Bit >= 0) {
          const size_t At = Align + (Bit == 0 ? 0 : Bit == 1 ? Length / 2 : Length - 1);
          Old[At] &= 0xFE;
          New[At + 1] |= 0x01;
        }
        std::vector<uint8_t> Wide = Old, Portable = Old;
        const bool WideSaw = sim::ProgramCells(Wide.data() + Align, New.data() + Align + 1, Length);
        const bool PortableSaw = sim::ProgramCellsPortable(Portable.data() + Align, New.data() + Align + 1, Length);
        EXPECT_EQ(PortableSaw, WideSaw);
        EXPECT_EQ(Portable, Wide);
        // The reference itself: old AND new, nothing outside the cells.
        std::vector<uint8_t> Expected = Old;
        bool Asked = false;
        for (size_t I = 0; I < Length; ++I) {
          Asked = Asked || (New[Align + 1 + I] & ~Old[Align + I]) != 0;
          Expected[Align + I] &= New[Align + 1 + I];
        }
        EXPECT_EQ(Bit >= 0, Asked);
        EXPECT_EQ(Asked, PortableSaw);
        EXPECT_EQ(Expected, Portable);
      }
    }
  }
}

// An erase only marks its block blank and writes its 0xFF bytes when they
// are needed: against a flash kept as plain bytes, every way to read the
// bytes (and a load from the flash) sees the same thing after any mix of
// erases, torn erases, whole and partial programs, torn ones, pokes and
// loads, with reads at random moments so that blank blocks stay pending.
TEST(FlashModelTest, AnErasedBlockReadsErasedWhateverReadsItAndWhenever) {
  constexpr size_t kSize = 0x80000, kBlock = 0x1000;
  std::mt19937 Random(11);
  std::vector<uint8_t> Start(kSize);
  for (uint8_t &B : Start) B = uint8_t(Random());
  SpiFlash F, Copy;
  F.Load(Start);
  std::vector<uint8_t> Ref = Start;  // the plain model
  uint64_t RefOverUnerased = 0;
  host::HostMachine M;
  std::vector<uint8_t> Bytes(kBlock);
  for (int Step = 0; Step < 4000; ++Step) {
    SCOPED_TRACE("step " + std::to_string(Step));
    const size_t Block = Random() % 6, Offset = Block * kBlock;
    const bool Torn = Random() % 8 == 0;
    if (Torn) F.CutPowerAfter(1, true);
    switch (Random() % 6) {
    case 0:
    case 1: {  // erase
      ASSERT_EQ(!Torn, F.EraseBlock(Offset));
      std::fill(Ref.begin() + Offset, Ref.begin() + Offset + (Torn ? kBlock / 2 : kBlock), 0xFF);
      break;
    }
    case 2:
    case 3: {  // a program, mostly of the whole block
      const size_t Length = Random() % 2 ? kBlock : 1 + Random() % (kBlock - 1);
      const size_t At = Offset + Random() % (kBlock - Length + 1);
      for (size_t I = 0; I < Length; ++I) Bytes[I] = uint8_t(Random() | (Random() % 4 ? 0 : 0xF0));
      ASSERT_EQ(!Torn, F.Program(At, Bytes.data(), Length));
      bool Asked = false;
      for (size_t I = 0; I < (Torn ? Length / 2 : Length); ++I) {
        Asked = Asked || (Bytes[I] & ~Ref[At + I]) != 0;
        Ref[At + I] &= Bytes[I];
      }
      RefOverUnerased += Asked;
      break;
    }
    case 4: {  // a poke across a block boundary
      if (Torn) F.CancelPowerCut();
      const std::vector<uint8_t> P(Random() % 3000 + 1, uint8_t(Random()));
      const size_t At = Offset + Random() % kBlock;
      F.Poke(At, P);
      std::copy(P.begin(), P.end(), Ref.begin() + At);
      break;
    }
    default: {  // a load from the flash, and back
      if (Torn) F.CancelPowerCut();
      Copy.LoadFrom(F);
      F.LoadFrom(Copy);
      RefOverUnerased = 0;  // a load resets the counters
      break;
    }
    }
    if (Torn) F.PowerOn(M);
    ASSERT_EQ(RefOverUnerased, F.ProgramsOverUnerased());
    switch (Random() % 5) {
    case 0:
      ASSERT_EQ(Ref, F.Bytes());
      break;
    case 1:
      ASSERT_EQ(0, std::memcmp(F.Read(Offset, kBlock), Ref.data() + Offset, kBlock));
      break;
    case 2:
      ASSERT_EQ(std::vector<uint8_t>(Ref.begin() + Offset + 100, Ref.begin() + Offset + 5000),
                F.ReadBytes(Offset + 100, 4900));
      break;
    case 3:
      Copy.LoadFrom(F);
      ASSERT_EQ(Ref, Copy.Bytes());
      break;
    default:  // no read: blank blocks stay so
      break;
    }
  }
  EXPECT_EQ(Ref, F.Bytes());
}

TEST(FlashModelTest, ProgrammingOnlyClearsBitsAndEraseRestoresBlocks) {
  SpiFlash F;
  F.Load(Erased(0x80000));
  const uint8_t First[] = {0xF0, 0x0F, 0x00};
  ASSERT_TRUE(F.Program(0x1000, First, 3));
  EXPECT_EQ(0u, F.ProgramsOverUnerased());
  const uint8_t Second[] = {0x0F, 0xFF, 0x55};  // asks for 0 -> 1 in every byte
  ASSERT_TRUE(F.Program(0x1000, Second, 3));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x0F, 0x00}), F.ReadBytes(0x1000, 3));
  EXPECT_EQ(1u, F.ProgramsOverUnerased());

  ASSERT_TRUE(F.EraseBlock(0x1000));
  EXPECT_EQ(Erased(0x1000), F.ReadBytes(0x1000, 0x1000));
  EXPECT_EQ(0xFF, F.Bytes()[0x0FFF]);
  EXPECT_EQ(2u, F.ProgramCount(1));
  EXPECT_EQ(1u, F.EraseCount(1));
  EXPECT_EQ(0u, F.EraseCount(0));
  EXPECT_EQ(3u, F.Operations());
  EXPECT_EQ(6u, F.BytesProgrammed());

  EXPECT_THROW(F.EraseBlock(0x1800), std::invalid_argument);              // not block aligned
  EXPECT_THROW(F.Program(0x1FFF, First, 2), std::invalid_argument);       // crosses a block
  EXPECT_THROW(F.Program(0x7FFFF, First, 2), std::invalid_argument);      // past the end
  EXPECT_THROW(F.ReadBytes(0x7FFFF, 2), std::out_of_range);
}

TEST(FlashModelTest, BlockVersionsMoveWithEachChangeAndNeverRepeatAcrossFlashes) {
  SpiFlash A, B;
  A.Load(Erased(0x80000));
  B.Load(Erased(0x80000));
  EXPECT_NE(A.BlockVersion(0), B.BlockVersion(0));  // another flash, another version
  const uint64_t Loaded = A.BlockVersion(3);
  const uint8_t Byte[] = {0x12};
  ASSERT_TRUE(A.Program(0x3010, Byte, 1));
  EXPECT_GT(A.BlockVersion(3), Loaded);
  EXPECT_EQ(A.ContentsVersion(), A.BlockVersion(3));
  EXPECT_EQ(Loaded, A.BlockVersion(2));
  EXPECT_EQ(Loaded, A.BlockVersion(4));
  ASSERT_TRUE(A.EraseBlock(0x5000));
  EXPECT_EQ(A.ContentsVersion(), A.BlockVersion(5));
  A.Poke(0x6FFF, {1, 2});  // across two blocks
  EXPECT_EQ(A.ContentsVersion(), A.BlockVersion(6));
  EXPECT_EQ(A.ContentsVersion(), A.BlockVersion(7));
  EXPECT_EQ(Loaded, A.BlockVersion(8));
}

TEST(FlashModelTest, AProgramIsReportedWithItsBlockOnceItsBytesAreInPlace) {
  SpiFlash F;
  F.Load(Erased(0x80000));
  std::vector<std::pair<size_t, uint8_t>> Seen;  // the block, and its byte 0x10 then
  F.AfterProgram = [&](size_t Block, const uint8_t *) { Seen.push_back({Block, F.Bytes()[Block * 0x1000 + 0x10]}); };
  const uint8_t Bytes[4] = {0x12, 0x34, 0x56, 0x78};
  ASSERT_TRUE(F.Program(0x3010, Bytes, 4));
  ASSERT_TRUE(F.EraseBlock(0x4000));  // not a program
  F.CutPowerAfter(1, true);
  EXPECT_FALSE(F.Program(0x5010, Bytes, 4));  // torn: half of it done
  EXPECT_FALSE(F.Program(0x6010, Bytes, 4));  // no power: nothing done
  const std::vector<std::pair<size_t, uint8_t>> Expected = {{3, 0x12}, {5, 0x12}};
  EXPECT_EQ(Expected, Seen);
}

TEST(FlashModelTest, LoadFromCopiesWhatEitherFlashChangedAndResetsLikeLoad) {
  std::vector<uint8_t> Image(0x80000);
  for (size_t I = 0; I < Image.size(); ++I) Image[I] = uint8_t(I * 7 + I / 4096);
  SpiFlash Source, Board;
  Source.Load(Image);
  Board.LoadFrom(Source);
  EXPECT_EQ(Source.Bytes(), Board.Bytes());

  // Each round changes the board, the source or both, in other blocks and
  // in the same one; the board then loads from the source again.
  const uint8_t Zero[16] = {};
  struct Round {
    std::vector<size_t> BoardErases, BoardPrograms, SourceErases, SourcePrograms;
    bool BoardPoke;
  };
  const Round Rounds[] = {
      {{0x1000}, {}, {}, {}, false},
      {{}, {}, {0x2000}, {0x7F000}, false},
      {{0x3000}, {0x4000}, {0x3000}, {0x4008}, false},
      {{}, {}, {}, {}, true},
      {{}, {}, {}, {}, false},
  };
  for (size_t K = 0; K < sizeof Rounds / sizeof Rounds[0]; ++K) {
    const Round &R = Rounds[K];
    for (size_t O : R.BoardErases) ASSERT_TRUE(Board.EraseBlock(O));
    for (size_t O : R.BoardPrograms) ASSERT_TRUE(Board.Program(O, Zero, sizeof Zero));
    for (size_t O : R.SourceErases) ASSERT_TRUE(Source.EraseBlock(O));
    for (size_t O : R.SourcePrograms) ASSERT_TRUE(Source.Program(O, Zero, sizeof Zero));
    if (R.BoardPoke) Board.Poke(0x10000, std::vector<uint8_t>(0x2000, 0x5A));
    Board.CutPowerAfter(1);
    const uint64_t Before = Board.ContentsVersion();
    Board.LoadFrom(Source);
    EXPECT_EQ(Source.Bytes(), Board.Bytes()) << "round " << K;
    EXPECT_NE(Before, Board.ContentsVersion()) << "round " << K;
    EXPECT_EQ(0u, Board.Operations()) << "round " << K;
    for (size_t B = 0; B < Board.BlockCount(); ++B) {
      ASSERT_EQ(0u, Board.EraseCount(B)) << "round " << K;
      ASSERT_EQ(0u, Board.ProgramCount(B)) << "round " << K;
    }
    // The cut armed before the load is gone with it.
    ASSERT_TRUE(Board.EraseBlock(0x1000));
    ASSERT_TRUE(Board.EraseBlock(0x2000));
    EXPECT_FALSE(Board.PowerLost()) << "round " << K;
    Board.LoadFrom(Source);
    EXPECT_EQ(Source.Bytes(), Board.Bytes()) << "round " << K;
  }

  // A source loaded afresh, and another source, are copied whole.
  Source.Load(Erased(0x80000));
  Board.LoadFrom(Source);
  EXPECT_EQ(Source.Bytes(), Board.Bytes());
  SpiFlash Other;
  Other.Load(Image);
  Board.LoadFrom(Other);
  EXPECT_EQ(Image, Board.Bytes());
  Board.Load(Erased(0x80000));
  Board.LoadFrom(Other);
  EXPECT_EQ(Image, Board.Bytes());
}

TEST(FlashModelTest, PowerCutStopsEveryChangeUntilThePowerComesBack) {
  const uint8_t Zeros[0x1000] = {};
  struct Case {
    bool Tear;
    bool Erase;  // the cut operation
  };
  for (const Case &C : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SpiFlash F;
    std::vector<uint8_t> Start = Erased(0x80000);
    std::fill(Start.begin() + 0x3000, Start.begin() + 0x4000, 0x00);
    F.Load(Start);
    F.CutPowerAfter(2, C.Tear);
    ASSERT_TRUE(F.Program(0x0000, Zeros, 0x1000));  // operation 1
    // Operation 2 completes unless torn; power is gone after it.
    bool Done = C.Erase ? F.EraseBlock(0x3000) : F.Program(0x1000, Zeros, 0x1000);
    EXPECT_EQ(!C.Tear, Done);
    EXPECT_TRUE(F.PowerLost());
    const size_t At = C.Erase ? 0x3000 : 0x1000;
    const uint8_t Changed = C.Erase ? 0xFF : 0x00, Unchanged = C.Erase ? 0x00 : 0xFF;
    EXPECT_EQ(Changed, F.Bytes()[At]);
    EXPECT_EQ(C.Tear ? Unchanged : Changed, F.Bytes()[At + 0xFFF]);
    EXPECT_EQ(Changed, F.Bytes()[At + 0x7FF]);

    // Nothing changes any more.
    EXPECT_FALSE(F.Program(0x2000, Zeros, 0x10));
    EXPECT_FALSE(F.EraseBlock(0x0000));
    EXPECT_EQ(0xFF, F.Bytes()[0x2000]);
    EXPECT_EQ(0x00, F.Bytes()[0x0000]);
    EXPECT_EQ(2u, F.Operations());
    EXPECT_EQ(2u, F.OperationsAfterPowerLoss());

    // Power-on: the flash works again, with what it held at the cut.
    host::HostMachine M;
    F.PowerOn(M);
    EXPECT_FALSE(F.PowerLost());
    EXPECT_TRUE(F.Program(0x2000, Zeros, 0x10));
    EXPECT_EQ(0x00, F.Bytes()[0x2000]);
  }
}

TEST(FlashModelTest, ControllerLoadsItsRegistersFromTheDescriptorAtReset) {
  sim::SimPlatform Sim;
  sim::ImageParams P;
  P.Components = {0x1000000, 0x800000};
  P.ExtraRegions = {{3, 0x201000, 0x2000, nullptr}, {12, 0x300000, 0x10000, nullptr}};
  P.BiosRead = 0x100B;
  P.BiosWrite = 0x100A;
  sim::FlashImage Image = sim::ImageBuilder::Build(P);
  Sim.Flash.Load(Image);
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  sim::SpiController &C = Sim.Flash.Controller;
  EXPECT_TRUE(C.DescriptorMode());
  EXPECT_EQ(0x0FF0A55Au, C.DescriptorRecord(0x0000));
  EXPECT_EQ(0x00040103u, C.DescriptorRecord(0x0004));  // two components, regions at 0x40
  EXPECT_EQ(0x45u, C.DescriptorRecord(0x1000) & 0xFF);  // densities 16 MB and 8 MB
  EXPECT_EQ(0x00000000u, C.Register(0x54));             // descriptor 0 ... 0xFFF
  EXPECT_EQ(0x02000001u, C.Register(0x5C));             // ME region
  EXPECT_EQ(0x17FF1000u, C.Register(0x58));             // BIOS at the top of 24 MB
  EXPECT_EQ(0x02020201u, C.Register(0x60));             // region 3
  EXPECT_EQ(0x030F0300u, C.Register(0xE0));             // region 12
  EXPECT_EQ(0x00007FFFu, C.Register(0x64));             // region 4 not in use
  EXPECT_EQ(0x100Bu, C.Register(0x118));
  EXPECT_EQ(0x100Au, C.Register(0x11C));
  EXPECT_EQ(0x0A0Bu, C.Register(0x50) & 0xFFFF);
  EXPECT_EQ(3, C.RegionOf(0x201FFF));
  EXPECT_EQ(-1, C.RegionOf(0x203000));

  // Read-only registers ignore writes; the descriptor record follows the select register.
  const uint32_t Bar = C.Bar();
  Sim.Machine.Bus.MmioWrite(Bar + 0x5C, 4, 0);
  Sim.Machine.Bus.MmioWrite(Bar + 0x11C, 4, 0xFFFF);
  EXPECT_EQ(0x02000001u, C.Register(0x5C));
  EXPECT_EQ(0x100Au, C.Register(0x11C));
  Sim.Machine.Bus.MmioWrite(Bar + 0xB4, 4, 0x2000 | (2 << 2));
  EXPECT_EQ(0x02000001u, Sim.Machine.Bus.MmioRead(Bar + 0xB8, 4));

  // A new descriptor in the flash takes effect at the next reset only.
  std::vector<uint8_t> Entry = {0x00, 0x00, 0x00, 0x00};
  Sim.Flash.Chip.Poke(0x48, Entry);  // ME region entry now 0 ... 0xFFF
  EXPECT_EQ(0x02000001u, C.Register(0x5C));
  Sim.Reboot();
  EXPECT_EQ(0x00000000u, C.Register(0x5C));
}

TEST(FlashModelTest, ProtectedRangesAreWritableUntilTheLockAndTheLockHoldsUntilReset) {
  sim::SimPlatform Sim;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  sim::SpiController &C = Sim.Flash.Controller;
  const uint32_t Bar = C.Bar();
  Sim.Machine.Bus.MmioWrite(Bar + 0x84, 4, 0x80100010u);
  EXPECT_EQ(0x80100010u, C.Register(0x84));
  Sim.Machine.Bus.MmioWrite(Bar + 0x04, 4, 0x8000);
  EXPECT_TRUE(C.Locked());
  Sim.Machine.Bus.MmioWrite(Bar + 0x04, 4, 0);  // cannot be cleared
  EXPECT_TRUE(C.Locked());
  Sim.Machine.Bus.MmioWrite(Bar + 0x88, 4, 0x80200020u);
  Sim.Machine.Bus.MmioWrite(Bar + 0x84, 4, 0);
  EXPECT_EQ(0u, C.Register(0x88));
  EXPECT_EQ(0x80100010u, C.Register(0x84));
  Sim.Reboot();
  EXPECT_FALSE(C.Locked());
  EXPECT_EQ(0u, C.Register(0x84));

  // The register block follows the BAR.
  Sim.Machine.Bus.PciWrite((31u << 15) | (5u << 12) | 0x10, 4, 0xFE020ABCu, 'E');
  EXPECT_EQ(0xFE020000u, C.Bar());
  EXPECT_EQ(0x02000001u, Sim.Machine.Bus.MmioRead(0xFE02005Cu, 4));
  EXPECT_EQ(0xFFFFFFFFu, Sim.Machine.Bus.MmioRead(0xFE01005Cu, 4));  // nothing decodes the old place
  EXPECT_EQ(0xA1A48086u, Sim.Machine.Bus.PciRead((31u << 15) | (5u << 12), 4, 'C'));
}

TEST(FlashModelTest, WithoutAnImageTheBoardGetsTheDefaultFlash) {
  sim::SimPlatform Sim;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  EXPECT_EQ(sim::ImageBuilder::Default().Bytes, Sim.Flash.Chip.Bytes());
  EXPECT_EQ(0xFF000000ull, Sim.Flash.RomBase());
  ASSERT_TRUE(Sim.Links.InspectMeRegion);
  auto Verdict = Sim.Links.InspectMeRegion();
  ASSERT_TRUE(Verdict.has_value());
  EXPECT_TRUE(Verdict->Verified) << Verdict->Reason;
  // The module found the flash and its ME region.
  EXPECT_EQ(0xFF000000ull, QV_VAR(Sim, mRomBase));
  EXPECT_EQ(0xFF001000ull, +QV_VAR(Sim, mCurrentRegionInfo).MeRegionBase);
  EXPECT_EQ(0xFF200FFFull, +QV_VAR(Sim, mCurrentRegionInfo).MeRegionLimit);
}

} // namespace
