// The HMRFPO nonce is a secret: whatever the enable, lock and reset paths
// go through, good or failed, it never reaches the debug output.
#include "MeTestFixture.h"

#include <NonceSpelling.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

namespace {

using metest::MeTest;
using sim::MkhiCommand;
using Fault = sim::MeFirmware::Fault;

// The spellings the tests, the power-loss campaign and the fuzz guard look
// for: each half and the whole, also byte-swapped, as %d, %u, %x and %X,
// padded and unpadded.
TEST(NonceSpelling, EveryPrintOfTheNonceIsASpelling) {
  const uint64_t Nonce = 0x89ABCDEF01234567ull;
  const std::vector<std::string> Spellings = sim::NonceSpellings(Nonce);
  struct Case {
    const char *Print;
    std::string Text;
  };
  char B[64];
  auto F = [&B](const char *Format, auto Value) {
    std::snprintf(B, sizeof B, Format, Value);
    return std::string(B);
  };
  const Case Cases[] = {
    {"whole %lx", F("%llx", 0x89ABCDEF01234567ull)},
    {"whole %016lX", F("%016llX", 0x89ABCDEF01234567ull)},
    {"whole %lu", F("%llu", 0x89ABCDEF01234567ull)},
    {"whole %ld", F("%lld", static_cast<long long>(0x89ABCDEF01234567ull))},
    {"whole, bytes in memory order", "67452301efcdab89"},
    {"whole byte-swapped %lu", F("%llu", 0x67452301EFCDAB89ull)},
    {"low %d", F("%d", 0x01234567)},
    {"low %u", F("%u", 0x01234567u)},
    {"low %x", F("%x", 0x01234567u)},
    {"low %08X", F("%08X", 0x01234567u)},
    {"low byte-swapped %x", F("%x", 0x67452301u)},
    {"low byte-swapped %d", F("%d", 0x67452301)},
    {"high %d", F("%d", static_cast<int>(0x89ABCDEFu))},
    {"high %u", F("%u", 0x89ABCDEFu)},
    {"high %X", F("%X", 0x89ABCDEFu)},
    {"high byte-swapped %x", F("%x", 0xEFCDAB89u)},
    {"high byte-swapped %d", F("%d", static_cast<int>(0xEFCDAB89u))},
    {"high byte-swapped %u", F("%u", 0xEFCDAB89u)},
  };
  sim::NonceSpellingSearch Search;
  Search.Learn(Nonce);
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Print) + " = " + C.Text);
    const std::string Line = "[SPS HECI MSG LIB] INFO: value(" + C.Text + ")";
    const std::string *Found = Search.Find(Line);
    ASSERT_NE(nullptr, Found);
    std::string Lower = C.Text;
    for (char &Ch : Lower) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
    EXPECT_NE(std::string::npos, Lower.find(*Found));
    EXPECT_NE(Spellings.end(), std::find(Spellings.begin(), Spellings.end(), *Found));
  }
  // Numbers that are not the nonce, and short runs, are not taken for it.
  for (const char *Line : {"[SPS ME LIB] INFO: ME Firmware Status : 0xf0245", "MEFS1: 0x000F0255, 0x00120000 bytes",
                           "0123456 12345 89abcde", "tick 1985229328 1732584192"}) {
    EXPECT_EQ(nullptr, Search.Find(Line)) << Line;
  }
  // A nonce of 0 is no nonce; a search that learnt nothing finds nothing.
  sim::NonceSpellingSearch Empty;
  Empty.Learn(0);
  EXPECT_EQ(0u, Empty.Count());
  EXPECT_EQ(nullptr, Empty.Find("00000000 0 0000000000000000"));
}

// A spelling shorter than the zero-padded print (a half with leading zero
// digits printed unpadded, a small decimal) counts only as a whole number,
// any zero padding aside: inside a longer run of hex digits, such as a
// printed pool address, it turns up by chance. The padded and the long
// spellings count anywhere.
TEST(NonceSpelling, ShortSpellingsCountAsWholeNumbersOnly) {
  const uint64_t Nonce = 0x00ABCDEF00012345ull;  // halves 0xabcdef and 0x12345 (decimal 74565)
  sim::NonceSpellingSearch Search;
  Search.Learn(Nonce);
  struct Case {
    const char *Line;
    bool Found;
  };
  const Case Cases[] = {
      {"Nonce : 0xabcdef", true},
      {"Nonce : 0xABCDEF.", true},
      {"Nonce:(abcdef)", true},
      {"Nonce : 0x0000abcdef (%010x)", true},
      {"Nonce : 0x00abcdef", true},
      {"low 0x12345 high 0", true},
      {"low 74565", true},
      {"low -74565", true},
      {"whole abcdef00012345", true},
      {"whole in memory order 45230100efcdab00", true},
      {"pool 0x7f3aabcdef10", false},
      {"pool 0x55d1abcdef", false},
      {"pool 0xabcdef7f30", false},
      {"length 0x123456, 745650 bytes", false},
      {"address 0x5512345a0", false},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(C.Found, Search.Find(C.Line) != nullptr) << C.Line;
  }
}

TEST_F(MeTest, TheNonceNeverReachesTheDebugOutput) {
  Me.EnableDelayUs = 300;
  Me.LockDelayUs = 300;
  Me.ResetInitUs = 20000;
  Me.ReceiveTimeoutUs = 1000;
  Sim.PowerOn();  // start-up locks the ME and learns the nonce: its log is kept too
  std::set<UINT64> Nonces{Me.Nonce()};
  NONCE_INFO Out;
  auto Enable = QV_FN(Sim, QuorvelHmrfpoEnable);
  auto Lock = QV_FN(Sim, QuorvelHmrfpoLock);
  auto MeReset = QV_FN(Sim, QuorvelHmrfpoMeReset);

  // The good paths: open, verify and close, reset.
  EXPECT_EQ(EFI_SUCCESS, Enable(Me.Nonce(), &Out));
  EXPECT_EQ(EFI_SUCCESS, Lock(&Out));
  EXPECT_EQ(Me.Nonce(), +Out.Nonce);
  EXPECT_EQ(EFI_SUCCESS, MeReset(Me.Nonce()));
  Nonces.insert(Me.Nonce());

  // After the reset: lock to learn the new nonce, enable with a stale one,
  // a lock whose verification fails, malformed and missing answers.
  EXPECT_EQ(EFI_SUCCESS, Lock(&Out));
  EXPECT_EQ(Me.Nonce(), +Out.Nonce);
  EXPECT_EQ(EFI_WRITE_PROTECTED, Enable(*Nonces.begin() == Me.Nonce() ? *Nonces.rbegin() : *Nonces.begin(), &Out));
  EXPECT_EQ(EFI_SUCCESS, Enable(Me.Nonce(), &Out));
  Me.LockVerifies = false;
  EXPECT_EQ(EFI_NOT_READY, Lock(&Out));
  Me.LockVerifies = true;
  Me.Inject(MkhiCommand::HmrfpoLock, Fault{Fault::Kind::Header, 0x01008205, 1});
  Me.Inject(MkhiCommand::HmrfpoLock, Fault{Fault::Kind::NoReply, 0, 1});
  EXPECT_EQ(EFI_SUCCESS, Lock(&Out));
  Me.Inject(MkhiCommand::HmrfpoEnable, Fault{Fault::Kind::Header, 0x00018105, 2});
  Me.Inject(MkhiCommand::HmrfpoMeReset, Fault{Fault::Kind::Result, 2, 1});
  EXPECT_EQ(EFI_SUCCESS, Enable(Me.Nonce(), &Out));
  EXPECT_EQ(EFI_TIMEOUT, MeReset(Me.Nonce()));  // refused: the ME stays in recovery
  EXPECT_EQ(EFI_SUCCESS, MeReset(Me.Nonce()));
  Nonces.insert(Me.Nonce());
  EXPECT_EQ(3u, Nonces.size());

  ASSERT_GT(Lines().size(), 100u);
  sim::NonceSpellingSearch Search;
  for (UINT64 Nonce : Nonces) Search.Learn(Nonce);
  ASSERT_EQ(3u, Search.Count());
  for (const auto &Line : Lines()) {
    const std::string *Spelling = Search.Find(Line.Text);
    EXPECT_EQ(nullptr, Spelling) << "nonce spelled " << *Spelling << " in: " << Line.Text;
  }
}

} // namespace
