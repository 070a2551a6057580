// Write watches over the same bytes: a write is found by every watch that
// covers it, and one watch ending or found written does not leave the
// others blind to the writes after it.
#include <WriteWatch.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

TEST(WriteWatch, WatchesOverTheSameBytesEachFindTheWritesAfterThem) {
  std::vector<uint8_t> Bytes(64 * 4096, 0x11);
  const size_t Middle = Bytes.size() / 2 + 0x123;  // on a whole page, not in the copies beside them
  struct Round {
    const char *What;
    bool EndFirst;    ///< the first watch ends before the write
    bool RearmFirst;  ///< the first watch is rearmed before the write
  };
  const Round Rounds[] = {{"both watching", false, false}, {"the first ended", true, false}, {"the first rearmed", false, true}};
  for (const Round &R : Rounds) {
    SCOPED_TRACE(R.What);
    auto First = std::make_unique<sim::WriteWatch>(Bytes.data(), Bytes.size());
    sim::WriteWatch Second(Bytes.data() + 4096, Bytes.size() - 8192);  // fewer pages, inside the first's
    ASSERT_FALSE(First->MayHaveChanged());
    ASSERT_FALSE(Second.MayHaveChanged());
    if (R.EndFirst) First.reset();
    if (R.RearmFirst) First->Rearm();
    Bytes[Middle] ^= 0x01;
    EXPECT_TRUE(Second.MayHaveChanged());
    if (First) {
      EXPECT_TRUE(First->MayHaveChanged());
      First->Rearm();
      EXPECT_FALSE(First->MayHaveChanged());
      Bytes[Middle] ^= 0x01;
      EXPECT_TRUE(First->MayHaveChanged());
    }
  }
}

} // namespace
