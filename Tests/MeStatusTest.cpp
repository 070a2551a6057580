// ME status decoding: MEFS1/MEFS2 reads, the SPS mode, recovery, the PMC
// gate and the wait for initialisation.
#include "MeTestFixture.h"

#include <Library/IoLib.h>
#include <Library/PchCycleDecodingLib.h>
#include <Library/PciCf8Lib.h>

namespace {

using metest::MeTest;

// Builds the log a successful wait must leave, line by line and in order. The "init complete" line
// is always included, so a wait that times out can't be compared with it. Timeout is the text as
// printed, with its 0x prefix.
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

// 0xF0245 splits into operating mode 15, init complete 1, operating state 1 and current state 5,
// with error code 0.
TEST_F(MeTest, StatusOfANormalMeReadsOnlyMefs1) {
  Start();
  // Accesses are recorded only while the trace is on; without it the loop below would have nothing
  // to check and would pass.
  M.Bus.Trace = true;
  UINT32 Value = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetMeFwStatus)(&Value));
  EXPECT_EQ(0x000F0245u, Value);
  EXPECT_EQ((std::vector<std::string>{"[SPS ME LIB] INFO: ME Firmware Status : 0xf0245"}), Texts());
  EXPECT_EQ(DEBUG_INFO, Lines()[0].Level);
  // 0xB0048 is device 22 shifted left by 15 (0xB0000) plus register 0x48, function 0 of bus 0.
  for (const auto &A : Accesses('C')) EXPECT_NE(0xB0048u, A.Address) << "MEFS2 read outside recovery";
}

// The recovery settings go in before Start, whose ME restart brings them into effect. Current
// state is then 2 instead of 5, and cause 3 shows up in MEFS2 as 0x300, so it sits from bit 8
// upwards. The MEFS2 lines must come before the final status line.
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

// Only modes 0, 2 and 15 are passed through. The others tried here come back as 255, while the log
// line still shows the raw mode in hex, such as e for 14.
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
    // Changed without a restart: the model's status word follows the field at once, so one
    // platform serves all the cases.
    Me.OperatingMode = C.OperatingMode;
    M.Log.Clear();
    // Differs from every expected mode, so an output that was never written fails the comparison.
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
  // Each pointer is null in turn, so checking just one of them would not be enough.
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, WaitMeInitComplete)(nullptr, &Byte));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, WaitMeInitComplete)(&Byte, nullptr));
  // The refusal has to come before any logging or polling, hence an empty log and a clock that has
  // not moved.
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
  // One variable goes through all four calls, so the pattern surviving shows that none of them
  // wrote its output.
  EXPECT_EQ(0x5A5A5A5Au, Value);
  // One gate read per call: each operation asks the PMC afresh and does not rely on an earlier
  // answer.
  EXPECT_EQ(4u, Sim.Me.Pmc.GateReads());
  EXPECT_EQ(0u, HeciConfigAccesses());
  // HECI1 starts hidden, and a closed gate must stop the readers before they try to change that.
  EXPECT_EQ(0u, Sim.Me.FunctionDisable.Writes(0));
  EXPECT_TRUE(Lines().empty());

  // The wait has nothing to read and runs into its timeout (2 s by default).
  UINT8 InitComplete = 0, ErrorCode = 0;
  EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
  // Time still counts from Start, so exactly 2,000,000 us also proves that the four refused calls
  // above did not wait.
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
    // Hides the fixture's platform: each case needs its own PMC settings in place before power-on,
    // and QV_FN below then works on this one.
    sim::SimPlatform Sim;
    Sim.Me.Pmc.Present = C.Present;
    Sim.Me.Pmc.PwrmBase = C.PwrmBase;
    Sim.Me.Pmc.MeStatusGated = true;  // unreachable without a base
    Sim.PowerOn();
    // Power-on may raise the same assert, so the list is emptied to tie the check below to this
    // one call.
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
  // A value the ME does not report, so any write to the out-parameter would show.
  UINT8 InitComplete = 0, ErrorCode = 0x77;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
  EXPECT_EQ(1u, InitComplete);
  EXPECT_EQ(0x77u, ErrorCode);  // ErrorCode field 0: the out-parameter is left alone
  // In this word the operating state is 5, the operating mode 15, the reset count 3 and the
  // reserved field 0x55, so a wrong shift or mask changes a line. The policy getter's own lines
  // are filtered out, and the rest must match exactly.
  EXPECT_EQ(DumpOf(0xAB3F0F75u, "0x2"), TextsWithout("[SPS ME POLICY LIB]"));
  // Init complete is already set at the first read, so the wait returns without a pause.
  EXPECT_EQ(0u, ElapsedUs());
}

// Policy value 0xFF and a missing policy both fall back to 2 seconds, whereas 0 is a real setting:
// one read, then a single pause of 1000 us before the timeout.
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
    // Set before PowerOn, so that no policy ever gets published during start-up.
    if (!C.Policy) Sim.Policy.Publishing = sim::PolicyProducer::When::Never;
    Sim.PowerOn();
    Sim.Machine.Log.Clear();
    // ElapsedUs would read the clock of the fixture's platform, not of this local one.
    uint64_t Start = Sim.Machine.Clock.NowUs();
    UINT8 InitComplete = 0x55, ErrorCode = 0;
    EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
    EXPECT_EQ(C.ExpectedUs, Sim.Machine.Clock.NowUs() - Start);
    // On a timeout InitComplete is left as the caller had it, so callers must go by the returned
    // status.
    EXPECT_EQ(0x55u, InitComplete);
    EXPECT_EQ(1u, Sim.Machine.Log.Count(C.Line));
    EXPECT_EQ(0u, Sim.Machine.Log.Count("[SPS ME LIB] ME Firmware init complete"));
    // The dump is printed on a timeout too. 0xf0041 has bit 9 clear, and its current state is 1.
    EXPECT_TRUE(Sim.Machine.Log.Contains("[SPS ME LIB] INFO: ME Firmware Status #1 (0x000f0041)"));
  }
}

// The error code is reported whether or not initialisation completed; the returned status depends
// on the init complete bit alone.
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
      // Must come before the next line: Mefs1() returns the override while one is set, which would
      // carry over the previous case's error code.
      Me.Mefs1Override.reset();
      // Clears just bit 9, init complete, and leaves the error code in place.
      if (!Complete) Me.Mefs1Override = Me.Mefs1() & ~(1u << 9);
      // Limits the cases that never complete to one read and one pause.
      Sim.Policy.Record.MeInitTimeout = 0;
      M.Log.Clear();
      UINT8 InitComplete = 0, ErrorCode = 0;
      EFI_STATUS Status = QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode);
      EXPECT_EQ(Complete ? EFI_SUCCESS : EFI_TIMEOUT, Status);
      EXPECT_EQ(C.Code, ErrorCode);
      // The line prints the error code field by itself, not the whole register: code 9 gives
      // 0x0009.
      std::string CodeLine = host::FormatPrint("[SPS ME LIB] ERROR: MEFS1 = 0x%04x", C.Code);
      EXPECT_EQ(1u, Count(CodeLine));
      EXPECT_EQ(DEBUG_ERROR, LevelOf(CodeLine));
      long At = IndexOf(CodeLine);
      // A known code has its explanation directly after the code line; 9 has no text.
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
  // Makes sure the reset is really under way, otherwise the wait below would succeed at once and
  // prove nothing.
  EXPECT_FALSE(Me.InitComplete());
  // Drops the log and the time of the reset request, so that ElapsedUs covers the wait alone.
  Settle();
  UINT8 InitComplete = 0, ErrorCode = 0;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, WaitMeInitComplete)(&InitComplete, &ErrorCode));
  EXPECT_EQ(1u, InitComplete);
  // The wait ends as soon as the ME is back, after 250 ms and not at the 2 second limit.
  EXPECT_EQ(250000u, ElapsedUs());
  EXPECT_EQ(1u, Count("[SPS ME LIB] INFO: ME Firmware Status #1 (0x001f0245)"));  // reset count 1
}

} // namespace

namespace {

// One pass over everything the MEFS1 poll and its neighbours read: the PWRM
// base, the gate, HECI1's configuration space at every width (within and
// across dwords), the module's own readers, and the D0i3 register through
// a BAR that is switched on and then moved. With the bus traced, each read
// of the pass must show in the trace, with the value it returned.
std::vector<UINT64> PollReadings(sim::SimPlatform &Sim) {
  // The order of the pushes is a contract with the test below, which checks by index: 0-1 PWRM
  // base, 2-3 gate, 4-13 configuration space, 14-16 the module's readers, 17-21 D0i3. A reading
  // added or moved here shifts those indices.
  host::Buses &Bus = Sim.Machine.Bus;
  std::vector<UINT64> Out;
  auto Direct = [&](UINT32 Value) {
    if (Bus.Trace) {
      EXPECT_FALSE(Bus.Accesses.empty());
      // EXPECT_FALSE does not stop the test, so back() needs its own guard against an empty trace.
      if (!Bus.Accesses.empty()) {
        EXPECT_EQ(Value, Bus.Accesses.back().Value);
      }
    }
    Out.push_back(Value);
  };
  auto Counted = [&](size_t Before, size_t Reads) {
    if (Bus.Trace) {
      EXPECT_EQ(Before + Reads, Bus.Accesses.size());
    }
  };
  UINT32 Base = 0;
  size_t Before = Bus.Accesses.size();
  Out.push_back(static_cast<UINT64>(PchPwrmBaseGet(&Base)));
  Out.push_back(Base);
  // With 0:31:2 absent the getter gives up after one access; otherwise a second one fetches the
  // base.
  Counted(Before, Sim.Me.Pmc.Present ? 2 : 1);
  // The low 16 bits of the base are dropped. With base 0 this leaves the bare register offset,
  // where nothing answers.
  const UINT64 Gate = static_cast<UINT64>(Sim.Me.Pmc.PwrmBase & 0xFFFF0000u) + sim::PowerManagementController::kGateRegister;
  // The second read can use the device remembered from the first, so both ways are covered.
  for (int Twice = 0; Twice < 2; ++Twice) {
    Before = Bus.Accesses.size();
    Direct(MmioRead32(Gate));
    Counted(Before, 1);
  }
  // 0x3E and 0x46 are four bytes wide and straddle a dword boundary, the latter taking its upper
  // half from MEFS2 at 0x48. Each still counts as one access.
  const struct {
    UINT32 Register;
    unsigned Width;
  } Config[] = {{0x00, 2}, {0x02, 2}, {0x00, 4}, {0x40, 4}, {0x48, 4}, {0x41, 1}, {0x42, 2}, {0x3E, 4}, {0x46, 4}, {0x10, 4}};
  for (const auto &C : Config) {
    const UINTN At = PCI_CF8_LIB_ADDRESS(0, 22, 0, C.Register);
    Before = Bus.Accesses.size();
    Direct(C.Width == 1 ? PciCf8Read8(At) : C.Width == 2 ? PciCf8Read16(At) : PciCf8Read32(At));
    Counted(Before, 1);
  }
  UINT32 Mefs1 = 0x5A5A5A5A;
  Out.push_back(static_cast<UINT64>(QV_FN(Sim, ReadMefs1)(&Mefs1)));
  Out.push_back(Mefs1);
  Out.push_back(QV_FN(Sim, PmcIsMeStatusGated)());
  // Memory space on: the D0i3 register decodes at BAR0 + 0x800, then at the
  // new base only (the function's bounds move with it).
  const UINT64 Bar = PciCf8Read32(PCI_CF8_LIB_ADDRESS(0, 22, 0, 0x10)) & ~0xFull;
  // Command register: bit 1 enables memory space and bit 2 bus mastering.
  PciCf8Write16(PCI_CF8_LIB_ADDRESS(0, 22, 0, 0x04), 0x0006);
  // With HECI1 hidden the BAR reads as all ones, so this address lies just above 4 GB and also
  // returns all ones.
  for (int Twice = 0; Twice < 2; ++Twice) Direct(MmioRead32(Bar + sim::HeciPciFunction::kD0i3Offset));
  PciCf8Write32(PCI_CF8_LIB_ADDRESS(0, 22, 0, 0x10), 0x91A40000u);
  // The old base must stop answering at once, even though the device was just found there.
  Direct(MmioRead32(Bar + sim::HeciPciFunction::kD0i3Offset));
  Direct(MmioRead32(0x91A40000u + sim::HeciPciFunction::kD0i3Offset));
  // Memory space off again: nothing decodes there any more.
  PciCf8Write16(PCI_CF8_LIB_ADDRESS(0, 22, 0, 0x04), 0x0000);
  Direct(MmioRead32(0x91A40000u + sim::HeciPciFunction::kD0i3Offset));
  return Out;
}

// The short paths of the poll (the flat function table, the remembered
// MMIO device, HECI's whole-dword read, the ME's status word) read what the
// traced bus reads, which goes the general way, and what the models hold.
TEST(MeStatusPoll, TheShortPathsReadWhatTheTracedBusAndTheModelsRead) {
  const struct {
    const char *Name;
    std::function<void(sim::SimPlatform &)> Set;
  } Cases[] = {
    {"visible HECI1, open gate", [](sim::SimPlatform &) {}},
    {"HECI1 hidden", [](sim::SimPlatform &S) { S.Me.FunctionDisable.HiddenAtPowerOn[0] = true; }},
    {"gate closed", [](sim::SimPlatform &S) { S.Me.Pmc.MeStatusGated = true; }},
    {"HECI1 hidden, gate closed",
     [](sim::SimPlatform &S) {
       S.Me.FunctionDisable.HiddenAtPowerOn[0] = true;
       S.Me.Pmc.MeStatusGated = true;
     }},
    {"0:31:2 absent", [](sim::SimPlatform &S) { S.Me.Pmc.Present = false; }},
    {"PWRM base 0", [](sim::SimPlatform &S) { S.Me.Pmc.PwrmBase = 0; }},
    {"PWRM base elsewhere", [](sim::SimPlatform &S) { S.Me.Pmc.PwrmBase = 0xFD000000u; }},
    {"MEFS1 overridden", [](sim::SimPlatform &S) { S.Me.Firmware.Mefs1Override = 0xAB3F0F75u; }},
    {"ME in recovery, flags set",
     [](sim::SimPlatform &S) {
       S.Me.Firmware.BootInRecovery = true;
       S.Me.Firmware.RecoveryCause = 3;
       S.Me.Firmware.FptBad = true;
       S.Me.Firmware.ErrorCode = 0xA;
     }},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<UINT64> Runs[2];
    // Run 0 is untraced and takes the short paths; run 1 is traced and goes the general way. Each
    // gets a fresh platform, because a pass moves the BAR.
    for (int Traced = 0; Traced < 2; ++Traced) {
      sim::SimPlatform Sim;
      Sim.Me.Firmware.UseFlashVerdict = false;
      C.Set(Sim);
      Sim.PowerOn();
      Sim.Machine.Bus.Trace = Traced != 0;
      Sim.Machine.Bus.Accesses.clear();
      // Taken before the pass, so the expectations do not depend on anything the pass changes.
      const bool Hidden = Sim.Me.FunctionDisable.Hidden(0);
      const UINT32 Mefs1 = Sim.Me.Firmware.Mefs1();
      const UINT32 Mefs2 = Sim.Me.Firmware.Mefs2();
      Runs[Traced] = PollReadings(Sim);
      const std::vector<UINT64> &R = Runs[Traced];
      // Fatal on purpose: the indexing below would run past the end of a shorter vector.
      ASSERT_EQ(22u, R.size());
      // PWRM base, the gate twice, HECI1's device ID and status registers.
      const bool Based = Sim.Me.Pmc.Present && Sim.Me.Pmc.PwrmBase != 0;
      EXPECT_EQ(Sim.Me.Pmc.Present ? EFI_SUCCESS : EFI_UNSUPPORTED, R[0]);
      if (Sim.Me.Pmc.Present) {
        EXPECT_EQ(Sim.Me.Pmc.PwrmBase, R[1]);
      }
      // Without a base the read finds no device and gives all ones; otherwise bit 15 alone tells
      // whether the gate is closed.
      const UINT32 GateValue = !Based ? 0xFFFFFFFFu : Sim.Me.Pmc.MeStatusGated ? 0x8000u : 0u;
      EXPECT_EQ(GateValue, R[2]);
      EXPECT_EQ(GateValue, R[3]);
      EXPECT_EQ(Hidden ? 0xFFFFu : Sim.Me.Heci[0].DeviceId, R[5]);
      EXPECT_EQ(Hidden ? 0xFFFFFFFFu : Mefs1, R[7]);
      EXPECT_EQ(Hidden ? 0xFFFFFFFFu : Mefs2, R[8]);
      // The byte at 0x41 is bits 15:8 of MEFS1: 0xAB3F0F75 gives 0x0F.
      EXPECT_EQ(Hidden ? 0xFFu : (Mefs1 >> 8) & 0xFF, R[9]);
      // The module's reader: the status word unless the gate is closed.
      const bool Gated = Based && Sim.Me.Pmc.MeStatusGated;
      EXPECT_EQ(Gated ? EFI_UNSUPPORTED : EFI_SUCCESS, R[14]);
      // With HECI1 hidden and the gate open the module still gets the real word, although the
      // direct read in R[7] returned all ones. A closed gate leaves the preset pattern.
      EXPECT_EQ(Gated ? 0x5A5A5A5Au : Mefs1, R[15]);
      EXPECT_EQ(Gated ? 1u : 0u, R[16]);
      // D0i3 while decoded at the BAR (hidden: nothing decodes).
      const UINT64 Decoded = Hidden ? 0xFFFFFFFFu : Sim.Me.Heci[0].D0i3Register();
      // In order: the old base twice, the old base after the move, the new base, and the new base
      // with memory space off.
      EXPECT_EQ((std::vector<UINT64>{Decoded, Decoded, 0xFFFFFFFFu, Decoded, 0xFFFFFFFFu}),
                std::vector<UINT64>(R.begin() + 17, R.end()));
    }
    // Also covers the readings that have no expected value above, such as the dword-crossing ones
    // and the BAR.
    EXPECT_EQ(Runs[0], Runs[1]);
  }
}

} // namespace
