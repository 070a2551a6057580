// The watch over the debug output tests every line quickly before it
// searches it for a nonce's spellings: the quick test may pass a line the
// search then clears, never the other way round.
#include <NonceSpelling.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string Upper(std::string S) {
  for (char &C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

TEST(NonceWatch, TheQuickTestPassesEveryLineTheSearchFinds) {
  // A nonce of every digit, one with zero bytes (short spellings, found only
  // as whole numbers), one whose low half prints as six decimal digits, one
  // with the top bits set (signed prints), and two learnt together.
  const std::vector<std::vector<uint64_t>> Learnt = {{0x89ABCDEF01234567ull},
                                                     {0x0000001200000034ull},
                                                     {0x00AB12340001E240ull},
                                                     {0xFFFFFFFF80000001ull},
                                                     {0x0123456789ABCDEFull, 0x5A5A5A5AA5A5A5A5ull}};
  for (const std::vector<uint64_t> &Nonces : Learnt) {
    sim::NonceSpellingSearch Search;
    for (uint64_t N : Nonces) Search.Learn(N);
    std::vector<std::string> Lines;
    for (uint64_t N : Nonces)
      for (const std::string &S : sim::NonceSpellings(N)) {
        Lines.push_back(S);
        Lines.push_back("   Address = 0x" + Upper(S));
        Lines.push_back("[SMM QUORVEL] INFO: value(ab" + S + "c9)");
        Lines.push_back(S.substr(0, S.size() / 2) + "\n" + S.substr(S.size() / 2));  // split: no spelling
        for (size_t Before : {size_t(16), size_t(32)})  // across 16 and 32 characters from the start
          Lines.push_back(std::string(Before - S.size() / 2, '.') + S + "=");
        Lines.push_back(std::string(20, '.') + S);  // within the last characters of a longer line
        Lines.push_back("value 0x000" + S + ", 0");     // a padded print
      }
    // Text of hex digits and separators from a fixed generator.
    uint64_t State = Nonces.front();
    const char kChars[] = "0123456789abcdefABCDEF 0x=(\n";
    for (int L = 0; L < 2000; ++L) {
      std::string Line;
      for (int K = 0; K < 60; ++K) {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        Line.push_back(kChars[(State >> 33) % (sizeof kChars - 1)]);
      }
      Lines.push_back(Line);
    }
    for (const std::string &Line : Lines) {
      if (Search.Find(Line) == nullptr) continue;
      EXPECT_TRUE(Search.MayContain(Line.data(), Line.size())) << Line;
    }
  }
}

TEST(NonceWatch, TheQuickTestClearsTheLinesAnUpdatePrintsMost) {
  sim::NonceSpellingSearch Search;
  const char *const Lines[] = {
    "   Address = 0xFF801000",          "   Buffer  = 0x7D34E010", "   Size    = 0x1000",
    "[SMM QUORVEL] INFO: Write next address => (0xFF802000)", "[SMM QUORVEL] INFO: UpgradeTable[12] => (Success)",
  };
  for (const char *Line : Lines) EXPECT_FALSE(Search.MayContain(Line, std::char_traits<char>::length(Line))) << Line;
  Search.Learn(0x89ABCDEF01234567ull);
  for (const char *Line : Lines) {
    EXPECT_EQ(nullptr, Search.Find(Line)) << Line;
    EXPECT_FALSE(Search.MayContain(Line, std::char_traits<char>::length(Line))) << Line;
  }
  const std::string Printed = "   Buffer  = 0x89ABCDEF";
  EXPECT_TRUE(Search.MayContain(Printed.data(), Printed.size()));
  Search.Clear();
  EXPECT_FALSE(Search.MayContain(Printed.data(), Printed.size()));
}

} // namespace
