// The 10GbE NVM image: the module's software checksum and per-board ranges
// on banks in memory, against the simulator's builder and readers. Every
// bank is exactly 64 KB of heap, so a read past it is caught by the
// address sanitizer.
#include <Library/Sps10GbeLib.h>
#include <SimPlatform.h>
#include <TenGbeNvm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sim::TenGbeNvm;
using sim::TenGbeParams;
using sim::TenGbeRange;

#define SKIP_WITHOUT_10GBE()                                         \
  do {                                                               \
    if (!QUORVEL_10GBE_SUPPORT) GTEST_SKIP() << "built without 10GbE support"; \
  } while (0)

void Put(std::vector<uint8_t> &Bank, uint32_t Index, uint16_t Value) {
  Bank[2 * Index] = static_cast<uint8_t>(Value);
  Bank[2 * Index + 1] = static_cast<uint8_t>(Value >> 8);
}

std::vector<uint8_t> FirstBank(const TenGbeParams &P) {
  std::vector<uint8_t> Region = TenGbeNvm::Build(P);
  return std::vector<uint8_t>(Region.begin(), Region.begin() + 0x10000);
}

class TenGbeNvmTest : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  void SetUp() override {
    SKIP_WITHOUT_10GBE();
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    Sim.Machine.Log.Clear();
  }
  EFI_STATUS Checksum(std::vector<uint8_t> &Bank, UINT16 *Value) {
    return QV_FN(Sim, QuorvelCalc10GbeChecksum)(Bank.data(), Value);
  }
  EFI_STATUS Ranges(std::vector<uint8_t> &Bank, UINT64 Address, SPI_PROTECT_MAP_ENTRY *Map, UINT8 *Count) {
    return QV_FN(Sim, QuorvelGet10GbeProtectRanges)(Bank.data(), Address, Map, Count);
  }
};

TEST_F(TenGbeNvmTest, ChecksumSumsTwoRangesAroundTheSkippedKilobyte) {
  std::vector<uint8_t> Bank(0x10000, 0);
  Put(Bank, 0x2F, 0x40);
  Put(Bank, 0x3E, 0x300);
  UINT16 Plain = 0;
  ASSERT_EQ(EFI_SUCCESS, Checksum(Bank, &Plain));
  EXPECT_EQ(uint16_t(0xBABA - 0x340), Plain);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SPS UPDATE LIB] INFO: Checksum =  0x" + host::FormatPrint("%x", Plain)));

  // The skipped words, the old checksum and everything from W[0x3E] on do not count.
  for (uint32_t I = 0x40; I < 0x240; ++I) Put(Bank, I, 0x1234);
  Put(Bank, 0x3F, 0x5555);
  for (uint32_t I = 0x300; I < 0x8000; ++I) Put(Bank, I, 0x4321);
  UINT16 Noisy = 0;
  ASSERT_EQ(EFI_SUCCESS, Checksum(Bank, &Noisy));
  EXPECT_EQ(Plain, Noisy);

  // Words inside both ranges do.
  Put(Bank, 0x10, 1);
  Put(Bank, 0x2FF, 2);
  ASSERT_EQ(EFI_SUCCESS, Checksum(Bank, &Noisy));
  EXPECT_EQ(uint16_t(Plain - 3), Noisy);

  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCalc10GbeChecksum)(nullptr, &Noisy));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCalc10GbeChecksum)(Bank.data(), nullptr));
}

TEST_F(TenGbeNvmTest, ChecksumOfABuiltBankMakesTheCoveredWordsSumToBaba) {
  for (uint32_t Seed : {1u, 2u, 99u}) {
    TenGbeParams P;
    P.ContentSeed = Seed;
    P.BoardSeed = Seed + 7;
    std::vector<uint8_t> Bank = FirstBank(P);
    ASSERT_EQ(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Bank.data()));
    UINT16 Value = 0;
    ASSERT_EQ(EFI_SUCCESS, Checksum(Bank, &Value));
    EXPECT_EQ(TenGbeNvm::Word(Bank.data(), 0x3F), Value) << "seed " << Seed;

    // A changed board address changes it.
    Bank[P.Areas[0]] ^= 0x01;
    ASSERT_EQ(EFI_SUCCESS, Checksum(Bank, &Value));
    Put(Bank, 0x3F, Value);
    EXPECT_EQ(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Bank.data()));
  }
}

// The range words come from the image: a second range that starts after
// its end (the count would wrap) or ends beyond the bank is refused, and
// nothing outside the 64 KB is read.
TEST_F(TenGbeNvmTest, ChecksumRefusesRangesOutsideTheBank) {
  struct Case {
    uint16_t Split, End;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {0x0040, 0x0300, EFI_SUCCESS},
      {0x0040, 0x0240, EFI_SUCCESS},           // empty second range
      {0x7E00, 0x8000, EFI_SUCCESS},           // both ranges up to the last word
      {0x0040, 0x023F, EFI_VOLUME_CORRUPTED},  // end one word before the skipped area ends
      {0x0800, 0x0100, EFI_VOLUME_CORRUPTED},  // end below the split
      {0x0040, 0x8001, EFI_VOLUME_CORRUPTED},  // end past the bank
      {0x7F00, 0x7FFF, EFI_VOLUME_CORRUPTED},  // skipped area reaches past the bank
      {0x9000, 0xFFFF, EFI_VOLUME_CORRUPTED},  // first range past the bank
      {0xFF00, 0x0100, EFI_VOLUME_CORRUPTED},  // split + 0x200 wraps to 0x100
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Bank(0x10000, 0x11);
    Put(Bank, 0x2F, C.Split);
    Put(Bank, 0x3E, C.End);
    Sim.Machine.Log.Clear();
    UINT16 Value = 0x7777;
    EXPECT_EQ(C.Status, Checksum(Bank, &Value)) << std::hex << C.Split << " " << C.End;
    if (C.Status == EFI_SUCCESS) continue;
    EXPECT_EQ(0x7777, Value);
    EXPECT_TRUE(Sim.Machine.Log.Contains(host::FormatPrint(
        "[SPS UPDATE LIB] ERROR: 10 GBE checksum range is outside the first 64KB (W[0x2F] = 0x%x, W[0x3E] = 0x%x)",
        C.Split, C.End)));
  }
}

TEST_F(TenGbeNvmTest, ProtectRangesAreWhereTheBuilderPutTheBoardData) {
  TenGbeParams P;
  P.Areas = {0x1800, 0x4000, 0x4400, 0x6FE8, 0x7F00, 0xFFFE};  // last piece ends the bank
  std::vector<uint8_t> Bank = FirstBank(P);
  const UINT64 Address = 0xFF300000ull;
  SPI_PROTECT_MAP_ENTRY Map[20];
  std::memset(Map, 0xEE, sizeof Map);
  UINT8 Count = 3;  // appended after what the caller has
  ASSERT_EQ(EFI_SUCCESS, Ranges(Bank, Address, Map, &Count));
  ASSERT_EQ(15, Count);
  const std::vector<TenGbeRange> Want = TenGbeNvm::BoardRanges(P);
  ASSERT_EQ(12u, Want.size());
  for (size_t I = 0; I < Want.size(); ++I) {
    const SPI_PROTECT_MAP_ENTRY &E = Map[3 + I];
    EXPECT_EQ(Address + Want[I].Offset, +E.Base) << I;
    EXPECT_EQ(Address + Want[I].Offset + Want[I].Length - 1, +E.Limit) << I;
    EXPECT_EQ(0u, +E.Attribute) << I;
  }
  EXPECT_EQ(0xEEEEEEEEu, +Map[2].Attribute);
  EXPECT_EQ(0xEEEEEEEEu, +Map[15].Attribute);
}

TEST_F(TenGbeNvmTest, ProtectRangesNeedTheControllersDeviceIdentifier) {
  struct Case {
    uint16_t DeviceId;
    EFI_STATUS Status;
  };
  for (const Case &C : {Case{0x37CB, EFI_UNSUPPORTED}, Case{0x37CC, EFI_SUCCESS}, Case{0x37D3, EFI_SUCCESS},
                        Case{0x37D4, EFI_UNSUPPORTED}, Case{0x1572, EFI_UNSUPPORTED}}) {
    TenGbeParams P;
    P.DeviceId = C.DeviceId;
    std::vector<uint8_t> Bank = FirstBank(P);
    SPI_PROTECT_MAP_ENTRY Map[12];
    UINT8 Count = 0;
    Sim.Machine.Log.Clear();
    EXPECT_EQ(C.Status, Ranges(Bank, 0, Map, &Count)) << std::hex << C.DeviceId;
    EXPECT_EQ(C.Status == EFI_SUCCESS ? 12 : 0, Count);
    EXPECT_EQ(C.Status == EFI_SUCCESS ? 0u : 1u, Sim.Machine.Log.Count("[SPS UPDATE LIB] ERROR: It's not X722 Image"));
  }
  std::vector<uint8_t> Bank = FirstBank({});
  SPI_PROTECT_MAP_ENTRY Map[12];
  UINT8 Count = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGet10GbeProtectRanges)(nullptr, 0, Map, &Count));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Ranges(Bank, 0, nullptr, &Count));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Ranges(Bank, 0, Map, nullptr));
}

// Pointer words that send a read past the bank: refused with the index that
// fell outside, and the map is left as it was.
TEST_F(TenGbeNvmTest, ProtectRangesRefusePointersOutsideTheBank) {
  struct Case {
    const char *What;
    uint16_t Pcie, Board;
    uint32_t BadIndex;
  };
  const Case Cases[] = {
      {"device identifier", 0x7FF9, 0x0200, 0x8000},
      {"area 1 pointer", 0x7FE8, 0x0200, 0x8000},  // P + 7 inside, P + 0x18 not
      {"area 2 pointer", 0x0120, 0x7FF4, 0x8000},  // J + 11 is the last word, J + 12 outside
      {"area 2 pointer wrapped", 0x0120, 0xFFF0, 0xFFFB},
      {"area 5 pointer", 0x0120, 0xFFF5, 0xFFFC},  // J + 11 ... J + 14 wrap to 0 ... 3, J + 7 does not
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Bank = FirstBank({});
    Put(Bank, 0x48, C.Pcie);
    Put(Bank, 0x07, C.Board);
    if (uint32_t(C.Pcie) + 7 < 0x8000) Put(Bank, uint32_t(C.Pcie) + 7, 0x37D0);
    SPI_PROTECT_MAP_ENTRY Map[12];
    std::memset(Map, 0xEE, sizeof Map);
    UINT8 Count = 0;
    Sim.Machine.Log.Clear();
    EXPECT_EQ(EFI_VOLUME_CORRUPTED, Ranges(Bank, 0, Map, &Count)) << C.What;
    EXPECT_EQ(0, Count) << C.What;
    EXPECT_EQ(0xEEEEEEEEEEEEEEEEull, +Map[0].Base) << C.What;
    EXPECT_TRUE(Sim.Machine.Log.Contains(
        host::FormatPrint("[SPS UPDATE LIB] ERROR: 10 GBE word index 0x%x is outside the first 64KB", C.BadIndex)))
        << C.What;
  }
}

// The builder's own guarantees, which the tests above rely on.
TEST(TenGbeNvmBuilder, BuildsTwoBanksAndBreaksWhatItIsAskedTo) {
  TenGbeParams P;
  std::vector<uint8_t> Region = TenGbeNvm::Build(P);
  ASSERT_EQ(0x20000u, Region.size());
  const uint8_t *First = Region.data(), *Second = Region.data() + 0x10000;
  EXPECT_EQ(0, std::memcmp(First, Second, 0x10000));
  EXPECT_EQ(0xFFFF0249u, TenGbeNvm::Header(First));
  EXPECT_EQ(0x37D0, TenGbeNvm::Word(First, TenGbeNvm::Word(First, 0x48) + 7));

  // Two boards differ in their board data only.
  TenGbeParams Other = P;
  Other.BoardSeed = 2;
  std::vector<uint8_t> OtherRegion = TenGbeNvm::Build(Other);
  const auto Ranges = TenGbeNvm::BoardRanges(P);
  EXPECT_NE(TenGbeNvm::Extract(First, Ranges), TenGbeNvm::Extract(OtherRegion.data(), Ranges));
  std::vector<uint8_t> A = Region, B = OtherRegion;
  for (std::vector<uint8_t> *Image : {&A, &B}) {
    for (uint32_t Bank : {0u, 0x10000u}) {
      for (const auto &R : Ranges) std::memset(Image->data() + Bank + R.Offset, 0, R.Length);
      Put(*Image, Bank / 2 + 0x3F, 0);  // and the checksum over them
    }
  }
  EXPECT_EQ(A, B);

  TenGbeParams Broken;
  Broken.FirstBankHeader = 0xFFFFFFFF;
  Broken.ChecksumError = 1;
  Broken.FirstBankWords = {{0x48, 0x7FFF}};
  std::vector<uint8_t> Bad = TenGbeNvm::Build(Broken);
  EXPECT_EQ(0xFFFFFFFFu, TenGbeNvm::Header(Bad.data()));
  EXPECT_EQ(0x7FFF, TenGbeNvm::Word(Bad.data(), 0x48));
  EXPECT_EQ(0xFFFF0249u, TenGbeNvm::Header(Bad.data() + 0x10000));
  EXPECT_EQ(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Bad.data() + 0x10000));
  EXPECT_EQ(uint16_t(TenGbeNvm::Word(Bad.data() + 0x10000, 0x3F) + 1), TenGbeNvm::Word(Bad.data(), 0x3F));

  TenGbeParams Erased;
  Erased.EraseFirstBank = true;
  Erased.SecondBankHeader = 0x12345678;
  std::vector<uint8_t> E = TenGbeNvm::Build(Erased);
  EXPECT_EQ(std::vector<uint8_t>(0x10000, 0xFF), std::vector<uint8_t>(E.begin(), E.begin() + 0x10000));
  EXPECT_EQ(0x12345678u, TenGbeNvm::Header(E.data() + 0x10000));

  TenGbeParams Clash;
  Clash.Areas[0] = 2 * (0x0120 + 7);  // over the device identifier
  EXPECT_THROW(TenGbeNvm::Build(Clash), std::invalid_argument);
  TenGbeParams Overlap;
  Overlap.Areas[1] = Overlap.Areas[0] + 4;
  EXPECT_THROW(TenGbeNvm::Build(Overlap), std::invalid_argument);
}

} // namespace
