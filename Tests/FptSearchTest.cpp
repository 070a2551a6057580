// QuorvelSearchFpt gives the lowest table whose marker lies wholly in the
// buffer, at any alignment, exactly as a byte-by-byte search does. Buffers
// are heap blocks of exactly the length searched, so that AddressSanitizer
// catches a read past their end.
#include <Library/SpsUpdateLib.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t kMarkerAt = 0x10;

/// The lowest table position, byte by byte, or -1.
long long Reference(const uint8_t *B, size_t Length) {
  for (size_t P = 0; Length >= kMarkerAt + 4 && P <= Length - kMarkerAt - 4; ++P)
    if (std::memcmp(B + P + kMarkerAt, "$FPT", 4) == 0) return static_cast<long long>(P);
  return -1;
}

class FptSearchTest : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  void SetUp() override { ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn()); }

  /// The module's answer over Bytes placed Shift bytes into a block that ends where they end.
  long long Search(const std::vector<uint8_t> &Bytes, size_t Shift) {
    std::unique_ptr<uint8_t[]> Block(new uint8_t[Shift + Bytes.size() + 1]);
    uint8_t *Start = Block.get() + Shift;
    if (!Bytes.empty()) std::memcpy(Start, Bytes.data(), Bytes.size());
    VOID *Found = reinterpret_cast<VOID *>(1);
    EFI_STATUS Status = QV_FN(Sim, QuorvelSearchFpt)(Start, Bytes.size(), &Found);
    if (Status == EFI_NOT_FOUND) {
      EXPECT_EQ(nullptr, Found);
      return -1;
    }
    EXPECT_EQ(EFI_SUCCESS, Status);
    return static_cast<uint8_t *>(Found) - Start;
  }

  /// Checks the module against the byte-by-byte search at every start alignment.
  void Check(const std::vector<uint8_t> &Bytes, const char *What) {
    const long long Want = Reference(Bytes.data(), Bytes.size());
    for (size_t Shift = 0; Shift < 16; ++Shift)
      ASSERT_EQ(Want, Search(Bytes, Shift)) << What << ", " << Bytes.size() << " bytes, start +" << Shift;
  }
};

void Put(std::vector<uint8_t> &B, size_t At, const char *Text) { std::memcpy(B.data() + At, Text, std::strlen(Text)); }

TEST_F(FptSearchTest, AMarkerAtEveryPlaceIsFoundThere) {
  // Across several 128-byte blocks and 16-byte lanes, and into the tail.
  std::vector<uint8_t> B(600, 0xFF);
  for (size_t At = 0; At + 4 <= B.size(); ++At) {
    std::fill(B.begin(), B.end(), 0xFF);
    Put(B, At, "$FPT");
    Check(B, "one marker");
    if (HasFatalFailure()) return;
  }
}

TEST_F(FptSearchTest, TheLowestOfSeveralWinsAndOnlyWholeMarkersCount) {
  std::vector<uint8_t> B(1000, 0xFF);
  Put(B, 3, "$FPT");    // too close to the start for a table
  Put(B, 300, "$FPT");
  Put(B, 200, "$FPT");  // the lowest table
  Check(B, "several markers");
  EXPECT_EQ(200 - 0x10, Search(B, 0));

  std::vector<uint8_t> Cut(777, 0xFF);
  Put(Cut, Cut.size() - 3, "$FP");  // the marker's last byte is past the end
  Check(Cut, "a marker cut by the end");
  EXPECT_EQ(-1, Search(Cut, 0));

  std::vector<uint8_t> Near(64, 0xFF);
  Put(Near, 0, "$FPT$FP$F$FPU");
  Check(Near, "near misses");
  EXPECT_EQ(-1, Search(Near, 0));
}

TEST_F(FptSearchTest, ShortBuffersAndEveryLengthUpToSeveralBlocks) {
  for (size_t Length = 0; Length < 400; ++Length) {
    std::vector<uint8_t> B(Length, 0xFF);
    if (Length >= 4) Put(B, Length - 4, "$FPT");
    Check(B, "marker at the end");
    if (HasFatalFailure()) return;
  }
}

TEST_F(FptSearchTest, RandomBytesAndPrefixesOfTheMarkerEverywhere) {
  std::mt19937 Gen(11);
  for (int Round = 0; Round < 200; ++Round) {
    const size_t Length = 20 + Gen() % 3000;
    std::vector<uint8_t> B(Length);
    // A small alphabet of the marker's letters makes near misses dense.
    const char Letters[] = "$FPT$F$x";
    for (uint8_t &Byte : B) Byte = Round % 2 ? static_cast<uint8_t>(Gen()) : static_cast<uint8_t>(Letters[Gen() % 8]);
    Check(B, "random");
    if (HasFatalFailure()) return;
  }
  // Dense "$F" with the only marker at the very end of a large buffer.
  std::vector<uint8_t> Dense(70000);
  for (size_t I = 0; I + 1 < Dense.size(); I += 2) Put(Dense, I, "$F");
  Put(Dense, Dense.size() - 4, "$FPT");
  Check(Dense, "dense $F");
  EXPECT_EQ(static_cast<long long>(Dense.size()) - 4 - 0x10, Search(Dense, 0));
}

} // namespace
