// The watch over the debug output tests every line quickly before it
// searches it for a nonce's spellings: the quick test may pass a line the
// search then clears, never the other way round.
#include "FixedFormats.h"

#include <HostMachine.h>
#include <Library/DebugLib.h>
#include <NonceSpelling.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string Upper(std::string S) {
  for (char &C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

// The nonces the watch tests learn: one of every digit, one with zero bytes
// (short spellings, found only as whole numbers), one whose low half prints
// as six decimal digits, one with the top bits set (signed prints), and two
// learnt together.
const std::vector<std::vector<uint64_t>> kLearnt = {{0x89ABCDEF01234567ull},
                                                    {0x0000001200000034ull},
                                                    {0x00AB12340001E240ull},
                                                    {0xFFFFFFFF80000001ull},
                                                    {0x0123456789ABCDEFull, 0x5A5A5A5AA5A5A5A5ull}};

/// Lines around every spelling of Nonces, and text of hex digits and
/// separators from a fixed generator.
std::vector<std::string> LinesAround(const std::vector<uint64_t> &Nonces) {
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
      Lines.push_back(std::string(70, '.') + S);      // longer than a few fields
      Lines.push_back("000" + S);                     // a padded print alone: one number
      Lines.push_back(Upper(S) + "0");                // the same digits and one more
    }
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
  return Lines;
}

TEST(NonceWatch, TheQuickTestPassesEveryLineTheSearchFinds) {
  for (const std::vector<uint64_t> &Nonces : kLearnt) {
    sim::NonceSpellingSearch Search;
    for (uint64_t N : Nonces) Search.Learn(N);
    for (const std::string &Line : LinesAround(Nonces)) {
      if (Search.Find(Line) == nullptr) continue;
      EXPECT_TRUE(Search.MayContain(Line.data(), Line.size())) << Line;
    }
  }
}

// A field over the whole line, or no fields known, searches the whole line:
// FindAround finds what Find finds (its own quick test for short texts
// passes every line Find finds).
TEST(NonceWatch, AroundALineWideFieldTheWatchFindsWhatTheSearchFinds) {
  for (const std::vector<uint64_t> &Nonces : kLearnt) {
    sim::NonceSpellingSearch Search;
    for (uint64_t N : Nonces) Search.Learn(N);
    for (const std::string &Line : LinesAround(Nonces)) {
      host::LogFields Whole;
      Whole.Known = true;
      Whole.Add(0, Line.size());
      const bool Found = Search.Find(Line) != nullptr;
      EXPECT_EQ(Found, Search.FindAround(Line.data(), Line.size(), Whole) != nullptr) << Line;
      EXPECT_EQ(Found, Search.FindAround(Line.data(), Line.size(), host::LogFields{}) != nullptr) << Line;
    }
  }
}

// Printed through fixed formats, the nonce is found in every run of hex
// digits a field reaches, however the format's own digits or a second
// field continue it; a run of the format's own text alone is not searched.
TEST(NonceWatch, ThePrintedNonceIsFoundAroundItsFields) {
  struct Case {
    const char *Format;
    uint64_t Nonce;
    std::function<void(const char *, uint64_t)> Print;
    bool Found;
  };
  const auto Low = [](uint64_t N) { return static_cast<unsigned>(N); };
  const auto High = [](uint64_t N) { return static_cast<unsigned>(N >> 32); };
  const Case Cases[] = {
    {"Nonce : 0x%08x\n", 0x89ABCDEF01234567ull, [&](const char *F, uint64_t N) { DebugPrint(DEBUG_INFO, F, Low(N)); }, true},
    {"value(ab%xc9)\n", 0x89ABCDEF01234567ull, [&](const char *F, uint64_t N) { DebugPrint(DEBUG_INFO, F, High(N)); }, true},
    {"%x%08x\n", 0x89ABCDEF01234567ull, [&](const char *F, uint64_t N) { DebugPrint(DEBUG_INFO, F, High(N), Low(N)); }, true},
    {"%lx halves\n", 0x89ABCDEF01234567ull, [](const char *F, uint64_t N) { DebugPrint(DEBUG_INFO, F, N); }, true},
    {"a 89ab%x\n", 0x89ABCDEF01234567ull, [](const char *F, uint64_t) { DebugPrint(DEBUG_INFO, F, 0xCDEFu); }, true},
    {"low %x\n", 0x0000001200000034ull, [&](const char *F, uint64_t N) { DebugPrint(DEBUG_INFO, F, Low(N)); }, true},
    {"low 0x00%x.\n", 0x0000001200000034ull, [&](const char *F, uint64_t N) { DebugPrint(DEBUG_INFO, F, Low(N)); }, true},
    {"%d, %a\n", 0x0000001200000034ull, [](const char *F, uint64_t) { DebugPrint(DEBUG_INFO, F, 7, "x 52 y"); }, true},
    {"low 12%x\n", 0x0000001200000034ull, [&](const char *F, uint64_t N) { DebugPrint(DEBUG_INFO, F, Low(N)); }, false},
    {"in the format 89abcdef %d\n", 0x89ABCDEF01234567ull, [](const char *F, uint64_t) { DebugPrint(DEBUG_INFO, F, 5); }, false},
  };
  struct Watch final : host::LogListener {
    sim::NonceSpellingSearch Search;
    std::vector<bool> Found;
    void OnLine(const host::LineView &Line, const host::LogFields &Fields) override {
      EXPECT_TRUE(Fields.Known) << Line.Text;
      Found.push_back(Search.FindAround(Line.Text.data(), Line.Text.size(), Fields) != nullptr);
    }
  };
  logtest::FixedFormats Fixed;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Format);
    Watch W;
    W.Search.Learn(C.Nonce);
    logtest::StreamedMachine Board(W);
    C.Print(Fixed.Set(C.Format), C.Nonce);
    EXPECT_EQ(std::vector<bool>{C.Found}, W.Found);
  }
}

// A line made by two prints of fixed formats holds the nonce across them:
// the fields of both lie in the streamed line the watch reads, and the runs
// they reach are joined. At a line end, or after one inside a print (a
// print of several lines: its fields unknown, each line searched whole),
// the nonce is found on its own line; a run broken by a line end is two.
TEST(NonceWatch, TheNonceAcrossTwoPrintsOrAtALineBreakIsFound) {
  struct Watch final : host::LogListener {
    sim::NonceSpellingSearch Search;
    std::vector<std::string> Lines;
    std::vector<bool> Found;
    void OnLine(const host::LineView &Line, const host::LogFields &Fields) override {
      Lines.emplace_back(Line.Text);
      Found.push_back(Search.FindAround(Line.Text.data(), Line.Text.size(), Fields) != nullptr);
    }
  };
  struct Case {
    const char *First, *Second;
    unsigned A, B;
    std::vector<std::string> Lines;
    std::vector<bool> Found;
  };
  // The nonce's high half is 89abcdef; 89ab and cdef alone are no spelling.
  const Case Cases[] = {
    {"v=%x", "%x.\n", 0x89ABu, 0xCDEFu, {"v=89abcdef."}, {true}},
    {"v=%x", "%X.\n", 0x89ABu, 0xCDEFu, {"v=89abCDEF."}, {true}},
    {"v=%x ", "%x.\n", 0x89ABu, 0xCDEFu, {"v=89ab cdef."}, {false}},
    {"v=89%x", "%x\n", 0xABCDu, 0xEFu, {"v=89abcdef"}, {true}},
    {"v=%x\n", "%x\n", 0x89ABu, 0xCDEFu, {"v=89ab", "cdef"}, {false, false}},
    {"v=%x", "\n%x\n", 0x89ABCDEFu, 0x89ABCDEFu, {"v=89abcdef", "89abcdef"}, {true, true}},
    {"v=%x", "\n%x.\n", 0x89ABu, 0xCDEFu, {"v=89ab", "cdef."}, {false, false}},
  };
  logtest::FixedFormats First, Second;
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.First) + C.Second);
    Watch W;
    W.Search.Learn(0x89ABCDEF01234567ull);
    logtest::StreamedMachine Board(W);
    DebugPrint(DEBUG_INFO, First.Set(C.First), C.A);
    DebugPrint(DEBUG_INFO, Second.Set(C.Second), C.B);
    EXPECT_EQ(C.Lines, W.Lines);
    EXPECT_EQ(C.Found, W.Found);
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
