// HECI function visibility, D0i3 and the hidden-device bracket around the
// ME status reads.
#include "MeTestFixture.h"

namespace {

using metest::MeTest;
using sim::CsmeFunctionDisable;

// The disable register of function 0, the same address that the table in
// CsmeDeviceStateWritesTheFunctionsOwnRegister gives for it. Bit 8 of the value hides the
// function.
constexpr UINT64 kHeci1Disable = 0xFDBA061Cu;

// Follows one read of a hidden HECI1 through the log, the device's registers and the bus trace:
// the read has to show the function, and has to leave it both hidden and in D0i3 again.
TEST_F(MeTest, HiddenHeci1IsShownForAStatusReadThenHiddenAgainInD0i3) {
  Sim.Me.FunctionDisable.HiddenAtPowerOn[0] = true;
  Start();
  // Tracing starts after the power-on in Start, so the recorded accesses are those of the status
  // read.
  M.Bus.Trace = true;
  auto &Heci1 = Sim.Me.Heci1();
  ASSERT_FALSE(Heci1.Visible());

  UINT32 Mefs1 = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, ReadMefs1)(&Mefs1));
  EXPECT_EQ(Me.Mefs1(), Mefs1);
  EXPECT_EQ(0x000F0245u, Mefs1);  // healthy SPS ME in normal state

  EXPECT_EQ((std::vector<std::string>{
              "Disabling CSME device 0:22:0",
              "Setting D0I3 bit for HECI1 device",
              "[SPS ME CHIPSET LIB] [HECI1] D0I3 register = 00000004!",
            }),
            Texts());
  EXPECT_EQ(DEBUG_INFO, Lines()[0].Level);
  EXPECT_EQ(DEBUG_INFO, Lines()[1].Level);
  EXPECT_EQ(DEBUG_ERROR, Lines()[2].Level);
  EXPECT_FALSE(Heci1.Visible());
  EXPECT_TRUE(Heci1.InD0i3());
  // 0x06 sets memory decoding (bit 1) and bus mastering (bit 2), which the write through the BAR
  // needs; 0x00 then puts the command register back.
  EXPECT_EQ((std::vector<UINT8>{0x06, 0x00}), Heci1.CommandWrites());
  EXPECT_EQ(0u, Heci1.Command());
  // One write shows the function and one hides it; the next check requires that each change was
  // read back.
  EXPECT_EQ(2u, Sim.Me.FunctionDisable.Writes(0));
  EXPECT_EQ(0u, Sim.Me.FunctionDisable.ChangesWithoutReadBack());

  // Order on the bus: unhide, read MEFS1, D0i3 write, hide.
  std::vector<std::string> Order;
  for (const auto &A : M.Bus.Accesses) {
    // Bit 8 tells the two writes apart: set in the value it hides the function, clear it shows it.
    if (A.Kind == 'M' && A.Write && A.Address == kHeci1Disable) Order.push_back(A.Value & 0x100 ? "hide" : "show");
    // 0xB0040 is device 22 (22 << 15 = 0xB0000), function 0, config offset 0x40.
    if (A.Kind == 'C' && !A.Write && A.Address == 0xB0040) Order.push_back("MEFS1");
    if (A.Kind == 'M' && A.Write && A.Address == Heci1.Bar() + 0x800) Order.push_back("D0i3");
  }
  // D0i3 has to come before the hide, since SetHeciD0i3 refuses a function that is already hidden.
  EXPECT_EQ((std::vector<std::string>{"show", "MEFS1", "D0i3", "hide"}), Order);
}

TEST_F(MeTest, VisibleHeci1IsNotTouchedByAStatusRead) {
  Start();
  M.Bus.Trace = true;
  UINT32 Value = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, ReadMefs1)(&Value));
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, ReadMefs2)(&Value));
  EXPECT_TRUE(Accesses('M', true).empty());
  EXPECT_TRUE(Accesses('C', true).empty());
  // The list is compared whole, so it also shows that ReadMefs1 logs nothing for a visible device.
  EXPECT_EQ((std::vector<std::string>{"[SPS ME CHIPSET LIB] INFO: ME Firmware Status #2: 0x00000000"}), Texts());
  EXPECT_FALSE(Sim.Me.Heci1().InD0i3());
}

TEST_F(MeTest, EnableHeciDeviceLeavesHeci1Visible) {
  Sim.Me.FunctionDisable.HiddenAtPowerOn[0] = true;
  Start();
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelEnableHeciDevice)());
  EXPECT_TRUE(Sim.Me.Heci1().Visible());
  EXPECT_EQ(1u, Sim.Me.FunctionDisable.ReadBacks());
  // Status reads now leave it alone; a second call writes nothing.
  UINT32 Value;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, ReadMefs1)(&Value));
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelEnableHeciDevice)());
  // Still the single write of the first call: neither the status read nor the second call added
  // one.
  EXPECT_EQ(1u, Sim.Me.FunctionDisable.Writes(0));
  EXPECT_TRUE(Sim.Me.Heci1().Visible());
  // A status read that hid HECI1 again would have logged its "Disabling" line here.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(MeTest, CsmeDeviceStateWritesTheFunctionsOwnRegister) {
  Start();
  M.Bus.Trace = true;
  auto &Disable = Sim.Me.FunctionDisable;
  const struct {
    INT32 Function;
    // The addresses do not rise with the function number (1 is at 0x041C, 2 at 0x081C), so they
    // cannot be computed from a fixed stride.
    UINT64 Register;
  } Cases[] = {{0, 0xFDBA061C}, {1, 0xFDBA041C}, {2, 0xFDBA081C}, {3, 0xFDBA071C}, {4, 0xFDBA031C}};
  for (const auto &C : Cases) {
    ASSERT_EQ(C.Register, CsmeFunctionDisable::RegisterAddress(static_cast<unsigned>(C.Function)));
    // State 0 hides the function and state 1 shows it, which makes the two writes counted below.
    QV_FN(Sim, SetCsmeDeviceState)(C.Function, 0);
    EXPECT_TRUE(Disable.Hidden(static_cast<unsigned>(C.Function))) << C.Function;
    QV_FN(Sim, SetCsmeDeviceState)(C.Function, 1);
    EXPECT_FALSE(Disable.Hidden(static_cast<unsigned>(C.Function))) << C.Function;
    EXPECT_EQ(2u, Disable.Writes(static_cast<unsigned>(C.Function))) << C.Function;
    EXPECT_EQ(1u, Count("Disabling CSME device 0:22:" + std::to_string(C.Function)));
  }
  // Five functions, each hidden and shown once, with one read-back per write: 5 * 2 = 10.
  EXPECT_EQ(10u, Disable.ReadBacks());
  EXPECT_EQ(0u, Disable.ChangesWithoutReadBack());
  // Only HECI1 is put into D0i3 before it is hidden.
  EXPECT_EQ(1u, Count("Setting D0I3 bit for HECI1 device"));
  EXPECT_EQ(1u, Sim.Me.Heci[0].D0i3Writes().size());
  EXPECT_TRUE(Sim.Me.Heci[2].D0i3Writes().empty());
  // Bits other than 8 are kept: AND-then-OR, not a plain write.
  Disable.SetHidden(3, false);
  M.Bus.MmioWrite(CsmeFunctionDisable::RegisterAddress(3), 4, 0x00000011);
  QV_FN(Sim, SetCsmeDeviceState)(3, 0);
  // 0x011 with bit 8 added is 0x111; a plain write of the hide bit would have left 0x100.
  EXPECT_EQ(0x00000111u, Disable.Register(3));

  // Other function numbers change nothing.
  M.Bus.Accesses.clear();
  M.Log.Clear();
  // 5 is the first number past the table, 7 the highest PCI function number, and -1 would pass a
  // signed check of the upper bound alone.
  for (INT32 Fn : {5, 7, -1}) {
    QV_FN(Sim, SetCsmeDeviceState)(Fn, 0);
    QV_FN(Sim, SetCsmeDeviceState)(Fn, 1);
  }
  // Reads are recorded too, so an unknown function number must be turned away before the bus is
  // used at all.
  EXPECT_TRUE(M.Bus.Accesses.empty());
  EXPECT_TRUE(Lines().empty());
}

// Cutting the first BAR to 32 bits would move the write from 0x240000800 to 0x40000800. The two
// unassigned values must give neither a write nor a log line.
TEST(HeciChipset, D0i3UsesTheWholeBarAndSkipsAnUnassignedOne) {
  const struct {
    const char *Name;
    UINT64 BarBase;
    bool Bar64;
    bool Written;
  } Cases[] = {
    {"64-bit BAR above 4 GB", 0x0000000240000000ull, true, true},
    {"32-bit BAR", 0x91A20000ull, false, true},
    {"BAR 0", 0, true, false},
    {"BAR all ones", 0xFFFFFFFFFFFFFFF0ull, true, false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::SimPlatform Sim;
    auto &Heci1 = Sim.Me.Heci1();
    Heci1.BarBase = C.BarBase;
    Heci1.Bar64 = C.Bar64;
    Sim.PowerOn();
    Sim.Machine.Bus.Trace = true;
    Sim.Machine.Log.Clear();
    QV_FN(Sim, SetHeciD0i3)(0);
    std::vector<UINT64> Writes;
    for (const auto &A : Sim.Machine.Bus.Accesses) {
      // Every memory write is collected, not just those at the expected address, so a stray one
      // fails the comparison as well.
      if (A.Kind == 'M' && A.Write) Writes.push_back(A.Address);
    }
    if (C.Written) {
      EXPECT_EQ((std::vector<UINT64>{C.BarBase + 0x800}), Writes);
      EXPECT_TRUE(Heci1.InD0i3());
      EXPECT_EQ(1u, Sim.Machine.Log.Count("[SPS ME CHIPSET LIB] [HECI1] D0I3 register = 00000004!"));
    } else {
      EXPECT_TRUE(Writes.empty());
      EXPECT_TRUE(Sim.Machine.Log.Lines().empty());
    }
    // Memory decoding is switched on around the write and off again.
    EXPECT_EQ((std::vector<UINT8>{0x06, 0x00}), Heci1.CommandWrites());
  }
}

TEST(HeciChipset, D0i3IsSetOnlyForMsiDelivery) {
  const struct {
    UINT8 Hidm;
    // Bit 2 does not count: 0x04 passes as 0x00 does, while 0x05 fails for its bit 0. Bit 3 does
    // count, so 0x08 is refused although its low two bits are clear.
    bool Msi;
  } Cases[] = {{0x00, true}, {0x04, true}, {0x01, false}, {0x02, false}, {0x08, false}, {0x05, false}};
  for (const auto &C : Cases) {
    // Without the cast the UINT8 would be printed as a character.
    SCOPED_TRACE(testing::Message() << "HIDM " << int(C.Hidm));
    sim::SimPlatform Sim;
    Sim.Me.Heci1().Hidm = C.Hidm;
    Sim.PowerOn();
    Sim.Machine.Log.Clear();
    QV_FN(Sim, SetHeciD0i3)(0);
    EXPECT_EQ(C.Msi, Sim.Me.Heci1().InD0i3());
    EXPECT_EQ(C.Msi ? 0u : 1u, Sim.Machine.Log.Count("[HECI1] HIDM is not MSI, do not set DOI3 bit!"));
    if (!C.Msi) {
      // The delivery mode is checked before memory decoding is switched on, unlike the BAR, so a
      // refusal leaves the command register unwritten.
      EXPECT_TRUE(Sim.Me.Heci1().CommandWrites().empty());
    }
  }
}

TEST_F(MeTest, D0i3OfAHiddenFunctionIsRefusedWithItsHeciNumber) {
  for (unsigned Fn = 0; Fn < 5; ++Fn) Sim.Me.FunctionDisable.HiddenAtPowerOn[Fn] = true;
  Start();
  M.Bus.Trace = true;
  // The number in the text is not simply the function plus one: functions 2 and 4 are both
  // reported as HECI3.
  const std::pair<UINT32, const char *> Cases[] = {
    {0, "[SPS ME CHIPSET LIB] [HECI1]Device disabled, can't set D0I3 bit!"},
    {1, "[SPS ME CHIPSET LIB] [HECI2]Device disabled, can't set D0I3 bit!"},
    {2, "[SPS ME CHIPSET LIB] [HECI3]Device disabled, can't set D0I3 bit!"},
    {4, "[SPS ME CHIPSET LIB] [HECI3]Device disabled, can't set D0I3 bit!"},
  };
  for (const auto &C : Cases) {
    // Cleared for each case, so that the exact comparison below sees one refusal and not those
    // before it.
    M.Log.Clear();
    QV_FN(Sim, SetHeciD0i3)(C.first);
    EXPECT_EQ((std::vector<std::string>{C.second}), Texts());
    EXPECT_EQ(DEBUG_ERROR, Lines().at(0).Level);
  }
  // Checked once after the loop, for all four refusals together: none may write to config space or
  // memory, not even to switch on decoding.
  EXPECT_TRUE(Accesses('C', true).empty());
  EXPECT_TRUE(Accesses('M', true).empty());
}

} // namespace
