// The simulated ME itself: its defaults, the nonce, booting from what the
// flash side reports, and the behaviour of its knobs that the module tests
// rely on.
#include "MeTestFixture.h"

#include <functional>

namespace {

using metest::MeTest;
using sim::MkhiCommand;

TEST(MeModel, DefaultsAreAHealthySpsMeInNormalState) {
  sim::SimPlatform Sim;
  Sim.Me.Firmware.UseFlashVerdict = false;  // the model's own defaults
  Sim.PowerOn();
  auto &Me = Sim.Me.Firmware;
  EXPECT_EQ(5u, Me.CurrentState());
  EXPECT_TRUE(Me.InitComplete());
  EXPECT_EQ(0x000F0245u, Me.Mefs1());
  EXPECT_EQ(0u, Me.Mefs2());
  EXPECT_TRUE(Sim.Me.Heci1().Visible());
  EXPECT_NE(0u, Me.Nonce());
  EXPECT_EQ(Me.Nonce(), Sim.Links.MeNonce());
  EXPECT_FALSE(Sim.Links.MeRegionOpenForHost());
  EXPECT_EQ(0x11000u, Me.RunningFactoryDefaultLimit());

  EFI_GUID Guid = SPS_SMM_HECI_PROTOCOL_GUID;
  auto *Protocol = static_cast<UINT8 *>(Sim.Machine.SmmProtocols.Find(Guid));
  ASSERT_NE(nullptr, Protocol);
  // Members at 0x08 (receive), 0x10 (send), 0x18 (reset).
  for (size_t Offset : {0x08u, 0x10u, 0x18u}) {
    void *Member = nullptr;
    std::memcpy(&Member, Protocol + Offset, sizeof Member);
    EXPECT_NE(nullptr, Member) << Offset;
  }
}

// Each field the ME reports lands in its own bits of MEFS1, and nowhere else.
TEST(MeModel, EveryStatusFieldIsItsOwnBitsOfMefs1) {
  constexpr UINT32 kHealthy = 0x000F0245u;
  const struct {
    const char *Name;
    std::function<void(sim::MeFirmware &)> Set;
    UINT32 Expected;
  } Cases[] = {
    {"manufacturing mode", [](sim::MeFirmware &Me) { Me.ManufacturingMode = true; }, kHealthy | 1u << 4},
    {"FPT bad", [](sim::MeFirmware &Me) { Me.FptBad = true; }, kHealthy | 1u << 5},
    {"operating state 6", [](sim::MeFirmware &Me) { Me.OperatingState = 6; }, (kHealthy & ~0x1C0u) | 6u << 6},
    {"recovery BUP load fault", [](sim::MeFirmware &Me) { Me.RecoveryBupLoadFault = true; }, kHealthy | 1u << 10},
    {"update in progress", [](sim::MeFirmware &Me) { Me.UpdateInProgress = true; }, kHealthy | 1u << 11},
    {"error code 0xA", [](sim::MeFirmware &Me) { Me.ErrorCode = 0xA; }, kHealthy | 0xAu << 12},
    {"operating mode 2", [](sim::MeFirmware &Me) { Me.OperatingMode = 2; }, (kHealthy & ~0xF0000u) | 2u << 16},
    {"FDR verification status", [](sim::MeFirmware &Me) { Me.FdrVerificationStatus = true; }, kHealthy | 1u << 24},
    {"booted in recovery", [](sim::MeFirmware &Me) { Me.BootInRecovery = true; }, (kHealthy & ~0xFu) | 2u},
    {"initialisation never completes (state 1, InitComplete clear)",
     [](sim::MeFirmware &Me) { Me.InitCompletes = false; }, (kHealthy & ~0x20Fu) | 1u},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::SimPlatform Sim;
    Sim.Me.Firmware.UseFlashVerdict = false;
    C.Set(Sim.Me.Firmware);
    Sim.PowerOn();
    Sim.Me.Firmware.Restart();
    EXPECT_EQ(C.Expected, Sim.Me.Firmware.Mefs1());
  }
}

TEST(MeModel, NonceIsSeedableNonZeroAndNewAtEveryMeBoot) {
  auto FirstNonce = [](std::optional<uint64_t> Seed) {
    sim::SimPlatform Sim;
    if (Seed) Sim.Me.Firmware.SeedNonce(*Seed);
    Sim.PowerOn();
    return Sim.Me.Firmware.Nonce();
  };
  EXPECT_EQ(FirstNonce(std::nullopt), FirstNonce(std::nullopt));
  EXPECT_EQ(FirstNonce(42), FirstNonce(42));
  EXPECT_NE(FirstNonce(42), FirstNonce(43));

  sim::SimPlatform Sim;
  auto &Me = Sim.Me.Firmware;
  Me.EnableDelayUs = 0;
  Me.LockDelayUs = 0;
  Sim.PowerOn();
  UINT64 First = Me.Nonce();
  // Opening and closing the region keeps the nonce; a reset or a reboot draws a new one.
  NONCE_INFO Out;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(First, &Out));
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoLock)(&Out));
  EXPECT_EQ(First, Me.Nonce());
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoMeReset)(First));
  Sim.Machine.Clock.AdvanceUs(Me.ResetInitUs);
  EXPECT_NE(First, Me.Nonce());
  UINT64 Second = Me.Nonce();
  Sim.Reboot();
  EXPECT_NE(Second, Me.Nonce());
  EXPECT_NE(0u, Me.Nonce());

  Me.FixedNonce = 0x0123456789ABCDEFull;
  Sim.Reboot();
  EXPECT_EQ(0x0123456789ABCDEFull, Me.Nonce());
}

// A verified lock in recovery brings the ME back to normal a little later;
// power lost before that forgets it, and the next boot's lock does the same
// again (a board reused for the next campaign point powers on so).
TEST(MeModel, APowerOnForgetsAReturnToNormalStillPending) {
  sim::SimPlatform Sim;
  auto &Me = Sim.Me.Firmware;
  Me.UseFlashVerdict = false;
  Me.LockDelayUs = 10000000;  // longer than the lock's own waits
  Sim.PowerOn();
  for (int Boot = 1; Boot <= 2; ++Boot) {
    SCOPED_TRACE("boot " + std::to_string(Boot));
    NONCE_INFO Out;
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(Me.Nonce(), &Out));
    Sim.Machine.Clock.AdvanceUs(Me.EnableDelayUs);
    ASSERT_EQ(2u, Me.CurrentState());
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoLock)(&Out));
    ASSERT_EQ(2u, Me.CurrentState());
    if (Boot == 1) {
      Sim.PowerOn();  // before the ME is back in normal
      ASSERT_EQ(5u, Me.CurrentState());
      continue;
    }
    Sim.Machine.Clock.AdvanceUs(Me.LockDelayUs);
    EXPECT_EQ(5u, Me.CurrentState());
  }
}

TEST(MeModel, TheMeRunsWhatTheFlashSideReports) {
  sim::SimPlatform Sim;
  auto &Me = Sim.Me.Firmware;
  sim::MeRegionVerdict Verdict;
  Verdict.Verified = true;
  Verdict.OperationImage1 = {2, 7, 400, 1};
  Verdict.Recovery = {2, 7, 400, 1};
  Verdict.OperationImage2 = {2, 7, 401, 1};
  Verdict.FactoryDefaultBase = 0x1000;
  Verdict.FactoryDefaultLimit = 0x5000;
  std::optional<sim::MeRegionVerdict> Answer = Verdict;
  Sim.Links.InspectMeRegion = [&] { return Answer; };
  Me.StateFrozen = false;
  Sim.PowerOn();

  SPS_ME_FW_VERSION Versions[3];
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciGetFwVersion)(Versions));
  EXPECT_EQ(7u, +Versions[0].MajorNumber);
  EXPECT_EQ(401u, +Versions[2].BuildNumber);
  UINT32 Base = 0, Limit = 0;
  UINT64 Nonce = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, &Base, &Limit, nullptr));
  EXPECT_EQ(0x1000u, Base);
  EXPECT_EQ(0x5000u, Limit);

  // The verdict decides the lock; the configured one is not used.
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoEnable)(Me.Nonce(), nullptr, nullptr, nullptr));
  Answer->Verified = false;
  Answer->Reason = "OPR1 manifest bad";
  UINT8 Result = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, &Result));
  EXPECT_EQ(Me.LockRefusedResult, Result);
  EXPECT_EQ(2u, Me.CurrentState());  // stays in recovery

  // No verdict at all: configured verdict and versions.
  Answer.reset();
  Me.LockVerifies = true;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoLock)(&Nonce, nullptr, nullptr, &Result));
  EXPECT_EQ(0u, Result);
  Sim.Reboot();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciGetFwVersion)(Versions));
  EXPECT_EQ(6u, +Versions[0].MajorNumber);

  // A reboot after the flash was updated reports the new versions.
  Verdict.Verified = true;
  Verdict.OperationImage1 = {0, 8, 1, 0};
  Answer = Verdict;
  Sim.Reboot();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciGetFwVersion)(Versions));
  EXPECT_EQ(8u, +Versions[0].MajorNumber);
}

TEST_F(MeTest, ModelHeciNeedsAVisibleHeci1AndReceivesCostVirtualTime) {
  Start();
  UINT8 Request[4] = {0x05, 0x03, 0x00, 0x00};
  UINT8 Reply[8];
  UINT32 Length = sizeof Reply;
  auto *P = Me.Protocol();

  Sim.Me.FunctionDisable.SetHidden(0, true);
  EXPECT_EQ(EFI_DEVICE_ERROR, P->SendMsg(Request, 4, 0, 7));
  EXPECT_EQ(EFI_DEVICE_ERROR, P->ReadMsg(1, Reply, &Length));
  Sim.Me.FunctionDisable.SetHidden(0, false);

  // Nothing to read: a blocking receive gives up after its timeout,
  // a non-blocking one at once.
  EXPECT_EQ(EFI_NOT_READY, P->ReadMsg(0, Reply, &Length));
  EXPECT_EQ(0u, ElapsedUs());
  EXPECT_EQ(EFI_TIMEOUT, P->ReadMsg(1, Reply, &Length));
  EXPECT_EQ(Me.ReceiveTimeoutUs, ElapsedUs());

  // Answers take ReplyLatencyUs to arrive; a newer request replaces an unread answer.
  Me.ReplyLatencyUs = 300;
  Settle();
  ASSERT_EQ(EFI_SUCCESS, P->SendMsg(Request, 4, 0, 7));
  EXPECT_EQ(EFI_NOT_READY, P->ReadMsg(0, Reply, &Length));
  ASSERT_EQ(EFI_SUCCESS, P->ReadMsg(1, Reply, &Length));
  EXPECT_EQ(300u, ElapsedUs());
  EXPECT_EQ(8u, Length);

  // A short buffer gets what fits.
  ASSERT_EQ(EFI_SUCCESS, P->SendMsg(Request, 4, 0, 7));
  Length = 4;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, P->ReadMsg(1, Reply, &Length));
  EXPECT_EQ(4u, Length);
}

TEST_F(MeTest, ModelAnswersMalformedRequestsWithAnErrorHeader) {
  Start();
  auto *P = Me.Protocol();
  UINT8 Reply[16];
  UINT32 Length = sizeof Reply;
  auto HeaderOf = [&](std::vector<UINT8> Request) {
    EXPECT_EQ(EFI_SUCCESS, P->SendMsg(Request.data(), static_cast<UINT32>(Request.size()), 0, 7));
    Length = sizeof Reply;
    if (EFI_ERROR(P->ReadMsg(1, Reply, &Length))) return 0u;
    UINT32 H;
    std::memcpy(&H, Reply, 4);
    return H;
  };
  EXPECT_EQ(0x01008405u, HeaderOf({0x05, 0x04, 0x00, 0x00}));              // unknown HMRFPO command
  EXPECT_EQ(0x02008105u, HeaderOf({0x05, 0x01, 0x00, 0x00}));              // ENABLE without its nonce
  EXPECT_EQ(0u, HeaderOf({0x05, 0x03}));                                     // shorter than a header: ignored
  EXPECT_EQ(sim::HmrfpoState::Disabled, Me.Hmrfpo());
  // Another ME client does not answer MKHI.
  UINT8 Request[4] = {0x05, 0x03, 0x00, 0x00};
  ASSERT_EQ(EFI_SUCCESS, P->SendMsg(Request, 4, 0, 0x22));
  EXPECT_EQ(EFI_NOT_READY, P->ReadMsg(0, Reply, &Length));
}

TEST_F(MeTest, ModelRefusesTrafficWhileTheMeResets) {
  Me.ResetInitUs = 1000;
  Start();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, HeciHmrfpoMeReset)(Me.Nonce()));
  EXPECT_EQ(0u, Me.CurrentState());
  EXPECT_FALSE(Me.InitComplete());
  UINT8 Request[4] = {0x05, 0x03, 0x00, 0x00};
  EXPECT_EQ(EFI_NOT_READY, Me.Protocol()->SendMsg(Request, 4, 0, 7));
  M.Clock.AdvanceUs(1000);
  EXPECT_EQ(5u, Me.CurrentState());
  EXPECT_EQ(EFI_SUCCESS, Me.Protocol()->SendMsg(Request, 4, 0, 7));
  EXPECT_EQ(1u, Me.MeResets());
  EXPECT_EQ(1u, (Me.Mefs1() >> 20) & 0xF);
}

TEST_F(MeTest, ModelDevicesDecodeOnlyWhatHardwareDecodes) {
  Start();
  auto &Heci1 = Sim.Me.Heci1();
  // The D0i3 register answers only while memory decoding is on.
  UINT64 D0i3 = Heci1.Bar() + 0x800;
  uint64_t Before = M.Bus.UnclaimedMmioWrites;
  M.Bus.MmioWrite(D0i3, 4, 0x4);
  EXPECT_EQ(Before + 1, M.Bus.UnclaimedMmioWrites);
  EXPECT_FALSE(Heci1.InD0i3());

  // A hidden function reads all ones everywhere.
  Sim.Me.FunctionDisable.SetHidden(1, true);
  EXPECT_EQ(0xFFFFFFFFu, M.Bus.PciRead(0xB1000, 4, 'C'));
  EXPECT_EQ(0xFFFFu, M.Bus.PciRead(0xB1002, 2, 'C'));
  EXPECT_EQ(0xFFFFFFFFu, M.Bus.PciRead(0xB1040, 4, 'C'));
  EXPECT_NE(0xFFFFu, M.Bus.PciRead(0xB0002, 2, 'C'));

  // A change of a function-disable register without the read-back is counted.
  M.Bus.MmioWrite(sim::CsmeFunctionDisable::RegisterAddress(2), 4, 0x100);
  M.Bus.MmioWrite(sim::CsmeFunctionDisable::RegisterAddress(2), 4, 0x000);
  EXPECT_EQ(2u, Sim.Me.FunctionDisable.ChangesWithoutReadBack());
  M.Bus.MmioRead(sim::CsmeFunctionDisable::kReadBack, 4);
  EXPECT_EQ(1u, Sim.Me.FunctionDisable.ChangesWithoutReadBack());

  // The PMC: PWRM base at 0:31:2 register 0x48, the gate at PWRM + 0x12C.
  EXPECT_EQ(0xFE000000u, M.Bus.PciRead((31u << 15) | (2u << 12) | 0x48, 4, 'E'));
  EXPECT_EQ(0u, M.Bus.MmioRead(0xFE00012C, 4));
  Sim.Me.Pmc.MeStatusGated = true;
  EXPECT_EQ(0x8000u, M.Bus.MmioRead(0xFE00012C, 4));
}

// A register block whose BAR is moved by configuration writes answers at
// its new base only, and only while memory space is on where the function
// has that switch (the bus passes by the devices that cannot decode an
// address: each keeps its bounds with its BAR).
TEST_F(MeTest, ABarMovedByConfigurationWritesDecodesAtItsNewBaseOnly) {
  const struct {
    const char *Name;
    UINT64 Config;   ///< Bus<<20|Dev<<15|Fn<<12
    UINT32 Probe;    ///< a register in the block
    bool MemorySpaceSwitch;
    UINT32 NewBase;
  } Cases[] = {
    {"HECI1", 22u << 15, sim::HeciPciFunction::kD0i3Offset, true, 0x92000000u},
    {"SPI controller", (31u << 15) | (5u << 12), 0x00, false, 0xFE020000u},
  };
  Start();
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const UINT64 Old = M.Bus.PciRead(C.Config | 0x10, 4, 'C') & ~0xFull;
    ASSERT_NE(0u, Old);
    if (C.MemorySpaceSwitch) M.Bus.PciWrite(C.Config | 0x04, 1, 0x02, 'C');
    EXPECT_NE(0xFFFFFFFFu, M.Bus.MmioRead(Old + C.Probe, 4));
    M.Bus.PciWrite(C.Config | 0x10, 4, C.NewBase, 'C');
    EXPECT_EQ(0xFFFFFFFFu, M.Bus.MmioRead(Old + C.Probe, 4));
    EXPECT_NE(0xFFFFFFFFu, M.Bus.MmioRead(C.NewBase + C.Probe, 4));
    if (!C.MemorySpaceSwitch) continue;
    M.Bus.PciWrite(C.Config | 0x04, 1, 0x00, 'C');
    EXPECT_EQ(0xFFFFFFFFu, M.Bus.MmioRead(C.NewBase + C.Probe, 4));
    M.Bus.PciWrite(C.Config | 0x04, 1, 0x02, 'C');
    EXPECT_NE(0xFFFFFFFFu, M.Bus.MmioRead(C.NewBase + C.Probe, 4));
  }
}

// The PWRM base is the platform's configuration: register 0x48 and the gate
// follow it from the next power-on, and the old gate address reads all ones.
TEST_F(MeTest, APwrmBaseMovesTheGateAtTheNextPowerOn) {
  constexpr UINT64 kPwrm = (31u << 15) | (2u << 12) | 0x48;
  Start();
  Sim.Me.Pmc.MeStatusGated = true;
  ASSERT_EQ(0x8000u, M.Bus.MmioRead(0xFE00012C, 4));
  Sim.Me.Pmc.PwrmBase = 0xFD000000u;
  EXPECT_EQ(0xFE000000u, M.Bus.PciRead(kPwrm, 4, 'E'));
  EXPECT_EQ(0x8000u, M.Bus.MmioRead(0xFE00012C, 4));
  Sim.PowerOn();
  EXPECT_EQ(0xFD000000u, M.Bus.PciRead(kPwrm, 4, 'E'));
  EXPECT_EQ(0xFFFFFFFFu, M.Bus.MmioRead(0xFE00012C, 4));
  EXPECT_EQ(0x8000u, M.Bus.MmioRead(0xFD00012C, 4));
}

// A configuration read of any width and offset returns the bytes the whole
// dwords hold there (little-endian), across a dword boundary too.
TEST_F(MeTest, HeciConfigurationReadsOfEveryWidthAreTheBytesOfTheDwords) {
  Start();
  auto &Heci1 = Sim.Me.Heci1();
  EXPECT_EQ(Heci1.DeviceId, M.Bus.PciRead(0xB0002, 2, 'C'));
  EXPECT_EQ(Heci1.VendorId, M.Bus.PciRead(0xB0000, 2, 'C'));
  EXPECT_EQ(Sim.Me.Firmware.Mefs1() >> 8 & 0xFF, M.Bus.PciRead(0xB0041, 1, 'C'));
  std::vector<uint8_t> Bytes;
  for (UINT32 Dword = 0; Dword < 0x50; Dword += 4) {
    const UINT32 V = M.Bus.PciRead(0xB0000 | Dword, 4, 'C');
    for (int K = 0; K < 4; ++K) Bytes.push_back(static_cast<uint8_t>(V >> (8 * K)));
  }
  for (unsigned Width : {1u, 2u, 4u}) {
    for (UINT32 Register : {0x00u, 0x01u, 0x02u, 0x03u, 0x06u, 0x0Eu, 0x3Fu, 0x40u, 0x42u, 0x43u, 0x46u}) {
      UINT32 Expected = 0;
      for (unsigned K = 0; K < Width; ++K) Expected |= UINT32(Bytes[Register + K]) << (8 * K);
      EXPECT_EQ(Expected, M.Bus.PciRead(0xB0000 | Register, Width, 'C')) << "width " << Width << " at " << Register;
    }
  }
}

} // namespace
