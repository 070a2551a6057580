// HMRFPO sequencing: policy gates, three attempts with pauses, the
// region-open flag, the nonce carried between lock attempts, and the ME
// reset with its waits.
#include "MeTestFixture.h"

namespace {

using metest::MeTest;
using sim::MkhiCommand;
using Fault = sim::MeFirmware::Fault;

// The tests work on the module instance inside Sim: QV_VAR hands back its variables by reference
// and QV_FN its functions, so a test can preset the context or the nonce record and see afterwards
// what a call changed. The tests call Start() before they touch either.
class HmrfpoTest : public MeTest {
protected:
  QUORVEL_SUPPORT_CONTEXT &Context() { return QV_VAR(Sim, mContext); }
  NONCE_INFO &NonceInfo() { return QV_VAR(Sim, mNonceInfo); }
  EFI_STATUS Enable(UINT64 Nonce, NONCE_INFO *Out) { return QV_FN(Sim, QuorvelHmrfpoEnable)(Nonce, Out); }
  EFI_STATUS Lock(NONCE_INFO *Out) { return QV_FN(Sim, QuorvelHmrfpoLock)(Out); }
  EFI_STATUS MeReset(UINT64 Nonce) { return QV_FN(Sim, QuorvelHmrfpoMeReset)(Nonce); }
  // Filled with 0xA5 rather than zero, so that a field the call left alone can be told from one it
  // set to zero: an untouched Nonce reads 0xA5A5A5A5A5A5A5A5.
  static NONCE_INFO Garbage() {
    NONCE_INFO N;
    std::memset(&N, 0xA5, sizeof N);
    return N;
  }
  // Keeps the lines that begin with one of the four prefixes, in log order, and drops those of
  // other libraries such as "[SPS ME LIB]". Tests can then compare a whole sequence without
  // depending on what the libraries print in between.
  std::vector<std::string> Quorvel() const {
    std::vector<std::string> Out;
    for (const auto &L : Lines()) {
      for (const char *Prefix : {"[SMM QUORVEL]", "  FactoryDefault", "  Result ", "  Status "}) {
        if (L.Text.rfind(Prefix, 0) == 0) {
          Out.push_back(L.Text);
          // One matching prefix is enough; going on could add the same line twice.
          break;
        }
      }
    }
    return Out;
  }
};

TEST_F(HmrfpoTest, EnableSucceedingOnTheSecondAttemptPausesOnce) {
  Start();
  // This equals the limit the ME model answers with, so the one mismatch in the log below comes
  // from attempt 0, where no answer left the limit at 0.
  NonceInfo().FactoryDefaultLimit = 0x11000;
  Context().MeRegionOpened = FALSE;
  Me.FailSends(EFI_DEVICE_ERROR, 1);
  NONCE_INFO Out = Garbage();
  ASSERT_EQ(EFI_SUCCESS, Enable(Me.Nonce(), &Out));
  EXPECT_EQ(TRUE, +Context().MeRegionOpened);
  EXPECT_EQ(0u, +Out.Result);
  EXPECT_EQ(0u, +Out.FactoryDefaultBase);
  EXPECT_EQ(0x11000u, +Out.FactoryDefaultLimit);
  // Enable fills Result and the two FactoryDefault fields but leaves Nonce and Initialized as the
  // caller had them.
  EXPECT_EQ(0xA5A5A5A5A5A5A5A5ull, +Out.Nonce);
  EXPECT_EQ(0xA5u, +Out.Initialized);
  // 500 us pause after attempt 0, then 1 ms for the ME to enter recovery.
  EXPECT_EQ(1500u, ElapsedUs());
  // The full list fixes the order too: the limit is compared after the answer has been printed,
  // even when the send failed, and attempt 1 adds no error line because 0x11000 matches.
  EXPECT_EQ((std::vector<std::string>{
              "[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 0)",
              "  FactoryDefaultBase  : 0x0",
              "  FactoryDefaultLimit : 0x0",
              "  Result              : 0xff",
              "  Status              : Device Error",
              "[SMM QUORVEL] ERROR: FactoryDefaultLimit does not match (0x00000000)(0x00011000)",
              "[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 1)",
              "  FactoryDefaultBase  : 0x0",
              "  FactoryDefaultLimit : 0x11000",
              "  Result              : 0x0",
              "  Status              : Success",
            }),
            Quorvel());
  EXPECT_EQ(DEBUG_INFO, LevelOf("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 1)"));
  EXPECT_TRUE(Sim.Links.MeRegionOpenForHost());
}

TEST_F(HmrfpoTest, EnableReportsALimitMismatchOnEveryAttemptAndStillSucceeds) {
  Start();
  // Differs from the 0x11000 the ME answers, so both attempts report: attempt 0 compares 0 with
  // 0x20000, attempt 1 compares 0x11000 with 0x20000.
  NonceInfo().FactoryDefaultLimit = 0x20000;
  Me.FailReceives(EFI_TIMEOUT, 1);  // attempt 0 gets no answer
  NONCE_INFO Out = Garbage();
  ASSERT_EQ(EFI_SUCCESS, Enable(Me.Nonce(), &Out));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: FactoryDefaultLimit does not match (0x00000000)(0x00020000)"));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: FactoryDefaultLimit does not match (0x00011000)(0x00020000)"));
  EXPECT_EQ(DEBUG_ERROR, LevelOf("[SMM QUORVEL] ERROR: FactoryDefaultLimit does not match (0x00011000)(0x00020000)"));
  EXPECT_EQ(0x20000u, +NonceInfo().FactoryDefaultLimit);  // a report only
  EXPECT_EQ(0x11000u, +Out.FactoryDefaultLimit);
  // The injected timeout returns at once and costs no simulated time: 500 us of pause plus 1000 us
  // until recovery, as after a failed send.
  EXPECT_EQ(1500u, ElapsedUs());
}

TEST_F(HmrfpoTest, EnableFailingThreeTimesIsWriteProtectedAndLeavesTheRegionFlag) {
  Start();
  // Starts as TRUE so that a failing enable which cleared the flag would be noticed; the
  // wrong-nonce test starts from FALSE to catch the opposite change.
  Context().MeRegionOpened = TRUE;
  Me.FailSends(EFI_DEVICE_ERROR);  // no well-formed answer at all
  NONCE_INFO Out = Garbage();
  EXPECT_EQ(EFI_WRITE_PROTECTED, Enable(Me.Nonce(), &Out));
  // With no answer to copy from, the result stays at 0xFF, and the error line below prints the
  // same value as "ff".
  EXPECT_EQ(0xFFu, +Out.Result);
  EXPECT_EQ(0xA5A5A5A5A5A5A5A5ull, +Out.Nonce);
  EXPECT_EQ(TRUE, +Context().MeRegionOpened);
  EXPECT_EQ(1500u, ElapsedUs());  // a pause also after the third attempt
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 2)"));
  // Attempts are numbered from 0, so number 2 is the third and last.
  EXPECT_EQ(0u, Count("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 3)"));
  std::string Failed = "[SMM QUORVEL] ERROR: HMRFPO Enable failed (result : ff), Can not access SPS ME region!";
  EXPECT_EQ(1u, Count(Failed));
  EXPECT_EQ(DEBUG_ERROR, LevelOf(Failed));
}

TEST_F(HmrfpoTest, EnableWithAWrongNonceHandsBackTheMesResult) {
  Start();
  Context().MeRegionOpened = FALSE;
  NONCE_INFO Out = Garbage();
  // Here the ME does answer, but refuses. The caller gets the ME's own result code instead of the
  // 0xFF that stands for no answer.
  EXPECT_EQ(EFI_WRITE_PROTECTED, Enable(Me.Nonce() + 1, &Out));
  EXPECT_EQ(Me.WrongNonceResult, +Out.Result);
  EXPECT_EQ(FALSE, +Context().MeRegionOpened);
  EXPECT_FALSE(Me.RegionOpen());
  // Two enable requests go out in an attempt, so three attempts make six. A successful first
  // attempt makes two, which PolicyGates counts.
  EXPECT_EQ(6u, Me.Count(MkhiCommand::HmrfpoEnable));
  // Each attempt waits 5 s for a recovery state that never comes.
  EXPECT_EQ(3 * 5000000u + 3 * 500u, ElapsedUs());
  EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: HMRFPO Enable failed (result : 1), Can not access SPS ME region!"));
}

TEST_F(HmrfpoTest, PolicyGates) {
  // Enable needs both policy bits, while lock needs just its own. With lock switched off, enable
  // is therefore refused as well, so a region that could not be locked again is not opened.
  const struct {
    const char *Name;
    UINT32 Features;
    EFI_STATUS Enable;
    EFI_STATUS Lock;
  } Cases[] = {
    {"both on", SPS_POLICY_ME_HMRFPO_ENABLE | SPS_POLICY_ME_HMRFPO_LOCK, EFI_SUCCESS, EFI_SUCCESS},
    {"lock off", SPS_POLICY_ME_HMRFPO_ENABLE, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
    {"enable off", SPS_POLICY_ME_HMRFPO_LOCK, EFI_UNSUPPORTED, EFI_SUCCESS},
    {"both off", 0, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new platform for each case hides the fixture's Sim and Me, so no ME state or policy
    // carries over from the case before.
    sim::SimPlatform Sim;
    auto &Me = Sim.Me.Firmware;
    // Set before PowerOn so that the start-up code already runs under this policy.
    Sim.Policy.Record.MeFeatures.Uint32 = C.Features;
    Me.UseFlashVerdict = false;  // the lock verdict is the model's own
    Sim.PowerOn();
    // Start-up exchanges messages with the ME as well; dropping them lets the counts below start
    // from zero.
    Me.ClearObservations();
    NONCE_INFO Out = Garbage();
    EXPECT_EQ(C.Enable, QV_FN(Sim, QuorvelHmrfpoEnable)(Me.Nonce(), &Out));
    EXPECT_EQ(C.Enable == EFI_SUCCESS ? 2u : 0u, Me.Count(MkhiCommand::HmrfpoEnable));
    if (C.Enable != EFI_SUCCESS) {
      EXPECT_EQ(0xA5u, +Out.Result);  // refused before anything is written
    }
    // Refilled so that nothing Enable wrote can pass for output of Lock.
    Out = Garbage();
    EXPECT_EQ(C.Lock, QV_FN(Sim, QuorvelHmrfpoLock)(&Out));
    // After an enable the ME is in recovery: preliminary lock, then the lock.
    size_t Locks = C.Lock != EFI_SUCCESS ? 0u : (C.Enable == EFI_SUCCESS ? 2u : 1u);
    EXPECT_EQ(Locks, Me.Count(MkhiCommand::HmrfpoLock));
  }
}

TEST_F(HmrfpoTest, NullOutputAndZeroNonceAreRefused) {
  Start();
  EXPECT_EQ(EFI_INVALID_PARAMETER, Enable(Me.Nonce(), nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Lock(nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, MeReset(0));
  // The arguments are checked before anything else: no request reaches the ME and no line is
  // logged.
  EXPECT_TRUE(Me.Requests().empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(HmrfpoTest, LockThatNeverGetsAnAnswerIsNotReadyWithResultFfAndNonceZero) {
  Start();
  Context().MeRegionOpened = TRUE;
  // The fault has to last through all three attempts; if one of them were answered, the lock could
  // succeed.
  Me.Inject(MkhiCommand::HmrfpoLock, Fault{Fault::Kind::NoReply, 0, -1});
  NONCE_INFO Out = Garbage();
  EXPECT_EQ(EFI_NOT_READY, Lock(&Out));
  EXPECT_EQ(0xFFu, +Out.Result);
  // Unlike Enable, Lock writes the Nonce field too, so the garbage is replaced by 0 even though no
  // answer came.
  EXPECT_EQ(0u, +Out.Nonce);
  EXPECT_EQ(0u, +Out.FactoryDefaultBase);
  EXPECT_EQ(0u, +Out.FactoryDefaultLimit);
  EXPECT_EQ(0xA5u, +Out.Initialized);
  EXPECT_EQ(TRUE, +Context().MeRegionOpened);
  EXPECT_EQ(3u, Me.Count(MkhiCommand::HmrfpoLock));
  // Three blocking receives give up after 1 s each, three 5 ms pauses.
  EXPECT_EQ(3 * Me.ReceiveTimeoutUs + 3 * 5000u, ElapsedUs());
  for (int A = 0; A < 3; ++A) {
    EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Send HMRFPO_LOCK Message : (Attempts = " + std::to_string(A) + ")"));
  }
  EXPECT_EQ(3u, Count("  Result              : 0xff"));
  // Lock prints the result of an attempt but no status line, which is a difference from Enable's
  // log.
  EXPECT_EQ(0u, CountPrefix("  Status"));
  std::string Failed = "[SMM QUORVEL] ERROR: HMRFPO Lock failed (result : ff), could not perform update procedure!";
  EXPECT_EQ(1u, Count(Failed));
  EXPECT_EQ(DEBUG_ERROR, LevelOf(Failed));
}

TEST_F(HmrfpoTest, LockInRecoveryWithNonceZeroSendsThePreliminaryRequestAndWaitsForNormal) {
  // Set before Start so that the ME comes up in recovery, then cleared so that the setting does
  // not hold it there when the lock lets it go to normal.
  Me.BootInRecovery = true;
  Start();
  Me.BootInRecovery = false;
  Context().MeRegionOpened = TRUE;
  NONCE_INFO Out = Garbage();
  ASSERT_EQ(EFI_SUCCESS, Lock(&Out));
  EXPECT_EQ(FALSE, +Context().MeRegionOpened);
  EXPECT_EQ(Me.Nonce(), +Out.Nonce);
  EXPECT_EQ(0u, +Out.Result);
  EXPECT_EQ(0u, +Out.FactoryDefaultBase);
  EXPECT_EQ(0x11000u, +Out.FactoryDefaultLimit);
  // One preliminary request and one real lock, both within attempt 0.
  EXPECT_EQ(2u, Me.Count(MkhiCommand::HmrfpoLock));
  EXPECT_EQ(5u, Me.CurrentState());
  // The wait ends as soon as the ME is back in normal state. The 5 ms pause belongs to failed
  // attempts, so it adds nothing here.
  EXPECT_EQ(Me.LockDelayUs, ElapsedUs());
  // Despite the word ERROR, this line marks the wait ending well: the ME has reached Normal.
  EXPECT_EQ(1u, CountPrefix("[SPS HECI MSG LIB] ERROR: ME is in Normal state, MEFS1: 0x"));
  EXPECT_EQ(0u, Count("[SMM QUORVEL] INFO: Send HMRFPO_LOCK Message : (Attempts = 1)"));
}

TEST_F(HmrfpoTest, LockCarriesTheNonceOfAWellFormedAnswerToTheNextAttempts) {
  Me.BootInRecovery = true;
  Me.LockVerifies = false;  // the region does not verify: the ME stays in recovery
  Start();
  NONCE_INFO Out = Garbage();
  EXPECT_EQ(EFI_NOT_READY, Lock(&Out));
  EXPECT_EQ(Me.LockRefusedResult, +Out.Result);
  EXPECT_EQ(Me.Nonce(), +Out.Nonce);  // overwritten also on failure
  // Attempt 0: preliminary lock, 5 s wait, lock. Attempts 1 and 2 carry the
  // nonce and send one lock each.
  auto Locks = Me.RequestsOf(MkhiCommand::HmrfpoLock);
  // Asserted, not just expected, because the lines below index up to Locks[3]. Four is two
  // requests from attempt 0 and one from each of the other two.
  ASSERT_EQ(4u, Locks.size());
  EXPECT_EQ(5000000u, Locks[1].AtUs - Locks[0].AtUs);
  EXPECT_EQ(5000u, Locks[2].AtUs - Locks[1].AtUs);
  EXPECT_EQ(5000u, Locks[3].AtUs - Locks[2].AtUs);
  // The 5 s wait happens once, since later attempts already hold a nonce. A pause follows the last
  // attempt too: 5000000 + 15000 = 5015000 us.
  EXPECT_EQ(5000000u + 3 * 5000u, ElapsedUs());
  EXPECT_EQ(1u, CountPrefix("[SPS HECI MSG LIB] ERROR: Timeout. ME still is in Recovery state"));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: HMRFPO Lock failed (result : 1), could not perform update procedure!"));
}

TEST_F(HmrfpoTest, EnableThenLockOpensAndClosesTheRegion) {
  Start();
  Context().MeRegionOpened = FALSE;
  NONCE_INFO Out = Garbage();
  ASSERT_EQ(EFI_SUCCESS, Enable(Me.Nonce(), &Out));
  EXPECT_EQ(TRUE, +Context().MeRegionOpened);
  // The flag is the module's own record; the link and the ME state below are checked separately,
  // so a flag set without the region really being open would fail.
  EXPECT_TRUE(Sim.Links.MeRegionOpenForHost());
  EXPECT_EQ(2u, Me.CurrentState());
  EXPECT_EQ(sim::HmrfpoState::Enabled, Me.Hmrfpo());

  // Fresh garbage, so the nonce checked at the end must come from the lock's answer.
  Out = Garbage();
  ASSERT_EQ(EFI_SUCCESS, Lock(&Out));
  EXPECT_EQ(FALSE, +Context().MeRegionOpened);
  EXPECT_FALSE(Sim.Links.MeRegionOpenForHost());
  EXPECT_EQ(5u, Me.CurrentState());
  EXPECT_EQ(sim::HmrfpoState::Locked, Me.Hmrfpo());
  EXPECT_EQ(Me.Nonce(), +Out.Nonce);
}

TEST_F(HmrfpoTest, MeResetWaitsForInitialisationAndReadsTheStateOnce) {
  Start();
  // Kept in a local because the reset gives the ME a new nonce and Me.Nonce() then returns that
  // one.
  UINT64 Old = Me.Nonce();
  ASSERT_EQ(EFI_SUCCESS, MeReset(Old));
  // The wait polls and stops once initialisation completes, so the time spent is exactly the ME's
  // own and not the full limit.
  EXPECT_EQ(Me.ResetInitUs, ElapsedUs());
  EXPECT_EQ(1u, Me.MeResets());
  EXPECT_NE(Old, Me.Nonce());  // a new ME boot, a new nonce
  EXPECT_EQ(1u, CountPrefix("[SPS ME LIB] INFO: ME Firmware Status : "));
  EXPECT_EQ((std::vector<std::string>{
              "[SMM QUORVEL] INFO: Send HMRFPO_MERESET...Start",
              "[SMM QUORVEL] INFO: Send HMRFPO_MERESET...End => (Success)",
              "[SMM QUORVEL] INFO: MEFS1.InitComplete is 0x1, Status => Success.",
            }),
            Quorvel());
  // The text says INFO but the line is logged at DEBUG_ERROR; the test holds the level as well as
  // the words.
  EXPECT_EQ(DEBUG_ERROR, LevelOf("[SMM QUORVEL] INFO: MEFS1.InitComplete is 0x1, Status => Success."));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] INFO: Pre-DID reset is accepted by ME."));
  EXPECT_LT(IndexOf("[SPS HECI MSG LIB] INFO: Pre-DID reset is accepted by ME."),
            IndexOf("[SMM QUORVEL] INFO: Send HMRFPO_MERESET...End => (Success)"));
}

TEST_F(HmrfpoTest, MeResetOutcomes) {
  // Two waits add up in ElapsedUs: up to 2 s for initialisation, then up to 5 s for the normal
  // state. With initialisation after 3 s, the first gives up at 2 s and the second succeeds at 3
  // s. With 8 s both run out, at 7 s.
  const struct {
    const char *Name;
    std::function<void(sim::MeFirmware &, sim::SimPlatform &)> Configure;
    EFI_STATUS Status;
    uint64_t ElapsedUs;
    const char *Line;
  } Cases[] = {
    {"comes up in recovery and stays", [](sim::MeFirmware &Me, sim::SimPlatform &) { Me.BootInRecovery = true; },
     EFI_TIMEOUT, 500000 + 5000 * 1000, "[SMM QUORVEL] ERROR: Timeout when waiting for ME into normal"},
    {"leaves recovery after 200 ms", [](sim::MeFirmware &Me, sim::SimPlatform &) { Me.ResetRecoveryUs = 200000; },
     EFI_SUCCESS, 700000, "[SMM QUORVEL] INFO: MEFS1.InitComplete is 0x1, Status => Success."},
    {"never completes initialisation", [](sim::MeFirmware &Me, sim::SimPlatform &) { Me.InitCompletes = false; },
     EFI_TIMEOUT, 2000000 + 5000 * 1000, "[SMM QUORVEL] ERROR: Timeout when waiting for ME into normal"},
    {"still resetting after the initialisation wait", [](sim::MeFirmware &Me, sim::SimPlatform &) { Me.ResetInitUs = 3000000; },
     EFI_SUCCESS, 3000000, "[SMM QUORVEL] INFO: MEFS1.InitComplete is 0x0, Status => Time out."},
    {"resetting for longer than both waits", [](sim::MeFirmware &Me, sim::SimPlatform &) { Me.ResetInitUs = 8000000; },
     EFI_TIMEOUT, 2000000 + 5000 * 1000, "[SMM QUORVEL] ERROR: Timeout when waiting for ME into normal"},
    {"status unreadable", [](sim::MeFirmware &, sim::SimPlatform &S) { S.Me.Pmc.MeStatusGated = true; },
     EFI_UNSUPPORTED, 2000000, "[SMM QUORVEL] INFO: MEFS1.InitComplete is 0x0, Status => Time out."},
    {"not accepted", [](sim::MeFirmware &Me, sim::SimPlatform &) {
       // The ME answers but with a nonzero result. The sequence then carries on without a reset
       // and skips both waits, hence success after 0 us.
       Me.Inject(MkhiCommand::HmrfpoMeReset, Fault{Fault::Kind::Result, 1, 1});
     },
     EFI_SUCCESS, 0, "[SPS HECI MSG LIB] INFO: Pre-DID reset is not accepted by ME. Continue without reset"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::SimPlatform Sim;
    auto &Me = Sim.Me.Firmware;
    Sim.PowerOn();
    // Applied after PowerOn so that the change affects the reset under test and not the first
    // boot.
    C.Configure(Me, Sim);
    // Start-up may log the same lines; clearing keeps the count to those of the reset.
    Sim.Machine.Log.Clear();
    uint64_t Start = Sim.Machine.Clock.NowUs();
    EXPECT_EQ(C.Status, QV_FN(Sim, QuorvelHmrfpoMeReset)(Me.Nonce()));
    EXPECT_EQ(C.ElapsedUs, Sim.Machine.Clock.NowUs() - Start);
    EXPECT_EQ(1u, Sim.Machine.Log.Count(C.Line));
  }
}

TEST_F(HmrfpoTest, MeResetWithoutTransportStillRunsItsWaits) {
  Start();
  // The exchange reports success even when nothing reaches the ME, so the
  // sequence goes on to its waits and finds the ME as it was.
  EFI_GUID Guid = SPS_SMM_HECI_PROTOCOL_GUID;
  // Both the registered protocol and the module's cached pointer go, so neither a lookup nor the
  // old pointer finds a transport.
  Sim.Machine.SmmProtocols.Remove(Guid);
  Var<SPS_SMM_HECI_PROTOCOL *>("mSpsHeciProtocol") = nullptr;
  EXPECT_EQ(EFI_SUCCESS, MeReset(Me.Nonce()));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Send [HMRFPO_MERESET] request message => (Not started)"));
  EXPECT_EQ(1u, Count("[SPS HECI MSG LIB] ERROR: Pre-DID reset, no ACK. Continue without reset (Not started)"));
  EXPECT_EQ(0u, Me.MeResets());
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: MEFS1.InitComplete is 0x1, Status => Success."));
  // The ME was not reset and is still initialised and in normal state, so both waits end on their
  // first look.
  EXPECT_EQ(0u, ElapsedUs());
}

} // namespace
