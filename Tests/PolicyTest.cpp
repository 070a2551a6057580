// The policy snapshot, its getters and defaults, and the CMOS upgraded flag.
#include <Library/DebugLib.h>
#include <Library/SpsPolicyLib.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how the module takes its copy of the SPS policy and what its getters return from it. A
// test usually sets the producer's record and publishing mode, powers the simulated platform on,
// calls module functions through QV_FN, then compares results, log lines and CMOS writes. Order
// matters: record changes made before the snapshot shape what the getters return, while later ones
// must have no effect. The snapshot can be taken at start-up, at the policy event or by the first
// getter.
const char kLocateError[] = "[SMM SPS POLICY LIB] ERROR: Locate SPS Policy Protocol => (Not Found)";
// Neither text contains the other, because "CallbackFunction()" sits in the middle, so counts of
// the two stay separate.
const char kCallbackError[] = "[SMM SPS POLICY LIB] ERROR: CallbackFunction() Locate SPS Policy Protocol => (Not Found)";

class PolicyTest : public ::testing::Test {
protected:
  // gtest builds a new fixture for each test. Power-on is left to the test body so that the policy
  // can be set up first.
  sim::SimPlatform Sim;
  EFI_GUID PolicyGuid = SPS_POLICY_PROTOCOL_GUID;
};

TEST_F(PolicyTest, WithoutPolicyEveryGetterGivesItsDefaultAndTheServiceIsOff) {
  Sim.Policy.Publishing = sim::PolicyProducer::When::Never;
  EXPECT_EQ(EFI_UNSUPPORTED, Sim.PowerOn());
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: Quorvel => Not Supported"));
  EXPECT_EQ(nullptr, Sim.QuorvelProtocol());

  EXPECT_FALSE(QV_FN(Sim, GetUpgradedFlagEnable)());
  EXPECT_FALSE(QV_FN(Sim, GetMeHmrfpoEnable)());
  EXPECT_FALSE(QV_FN(Sim, GetMeHmrfpoLock)());
  EXPECT_EQ(0, QV_FN(Sim, GetQuorvelSupport)());
  EXPECT_EQ(0, QV_FN(Sim, GetProtectDescriptorRegion)());
  EXPECT_EQ(0, QV_FN(Sim, GetProtectMeRegion)());
  EXPECT_EQ(0, QV_FN(Sim, GetApWaiting)());
  EXPECT_EQ(0, QV_FN(Sim, GetAllowDowngrade)());
  // Unlike the byte getters above, the timeout falls back to 0xFF, so a caller can tell "no
  // policy" from a timeout of zero.
  EXPECT_EQ(0xFF, QV_FN(Sim, GetMeInitTimeout)());
  // An arbitrary starting value: if either failing getter wrote to its output, the check after
  // them would see it change.
  UINT32 Value = 0x1234;
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, GetFallbackFactoryDefaultLimit)(&Value));
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, GetFallbackFactoryDefaultLimitDual)(&Value));
  EXPECT_EQ(0x1234u, Value);  // untouched
  // Drops whatever power-on wrote, so the empty check below judges the store call alone.
  Sim.Cmos.ClearWrites();
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, StoreUpgradedFlagToCmos)());
  EXPECT_TRUE(Sim.Cmos.Writes().empty());
  // Every attempt to find the policy is reported.
  EXPECT_GE(Sim.Machine.Log.Count(kLocateError), 10u);
  for (const auto &L : Sim.Machine.Log.Lines()) {
    if (L.Text == kLocateError) {
      EXPECT_EQ(DEBUG_ERROR, L.Level);
    }
  }
}

TEST_F(PolicyTest, SnapshotTakenAtStartIsFrozen) {
  Sim.Policy.Record.ApWaiting = 1;
  Sim.Policy.Record.AllowDowngrade = 0;
  Sim.Policy.Record.MeInitTimeout = 3;
  Sim.Policy.Record.FallbackFactoryDefaultLimit = 0x20000;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  // This matches the prefix of the locate errors but not "SPS ME POLICY LIB", which the getters'
  // own lines carry.
  EXPECT_FALSE(Sim.Machine.Log.Contains("SPS POLICY LIB"));

  // The producer changes its record after the snapshot: nothing changes.
  Sim.Policy.Record.ApWaiting = 0;
  Sim.Policy.Record.AllowDowngrade = 1;
  // Not set before power-on, so the 1 expected below comes from the record's initial value.
  Sim.Policy.Record.QuorvelSupport = 0;
  Sim.Policy.Record.MeInitTimeout = 9;
  Sim.Policy.Record.FallbackFactoryDefaultLimit = 0x1;
  EXPECT_EQ(1, QV_FN(Sim, GetApWaiting)());
  EXPECT_EQ(0, QV_FN(Sim, GetAllowDowngrade)());
  EXPECT_EQ(1, QV_FN(Sim, GetQuorvelSupport)());
  EXPECT_EQ(3, QV_FN(Sim, GetMeInitTimeout)());
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SPS ME POLICY LIB] INFO: ME initializing timeout value: 0x3(sec.)"));
  UINT32 Limit = 0;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, GetFallbackFactoryDefaultLimit)(&Limit));
  EXPECT_EQ(0x20000u, Limit);
}

TEST_F(PolicyTest, PolicyPublishedLaterIsTakenAtTheEventSignal) {
  Sim.Policy.Publishing = sim::PolicyProducer::When::Later;
  Sim.Policy.Record.ApWaiting = 7;
  Sim.PowerOn();  // no policy at the entry yet: the service is off for this boot
  // Must be an ASSERT: front() on an empty list below would be undefined.
  ASSERT_EQ(1u, Sim.Machine.Events.Count());
  const auto &Event = *Sim.Machine.Events.Events().front();
  EXPECT_EQ(EVT_NOTIFY_SIGNAL, Event.Type);
  EXPECT_EQ(static_cast<EFI_TPL>(TPL_CALLBACK), Event.Tpl);
  EXPECT_TRUE(Event.HasGroup);
  EXPECT_TRUE(host::GuidEqual(PolicyGuid, Event.Group));
  Sim.Policy.Publish(Sim.Machine);
  EXPECT_FALSE(Sim.Machine.Log.Contains("CallbackFunction()"));
  // Changed before any getter is called: had the signal not taken the snapshot, the getter would
  // read 0 here instead of 7.
  Sim.Policy.Record.ApWaiting = 0;
  EXPECT_EQ(7, QV_FN(Sim, GetApWaiting)());
  // Later signals do nothing once the snapshot exists.
  Sim.Machine.Events.Signal(PolicyGuid);
  EXPECT_EQ(7, QV_FN(Sim, GetApWaiting)());
}

TEST_F(PolicyTest, SignalWithoutProducerReportsTheCallbackFailure) {
  Sim.Policy.Publishing = sim::PolicyProducer::When::Never;
  Sim.PowerOn();
  Sim.Machine.Events.Signal(PolicyGuid);
  EXPECT_EQ(1u, Sim.Machine.Log.Count(kCallbackError));
}

TEST_F(PolicyTest, FirstGetterTakesTheSnapshotItself) {
  Sim.Policy.Publishing = sim::PolicyProducer::When::Later;
  Sim.Policy.Record.AllowDowngrade = 5;
  Sim.PowerOn();
  EFI_HANDLE Handle = nullptr;
  Sim.Machine.BootProtocols.Install(&Handle, PolicyGuid, &Sim.Policy.Record);  // installed, not signalled
  EXPECT_EQ(5, QV_FN(Sim, GetAllowDowngrade)());
  // The second read still gives 5, so the first getter stored a snapshot rather than reading the
  // live record.
  Sim.Policy.Record.AllowDowngrade = 0;
  EXPECT_EQ(5, QV_FN(Sim, GetAllowDowngrade)());
}

// A producer that installs the protocol with no record behind it: the line
// and the result both say not found, and the getters give their defaults.
TEST_F(PolicyTest, PolicyFoundWithoutARecordIsNotFound) {
  Sim.Policy.Publishing = sim::PolicyProducer::When::Never;
  EXPECT_EQ(EFI_UNSUPPORTED, Sim.PowerOn());
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Sim.Machine.BootProtocols.Install(&Handle, PolicyGuid, nullptr));
  // Power-on has already logged failed lookups; without clearing them the comparison with a single
  // line would fail.
  Sim.Machine.Log.Clear();
  SPS_POLICY_PROTOCOL *Policy = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, GetSpsPolicy)(&Policy));
  // Compares the whole log, not just a count, so an extra line from the lookup fails too.
  EXPECT_EQ(std::vector<std::string>{kLocateError}, [&] {
    std::vector<std::string> Lines;
    for (const auto &L : Sim.Machine.Log.Lines()) Lines.push_back(L.Text);
    return Lines;
  }());
  EXPECT_EQ(0xFF, QV_FN(Sim, GetMeInitTimeout)());
  EXPECT_FALSE(Sim.Machine.Log.Contains("(Success)"));
}

TEST_F(PolicyTest, BitsAndBytesCountAsOnWhenNotZero) {
  // Flags 0x02 and 0x80 show that bits other than the lowest count as on. 0xFFFFFF9F is all ones
  // without 0x60, the two HMRFPO bits together.
  struct Case {
    UINT8 Flag;
    UINT32 Features;
    bool FlagOn, EnableOn, LockOn;
  } Cases[] = {
    {0x00, 0, false, false, false},
    {0x02, SPS_POLICY_ME_HMRFPO_ENABLE, true, true, false},
    {0x80, SPS_POLICY_ME_HMRFPO_LOCK, true, false, true},
    {0x01, 0xFFFFFF9Fu, true, false, false},  // every other bit of the field is ignored
  };
  for (const auto &C : Cases) {
    // Each row needs its own platform because a snapshot is frozen once taken. The fixture's Sim
    // stays powered off here, since two platforms cannot hold the module image at once.
    sim::SimPlatform S;
    S.Policy.Record.UpgradedFlagEnable = C.Flag;
    S.Policy.Record.MeFeatures.Uint32 = C.Features;
    S.PowerOn();
    // Compared with FALSE rather than TRUE, so any nonzero result passes.
    EXPECT_EQ(C.FlagOn, QV_FN(S, GetUpgradedFlagEnable)() != FALSE);
    EXPECT_EQ(C.EnableOn, QV_FN(S, GetMeHmrfpoEnable)() != FALSE);
    EXPECT_EQ(C.LockOn, QV_FN(S, GetMeHmrfpoLock)() != FALSE);
    EXPECT_TRUE(S.Machine.Log.Contains(std::string("[SPS ME POLICY LIB] INFO: ME HMRFPO ENABLE setting: 0x") +
                                       (C.EnableOn ? "1" : "0")));
  }
}

TEST_F(PolicyTest, UpgradedFlagGoesIndexPortFirstThenDataPort) {
  Sim.Policy.Record.CmosIndexPort = 0x72;
  Sim.Policy.Record.CmosDataPort = 0x73;
  // The highest offset accepted; 0x80 is refused in the next test.
  Sim.Policy.Record.CmosOffset = 0x7F;
  Sim.PowerOn();
  Sim.Cmos.ClearWrites();
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, StoreUpgradedFlagToCmos)());
  ASSERT_EQ(2u, Sim.Cmos.Writes().size());
  EXPECT_EQ(0x72, Sim.Cmos.Writes()[0].Port);
  EXPECT_EQ(0x7F, Sim.Cmos.Writes()[0].Value);
  EXPECT_EQ(0x73, Sim.Cmos.Writes()[1].Port);
  EXPECT_EQ(0xF1, Sim.Cmos.Writes()[1].Value);
  // Through this port pair, offset 0x7F lands in the upper half of the simulated CMOS: 0x80 | 0x7F
  // = 0xFF.
  EXPECT_EQ(0xF1, Sim.Cmos.Byte(0x80 | 0x7F));
  std::vector<std::string> Expected = {
    "[SPS ME POLICY LIB] INFO: CMOS Index Port: 0x72",
    "                          CMOS Data  Port: 0x73",
    "                          CMOS Offset    : 0x7f",
    "[SPS ME POLICY LIB] INFO: Store SPS ME upgraded flag to CMOS",
  };
  const auto &Lines = Sim.Machine.Log.Lines();
  // Guards the unsigned subtraction below, which would wrap if the log held fewer than four lines.
  ASSERT_GE(Lines.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I) {
    EXPECT_EQ(Expected[I], Lines[Lines.size() - Expected.size() + I].Text);
  }
}

TEST_F(PolicyTest, UpgradedFlagOffsetAbove7FIsRefusedWithoutTouchingAPort) {
  Sim.Policy.Record.CmosOffset = 0x80;
  Sim.PowerOn();
  Sim.Cmos.ClearWrites();
  // Switched on after power-on, so start-up's own port accesses are not recorded.
  Sim.Machine.Bus.Trace = true;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, StoreUpgradedFlagToCmos)());
  EXPECT_TRUE(Sim.Cmos.Writes().empty());
  for (const auto &A : Sim.Machine.Bus.Accesses) {
    EXPECT_NE('I', A.Kind);
  }
  EXPECT_EQ(1u, Sim.Machine.Log.Count(
                  "[SPS ME POLICY LIB] ERROR: Offset of SPS ME upgraded flag is invalid, unsupported!"));
}

} // namespace
