// The simulator's arithmetic on flash contents: the CRC-32 of the
// integrity values, the 128-bit digest, the NOR program of many bytes at
// once, a flash loaded by copy or by taking the bytes over, the ME's
// verdict kept while the flash is unchanged, and the host pool's reuse of
// large blocks.
#include <Digest.h>
#include <HostMachine.h>
#include <ImageBuilder.h>
#include <SimPlatform.h>
#include <SpiFlash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

uint32_t BitwiseCrc32(const uint8_t *B, size_t Length, uint32_t Seed = 0) {
  uint32_t Crc = ~Seed;
  for (size_t I = 0; I < Length; ++I) {
    Crc ^= B[I];
    for (int K = 0; K < 8; ++K) Crc = (Crc & 1) ? 0xEDB88320u ^ (Crc >> 1) : Crc >> 1;
  }
  return ~Crc;
}

TEST(FlashArithmeticTest, Crc32IsTheIeeeCrcAtEveryLengthAndSeed) {
  const uint8_t Check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(0xCBF43926u, sim::image::Crc32(Check, sizeof Check));
  EXPECT_EQ(0u, sim::image::Crc32(Check, 0));

  std::mt19937 Gen(5);
  std::vector<uint8_t> B(5000);
  for (uint8_t &Byte : B) Byte = static_cast<uint8_t>(Gen());
  for (size_t Start = 0; Start < 17; ++Start) {
    for (size_t Length = 0; Start + Length <= B.size(); Length += 1 + Length / 16) {
      const uint32_t Seed = static_cast<uint32_t>(Gen());
      ASSERT_EQ(BitwiseCrc32(B.data() + Start, Length, Seed), sim::image::Crc32(B.data() + Start, Length, Seed))
        << "start " << Start << ", length " << Length;
      // Every narrower path the processor may lack elsewhere gives the same value here.
      for (sim::image::CrcPath Path : {sim::image::CrcPath::Tables, sim::image::CrcPath::Folding})
        ASSERT_EQ(BitwiseCrc32(B.data() + Start, Length, Seed), sim::image::Crc32By(Path, B.data() + Start, Length, Seed))
          << "path " << static_cast<int>(Path) << ", start " << Start << ", length " << Length;
    }
  }
  // A running value over two pieces is the value over the whole.
  EXPECT_EQ(sim::image::Crc32(B.data(), 5000), sim::image::Crc32(B.data() + 123, 4877, sim::image::Crc32(B.data(), 123)));
  EXPECT_EQ(BitwiseCrc32(B.data(), 5000), sim::image::Crc32(B.data(), 5000));
}

// A block's CRC joined to what came before it is the running CRC over
// both, for any bytes before (none, a few, whole blocks) and any block.
TEST(FlashArithmeticTest, ACrcThenABlockIsTheCrcOverBoth) {
  std::mt19937 Gen(17);
  std::vector<uint8_t> B(3 * 4096 + 300);
  for (uint8_t &Byte : B) Byte = static_cast<uint8_t>(Gen());
  for (size_t Before : {size_t(0), size_t(1), size_t(300), size_t(4096), size_t(2 * 4096 + 7)}) {
    const uint32_t First = sim::image::Crc32(B.data(), Before);
    const uint8_t *Block = B.data() + Before;
    EXPECT_EQ(BitwiseCrc32(B.data(), Before + 4096, 0),
              sim::image::Crc32ThenBlock(First, sim::image::Crc32(Block, 4096)))
        << Before << " bytes before";
  }
}

// The genuine set and the expected result keep digests where they used to
// keep bytes: every change of the kind an update makes must move it.
TEST(FlashArithmeticTest, TheDigestMovesWithEveryBitEveryWordOrderAndTheLength) {
  std::mt19937 Gen(11);
  std::vector<uint8_t> B(300);
  for (uint8_t &Byte : B) Byte = static_cast<uint8_t>(Gen());
  auto Key = [](const sim::Digest128 &D) { return std::make_pair(D.Low, D.High); };
  const sim::Digest128 Whole = sim::Digest128Of(B.data(), B.size());
  EXPECT_EQ(Whole, sim::Digest128Of(B.data(), B.size()));
  std::set<std::pair<uint64_t, uint64_t>> Seen{Key(Whole)};
  for (size_t Bit = 0; Bit < 8 * B.size(); ++Bit) {
    B[Bit / 8] ^= uint8_t(1u << (Bit % 8));
    ASSERT_TRUE(Seen.insert(Key(sim::Digest128Of(B.data(), B.size()))).second) << "bit " << Bit;
    B[Bit / 8] ^= uint8_t(1u << (Bit % 8));
  }
  // Every length of the same bytes, and the bytes with erased (0xFF) or
  // zero bytes after them.
  for (size_t Length = 0; Length < B.size(); ++Length)
    ASSERT_TRUE(Seen.insert(Key(sim::Digest128Of(B.data(), Length))).second) << "length " << Length;
  for (uint8_t Fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    std::vector<uint8_t> Longer = B;
    Longer.resize(B.size() + 16, Fill);
    EXPECT_TRUE(Seen.insert(Key(sim::Digest128Of(Longer.data(), Longer.size()))).second) << int(Fill);
  }
  // Blocks in another order: two 16-byte words swapped, within one 64 and across.
  for (auto [First, Second] : {std::pair<size_t, size_t>{0, 16}, {16, 80}, {64, 128}, {0, 256}}) {
    std::vector<uint8_t> Swapped = B;
    std::swap_ranges(Swapped.begin() + long(First), Swapped.begin() + long(First) + 16, Swapped.begin() + long(Second));
    EXPECT_TRUE(Seen.insert(Key(sim::Digest128Of(Swapped.data(), Swapped.size()))).second) << First << " " << Second;
  }
}

// Over several whole 1 KB blocks (the vector lanes' part) and a tail: each
// change a torn or misplaced write makes moves the digest, wherever it is.
TEST(FlashArithmeticTest, TheDigestOfSeveralBlocksMovesWithEveryKindOfChange) {
  std::mt19937 Gen(17);
  std::vector<uint8_t> B(3 * 1024 + 77);
  for (uint8_t &Byte : B) Byte = static_cast<uint8_t>(Gen());
  using Bytes = std::vector<uint8_t>;
  auto SwapRanges = [](size_t First, size_t Second, size_t Length) {
    return [=](Bytes &V) { std::swap_ranges(V.begin() + long(First), V.begin() + long(First + Length), V.begin() + long(Second)); };
  };
  const struct {
    const char *Name;
    std::function<void(Bytes &)> Change;
  } Cases[] = {
    {"first byte", [](Bytes &V) { V[0] ^= 0x01; }},
    {"last byte of a block", [](Bytes &V) { V[1023] ^= 0x80; }},
    {"a byte mid-stripe in the third block", [](Bytes &V) { V[2048 + 64 * 7 + 13] ^= 0x10; }},
    {"first byte of the tail", [](Bytes &V) { V[3072] ^= 0x04; }},
    {"last byte", [](Bytes &V) { V.back() ^= 0x40; }},
    {"two 8-byte words of one stripe swapped", SwapRanges(128, 136, 8)},
    {"two 4-byte halves of one word swapped", SwapRanges(512, 516, 4)},
    {"two stripes of one block swapped", SwapRanges(64, 640, 64)},
    {"one lane moved to the next stripe", SwapRanges(8, 72, 8)},
    {"two whole blocks swapped", SwapRanges(0, 1024, 1024)},
    {"the same byte flipped in two blocks", [](Bytes &V) {
       V[100] ^= 0x02;
       V[1124] ^= 0x02;
     }},
    {"one byte shorter", [](Bytes &V) { V.pop_back(); }},
    {"one block shorter", [](Bytes &V) { V.resize(V.size() - 1024); }},
    {"an erased byte more", [](Bytes &V) { V.push_back(0xFF); }},
    {"a zero byte more", [](Bytes &V) { V.push_back(0x00); }},
    {"zero bytes up to a whole stripe", [](Bytes &V) { V.resize(V.size() + (64 - V.size() % 64), 0x00); }},
  };
  auto Key = [](const Bytes &V) {
    const sim::Digest128 D = sim::Digest128Of(V.data(), V.size());
    return std::make_pair(D.Low, D.High);
  };
  std::set<std::pair<uint64_t, uint64_t>> Seen{Key(B)};
  for (const auto &C : Cases) {
    Bytes Changed = B;
    C.Change(Changed);
    ASSERT_NE(B, Changed) << C.Name;
    EXPECT_TRUE(Seen.insert(Key(Changed)).second) << C.Name;
  }
}

// Digest128Of runs on the machine's vector instructions where it has them;
// its value is the portable one at every length, alignment and content.
TEST(FlashArithmeticTest, TheDigestIsTheSameWithAndWithoutVectorInstructions) {
  std::mt19937 Gen(23);
  std::vector<uint8_t> B(40000);
  for (uint8_t &Byte : B) Byte = static_cast<uint8_t>(Gen());
  for (size_t Length : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(1023), size_t(1024), size_t(1025),
                        size_t(16 * 1024 + 1), size_t(33333), size_t(39990)}) {
    for (size_t Start : {size_t(0), size_t(1), size_t(7), size_t(9)}) {
      const sim::Digest128 Wide = sim::Digest128Of(B.data() + Start, Length);
      const sim::Digest128 Portable = sim::Digest128OfPortable(B.data() + Start, Length);
      ASSERT_TRUE(Wide == Portable) << "start " << Start << ", length " << Length;
    }
  }
  // Erased flash and random odd lengths.
  std::vector<uint8_t> Erased(20000, 0xFF);
  for (int K = 0; K < 40; ++K) {
    const size_t Length = (Gen() % 9000) | 1;
    const size_t Start = Gen() % 16;
    ASSERT_TRUE(sim::Digest128Of(B.data() + Start, Length) == sim::Digest128OfPortable(B.data() + Start, Length))
      << "start " << Start << ", length " << Length;
    ASSERT_TRUE(sim::Digest128Of(Erased.data() + Start, Length) ==
                sim::Digest128OfPortable(Erased.data() + Start, Length))
      << "erased, start " << Start << ", length " << Length;
  }
}

// The per-block digest (a finish of its own) is the same without vector
// instructions, and tells a 4 KB block from one changed anywhere in it.
TEST(FlashArithmeticTest, BlockDigestsAreTheSameWithAndWithoutVectorInstructionsAndTellChangedBlocks) {
  std::mt19937 Gen(29);
  std::vector<uint8_t> B(5 * 4096 + 3);
  for (uint8_t &Byte : B) Byte = static_cast<uint8_t>(Gen());
  std::fill(B.begin() + 4096, B.begin() + 8192, 0xFF);  // an erased block among them
  for (size_t Start : {size_t(0), size_t(3)}) {
    sim::Digest128 Wide[5], Portable[5];
    sim::BlockDigests(B.data() + Start, 5, Wide);
    sim::BlockDigestsPortable(B.data() + Start, 5, Portable);
    for (size_t K = 0; K < 5; ++K) ASSERT_TRUE(Wide[K] == Portable[K]) << "start " << Start << ", block " << K;
  }
  std::set<std::pair<uint64_t, uint64_t>> Seen;
  auto Key = [](const uint8_t *P) {
    sim::Digest128 D;
    sim::BlockDigests(P, 1, &D);
    return std::make_pair(D.Low, D.High);
  };
  for (size_t K = 0; K < 5; ++K) EXPECT_TRUE(Seen.insert(Key(B.data() + K * 4096)).second) << "block " << K;
  for (size_t At : {size_t(0), size_t(1023), size_t(1024), size_t(2048 + 64 * 7 + 13), size_t(4095)}) {
    for (size_t Block : {size_t(0), size_t(1)}) {
      std::vector<uint8_t> Changed(B.begin() + long(Block * 4096), B.begin() + long(Block * 4096 + 4096));
      Changed[At] ^= 0x08;
      EXPECT_TRUE(Seen.insert(Key(Changed.data())).second) << "byte " << At << " of block " << Block;
    }
  }
}

// A block's name (BlockContent) follows its bytes: every change gives a new
// one, and a copy by LoadFrom takes the source block's with its bytes.
TEST(FlashArithmeticTest, BlockNamesFollowTheBytesIntoAFlashLoadedFromAnother) {
  sim::SpiFlash Source, Board;
  Source.Load(std::vector<uint8_t>(0x80000, 0x5A));
  Board.Load(std::vector<uint8_t>(0x80000, 0x5A));
  EXPECT_NE(Source.BlockContent(3), Board.BlockContent(3));  // loaded apart: named apart
  Board.LoadFrom(Source);
  for (size_t B = 0; B < Board.BlockCount(); ++B) ASSERT_EQ(Source.BlockContent(B), Board.BlockContent(B)) << B;
  const uint8_t Zero[16] = {};
  ASSERT_TRUE(Board.Program(0x3000, Zero, sizeof Zero));
  ASSERT_TRUE(Source.EraseBlock(0x5000));
  Source.Poke(0x7010, {0x00});
  Board.Poke(0x7010, {0x00});
  EXPECT_NE(Source.BlockContent(3), Board.BlockContent(3));
  EXPECT_NE(Source.BlockContent(5), Board.BlockContent(5));
  const uint64_t Version = Board.BlockVersion(7);
  EXPECT_NE(Source.BlockContent(7), Board.BlockContent(7));
  // The same bytes, known so: left as they are (version and all), named as the source's.
  Board.LoadFrom(Source, [](size_t B) { return B == 7; });
  EXPECT_EQ(Version, Board.BlockVersion(7));
  for (size_t B : {size_t(3), size_t(5), size_t(7)}) EXPECT_EQ(Source.BlockContent(B), Board.BlockContent(B)) << B;
  EXPECT_EQ(Source.ReadBytes(0x3000, 0x3000), Board.ReadBytes(0x3000, 0x3000));
  Board.Poke(0x5000, {0xFF});  // the same byte: still a new name
  EXPECT_NE(Source.BlockContent(5), Board.BlockContent(5));
}

TEST(FlashArithmeticTest, ALoadTakingTheBytesOverStartsAfreshAsALoadByCopy) {
  const std::vector<uint8_t> Image(0x80000, 0x5A);
  for (bool Moved : {false, true}) {
    sim::SpiFlash Chip;
    Chip.Load(std::vector<uint8_t>(0x80000, 0xFF));
    const uint8_t Zero[16] = {};
    ASSERT_TRUE(Chip.EraseBlock(0x1000));
    ASSERT_TRUE(Chip.Program(0x2000, Zero, sizeof Zero));
    Chip.CutPowerAfter(1);
    Chip.EraseBlock(0x3000);
    ASSERT_TRUE(Chip.PowerLost());
    const uint64_t Version = Chip.ContentsVersion();
    std::vector<uint8_t> Given = Image;
    if (Moved) Chip.Load(std::move(Given));
    else Chip.Load(Given);
    EXPECT_EQ(Image, Chip.Bytes()) << Moved;
    EXPECT_FALSE(Chip.PowerLost()) << Moved;
    EXPECT_EQ(0u, Chip.Operations() + Chip.Erases() + Chip.Programs() + Chip.BytesProgrammed()) << Moved;
    EXPECT_EQ(0u, Chip.EraseCount(1) + Chip.ProgramCount(2)) << Moved;
    EXPECT_NE(Version, Chip.ContentsVersion()) << Moved;
    ASSERT_TRUE(Chip.Program(0x4000, Zero, sizeof Zero)) << Moved;  // power is on again
    // A size the components do not hold is refused before anything changes.
    std::vector<uint8_t> Odd(0x80000 + 0x1000, 0);
    if (Moved) EXPECT_THROW(Chip.Load(std::move(Odd)), std::invalid_argument);
    else EXPECT_THROW(Chip.Load(Odd), std::invalid_argument);
    EXPECT_EQ(0x80000u, Chip.Size()) << Moved;
    EXPECT_EQ(0u, Chip.Bytes()[0x4000]) << Moved;
  }
}

TEST(FlashArithmeticTest, ProgramAndsEveryByteAndCountsOneWriteOverUnerasedFlash) {
  std::mt19937 Gen(9);
  for (size_t Length : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(63), size_t(200), size_t(0x1000)}) {
    for (size_t At : {size_t(0), size_t(3)}) {
      if (At + Length > 0x1000) continue;
      sim::SpiFlash F;
      std::vector<uint8_t> Start(0x80000);
      for (uint8_t &Byte : Start) Byte = static_cast<uint8_t>(Gen());
      F.Load(Start);
      std::vector<uint8_t> New(Length);
      for (uint8_t &Byte : New) Byte = static_cast<uint8_t>(Gen());
      const size_t Offset = 0x2000 + At;
      bool Over = false;
      std::vector<uint8_t> Want(Length);
      for (size_t I = 0; I < Length; ++I) {
        Want[I] = Start[Offset + I] & New[I];
        Over = Over || (New[I] & ~Start[Offset + I]) != 0;
      }
      ASSERT_TRUE(F.Program(Offset, New.data(), Length));
      EXPECT_EQ(Want, F.ReadBytes(Offset, Length)) << Length << " bytes at +" << At;
      EXPECT_EQ(Over ? 1u : 0u, F.ProgramsOverUnerased()) << Length << " bytes at +" << At;
      EXPECT_EQ(Start[Offset - 1], F.Bytes()[Offset - 1]);
      EXPECT_EQ(Start[Offset + Length], F.Bytes()[Offset + Length]);
    }
  }
  // Only the last byte of a long program asks for a 0 bit to become 1.
  sim::SpiFlash F;
  std::vector<uint8_t> Start(0x80000, 0xFF);
  Start[0x1000 + 0x0FFF] = 0x00;
  F.Load(Start);
  std::vector<uint8_t> Ones(0x1000, 0xFF);
  ASSERT_TRUE(F.Program(0x1000, Ones.data(), Ones.size()));
  EXPECT_EQ(1u, F.ProgramsOverUnerased());
  Start[0x1000 + 0x0FFF] = 0xFF;
  Start[0x1000 + 0x0800] = 0xFE;  // and now only a byte of the word part
  F.Load(Start);
  ASSERT_TRUE(F.Program(0x1000, Ones.data(), Ones.size()));
  EXPECT_EQ(1u, F.ProgramsOverUnerased());
}

TEST(FlashArithmeticTest, TheMeRegionVerdictFollowsEveryChangeOfTheFlash) {
  sim::SimPlatform Sim;
  const sim::FlashImage &Image = sim::ImageBuilder::Default();
  Sim.Flash.Load(Image);
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  const auto *Ftpr = Image.Layout.Find(sim::image::Name("FTPR"));
  ASSERT_NE(nullptr, Ftpr);
  const size_t Content = Image.Layout.MeBase + Ftpr->Offset + 0x200;  // inside the image the integrity value covers
  ASSERT_TRUE(Sim.Links.InspectMeRegion()->Verified);
  ASSERT_TRUE(Sim.Links.InspectMeRegion()->Verified);  // the same answer again

  Sim.Flash.Chip.Poke(Content, {static_cast<uint8_t>(~Image.Bytes[Content])});
  EXPECT_FALSE(Sim.Links.InspectMeRegion()->Verified);
  Sim.Flash.Chip.Poke(Content, {Image.Bytes[Content]});
  EXPECT_TRUE(Sim.Links.InspectMeRegion()->Verified);

  const size_t Block = Content & ~size_t(0xFFF);
  ASSERT_TRUE(Sim.Flash.Chip.EraseBlock(Block));
  EXPECT_FALSE(Sim.Links.InspectMeRegion()->Verified);
  ASSERT_TRUE(Sim.Flash.Chip.Program(Block, Image.Bytes.data() + Block, 0x1000));
  EXPECT_TRUE(Sim.Links.InspectMeRegion()->Verified);

  std::vector<uint8_t> Other = Image.Bytes;
  Other[Content] = static_cast<uint8_t>(~Other[Content]);
  Sim.Flash.Chip.Load(Other);
  EXPECT_FALSE(Sim.Links.InspectMeRegion()->Verified);
}

TEST(FlashArithmeticTest, ALargePoolBlockIsFilledAfreshWhenItsMemoryIsUsedAgain) {
  for (size_t Size : {size_t(0x10), size_t(0x100000), size_t(0x300000)}) {
    host::Pool Pool;
    VOID *A = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Pool.Allocate(EfiRuntimeServicesData, Size, &A));
    std::memset(A, 0, Size);
    ASSERT_EQ(EFI_SUCCESS, Pool.Free(A));
    VOID *B = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Pool.Allocate(EfiRuntimeServicesData, Size - 8, &B));
    const uint8_t *P = static_cast<const uint8_t *>(B);
    EXPECT_EQ(0xAF, P[0]);
    EXPECT_EQ(0xAF, P[(Size - 8) / 2]);
    EXPECT_EQ(0xAF, P[Size - 9]);
    EXPECT_EQ(Size - 8, Pool.OutstandingBytes());
    ASSERT_EQ(EFI_SUCCESS, Pool.Free(B));
    EXPECT_EQ(0u, Pool.OutstandingBlocks());
  }
}

} // namespace
