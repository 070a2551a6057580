// MKHI message layer: the exact frames, the response checks, the SPS check
// and the MEFS1 state waits of each exchange.
#include "MeTestFixture.h"

#include <Library/PciCf8Lib.h>

#include <algorithm>
#include <functional>

namespace {

using metest::Hex8;
using metest::MeTest;
using sim::MkhiCommand;
using Fault = sim::MeFirmware::Fault;

// Builds the request bytes a test expects: the 32-bit header in memory order, then the nonce at
// offset 4 if one is given. On a little-endian host Frame(0x00000305) yields 05 03 00 00. The
// optional tells "no nonce" from a nonce of 0, so a nonce of 0 still makes a 12-byte frame.
std::vector<UINT8> Frame(UINT32 Header, std::optional<UINT64> Nonce = std::nullopt) {
  std::vector<UINT8> B(4);
  std::memcpy(B.data(), &Header, 4);
  if (Nonce) {
    B.resize(12);
    UINT64 N = *Nonce;
    std::memcpy(B.data() + 4, &N, 8);
  }
  return B;
}

TEST_F(MeTest, FirmwareVersionOfASingleImageMeLeavesTheThirdVersionZero) {
  Start();
  SPS_ME_FW_VERSION Versions[3];
  // The 0xEE fill makes the zero check on the third record meaningful: a record the call never
  // wrote would still hold 0xEE and fail.
  std::memset(Versions, 0xEE, sizeof Versions);
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciGetFwVersion)(Versions));
  // Unary plus yields a temporary, so EXPECT_EQ, which takes its arguments by reference, does not
  // bind to the structure member itself.
  EXPECT_EQ(6u, +Versions[0].MajorNumber);
  EXPECT_EQ(1u, +Versions[0].MinorNumber);
  EXPECT_EQ(3u, +Versions[0].PatchNumber);
  EXPECT_EQ(200u, +Versions[0].BuildNumber);
  EXPECT_EQ(0, std::memcmp(&Versions[0], &Versions[1], sizeof Versions[0]));
  const SPS_ME_FW_VERSION Zero{};
  EXPECT_EQ(0, std::memcmp(&Zero, &Versions[2], sizeof Zero));
  ASSERT_EQ(1u, Me.Requests().size());
  EXPECT_EQ(Frame(0x000002FF), Me.Requests()[0].Bytes);
  EXPECT_EQ(0u, Me.Requests()[0].HostAddress);
  EXPECT_EQ(7u, Me.Requests()[0].MeAddress);
  EXPECT_EQ(0u, Me.HeciResets());
}

// The three records differ from each other, so any swap shows. The expected order is operational
// image 1, recovery image, operational image 2.
TEST_F(MeTest, FirmwareVersionTakesTheThreeRecordsInResponseOrder) {
  Me.OperationImage1Version = {2, 7, 301, 4};
  Me.RecoveryImageVersion = {1, 7, 300, 3};
  Me.OperationImage2Version = {0, 0, 1, 0};
  Start();
  SPS_ME_FW_VERSION Versions[3] = {};
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciGetFwVersion)(Versions));
  EXPECT_EQ(0, std::memcmp(&Me.OperationImage1Version, &Versions[0], 8));
  EXPECT_EQ(0, std::memcmp(&Me.RecoveryImageVersion, &Versions[1], 8));
  EXPECT_EQ(0, std::memcmp(&Me.OperationImage2Version, &Versions[2], 8));
  // The request count checked next is still 1, from the call above, so a null array is refused
  // before anything is sent.
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, HeciGetFwVersion)(nullptr));
  EXPECT_EQ(1u, Me.Requests().size());
}

TEST_F(MeTest, NothingButSpsFirmwareIsTalkedTo) {
  Start();
  for (UINT8 Mode : {0, 1, 2, 14}) {
    SCOPED_TRACE(testing::Message() << "OperatingMode " << int(Mode));
    // The mode is changed on the running simulator, and the calls below must notice it, so the
    // check has to read the mode anew instead of relying on what start-up saw.
    Me.OperatingMode = Mode;
    SPS_ME_FW_VERSION Versions[3];
    UINT8 Status8 = 0;
    UINT64 Nonce = Me.Nonce();
    EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, HeciGetFwVersion)(Versions));
    EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, HeciHmrfpoGetStatus)(&Status8));
    EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, HeciHmrfpoEnable)(Nonce, nullptr, nullptr, nullptr));
    EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
    // An empty request list shows that the mode check comes before the first send in all four
    // calls, not after a failed exchange.
    EXPECT_TRUE(Me.Requests().empty());
  }
  Me.PowerOn(M);  // and with the gate set the mode cannot be read at all
  Sim.Me.Pmc.MeStatusGated = true;
  UINT8 Status8 = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, HeciHmrfpoGetStatus)(&Status8));
  EXPECT_TRUE(Me.Requests().empty());
}

// The first request only moves the ME towards recovery and gets no answer. The second, sent once
// MEFS1 reports recovery, brings back the bounds and the result. The order matters, as the tests
// below show by holding the ME in normal state.
TEST_F(MeTest, EnableSendsTwiceAndWaitsForRecoveryInBetween) {
  Me.EnableDelayUs = 1000;
  Start();
  UINT64 Nonce = Me.Nonce();
  // These start values differ from the expected answers, 0 and 0x11000, so an out-parameter that
  // was not written cannot pass.
  UINT32 Base = 0xDEAD, Limit = 0xDEAD;
  UINT8 Result = 0xEE;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoEnable)(Nonce, &Base, &Limit, &Result));
  EXPECT_EQ(0u, Base);
  EXPECT_EQ(0x11000u, Limit);
  EXPECT_EQ(0u, Result);

  auto Requests = Me.Requests();
  ASSERT_EQ(2u, Requests.size());
  EXPECT_EQ(Frame(0x00000105, Nonce), Requests[0].Bytes);
  EXPECT_EQ(Frame(0x00000105, Nonce), Requests[1].Bytes);
  EXPECT_EQ(0u, Requests[0].AtUs - T0);
  EXPECT_EQ(1000u, Requests[1].AtUs - T0);  // 10 polls, 100 us apart
  // Two requests but one reply: a read attempted after the first request would find nothing to
  // fetch.
  ASSERT_EQ(1u, Me.Replies().size());
  EXPECT_EQ(16u, Me.Replies()[0].Bytes.size());
  EXPECT_EQ(1u, Me.HeciResets());
  // The state is read at 0, 100, ... 1000 us, which makes 11 reads around 10 waits, and each read
  // logs one status line.
  EXPECT_EQ(11u, CountPrefix("[SPS ME LIB] INFO: ME Firmware Status : "));
  std::string Recovery = "[SPS HECI MSG LIB] ME is in Recovery state, MEFS1: 0x" + Hex8(Me.Mefs1());
  EXPECT_EQ(1u, Count(Recovery));
  EXPECT_EQ(DEBUG_INFO, LevelOf(Recovery));
  // State 2 is recovery and state 5 is normal. The state is the low four bits of MEFS1, so
  // 0x000F0245 reads as normal.
  EXPECT_EQ(2u, Me.CurrentState());
  EXPECT_TRUE(Sim.Links.MeRegionOpenForHost());

  // The out-parameters are optional.
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoEnable)(Nonce, nullptr, nullptr, nullptr));
}

// With no delay the first poll already sees recovery, so no time passes. The second request is
// still needed, because only that one is answered.
TEST_F(MeTest, EnableOfAnMeThatEntersRecoveryAtOnceNeedsOnePoll) {
  Me.EnableDelayUs = 0;
  Start();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoEnable)(Me.Nonce(), nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, ElapsedUs());
  EXPECT_EQ(1u, CountPrefix("[SPS ME LIB] INFO: ME Firmware Status : "));
  EXPECT_EQ(1u, CountPrefix("[SPS HECI MSG LIB] ME is in Recovery state, MEFS1: 0x"));
  EXPECT_EQ(2u, Me.Count(MkhiCommand::HmrfpoEnable));
}

// An ME still in normal state when the second request goes out takes that
// one as its first: a success in its answer counts only once the ME reports
// recovery, waited for as after the first request.
TEST(HeciMessage, EnableWithAnMeStillInNormalAfterFiveSecondsWaitsForRecoveryAgain) {
  const std::string Failed =
      "[SPS HECI MSG LIB] ERROR: HMRFPO_ENABLE answered, but the ME did not enter Recovery state: ME region is not open";
  // One row per way the first five-second wait can run out. Timeouts and Recoveries count the log
  // lines of both waits together, and ElapsedUs is their sum: 5000000 + 1000 means a full first
  // wait, then recovery 1000 us after the second request.
  const struct {
    const char *What;
    std::function<void(sim::MeFirmware &)> Configure;
    bool WrongNonce;
    EFI_STATUS Status;
    UINT8 Result;           ///< 0xEE: left as the caller set it
    uint64_t ElapsedUs;
    size_t Timeouts, Recoveries;
    bool RegionOpen;
  } Cases[] = {
      {"never leaves normal", [](sim::MeFirmware &M) { M.StateFrozen = true; }, false, EFI_TIMEOUT, 0xEE, 10000000, 2, 0,
       true},
      {"first request lost", [](sim::MeFirmware &M) { M.Inject(MkhiCommand::HmrfpoEnable, Fault{Fault::Kind::NoReply, 0, 1}); },
       false, EFI_SUCCESS, 0, 5000000 + 1000, 1, 1, true},
      {"first request refused", [](sim::MeFirmware &M) { M.Inject(MkhiCommand::HmrfpoEnable, Fault{Fault::Kind::Result, 1, 1}); },
       false, EFI_SUCCESS, 0, 5000000 + 1000, 1, 1, true},
      // A refusal in the answer is the caller's to judge: no second wait.
      {"wrong nonce", [](sim::MeFirmware &) {}, true, EFI_SUCCESS, 1, 5000000, 1, 0, false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform S;
    auto &F = S.Me.Firmware;
    // Each case has its own platform, so a frozen state or an unused fault cannot leak into the
    // next one. Configure runs after the restart, and the observations and the log are cleared
    // last, so that only traffic of the call under test is counted.
    F.UseFlashVerdict = false;
    S.PowerOn();
    F.Restart();
    C.Configure(F);
    S.Me.ClearObservations();
    S.Machine.Log.Clear();
    const uint64_t Start = S.Machine.Clock.NowUs();
    UINT8 Result = 0xEE;
    // Flipping the lowest bit gives a value that is sure to differ from the real nonce, whatever
    // that is.
    const UINT64 Nonce = C.WrongNonce ? F.Nonce() ^ 1 : F.Nonce();
    EXPECT_EQ(C.Status, QV_FN(S, HeciHmrfpoEnable)(Nonce, nullptr, nullptr, &Result));
    EXPECT_EQ(C.Result, Result);
    EXPECT_EQ(C.ElapsedUs, S.Machine.Clock.NowUs() - Start);
    size_t Timeouts = 0, Recoveries = 0;
    for (const auto &L : S.Machine.Log.Lines()) {
      if (L.Text.rfind("[SPS HECI MSG LIB] Timeout. ME still is in Normal state, MEFS1: 0x", 0) == 0) {
        ++Timeouts;
        EXPECT_EQ(DEBUG_WARN, L.Level);
      }
      if (L.Text.rfind("[SPS HECI MSG LIB] ME is in Recovery state, MEFS1: 0x", 0) == 0) ++Recoveries;
      if (L.Text == Failed) {
        EXPECT_EQ(DEBUG_ERROR, L.Level);
      }
    }
    EXPECT_EQ(C.Timeouts, Timeouts);
    EXPECT_EQ(C.Recoveries, Recoveries);
    // Only the case that ends in an error may log this line. The wrong nonce also leaves the
    // region closed, but the call returns success and reports the refusal through Result.
    EXPECT_EQ(EFI_ERROR(C.Status) ? 1u : 0u, S.Machine.Log.Count(Failed));
    EXPECT_EQ(C.RegionOpen, F.RegionOpen());
    auto Requests = F.Requests();
    ASSERT_EQ(2u, Requests.size());
    // The second request goes out exactly when the first wait expires: 50000 polls of 100 us are
    // 5000000 us.
    EXPECT_EQ(5000000u, Requests[1].AtUs - Start);
  }
}

// An exchange can fail at three points: the first send, the second send, and the read of the
// answer. Each has its own log line, the transport's status is returned as it is, and Result stays
// as the caller set it.
TEST_F(MeTest, EnableTransportFailuresStopTheExchange) {
  Start();
  UINT8 Result = 0xEE;

  Me.FailSends(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, QV_FN(Sim, HeciHmrfpoEnable)(Me.Nonce(), nullptr, nullptr, &Result));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: HMRFPO_ENABLE sending failed (Device Error)"));
  EXPECT_EQ(0u, ElapsedUs());  // no state wait

  Me.Restart();
  Settle();
  // The third argument lets one send through before the fault strikes, so the first request
  // succeeds and the second one fails.
  Me.FailSends(EFI_NO_RESPONSE, 1, 1);
  EXPECT_EQ(EFI_NO_RESPONSE, QV_FN(Sim, HeciHmrfpoEnable)(Me.Nonce(), nullptr, nullptr, &Result));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Send [HMRFPO_ENABLE] request message => (No Response)"));

  Me.Restart();
  Settle();
  Me.FailReceives(EFI_TIMEOUT, 1);
  EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, HeciHmrfpoEnable)(Me.Nonce(), nullptr, nullptr, &Result));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Read [HMRFPO_ENABLE] response message => (Time out)"));
  EXPECT_EQ(0xEEu, Result);
  // A completed enable resets the HECI interface once; an exchange that failed on the way does
  // not.
  EXPECT_EQ(0u, Me.HeciResets());
  EXPECT_EQ(DEBUG_ERROR, LevelOf("[SPS HECI MSG LIB] ERROR: Read [HMRFPO_ENABLE] response message => (Time out)"));
}

TEST_F(MeTest, ResponsesWithAnotherHeaderAreRefused) {
  // A valid answer repeats the request header with bit 0x8000 set and nothing else, for instance
  // 0x00008105 for 0x00000105. The rows break this in turn: a non-zero top byte, the response bit
  // missing, bit 16 set, the answer of another command, and a top byte of 0x8A.
  const struct {
    MkhiCommand Command;
    UINT32 Header;
    const char *Line;
  } Cases[] = {
    {MkhiCommand::HmrfpoEnable, 0x01008105, "[SPS HECI MSG LIB] ERROR: Invalid [HMRFPO_ENABLE] response (MKHI: 0x1008105)"},
    {MkhiCommand::HmrfpoEnable, 0x00000105, "[SPS HECI MSG LIB] ERROR: Invalid [HMRFPO_ENABLE] response (MKHI: 0x105)"},
    {MkhiCommand::HmrfpoLock, 0x00018205, "[SPS HECI MSG LIB] ERROR: Invalid HMRFPO_LOCK response (MKHI: 0x18205)"},
    {MkhiCommand::HmrfpoLock, 0x00008105, "[SPS HECI MSG LIB] ERROR: Invalid HMRFPO_LOCK response (MKHI: 0x8105)"},
    {MkhiCommand::HmrfpoGetStatus, 0x8A008305, "[SPS HECI MSG LIB] ERROR: Invalid HMRFPO_GET_STATUS response (MKHI: 0x8A008305)"},
  };
  Start();
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Line);
    Me.Restart();
    Settle();
    Me.ClearFaults();
    // A count of -1 keeps the fault armed instead of using it up after one answer, so ClearFaults
    // has to remove it before the next case.
    Me.Inject(C.Command, Fault{Fault::Kind::Header, C.Header, -1});
    UINT64 Nonce = 0x1111;
    UINT32 Base = 0xAAAA, Limit = 0xBBBB;
    UINT8 Result = 0xCC;
    EFI_STATUS Status = EFI_SUCCESS;
    if (C.Command == MkhiCommand::HmrfpoEnable) Status = QV_FN(Sim, HeciHmrfpoEnable)(Me.Nonce(), &Base, &Limit, &Result);
    if (C.Command == MkhiCommand::HmrfpoLock) Status = QV_FN(Sim, HeciHmrfpoLock)(&Nonce, &Base, &Limit, &Result);
    if (C.Command == MkhiCommand::HmrfpoGetStatus) Status = QV_FN(Sim, HeciHmrfpoGetStatus)(&Result);
    EXPECT_EQ(EFI_NOT_FOUND, Status);
    EXPECT_EQ(1u, Count(C.Line));
    EXPECT_EQ(DEBUG_ERROR, LevelOf(C.Line));
    // The marker values must survive: a reply with a bad header may not leak any field into the
    // caller's variables. The nonce check has force for the lock only, since the other two calls
    // do not receive this variable.
    EXPECT_EQ(0x1111u, Nonce);
    EXPECT_EQ(0xAAAAu, Base);
    EXPECT_EQ(0xBBBBu, Limit);
    EXPECT_EQ(0xCCu, Result);
    EXPECT_EQ(0u, Me.HeciResets());
  }
}

TEST_F(MeTest, LockOfAnMeThatIsNotReadySendsNothing) {
  // States 0 and 1 are the low four bits of the first two values. The third value would read as
  // normal state 5, so its refusal can only come from the failed read, which the log shows as 0xff
  // with Unsupported.
  const struct {
    const char *Name;
    UINT32 Mefs1;
    bool Gate;
    const char *Line;
  } Cases[] = {
    {"state 0", 0x000F0000, false, "[SPS HECI MSG LIB] ERROR: SPS ME FW is not ready(0xf0000) => (Success)"},
    {"state 1", 0x000F0041, false, "[SPS HECI MSG LIB] ERROR: SPS ME FW is not ready(0xf0041) => (Success)"},
    {"unreadable", 0x000F0245, true, "[SPS HECI MSG LIB] ERROR: SPS ME FW is not ready(0xff) => (Unsupported)"},
  };
  Start();
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Me.Mefs1Override = C.Mefs1;
    Sim.Me.Pmc.MeStatusGated = C.Gate;
    Settle();
    UINT64 Nonce = 0;
    EXPECT_EQ(EFI_NOT_READY, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, Count(C.Line));
    EXPECT_EQ(DEBUG_ERROR, LevelOf(C.Line));
    EXPECT_TRUE(Me.Requests().empty());
  }
  // The gate of the last case is still set, yet the status is not EFI_NOT_READY: the null check
  // comes before the state check.
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, HeciHmrfpoLock)(nullptr, nullptr, nullptr, nullptr));
}

// In normal state one request is enough even though the caller's nonce is 0, and there is no wait.
// The nonce is an output here: the frame sent is the bare 4-byte header.
TEST_F(MeTest, LockInNormalStateHandsOutTheNonceAndBounds) {
  Start();
  UINT64 Nonce = 0;
  UINT32 Base = 1, Limit = 1;
  UINT8 Result = 0xEE;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, &Base, &Limit, &Result));
  EXPECT_EQ(Me.Nonce(), Nonce);
  // Guards the comparison above, which a simulator nonce of 0 would satisfy without the call
  // writing anything.
  EXPECT_NE(0u, Nonce);
  EXPECT_EQ(0u, Base);
  EXPECT_EQ(0x11000u, Limit);
  EXPECT_EQ(0u, Result);
  ASSERT_EQ(1u, Me.Requests().size());
  EXPECT_EQ(Frame(0x00000205), Me.Requests()[0].Bytes);
  EXPECT_EQ(24u, Me.Replies().at(0).Bytes.size());
  EXPECT_EQ(1u, Me.HeciResets());
  EXPECT_EQ(sim::HmrfpoState::Locked, Me.Hmrfpo());
  EXPECT_EQ(0u, ElapsedUs());
}

/// Reads of MEFS1 (0:22.0, register 0x40) through the legacy configuration ports.
size_t Mefs1Reads(const host::HostMachine &M) {
  // The filter takes 32-bit reads only, so writes and narrower accesses do not count. The address
  // macro packs device 22 as 22 << 11 = 0xB000, and register 0x40 makes it 0xB040. Accesses come
  // from the bus trace, which the callers switch on after Start.
  return static_cast<size_t>(std::count_if(M.Bus.Accesses.begin(), M.Bus.Accesses.end(), [](const host::BusAccess &A) {
    return A.Kind == 'C' && !A.Write && A.Width == 4 && A.Address == PCI_CF8_LIB_ADDRESS(0, 22, 0, 0x40);
  }));
}

TEST_F(MeTest, LockInRecoveryWithoutNonceSendsThePreliminaryRequestAndWaitsForNormal) {
  Me.BootInRecovery = true;
  Me.LockDelayUs = 2500;
  Start();
  M.Bus.Trace = true;
  Me.BootInRecovery = false;  // once verified, the ME boots its operational image
  // A nonce of 0 while the ME is in recovery is what selects the two-step lock. The next test
  // passes a non-zero value and sees a single request.
  UINT64 Nonce = 0;
  UINT8 Result = 0xEE;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, &Result));
  EXPECT_EQ(Me.Nonce(), Nonce);
  EXPECT_EQ(0u, Result);
  auto Requests = Me.RequestsOf(MkhiCommand::HmrfpoLock);
  ASSERT_EQ(2u, Requests.size());
  EXPECT_EQ(2500u, Requests[1].AtUs - Requests[0].AtUs);
  EXPECT_EQ(1u, Me.Replies().size());  // the preliminary request is not answered to the host
  std::string Normal = "[SPS HECI MSG LIB] ERROR: ME is in Normal state, MEFS1: 0x" + Hex8(Me.Mefs1());
  EXPECT_EQ(1u, Count(Normal));
  EXPECT_EQ(DEBUG_INFO, LevelOf(Normal));
  EXPECT_EQ(5u, Me.CurrentState());
  // The wait polls MEFS1 itself (ReadMefs1), every 100 us: 26 reads for the
  // 2.5 ms, and no status line of GetMeFwStatus but the one before the request.
  EXPECT_GE(Mefs1Reads(M), 26u);
  EXPECT_EQ(1u, CountPrefix("[SPS ME LIB] INFO: ME Firmware Status : "));
}

// The caller's value matters only as zero or non-zero: 0x42 is not the ME's nonce, yet the lock
// succeeds and overwrites it with the real one.
TEST_F(MeTest, LockInRecoveryWithANonceSkipsThePreliminaryRequest) {
  Me.BootInRecovery = true;
  Start();
  UINT64 Nonce = 0x42;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, Me.Count(MkhiCommand::HmrfpoLock));
  EXPECT_EQ(Me.Nonce(), Nonce);
  EXPECT_EQ(0u, CountPrefix("[SPS HECI MSG LIB] ERROR: ME is in Normal state"));
}

// The ME never returns to normal, so the wait runs its full five seconds. The timeout is logged
// but does not end the call: the second request still goes out, and its answer supplies the nonce
// and the refusal code. Success therefore means that the exchange worked, not that the region was
// verified.
TEST_F(MeTest, LockWhoseRegionFailsVerificationTimesOutInRecoveryAndReportsTheResult) {
  Me.BootInRecovery = true;
  Me.LockVerifies = false;
  Start();
  M.Bus.Trace = true;
  UINT64 Nonce = 0;
  UINT8 Result = 0xEE;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, &Result));
  EXPECT_EQ(Me.LockRefusedResult, Result);
  EXPECT_EQ(Me.Nonce(), Nonce);
  EXPECT_EQ(5000000u, ElapsedUs());
  std::string Timeout = "[SPS HECI MSG LIB] ERROR: Timeout. ME still is in Recovery state, MEFS1: 0x" + Hex8(Me.Mefs1());
  EXPECT_EQ(1u, Count(Timeout));
  EXPECT_EQ(DEBUG_ERROR, LevelOf(Timeout));
  EXPECT_EQ(2u, Me.Count(MkhiCommand::HmrfpoLock));
  // 5000000 us at 100 us per poll make 50000 waits, plus the read at the start.
  EXPECT_GE(Mefs1Reads(M), 50001u);  // the whole wait, read directly
  EXPECT_EQ(1u, CountPrefix("[SPS ME LIB] INFO: ME Firmware Status : "));
}

TEST_F(MeTest, LockTransportFailures) {
  Me.BootInRecovery = true;
  Start();
  UINT64 Nonce = 0;
  // With a nonce of 0 in recovery the first send is the preliminary request, so the fault hits
  // that one and its own error line appears.
  Me.FailSends(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: HMRFPO_LOCK sending failed (Device Error)"));

  // A non-zero nonce skips the preliminary request, so the same single fault now strikes the main
  // request, which logs a different line. The 7 must still be there after both failures below.
  Nonce = 7;
  Me.FailSends(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Send [HMRFPO_LOCK] request message => (Device Error)"));

  Me.FailReceives(EFI_TIMEOUT, 1);
  EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Read [HMRFPO_LOCK] response message => (Time out)"));
  EXPECT_EQ(7u, Nonce);
}

TEST_F(MeTest, GetStatusFollowsTheHmrfpoState) {
  // Without delays the state changes at once, so each status below can be read straight after the
  // call that caused it.
  Me.EnableDelayUs = 0;
  Me.LockDelayUs = 0;
  Start();
  // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
  // returns one. The 0xEE start value exposes a call that leaves the status unwritten.
  auto Status = [&] {
    UINT8 S = 0xEE;
    EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoGetStatus)(&S));
    return S;
  };
  EXPECT_EQ(0u, Status());
  // The lock comes first because it hands out the nonce that the enable needs. The status goes 0
  // at start, 1 locked, 2 enabled, and back to 1.
  UINT64 Nonce = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, Status());
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoEnable)(Nonce, nullptr, nullptr, nullptr));
  EXPECT_EQ(2u, Status());
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, Status());
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoGetStatus)(nullptr));

  // Exact frame, and no HECI reset after it.
  Settle();
  Status();
  ASSERT_EQ(1u, Me.Requests().size());
  EXPECT_EQ(Frame(0x00000305), Me.Requests()[0].Bytes);
  EXPECT_EQ(0u, Me.HeciResets());

  Me.FailSends(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, QV_FN(Sim, HeciHmrfpoGetStatus)(nullptr));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Send [HMRFPO_GET_STATUS] request message => (Device Error)"));
  Me.Inject(MkhiCommand::HmrfpoGetStatus, Fault{Fault::Kind::NoReply, 0, 1});
  EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, HeciHmrfpoGetStatus)(nullptr));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Read [HMRFPO_GET_STATUS] response message => (Time out)"));
}

TEST_F(MeTest, MeResetAlwaysSucceedsAndAlwaysResetsTheInterface) {
  // Lines is the complete expected log in order, so an extra line fails too. Reset tells whether
  // the ME itself restarted, which is separate from the interface reset. With a bad header only
  // the answer is spoilt: the ME has obeyed, so it resets although the log says it did not accept.
  const struct {
    const char *Name;
    std::function<void(sim::MeFirmware &)> Break;
    bool WrongNonce;
    std::vector<std::string> Lines;
    bool Reset;
  } Cases[] = {
    {"accepted", [](sim::MeFirmware &) {}, false, {"[SPS HECI MSG LIB] INFO: Pre-DID reset is accepted by ME."}, true},
    {"wrong nonce", [](sim::MeFirmware &) {}, true,
     {"[SPS HECI MSG LIB] INFO: Pre-DID reset is not accepted by ME. Continue without reset"}, false},
    {"refused", [](sim::MeFirmware &Me) { Me.Inject(MkhiCommand::HmrfpoMeReset, Fault{Fault::Kind::Result, 3, 1}); }, false,
     {"[SPS HECI MSG LIB] INFO: Pre-DID reset is not accepted by ME. Continue without reset"}, false},
    {"bad header", [](sim::MeFirmware &Me) { Me.Inject(MkhiCommand::HmrfpoMeReset, Fault{Fault::Kind::Header, 0x01008005, 1}); },
     false, {"[SPS HECI MSG LIB] INFO: Pre-DID reset is not accepted by ME. Continue without reset"}, true},
    {"no answer", [](sim::MeFirmware &Me) { Me.Inject(MkhiCommand::HmrfpoMeReset, Fault{Fault::Kind::NoReply, 0, 1}); }, false,
     {"[SPS HECI MSG LIB] ERROR: Pre-DID reset, no ACK. Continue without reset (Time out)"}, false},
    {"send failed", [](sim::MeFirmware &Me) { Me.FailSends(EFI_DEVICE_ERROR, 1); }, false,
     {"[SPS HECI MSG LIB] ERROR: Send [HMRFPO_MERESET] request message => (Device Error)",
      "[SPS HECI MSG LIB] ERROR: Pre-DID reset, no ACK. Continue without reset (Time out)"},
     false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // These locals hide the fixture's members of the same names. Each case needs a fresh platform,
    // because an accepted reset restarts the ME and would change the start of the next case.
    sim::SimPlatform Sim;
    auto &Me = Sim.Me.Firmware;
    Sim.PowerOn();
    Me.OperatingMode = 0;  // no SPS check before MERESET
    C.Break(Me);
    Sim.Machine.Log.Clear();
    Me.ClearObservations();
    UINT64 Nonce = Me.Nonce() ^ (C.WrongNonce ? 0x8000 : 0);
    EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoMeReset)(Nonce));
    std::vector<std::string> Texts;
    for (const auto &L : Sim.Machine.Log.Lines()) Texts.push_back(L.Text);
    EXPECT_EQ(C.Lines, Texts);
    // Expected in every row, even when the send failed: the interface is reset whatever became of
    // the request.
    EXPECT_EQ(1u, Me.HeciResets());
    EXPECT_EQ(C.Reset ? 1u : 0u, Me.MeResets());
    // The frame is compared only if a request reached the ME, which a failed send does not ensure.
    if (Me.Requests().size() == 1) {
      EXPECT_EQ(Frame(0x00000005, Nonce), Me.Requests()[0].Bytes);
    }
  }
}

} // namespace
