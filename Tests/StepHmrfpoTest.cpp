// The upgrade steps that talk to the ME: previous-update check, opening the
// ME region, lock verification and the final step.
#include "StepFixture.h"

#include <Library/DebugLib.h>
#include <Library/SpsPolicyLib.h>
#include <QuorvelHmrfpo.h>

namespace {

using namespace steptest;
using sim::MkhiCommand;

// Calls the steps that exchange messages with the simulated ME and checks their status, the
// messages the ME saw, the log and the module's shared state. The enable request carries the nonce
// from mNonceInfo; verification leaves its verdict in mContext.Progress, and the final step acts
// on that value. Tests seed this state by hand instead of running the steps before, so each step
// is checked alone. Observations and log are cleared just before a step wherever its messages or
// lines are counted, because start-up talks to the ME too.
class StepHmrfpoTest : public StepTest {
protected:
  // Advance comes from the caller, so a test can pass NULL or check the flag itself.
  EFI_STATUS Step(const char *Name, BOOLEAN *Advance) { return StepFn(Name)(This(), Advance); }
  /// Opens the ME region the way the update operation does.
  void OpenRegion() {
    NONCE_INFO Out{};
    // A failed ASSERT leaves only this helper; the calling test goes on, and its own checks then
    // fail as well.
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(+QV_VAR(Sim, mNonceInfo).Nonce, &Out));
    ASSERT_EQ(sim::HmrfpoState::Enabled, Me.Hmrfpo());
    // Drops the traces of the enable, so that the test sees only what its step logs and sends.
    Sim.Machine.Log.Clear();
    Me.ClearObservations();
  }
};

TEST_F(StepHmrfpoTest, PreviousUpdateCheckLooksAtMefs1Bits5And10) {
  struct Row {
    UINT32 Mefs1;
    EFI_STATUS Status;
  };
  // Against the good value 0x205, 0x225 adds 0x20, which is bit 5, and 0x605 adds 0x400, which is
  // bit 10. Either bit alone is enough for EFI_DEVICE_ERROR.
  const Row Rows[] = {
      {0x000F0205, EFI_SUCCESS},
      {0x000F0225, EFI_DEVICE_ERROR},  // FPT bad
      {0x000F0605, EFI_DEVICE_ERROR},  // recovery boot-loader load fault
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Mefs1);
    Sim.Machine.Log.Clear();
    Me.Mefs1Override = R.Mefs1;
    BOOLEAN Advance = FALSE;
    EXPECT_EQ(R.Status, Step("QuorvelVerifyPreviousUpdate", &Advance));
    EXPECT_EQ(TRUE, Advance);
    char Status[64];
    std::snprintf(Status, sizeof Status, "[SPS ME LIB] INFO: ME Firmware Status : 0x%x", R.Mefs1);
    std::vector<std::string> Expected = {
        "[SMM QUORVEL] INFO: Quorvel Progress - Verify Previous Update...Start.",
        Status,
        "[SMM QUORVEL] INFO: Get MEFS1 register status => (Success).",
    };
    if (R.Status != EFI_SUCCESS) Expected.push_back("[SMM QUORVEL] INFO: The previous update attempt was interrupted.");
    Expected.push_back("[SMM QUORVEL] INFO: Quorvel Progress - Verify Previous Update...End.");
    std::vector<std::string> Got;
    for (const auto &L : Sim.Machine.Log.Lines()) Got.push_back(L.Text);
    // Compares the whole log in order, so an additional or missing line fails too. The End line is
    // expected on the error rows as well.
    EXPECT_EQ(Expected, Got);
  }
}

TEST_F(StepHmrfpoTest, PreviousUpdateCheckPassesOnAFailedStatusRead) {
  Me.Mefs1Override = 0x000F0625;  // both bits, never seen
  Sim.Me.Pmc.MeStatusGated = true;
  BOOLEAN Advance = FALSE;
  // The status of the failed read is returned as it is. EFI_DEVICE_ERROR is kept for a register
  // that was read and has one of the bits set.
  EXPECT_EQ(EFI_UNSUPPORTED, Step("QuorvelVerifyPreviousUpdate", &Advance));
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: Get MEFS1 register status => (Unsupported)."));
  EXPECT_FALSE(Logged("[SMM QUORVEL] INFO: The previous update attempt was interrupted."));
  // With a NULL argument the Start line still comes first.
  Sim.Machine.Log.Clear();
  EXPECT_EQ(EFI_INVALID_PARAMETER, Step("QuorvelVerifyPreviousUpdate", nullptr));
  // One line in all: the argument check sits between the Start line and the register read.
  ASSERT_EQ(1u, Sim.Machine.Log.Lines().size());
  EXPECT_EQ("[SMM QUORVEL] INFO: Quorvel Progress - Verify Previous Update...Start.", Sim.Machine.Log.Lines()[0].Text);
}

TEST_F(StepHmrfpoTest, OpenMeRegionSendsEnableOnlyWhenLocked) {
  ASSERT_EQ(sim::HmrfpoState::Locked, Me.Hmrfpo());  // locked by the module at start-up
  // Forgets the messages of the start-up lock, so that the requests below are the step's own.
  Me.ClearObservations();
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_SUCCESS, Step("QuorvelOpenMeRegion", &Advance));
  EXPECT_EQ(TRUE, Advance);
  // One enable sequence (its first attempt succeeds) with the stored nonce.
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 0)"));
  EXPECT_FALSE(Logged("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 1)"));
  const auto Enables = Me.RequestsOf(MkhiCommand::HmrfpoEnable);
  // Without this the loop would pass on an empty list. The number of requests is left open, since
  // only the attempts are fixed, by the log.
  ASSERT_FALSE(Enables.empty());
  for (const auto &E : Enables) {
    // The nonce is read at byte 4 of the request and has to match both the module's stored copy
    // and the one the ME holds.
    EXPECT_EQ(+QV_VAR(Sim, mNonceInfo).Nonce, E.U64At(4));
    EXPECT_EQ(Me.Nonce(), E.U64At(4));
  }
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: QuorvelHmrfpoEnable => (Success)(0)"));
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: SPS ME HMRFPO_ENEABLE success. ME region is open."));
  EXPECT_EQ(sim::HmrfpoState::Enabled, Me.Hmrfpo());

  // Already open: nothing is sent.
  Me.ClearObservations();
  // The step asks for the state on each run, and an open region is a success without a new enable.
  EXPECT_EQ(EFI_SUCCESS, Step("QuorvelOpenMeRegion", &Advance));
  EXPECT_EQ(0u, Me.Count(MkhiCommand::HmrfpoEnable));
  EXPECT_EQ(1u, Me.Count(MkhiCommand::HmrfpoGetStatus));
}

TEST_F(StepHmrfpoTest, OpenMeRegionRefusals) {
  struct Row {
    const char *Case;
    EFI_STATUS Status;
    const char *Line;
    size_t Enables;
  };
  const Row Rows[] = {
      {"disabled", EFI_ACCESS_DENIED, "[SMM QUORVEL] ERROR: SPS ME HMRFPO in Disabled state.", 0},
      {"enable refused", EFI_ACCESS_DENIED, "[SMM QUORVEL] ERROR: SPS ME HMRFPO_ENEABLE fail. ME region is not open.",
       QUORVEL_HMRFPO_ATTEMPTS},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    Boot();
    if (std::string(R.Case) == "disabled") {
      // Restarts the ME alone. The module does not start again and so does not repeat its lock,
      // which leaves the state the step must refuse.
      Me.Restart();
    } else {
      // The refusal has to last through all attempts, or a retry would open the region;
      // ClearFaults lifts it at the end of the row.
      Me.Inject(MkhiCommand::HmrfpoEnable, {sim::MeFirmware::Fault::Kind::Result, 0x01, -1});
    }
    Me.ClearObservations();
    Sim.Machine.Log.Clear();
    BOOLEAN Advance = FALSE;
    EXPECT_EQ(R.Status, Step("QuorvelOpenMeRegion", &Advance));
    EXPECT_EQ(TRUE, Advance);
    // Only checks whether anything was sent; the number of attempts is taken from the log next.
    EXPECT_EQ(R.Enables == 0, Me.Count(MkhiCommand::HmrfpoEnable) == 0);
    // Adds up the lines for attempts 0 to 2. If QUORVEL_HMRFPO_ATTEMPTS grows beyond 3, this sum
    // needs further terms.
    EXPECT_EQ(R.Enables, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 0)") +
                             Sim.Machine.Log.Count("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 1)") +
                             Sim.Machine.Log.Count("[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = 2)"));
    EXPECT_TRUE(Logged(R.Line));
    for (const auto &L : Sim.Machine.Log.Lines()) {
      if (L.Text == R.Line) {
        EXPECT_EQ(DEBUG_ERROR, L.Level);
      }
    }
    Me.ClearFaults();
  }
}

// With no reply to the status query the state is unknown, so the step must not send an enable. The
// error has to differ from EFI_ACCESS_DENIED, which stands for a state or an answer that refuses
// access.
TEST_F(StepHmrfpoTest, OpenMeRegionReturnsAFailedStatusExchange) {
  Me.Inject(MkhiCommand::HmrfpoGetStatus, {sim::MeFirmware::Fault::Kind::NoReply, 0, -1});
  Me.ClearObservations();
  BOOLEAN Advance = FALSE;
  const EFI_STATUS Status = Step("QuorvelOpenMeRegion", &Advance);
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_NE(EFI_ACCESS_DENIED, Status);
  EXPECT_EQ(0u, Me.Count(MkhiCommand::HmrfpoEnable));
}

TEST_F(StepHmrfpoTest, VerifyNewImageSetsTheVerdict) {
  for (bool Verifies : {true, false}) {
    SCOPED_TRACE(Verifies);
    Boot();
    Me.LockVerifies = Verifies;
    OpenRegion();
    NONCE_INFO Before = QV_VAR(Sim, mNonceInfo);
    // A value that is neither verdict, so the step has to overwrite it in both passes.
    Ctx().Progress = 0x33;
    BOOLEAN Advance = FALSE;
    EXPECT_EQ(Verifies ? EFI_SUCCESS : EFI_ABORTED, Step("QuorvelVerifyNewImage", &Advance));
    EXPECT_EQ(TRUE, Advance);
    EXPECT_EQ(Verifies ? QUORVEL_PROGRESS_VERIFY_PASSED : QUORVEL_PROGRESS_VERIFY_FAILED, +Ctx().Progress);
    EXPECT_EQ(Verifies ? FALSE : TRUE, Ctx().VerifyFailed);
    // Stays FALSE even when the lock verifies: a passed check shows only in Progress until the
    // final step records it.
    EXPECT_EQ(FALSE, Ctx().NewImageVerified);
    EXPECT_TRUE(Logged(Verifies ? "[SMM QUORVEL] INFO: QuorvelHmrfpoLock => (Success)(0)"
                                : "[SMM QUORVEL] INFO: QuorvelHmrfpoLock => (Not Ready)(1)"));
    EXPECT_EQ(Verifies, Logged("[SMM QUORVEL] INFO: New Image is valid."));
    // What the lock returns is not stored.
    EXPECT_EQ(0, std::memcmp(&Before, &QV_VAR(Sim, mNonceInfo), sizeof Before));
    Me.LockVerifies = true;
  }
}

TEST_F(StepHmrfpoTest, FinalStepRecordsOnlyAPassedVerification) {
  struct Row {
    UINT8 FlagEnable;
    UINT64 Progress;
    bool Records;
  };
  // Only Progress 0x3E is recorded. With the policy flag off the context still moves to done, but
  // CMOS is not touched. The last two rows keep their Progress, and the step returns EFI_SUCCESS
  // all the same.
  const Row Rows[] = {{1, 0x3E, true}, {0, 0x3E, true}, {1, 0x3D, false}, {1, 0x35, false}};
  for (const Row &R : Rows) {
    // Puts both inputs into one decimal number: 0x3E with the flag on shows as 62 * 10 + 1 = 621.
    SCOPED_TRACE(R.Progress * 10 + R.FlagEnable);
    Sim.Policy.Record.UpgradedFlagEnable = R.FlagEnable;
    Boot();
    Sim.Cmos.ClearWrites();
    // Starts from zero, so a flag found afterwards can only come from the step.
    Sim.Cmos.SetByte(0x40, 0);
    Ctx().Progress = R.Progress;
    BOOLEAN Advance = FALSE;
    EXPECT_EQ(EFI_SUCCESS, Step("QuorvelFinalStep", &Advance));
    EXPECT_EQ(TRUE, Advance);
    EXPECT_EQ(R.Records ? QUORVEL_PROGRESS_UPGRADE_DONE : R.Progress, +Ctx().Progress);
    EXPECT_EQ(R.Records ? TRUE : FALSE, Ctx().NewImageVerified);
    const bool Flag = R.Records && R.FlagEnable;
    EXPECT_EQ(Flag, Logged("[SMM QUORVEL] INFO: Notify SPS PEI Module that SPS ME FW has been upgraded!"));
    EXPECT_EQ(Flag ? SPS_ME_UPGRADED_FLAG : 0, Sim.Cmos.Byte(0x40));
    if (!Flag) {
      // Not even a zero may be written when there is nothing to report.
      EXPECT_TRUE(Sim.Cmos.Writes().empty());
    }
  }
}

TEST_F(StepHmrfpoTest, NullArgumentsAreRefused) {
  BOOLEAN Advance = FALSE;
  for (const char *Name : {"QuorvelVerifyPreviousUpdate", "QuorvelOpenMeRegion", "QuorvelVerifyNewImage", "QuorvelFinalStep"}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(EFI_INVALID_PARAMETER, StepFn(Name)(nullptr, &Advance));
    EXPECT_EQ(EFI_INVALID_PARAMETER, StepFn(Name)(This(), nullptr));
  }
  // The argument check comes before any effect: the region is not opened, and Progress keeps its
  // start value of 0.
  EXPECT_EQ(0u, Me.Count(MkhiCommand::HmrfpoEnable));
  EXPECT_EQ(0u, +Ctx().Progress);
}

} // namespace
