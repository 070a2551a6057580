// The span the command advises huge pages for: the whole 2 MB pages inside
// a buffer, never a byte beside it; and advice that loses no byte.
#include <HugePages.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using quorvel::AddressSpan;
using quorvel::HugePageSpan;
using quorvel::kHugePage;

const void *At(uintptr_t Address) { return reinterpret_cast<const void *>(Address); }

TEST(HugePages, TheSpanIsTheWholeHugePagesInsideTheBuffer) {
  constexpr uintptr_t H = kHugePage;
  const uintptr_t Base = 64 * H;  // an aligned address (never dereferenced)
  struct Case {
    const char *What;
    uintptr_t Start;
    size_t Size;
    uintptr_t Begin, End;  // equal when no huge page fits
  } const Cases[] = {
      {"aligned, 16 MB", Base, 8 * H, Base, Base + 8 * H},
      {"an allocator's header before the data: the start rounds up", Base + 16, 8 * H, Base + H, Base + 8 * H},
      {"an end inside a huge page: the end rounds down", Base, 3 * H + 4096, Base, Base + 3 * H},
      {"both ends inside huge pages", Base + 4096, 3 * H, Base + H, Base + 3 * H},
      {"exactly one huge page", Base, H, Base, Base + H},
      {"one huge page, shifted: none whole", Base + 4096, H, 0, 0},
      {"straddling two, under two in size: none whole", Base + H / 2, H + H / 4, 0, 0},
      {"smaller than a huge page", Base, H - 1, 0, 0},
      {"empty", Base, 0, 0, 0},
      {"ending past the address space", UINTPTR_MAX - H + 1, 2 * H, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    const AddressSpan S = HugePageSpan(At(C.Start), C.Size);
    if (C.Begin == C.End) {
      EXPECT_EQ(S.Begin, S.End);
      continue;
    }
    EXPECT_EQ(C.Begin, S.Begin);
    EXPECT_EQ(C.End, S.End);
    // Never outside the buffer, always whole aligned huge pages.
    EXPECT_GE(S.Begin, C.Start);
    EXPECT_LE(S.End, C.Start + C.Size);
    EXPECT_EQ(0u, S.Begin % H);
    EXPECT_EQ(0u, S.End % H);
  }
}

TEST(HugePages, AdviceLosesNoByteOfTheBufferNorOfItsNeighbours) {
  // The advice changes how pages are backed, never what they hold: a part
  // of a larger buffer, with unaligned ends, advised after every byte of
  // the whole was written (advice that discarded pages would read back
  // zeros, inside the part or beside it).
  constexpr size_t Size = 6 * kHugePage;
  std::unique_ptr<uint8_t[]> Buffer(new uint8_t[Size]);
  auto Pattern = [](size_t I) { return uint8_t(I * 131 + (I >> 12) + 1); };
  for (size_t I = 0; I < Size; ++I) Buffer[I] = Pattern(I);
  quorvel::AdviseHugePages(Buffer.get() + 12345, Size - 2 * 12345);
  size_t Wrong = 0;
  for (size_t I = 0; I < Size; ++I) Wrong += Buffer[I] != Pattern(I);
  EXPECT_EQ(0u, Wrong);
}

} // namespace
