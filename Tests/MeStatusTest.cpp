// ME status decoding: MEFS1/MEFS2 reads, the SPS mode, recovery, the PMC
// gate and the wait for initialisation.
#include "MeTestFixture.h"

namespace {

using metest::MeTest;

std::vector<std::string> DumpOf(UINT32 Mefs1, const char *Timeout) {
  auto F = [](const char *Format, UINT32 V) { return host::FormatPrint(Format, V); };
  return {
    std::string("[SPS ME LIB] ME Firmware init timeout value = ") + Timeout + "(sec.)",
    "[SPS ME LIB] ME Firmware init complete",
    F("[SPS ME LIB] INFO: ME Firmware Status #1 (0x%08x)", Mefs1),
    F("    [3:0] Current State               = 0x%x", Mefs1 & 0xF),
    F("      [4] Manufacturing Mode          = 0x%x", (Mefs1 >> 4) & 1),
    F("      [5] FPT or Factory Defaults Bad = 0x%x", (Mefs1 >> 5) & 1),
    F("    [8:6] Operating State             = 0x%x", (Mefs1 >> 6) & 7),
    F("      [9] Init Complete               = 0x%x", (Mefs1 >> 9) & 1),
    F("     [10] Recovery BUP Load Fault     = 0x%x", (Mefs1 >> 10) & 1),
    F("     [11] Update in Progress          = 0x%x", (Mefs1 >> 11) & 1),
    F("  [15:12] Error Code                  = 0x%x", (Mefs1 >> 12) & 0xF),
    F("  [19:16] Operating Mode              = 0x%x", (Mefs1 >> 16) & 0xF),
    F("  [23:20] ME Reset Count              = 0x%x", (Mefs1 >> 20) & 0xF),
    F("     [24] FDR Verification status     = 0x%x", (Mefs1 >> 24) & 1),
    F("  [31:25] Reserved                    = 0x%x", Mefs1 >> 25),
  };
}

TEST_F(MeTest, StatusOfANormalMeReadsOnlyMefs1) {
  Start();
  M.Bus.Trace = true;
  UINT32 Value = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetMeFwStatus)(&Value));
  EXPECT_EQ(0x000F0245u, Value);
  EXPECT_EQ((std::vector<std::string>{"[SPS ME LIB] INFO: ME Firmware Status : 0xf0245"}), Texts());
  EXPECT_EQ(DEBUG_INFO, Lines()[0].Level);
  for (const auto &A : Accesses('C')) EXPECT_NE(0xB0048u, A.Address) << "MEFS2 read outside recovery";
}

TEST_F(MeTest, StatusInRecoveryAlsoReadsTheCauseFromMefs2) {
  Me.BootInRecovery = true;
  Me.RecoveryCause = 3;
  Start();
  UINT32 Value = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetMeFwStatus)(&Value));
  EXPECT_EQ(0x000F0242u, Value);
  EXPECT_EQ((std::vector<std::string>{
              "[SPS ME CHIPSET LIB] INFO: ME Firmware Status #2: 0x00000300",
              "[SPS ME LIB] INFO: ME in Recovery mode. (Cause : 3)",
              "[SPS ME LIB] INFO: ME Firmware Status : 0xf0242",
            }),
            Texts());
}

TEST_F(MeTest, SpsModeNamesTheOperatingMode) {
  const struct {
    UINT8 OperatingMode;
    UINT32 Mode;
    const char *Line;
  } Cases[] = {
    {0, 0, "[SPS ME LIB] INFO: SPS ME Mode: Client Firmware(0)"},
    {2, 2, "[SPS ME LIB] INFO: SPS ME Mode: Debug Mode(2)"},
    {15, 15, "[SPS ME LIB] INFO: SPS ME Mode: SPS Firmware(f)"},
    {1, 255, "[SPS ME LIB] INFO: SPS ME Mode: Not SPS firmware(1)"},
    {14, 255, "[SPS ME LIB] INFO: SPS ME Mode: Not SPS firmware(e)"},
  };
  Start();
  for (const auto &C : Cases) {
    Me.OperatingMode = C.OperatingMode;
    M.Log.Clear();
    UINT32 Mode = 0x1234;
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetSpsMeMode)(&Mode));
    EXPECT_EQ(C.Mode, Mode);
    EXPECT_EQ((std::vector<std::string>{C.Line}), Texts());
  }
}

TEST_F(MeTest, StatusOperationsRefuseNullOutputs) {
  Start();
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, ReadMefs1)(nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, ReadMefs2)(nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, GetMeFwStatus)(nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, GetSpsMeMode)(nullptr));
  UINT8 Byte = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, WaitMeInitComplete)(nullptr, &Byte));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, WaitMeInitComplete)(&Byte, nullptr));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(0u, ElapsedUs());
}

TEST_F(MeTest, PmcGateKeepsEveryHeciRegisterUntouched) {
  Sim.Me.FunctionDisable.HiddenAtPowerOn[0] = true;
  Sim.Me.Pmc.MeStatusGated = true;
  Start();
  M.Bus.Trace = true;
  UINT32 Value = 0x5A5A5A5A;
  EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, ReadMefs1)(&Value));
  EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, ReadMefs2)(&Value));
  EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, GetMeFwStatus)(&Value));
  EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, GetSpsMeMode)(&Value));
  EXPECT_EQ(0x5A5A5A5Au, Value);
  EXPECT_EQ(4u, Sim.Me.Pmc.GateReads());
  EXPECT_EQ(0u, HeciConfigAccesses());
  EXPECT_EQ(0u, Sim.Me.FunctionDisable.Writes(0));
  EXPECT_TRUE(Lines().empty());

  // The wait has nothing to read and runs into its timeout (2 s by default).
  UINT8 InitComplete = 0, ErrorCode = 0;
  EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
  EXPECT_EQ(2000000u, ElapsedUs());
  EXPECT_EQ(0u, HeciConfigAccesses());
  EXPECT_EQ(0u, InitComplete);
}

TEST_F(MeTest, WithoutPwrmBaseTheGateCountsAsOpen) {
  const struct {
    const char *Name;
    bool Present;
    UINT32 PwrmBase;
  } Cases[] = {{"0:31:2 absent", false, 0xFE000000u}, {"PWRM base 0", true, 0}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::SimPlatform Sim;
    Sim.Me.Pmc.Present = C.Present;
    Sim.Me.Pmc.PwrmBase = C.PwrmBase;
    Sim.Me.Pmc.MeStatusGated = true;  // unreachable without a base
    Sim.PowerOn();
    Sim.Machine.Asserts.clear();
    UINT32 Value = 0;
    EXPECT_FALSE(QV_FN(Sim, PmcIsMeStatusGated)());
    EXPECT_TRUE(Sim.Machine.HasAssert("PchPwrmBase != 0"));
    EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, ReadMefs1)(&Value));
    EXPECT_EQ(Sim.Me.Firmware.Mefs1(), Value);
  }
}

TEST_F(MeTest, InitWaitOfAReadyMeDumpsMefs1AndKeepsTheCallersErrorCode) {
  // Every field but ErrorCode non-zero and the wider ones different from
  // their neighbours, InitComplete set.
  Me.Mefs1Override = 0xAB3F0F75u;
  Start();
  UINT8 InitComplete = 0, ErrorCode = 0x77;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
  EXPECT_EQ(1u, InitComplete);
  EXPECT_EQ(0x77u, ErrorCode);  // ErrorCode field 0: the out-parameter is left alone
  EXPECT_EQ(DumpOf(0xAB3F0F75u, "0x2"), TextsWithout("[SPS ME POLICY LIB]"));
  EXPECT_EQ(0u, ElapsedUs());
}

TEST_F(MeTest, InitWaitFollowsThePolicyTimeout) {
  const struct {
    const char *Name;
    bool Policy;
    UINT8 Timeout;
    uint64_t ExpectedUs;
    const char *Line;
  } Cases[] = {
    {"timeout 0: one read, one pause", true, 0, 1000, "[SPS ME LIB] ME Firmware init timeout value = 0x0(sec.)"},
    {"timeout 3", true, 3, 3000000, "[SPS ME LIB] ME Firmware init timeout value = 0x3(sec.)"},
    {"unset", true, 0xFF, 2000000, "[SPS ME LIB] ME Firmware init timeout value = 0x2(sec.)"},
    {"no policy", false, 0, 2000000, "[SPS ME LIB] ME Firmware init timeout value = 0x2(sec.)"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::SimPlatform Sim;
    Sim.Me.Firmware.InitCompletes = false;
    Sim.Policy.Record.MeInitTimeout = C.Timeout;
    if (!C.Policy) Sim.Policy.Publishing = sim::PolicyProducer::When::Never;
    Sim.PowerOn();
    Sim.Machine.Log.Clear();
    uint64_t Start = Sim.Machine.Clock.NowUs();
    UINT8 InitComplete = 0x55, ErrorCode = 0;
    EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
    EXPECT_EQ(C.ExpectedUs, Sim.Machine.Clock.NowUs() - Start);
    EXPECT_EQ(0x55u, InitComplete);
    EXPECT_EQ(1u, Sim.Machine.Log.Count(C.Line));
    EXPECT_EQ(0u, Sim.Machine.Log.Count("[SPS ME LIB] ME Firmware init complete"));
    EXPECT_TRUE(Sim.Machine.Log.Contains("[SPS ME LIB] INFO: ME Firmware Status #1 (0x000f0041)"));
  }
}

TEST_F(MeTest, InitWaitReportsTheMeErrorCode) {
  const struct {
    UINT8 Code;
    const char *Text;
  } Cases[] = {
    {1, "[SPS ME LIB] ERROR: ME firmware has experienced an uncategorized error."},
    {2, "[SPS ME LIB] ERROR: ME Firmware was disabled on this platform."},
    {3, "[SPS ME LIB] ERROR: ME  ME firmware stored in the system flash is not valid."},
    {9, nullptr},
  };
  Start();
  for (bool Complete : {true, false}) {
    for (const auto &C : Cases) {
      SCOPED_TRACE(testing::Message() << "code " << int(C.Code) << (Complete ? " complete" : " not complete"));
      Me.ErrorCode = C.Code;
      Me.Mefs1Override.reset();
      if (!Complete) Me.Mefs1Override = Me.Mefs1() & ~(1u << 9);
      Sim.Policy.Record.MeInitTimeout = 0;
      M.Log.Clear();
      UINT8 InitComplete = 0, ErrorCode = 0;
      EFI_STATUS Status = QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode);
      EXPECT_EQ(Complete ? EFI_SUCCESS : EFI_TIMEOUT, Status);
      EXPECT_EQ(C.Code, ErrorCode);
      std::string CodeLine = host::FormatPrint("[SPS ME LIB] ERROR: MEFS1 = 0x%04x", C.Code);
      EXPECT_EQ(1u, Count(CodeLine));
      EXPECT_EQ(DEBUG_ERROR, LevelOf(CodeLine));
      long At = IndexOf(CodeLine);
      if (C.Text != nullptr) {
        EXPECT_EQ(At + 1, IndexOf(C.Text));
        EXPECT_EQ(DEBUG_ERROR, LevelOf(C.Text));
      } else {
        EXPECT_EQ(static_cast<long>(Lines().size()) - 1, At);  // nothing after the code line
      }
    }
  }
}

TEST_F(MeTest, InitWaitEndsWhenTheMeComesBackFromReset) {
  Me.ResetInitUs = 250000;
  Start();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoMeReset)(Me.Nonce()));
  EXPECT_FALSE(Me.InitComplete());
  Settle();
  UINT8 InitComplete = 0, ErrorCode = 0;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
  EXPECT_EQ(1u, InitComplete);
  EXPECT_EQ(250000u, ElapsedUs());
  EXPECT_EQ(1u, Count("[SPS ME LIB] INFO: ME Firmware Status #1 (0x001f0245)"));  // reset count 1
}

} // namespace
