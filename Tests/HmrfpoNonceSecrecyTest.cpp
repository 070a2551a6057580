// The HMRFPO nonce is a secret: whatever the enable, lock and reset paths
// go through, good or failed, it never reaches the debug output.
#include "MeTestFixture.h"

#include <set>

namespace {

using metest::MeTest;
using sim::MkhiCommand;
using Fault = sim::MeFirmware::Fault;

/// Every way a nonce could show up in a line: hex (either case, padded or
/// not, whole or either half, bytes in memory order) and decimal.
std::set<std::string> Spellings(UINT64 Nonce) {
  std::set<std::string> Out;
  char B[64];
  for (const char *Format : {"%llx", "%llX", "%016llx", "%016llX", "%llu"}) {
    std::snprintf(B, sizeof B, Format, static_cast<unsigned long long>(Nonce));
    Out.insert(B);
  }
  for (UINT32 Half : {static_cast<UINT32>(Nonce), static_cast<UINT32>(Nonce >> 32)}) {
    for (const char *Format : {"%08x", "%08X", "%u"}) {
      std::snprintf(B, sizeof B, Format, Half);
      if (std::strlen(B) >= 6) Out.insert(B);  // too short to tell from other numbers otherwise
    }
  }
  std::string Bytes;
  for (int I = 0; I < 8; ++I) {
    std::snprintf(B, sizeof B, "%02x", static_cast<unsigned>((Nonce >> (8 * I)) & 0xFF));
    Bytes += B;
  }
  Out.insert(Bytes);
  return Out;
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
  for (UINT64 Nonce : Nonces) {
    for (const std::string &Spelling : Spellings(Nonce)) {
      for (const auto &Line : Lines()) {
        EXPECT_EQ(std::string::npos, Line.Text.find(Spelling)) << "nonce spelled " << Spelling << " in: " << Line.Text;
      }
    }
  }
}

} // namespace
