// The update service: start-up, context, protect map and the protocol
// members, on the simulated board, with the caller writing the ME region.
#include <FlashUpdateCaller.h>
#include <ImageBuilder.h>
#include <Library/DebugLib.h>
#include <Library/SpsPolicyLib.h>
#include <MeFirmware.h>
#include <QuorvelContext.h>
#include <Protocol/SpsRasNotify.h>
#include <QuorvelSmm.h>
#include <NonceSpelling.h>
#include <QuorvelSteps.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using sim::MeVersion;
using sim::MkhiCommand;

EFI_GUID kServiceGuid = SMM_QUORVEL_SUPPORT_PROTOCOL_GUID;

// Compared number by number, because the structure stores Minor before Major and Build before
// Patch, so its raw order is not the order a version is written in.
bool SameVersion(const SPS_ME_FW_VERSION &A, const SPS_ME_FW_VERSION &B) {
  return A.MajorNumber == B.MajorNumber && A.MinorNumber == B.MinorNumber && A.PatchNumber == B.PatchNumber &&
         A.BuildNumber == B.BuildNumber;
}

/// Index of the first kept line equal to Text, or -1.
long LineIndex(const host::HostMachine &M, const std::string &Text) {
  const auto &L = M.Log.Lines();
  auto It = std::find_if(L.begin(), L.end(), [&](const host::LogLine &X) { return X.Text == Text; });
  // A caller that compares two indices has to rule out -1 first: it is smaller than every real
  // index, so a missing line would pass as one logged early.
  return It == L.end() ? -1 : static_cast<long>(It - L.begin());
}

// gtest builds a new fixture for each test, so Sim starts unpowered and Current is the default
// image every time. Tests that loop over cases create their own SimPlatform per case, since
// start-up is what they observe, and share only Current with the fixture.
class ServiceTest : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  sim::FlashImage Current = sim::ImageBuilder::Build({});

  sim::FlashImage NewerImage(bool Dual = false) {
    sim::ImageParams P;
    P.WithOpr2 = Dual;
    P.RecoveryVersion = MeVersion(4, 2, 0, 100);
    P.Opr1Version = MeVersion(4, 2, 0, 100);
    P.Opr2Version = MeVersion(4, 2, 0, 100);
    P.ContentSeed = 77;
    return sim::ImageBuilder::Build(P);
  }

  // PowerOn also starts the module, so policy settings, companion records and injected ME faults
  // have to be in place before this call. Anything changed later misses the start-up.
  EFI_STATUS Boot() {
    Sim.Flash.Load(Current);
    return Sim.PowerOn();
  }
  /// Boots with the ME already locked by earlier firmware, then starts the driver.
  EFI_STATUS BootWithMeLocked() {
    Sim.Flash.Load(Current);
    // Keeps the driver out while the ME comes up, so that the lock below is sent by someone else.
    // The flag stays false afterwards; a test that reboots has to set it back to true or the
    // module will not start again.
    Sim.StartModuleOnPowerOn = false;
    Sim.PowerOn();
    SPS_SMM_HECI_PROTOCOL *Heci = Me().Protocol();
    UINT8 Request[4] = {0x05, 0x02, 0x00, 0x00};  // HMRFPO_LOCK
    UINT8 Reply[24] = {};
    // Length goes in as the size of Reply, which tells ReadMsg how much room there is.
    UINT32 Length = sizeof Reply;
    EXPECT_EQ(EFI_SUCCESS, Heci->SendMsg(Request, sizeof Request, 0, 7));
    EXPECT_EQ(EFI_SUCCESS, Heci->ReadMsg(1, Reply, &Length));
    EXPECT_EQ(sim::HmrfpoState::Locked, Me().Hmrfpo());
    // Drops the lock sent above from the record, so that a later count of HMRFPO_LOCK or
    // HMRFPO_GET_STATUS holds only what the driver sent itself.
    Me().ClearObservations();
    return Sim.StartModule();
  }
  SMM_QUORVEL_SUPPORT_PROTOCOL *Service() { return Sim.QuorvelProtocol(); }
  // This accessor and the two after it return references into the module's own variables. A test
  // reads the live state through them and can also change it, as the Finish tests do.
  QUORVEL_SUPPORT_CONTEXT &Context() { return QV_VAR(Sim, mContext); }
  NONCE_INFO &Nonce() { return QV_VAR(Sim, mNonceInfo); }
  SPS_ME_REGION_INFO &CurrentInfo() { return QV_VAR(Sim, mCurrentRegionInfo); }
  sim::MeFirmware &Me() { return Sim.Me.Firmware; }
  /// Powers S on with the board's flash and starts the module once Before
  /// has run (a register forced, a pool failure armed).
  void StartAfter(sim::SimPlatform &S, const std::function<void(sim::SimPlatform &)> &Before) {
    S.Flash.Load(Current);
    // Before has to run between power-on and module start: a pool failure armed there counts
    // allocations from the module's first one, and a forced register is already in place when the
    // module reads it.
    S.StartModuleOnPowerOn = false;
    S.PowerOn();
    Before(S);
    // A fatal gtest assertion needs a function returning void, and it leaves only this helper. The
    // calling test runs on after a failed start.
    ASSERT_EQ(EFI_SUCCESS, S.StartModule());
  }
  uint64_t MeBase() { return Sim.Flash.RomBase() + Current.Layout.MeBase; }
  // The limit is the address of the region's last byte, not the one after it. MeLimit() + 1 is
  // therefore the first address above the region.
  uint64_t MeLimit() { return MeBase() + Current.Layout.MeSize - 1; }
};

TEST_F(ServiceTest, StartUpDescribesTheFlashAndTheMe) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  ASSERT_NE(nullptr, Service());
  EXPECT_EQ(1, Service()->Revision);
  EXPECT_EQ(Sim.Flash.RomBase(), QV_VAR(Sim, mRomBase));
  // The unary plus makes a plain value of the field and promotes a one-byte field to int, so gtest
  // compares and prints a number and not a character. The checks below use it in the same way.
  EXPECT_EQ(MeBase(), +CurrentInfo().MeRegionBase);
  EXPECT_EQ(MeLimit(), +CurrentInfo().MeRegionLimit);
  EXPECT_EQ(Current.Layout.MeSize, +CurrentInfo().MeRegionSize);
  EXPECT_TRUE(+CurrentInfo().Valid);
  EXPECT_FALSE(+Context().DualImage);
  // 5 is the scope before any ME range has been asked for. The first Update that opens the region
  // replaces it with 0 for the whole region or 1 for the operational part.
  EXPECT_EQ(5u, +Context().UpdateScope);
  EXPECT_EQ(1, +Nonce().Initialized);
  EXPECT_EQ(Me().Nonce(), +Nonce().Nonce);
  EXPECT_NE(0u, +Nonce().Nonce);
  EXPECT_EQ(Me().RunningFactoryDefaultLimit(), +Nonce().FactoryDefaultLimit);
  EXPECT_EQ(0, +Nonce().Result);
  // The ME comes up unlocked here, so the driver sends exactly one lock, and its reply supplies
  // the nonce and the factory-default bounds checked above.
  EXPECT_EQ(1u, Me().Count(MkhiCommand::HmrfpoLock));
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: Single image mode."));
  EXPECT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: (gSmst)Install SMM Quorvel Support protocol => (Success)"));
  // The factory-default area is the last entry of the protect map.
  ASSERT_GE(+Context().ProtectMapCount, 1u);
  const SPI_PROTECT_MAP_ENTRY &Last = Context().ProtectMap[Context().ProtectMapCount - 1];
  EXPECT_EQ(MeBase() + +Nonce().FactoryDefaultBase, +Last.Base);
  // The ME gives the limit as an offset just past the area, while a map entry holds the address of
  // the last byte, hence the - 1. A limit of 0x11000 ends the entry at region base + 0x10FFF.
  EXPECT_EQ(MeBase() + +Nonce().FactoryDefaultLimit - 1, +Last.Limit);
  EXPECT_EQ(1u, +Last.Attribute);
}

TEST_F(ServiceTest, DualImageFromTheSecondOperationalVersion) {
  // Any single non-zero number of the second operational version is enough.
  struct Case {
    const char *Field;
    SPS_ME_FW_VERSION Version;  ///< stored Minor, Major, Build, Patch
    bool Dual;
  } Cases[] = {
      {"none", {0, 0, 0, 0}, false}, {"minor", {1, 0, 0, 0}, true}, {"major", {0, 1, 0, 0}, true},
      {"build", {0, 0, 1, 0}, true}, {"patch", {0, 0, 0, 1}, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Field);
    sim::SimPlatform S;
    S.Flash.Load(Current);
    // With the flash verdict off, the ME reports the version set on the next line. The flash holds
    // the same single image in every case, so the mode can only follow the ME's answer, not the
    // flash contents.
    S.Me.Firmware.UseFlashVerdict = false;
    S.Me.Firmware.OperationImage2Version = C.Version;
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    EXPECT_EQ(C.Dual, +QV_VAR(S, mContext).DualImage);
    EXPECT_TRUE(S.Machine.Log.Contains(C.Dual ? "[SMM QUORVEL] INFO: Dual image mode." : "[SMM QUORVEL] INFO: Single image mode."));
  }
}

// A failed HMRFPO_GET_STATUS at start-up is not a locked ME: the lock is sent.
TEST_F(ServiceTest, FailedStatusAtStartUpStillSendsTheLock) {
  // The fault has to be injected before Boot, because the driver asks for the status during
  // start-up. The lock is left working, so the nonce checked below can only come from its reply.
  Me().Inject(MkhiCommand::HmrfpoGetStatus, {sim::MeFirmware::Fault::Kind::NoReply, 0, 1});
  ASSERT_EQ(EFI_SUCCESS, Boot());
  EXPECT_TRUE(Sim.Machine.Log.Contains(
      "[SMM QUORVEL] INFO: Send HMRFPO_GET_STATUS to get HMRFPO status...End => (Time out)(0x0)"));
  EXPECT_EQ(1u, Me().Count(MkhiCommand::HmrfpoLock));
  EXPECT_EQ(Me().Nonce(), +Nonce().Nonce);
  EXPECT_EQ(0, +Nonce().Result);
}

// Only CurrentState 2 is recovery mode; other states that are not normal are not.
TEST_F(ServiceTest, RecoveryModeIsItsOwnStateNotAnyStateButNormal) {
  for (UINT32 State : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(State);
    sim::SimPlatform S;
    S.Flash.Load(Current);
    S.Me.Firmware.UseFlashVerdict = false;
    // The ME reports no limit while the policy offers a fallback of 0x50000. Whether the record
    // ends up with 0x50000 or stays at 0 then shows whether the driver took the state for
    // recovery.
    S.Me.Firmware.FactoryDefaultLimit = 0;
    S.Policy.Record.FallbackFactoryDefaultLimit = 0x50000;
    // The constant has its low three bits clear, so each State from 0 to 7 lands there unchanged:
    // State 2 gives 0x000F0242.
    S.Me.Firmware.Mefs1Override = 0x000F0240u | State;
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    const bool Recovery = State == 2;
    EXPECT_EQ(Recovery, S.Machine.Log.Contains("[SMM QUORVEL] INFO: SPS ME firmware in Recovery mode."));
    EXPECT_EQ(Recovery, +QV_VAR(S, mMeRecoveryAtStartUp) != 0);
    EXPECT_EQ(Recovery ? 0x50000u : 0u, +QV_VAR(S, mNonceInfo).FactoryDefaultLimit);
  }
}

// Without a ROM base the flash's ME region is unknown, whatever the descriptor says of it.
TEST_F(ServiceTest, FailedRomBaseLeavesTheCurrentRecordInvalid) {
  sim::FlashImage Broken = Current;
  sim::image::PutLe32(&Broken.Bytes[0x10], 0);  // no descriptor signature
  Sim.Flash.Load(Broken);
  // The missing signature does not stop the module: it starts, logs the failed lookup and goes on
  // with a ROM base of 0. An ME base computed from that would be a bare flash offset and not an
  // address, so the record has to stay empty.
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  EXPECT_EQ(0u, QV_VAR(Sim, mRomBase));
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: QuorvelGetRomBaseAddress() => (Not Found)"));
  EXPECT_FALSE(+CurrentInfo().Valid);
  EXPECT_EQ(0u, +CurrentInfo().MeRegionBase);
  EXPECT_EQ(0u, +CurrentInfo().MeRegionLimit);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: SPI Base Address       : 0x0h"));
}

TEST_F(ServiceTest, FailedInstallationStillStartsAndTheNonceNeverShows) {
  Sim.Flash.Load(Current);
  Sim.StartModuleOnPowerOn = false;
  Sim.PowerOn();
  // Armed after power-on and before the module starts, so that the module's own installation is
  // the one that fails. Start-up still reports success, and the only signs are the log line and
  // the missing protocol.
  Sim.Machine.SmmProtocols.FailInstall(kServiceGuid, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(EFI_SUCCESS, Sim.StartModule());
  EXPECT_EQ(nullptr, Service());
  EXPECT_EQ(1u, Sim.Machine.Log.Count(
                  "[SMM QUORVEL] INFO: (gSmst)Install SMM Quorvel Support protocol => (Out of Resources)"));
  const UINT64 N = Nonce().Nonce;
  // The search is worthless for a nonce of 0, whose spellings would turn up in ordinary lines such
  // as a printed result of 0.
  ASSERT_NE(0u, N);
  sim::NonceSpellingSearch Search;
  Search.Learn(N);
  for (const auto &L : Sim.Machine.Log.Lines()) {
    const std::string *Spelling = Search.Find(L.Text);
    // Spelling is null when the line is free of the nonce. Dereferencing it in the message is
    // possible because gtest evaluates the streamed operands only after the check has failed.
    EXPECT_EQ(nullptr, Spelling) << "nonce as " << *Spelling << " in: " << L.Text;
  }
}

TEST_F(ServiceTest, RasNotifyIsInstalledWithTheNonceFromStartUp) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  EFI_GUID RasGuid = SPS_RAS_NOTIFY_PROTOCOL_GUID;
  auto *Ras = static_cast<SPS_RAS_NOTIFY_PROTOCOL *>(Sim.Machine.SmmProtocols.Find(RasGuid));
  ASSERT_NE(nullptr, Ras);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SPS_SMM] gSpsRasNotifyProtocolGuid installed with status Success"));
  // The ME accepts a notification only with the nonce it handed out at start-up.
  EXPECT_EQ(EFI_SUCCESS, Ras->RasNotify(3));
}

TEST_F(ServiceTest, NoNonceFromTheMeLeavesRasNotifyUnpublished) {
  // No companion is present, so the lock's reply is the only source of a nonce. Start-up goes on
  // without it, but a notification needs the nonce, so the protocol must not be offered.
  Me().Inject(MkhiCommand::HmrfpoLock, {sim::MeFirmware::Fault::Kind::NoReply, 0, -1});
  ASSERT_EQ(EFI_SUCCESS, Boot());
  EXPECT_EQ(0u, +Nonce().Nonce);
  EFI_GUID RasGuid = SPS_RAS_NOTIFY_PROTOCOL_GUID;
  EXPECT_EQ(nullptr, Sim.Machine.SmmProtocols.Find(RasGuid));
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SPS SMM] ERROR: Nonce == 0, Don't install gSpsRasNotifyProtocolGuid"));
}

TEST_F(ServiceTest, BothProtectSettingsProtectTheDescriptorFirst) {
  Sim.Policy.Record.ProtectDescriptorRegion = 1;
  Sim.Policy.Record.ProtectMeRegion = 1;
  ASSERT_EQ(EFI_SUCCESS, Boot());
  long Descriptor = LineIndex(Sim.Machine, "[SMM QUORVEL] Protect Descriptor Region => (Success)");
  long MeRegion = LineIndex(Sim.Machine, "[SMM QUORVEL] Protect ME Region => (Success)");
  // Both lines have to exist before their order means anything: with the descriptor line missing,
  // its index of -1 would satisfy the EXPECT_LT below.
  ASSERT_GE(Descriptor, 0);
  ASSERT_GE(MeRegion, 0);
  EXPECT_LT(Descriptor, MeRegion);
  // Two protected-range registers are in use, each with write protection.
  unsigned Used = 0;
  // The step of 4 visits the five protected-range registers 0x84, 0x88, 0x8C, 0x90 and 0x94. Bit
  // 31 is the write-protection bit, so a register counts as used when it is set.
  for (uint32_t Pr = 0x84; Pr <= 0x94; Pr += 4) {
    if (Sim.Flash.Controller.Register(Pr) & 0x80000000u) ++Used;
  }
  EXPECT_EQ(2u, Used);
}

// The protected range of the factory-default area covers exactly the protect
// map's entry for it, also when the area does not start at the region's base.
TEST_F(ServiceTest, MeProtectionCoversExactlyTheFactoryDefaultEntry) {
  struct Case {
    const char *What;
    UINT32 Base, Limit;
  } Cases[] = {
      {"base 0", 0x0, 0x11000},
      {"base 4 KB, limit 20 KB", 0x1000, 0x5000},
      {"base 64 KB", 0x10000, 0x30000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform S;
    S.Flash.Load(Current);
    S.Policy.Record.ProtectMeRegion = 1;
    S.Me.Firmware.UseFlashVerdict = false;
    // Base and Limit are offsets from the start of the ME region, with Limit just past the area.
    // For 0x1000 and 0x5000 the entry has to run from region base + 0x1000 to region base +
    // 0x4FFF.
    S.Me.Firmware.FactoryDefaultBase = C.Base;
    S.Me.Firmware.FactoryDefaultLimit = C.Limit;
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    ASSERT_TRUE(S.Machine.Log.Contains("[SMM QUORVEL] Protect ME Region => (Success)"));
    const QUORVEL_SUPPORT_CONTEXT &Ctx = QV_VAR(S, mContext);
    ASSERT_NE(0u, +Ctx.ProtectMapCount);
    const SPI_PROTECT_MAP_ENTRY Entry = Ctx.ProtectMap[Ctx.ProtectMapCount - 1];
    ASSERT_EQ(1u, +Entry.Attribute);
    const uint64_t Rom = S.Flash.RomBase();
    EXPECT_EQ(Rom + Current.Layout.MeBase + C.Base, +Entry.Base);
    EXPECT_EQ(Rom + Current.Layout.MeBase + C.Limit - 1, +Entry.Limit);
    unsigned Used = 0;
    for (uint32_t Pr = 0x84; Pr <= 0x94; Pr += 4) {
      const uint32_t V = S.Flash.Controller.Register(Pr);
      if (V == 0) continue;
      ++Used;
      // The mask keeps the two enable bits, 31 for write and 15 for read protection. Equality with
      // 0x80000000 demands that the first is set and also that the second is clear.
      EXPECT_EQ(0x80000000u, V & 0x80008000u);  // write-protected, not read-protected
      // The register holds 4 KB block numbers relative to the ROM base: the first block in bits 0
      // to 14, the last in bits 16 to 30. A value of 0x80140011 would cover offsets 0x11000 to
      // 0x14FFF, the ORed 0xFFF taking in the whole last block.
      EXPECT_EQ(+Entry.Base, Rom + (uint64_t(V & 0x7FFFu) << 12));
      EXPECT_EQ(+Entry.Limit, Rom + ((uint64_t((V >> 16) & 0x7FFFu) << 12) | 0xFFFu));
    }
    // Without this count the loop would also pass with every register at zero, since unused
    // registers are skipped before anything is compared.
    EXPECT_EQ(1u, Used);
  }
}

TEST_F(ServiceTest, WithoutProtectSettingsNoRangeIsProtected) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  EXPECT_FALSE(Sim.Machine.Log.Contains("Protect Descriptor Region"));
  EXPECT_FALSE(Sim.Machine.Log.Contains("Protect ME Region"));
  for (uint32_t Pr = 0x84; Pr <= 0x94; Pr += 4) EXPECT_EQ(0u, Sim.Flash.Controller.Register(Pr));
}

TEST_F(ServiceTest, CompanionNonceIsKeptWhenTheMeIsAlreadyLocked) {
  Sim.Companion.Present = true;
  // The initializer follows the record's order: Initialized, Nonce, FactoryDefaultBase,
  // FactoryDefaultLimit, Result. Initialized is 0 here, so the 1 expected after start-up has to be
  // set by the module itself.
  Sim.Companion.Nonce = NONCE_INFO{0, 0x1122334455667788ULL, 0x2000, 0x30000, 0};
  ASSERT_EQ(EFI_SUCCESS, BootWithMeLocked());
  // A locked ME is asked for its status and not locked again. No lock reply exists to supply the
  // nonce or the bounds, so all three values below have to be the companion's.
  EXPECT_EQ(0u, Me().Count(MkhiCommand::HmrfpoLock));
  EXPECT_EQ(1u, Me().Count(MkhiCommand::HmrfpoGetStatus));
  EXPECT_EQ(1, +Nonce().Initialized);
  EXPECT_EQ(0x1122334455667788ULL, +Nonce().Nonce);
  EXPECT_EQ(0x2000u, +Nonce().FactoryDefaultBase);
  EXPECT_EQ(0x30000u, +Nonce().FactoryDefaultLimit);
}

TEST_F(ServiceTest, CompanionNonceStaysButTheLockGivesTheBoundsOnAnUnlockedMe) {
  Sim.Companion.Present = true;
  // Each of these values shows where the final record came from. The nonce has to survive, while
  // the bounds 0x2000 and 0x30000 and the Result of 7 have to give way to what the lock returned.
  Sim.Companion.Nonce = NONCE_INFO{1, 0x1122334455667788ULL, 0x2000, 0x30000, 7};
  ASSERT_EQ(EFI_SUCCESS, Boot());
  EXPECT_EQ(1u, Me().Count(MkhiCommand::HmrfpoLock));
  EXPECT_EQ(0x1122334455667788ULL, +Nonce().Nonce);
  EXPECT_EQ(Me().RunningFactoryDefaultBase(), +Nonce().FactoryDefaultBase);
  EXPECT_EQ(Me().RunningFactoryDefaultLimit(), +Nonce().FactoryDefaultLimit);
  EXPECT_EQ(0, +Nonce().Result);
}

// A record with a wrong signature is foreign: the assertion is raised and
// nothing is taken from it, neither its nonce record nor what lies at the
// interface (the companion puts a decoy record's address there).
TEST_F(ServiceTest, BrokenCompanionRecordRaisesTheSignatureAssertion) {
  Sim.Companion.Present = true;
  Sim.Companion.Signature = 0x12345678;
  Sim.Companion.Nonce = NONCE_INFO{1, 0x1122334455667788ULL, 0x2000, 0x30000, 0};
  ASSERT_EQ(EFI_SUCCESS, Boot());
  // The assertion is recorded and execution goes on: Boot has already returned success, and the
  // module then has to obtain its nonce and bounds as if no companion were there.
  ASSERT_EQ(1u, Sim.Machine.Asserts.size());
  EXPECT_EQ("CR has Bad Signature", Sim.Machine.Asserts[0].Text);
  EXPECT_EQ("QuorvelContext.cpp", Sim.Machine.Asserts[0].File);
  EXPECT_TRUE(Sim.Machine.Log.Contains("ASSERT [QuorvelSmm] QuorvelContext.cpp("));
  EXPECT_EQ(1u, Me().Count(MkhiCommand::HmrfpoLock));
  EXPECT_EQ(Me().Nonce(), +Nonce().Nonce);  // the module's own, from its lock
  EXPECT_NE(+Sim.Companion.Decoy.Nonce, +Nonce().Nonce);
  EXPECT_EQ(Me().RunningFactoryDefaultBase(), +Nonce().FactoryDefaultBase);
  EXPECT_EQ(Me().RunningFactoryDefaultLimit(), +Nonce().FactoryDefaultLimit);
  EXPECT_EQ(1, +Nonce().Initialized);
}

// Without assertions the record is refused just the same, silently.
TEST_F(ServiceTest, BrokenCompanionRecordIsRefusedAlsoWithoutAssertions) {
  Sim.Companion.Present = true;
  Sim.Companion.Signature = 0x12345678;
  Sim.Companion.Nonce = NONCE_INFO{1, 0x1122334455667788ULL, 0x2000, 0x30000, 0};
  // Has to be cleared before Boot, since the record is examined during start-up. The refusal must
  // not depend on the assertion macro, so the nonce checks below have to hold with it silenced.
  Sim.Machine.Log.AssertEnabled = false;
  ASSERT_EQ(EFI_SUCCESS, Boot());
  EXPECT_TRUE(Sim.Machine.Asserts.empty());
  EXPECT_EQ(Me().Nonce(), +Nonce().Nonce);  // neither the record's nonce nor the decoy's
  EXPECT_NE(0x1122334455667788ULL, +Nonce().Nonce);
  EXPECT_NE(+Sim.Companion.Decoy.Nonce, +Nonce().Nonce);
}

TEST_F(ServiceTest, RecoveryModeTakesTheFallbackLimitOnlyWhenNoneIsKnown) {
  struct Case {
    bool Dual;
    UINT32 CompanionLimit;
    UINT32 Expected;
  } Cases[] = {
    {true, 0, 0x50000 + 0x8000},  // no limit known: fallback plus dual fallback
    {false, 0, 0x50000},
    {true, 0x22000, 0x22000},     // a known limit stays; the policy is not asked
  };
  for (const auto &C : Cases) {
    sim::SimPlatform S;
    S.Flash.Load(Current);
    S.Policy.Record.FallbackFactoryDefaultLimit = 0x50000;
    S.Policy.Record.FallbackFactoryDefaultLimitDual = 0x8000;
    auto &M = S.Me.Firmware;
    M.UseFlashVerdict = false;
    M.BootInRecovery = true;
    // This limit must not show up in any result. The ME would report it only in a lock reply, and
    // the lock goes unanswered below, so the expected values come from the policy or the companion
    // alone.
    M.FactoryDefaultLimit = 0x11000;
    if (C.Dual) M.OperationImage2Version = MeVersion(4, 1, 4, 339);
    // The ME in recovery does not answer the lock, so it stays in recovery.
    M.Inject(MkhiCommand::HmrfpoLock, {sim::MeFirmware::Fault::Kind::NoReply, 0, -1});
    // A CompanionLimit of 0 means that no companion is present at all. The case with 0x22000
    // brings a record with a zero nonce, so only its limit is of use.
    if (C.CompanionLimit != 0) {
      S.Companion.Present = true;
      S.Companion.Nonce = NONCE_INFO{1, 0, 0, C.CompanionLimit, 0};
    }
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    auto &N = QV_VAR(S, mNonceInfo);
    // In the dual case with nothing known, the two policy values add up to 0x50000 + 0x8000 =
    // 0x58000. The single-image case leaves the second one out, and the known 0x22000 is taken
    // without adding anything.
    EXPECT_EQ(C.Expected, +N.FactoryDefaultLimit) << C.Dual << " " << C.CompanionLimit;
    EXPECT_EQ(1, +N.Result);
    EXPECT_TRUE(S.Machine.Log.Contains("[SMM QUORVEL] INFO: SPS ME firmware in Recovery mode."));
    EXPECT_TRUE(S.Machine.Log.Contains(host::FormatPrint("[SMM QUORVEL] INFO: Protect Factory Default area. (0x%08x)", C.Expected)));
  }
}

TEST_F(ServiceTest, MissingMeRegionLeavesTheCurrentRecordInvalid) {
  // Kept in a named string ahead of the table, because the last case holds a pointer to its
  // characters and the string has to outlive the loop.
  const std::string PastTheEnd = host::FormatPrint(
      "[SMM QUORVEL] ERROR: ME region limit 0x7ffffff lies past the end of the SPI flash (0x%lx bytes), no ME region",
      static_cast<unsigned long>(Current.Layout.FlashSize));
  struct Case {
    const char *What;
    // The register carries the base block in its low half and the limit block in its high half, in
    // 4 KB units. 0x00010005 is base 0x5000 with limit 0x1FFF, and 0x7FFF0001 is base 0x1000 with
    // limit 0x7FFFFFF. A value of 0 gives base 0, which counts as no region and is not logged as
    // an error.
    uint32_t Region2;
    const char *Line;  ///< logged once, or nullptr
  } Cases[] = {
      {"base 0", 0, nullptr},
      {"base above limit", 0x00010005u,
       "[SMM QUORVEL] ERROR: ME region base 0x5000 lies above its limit 0x1fff, no ME region"},
      {"base far above limit", 0x00007FFFu,
       "[SMM QUORVEL] ERROR: ME region base 0x7fff000 lies above its limit 0xfff, no ME region"},
      // Taken as it is, the region would run above 4 GB over the BIOS region.
      {"limit past the end of the flash", 0x7FFF0001u, PastTheEnd.c_str()},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform S;
    StartAfter(S, [&](sim::SimPlatform &P) { P.Flash.Controller.ForceRegister(0x5C, C.Region2); });
    const SPS_ME_REGION_INFO &Info = QV_VAR(S, mCurrentRegionInfo);
    EXPECT_EQ(S.Flash.RomBase(), QV_VAR(S, mRomBase));
    EXPECT_FALSE(+Info.Valid);
    EXPECT_EQ(0u, +Info.MeRegionBase);
    EXPECT_EQ(0u, +Info.MeRegionLimit);
    EXPECT_EQ(0u, +Info.MeRegionSize);
    if (C.Line != nullptr) {
      EXPECT_EQ(1u, S.Machine.Log.Count(C.Line));
    } else {
      EXPECT_FALSE(S.Machine.Log.Contains("no ME region"));
    }
    // The BIOS region stays the caller's to write.
    auto *Svc = S.QuorvelProtocol();
    // An invalid ME record must not block the rest of the flash: with no region to compare
    // against, a BIOS range is answered as one outside the ME region.
    EXPECT_EQ(EFI_SUCCESS, Svc->Update(Svc, S.Flash.RomBase() + Current.Layout.BiosBase, 0x1000));
  }
}

TEST_F(ServiceTest, GetProtectMapSizing) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  const UINT64 N = Context().ProtectMapCount;
  // The steps below rely on at least one entry: N - 1 would wrap around for an empty map, and
  // there would be nothing to copy.
  ASSERT_GE(N, 1u);
  UINT64 Count = 0;
  EXPECT_EQ(EFI_SUCCESS, Service()->GetProtectMap(Service(), nullptr, &Count));
  EXPECT_EQ(N, Count);

  std::vector<SPI_PROTECT_MAP_ENTRY> Buffer(N + 2);
  // The fill pattern makes writes visible. It has to be intact after the refused call and, after
  // the successful one, in the entry just behind the N copied ones.
  std::memset(Buffer.data(), 0xEE, Buffer.size() * sizeof(SPI_PROTECT_MAP_ENTRY));
  Count = N - 1;
  // Only a null buffer makes the call a size query. With N = 1 the count passed here is 0, and a
  // real buffer with room for 0 entries is still too small, with the needed number handed back in
  // Count.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Service()->GetProtectMap(Service(), Buffer.data(), &Count));
  EXPECT_EQ(N, Count);
  EXPECT_EQ(0xEEEEEEEEEEEEEEEEULL, Buffer[0].Base);  // untouched

  Count = N + 2;
  EXPECT_EQ(EFI_SUCCESS, Service()->GetProtectMap(Service(), Buffer.data(), &Count));
  // On success Count is not lowered to the number of entries copied. A caller with a larger buffer
  // has to learn N from the size query, or it would read entries that were never filled.
  EXPECT_EQ(N + 2, Count);  // left as passed
  EXPECT_EQ(0, std::memcmp(Buffer.data(), +Context().ProtectMap, N * sizeof(SPI_PROTECT_MAP_ENTRY)));
  EXPECT_EQ(0xEEEEEEEEu, Buffer[N].Attribute);

  EXPECT_EQ(EFI_INVALID_PARAMETER, Service()->GetProtectMap(Service(), Buffer.data(), nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Service()->GetProtectMap(nullptr, Buffer.data(), &Count));
}

// A map that could not be built is not an empty one: GetProtectMap, and the
// members a caller would write by, answer why, and the platform's caller
// stops before it writes anything.
TEST_F(ServiceTest, ProtectMapThatCouldNotBeBuiltIsAnError) {
  struct Case {
    const char *What;
    uint64_t FailAllocation;  ///< the Nth pool allocation of the start-up
    const char *Line;
  } Cases[] = {
      {"temporary map", 1, "[SMM QUORVEL] ERROR: Allocate memory for temp protect map fail."},
      {"map", 2, "[SMM QUORVEL] ERROR: Allocate memory for Protect map fail."},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform S;
    // Armed just before the module starts, so the number counts its own pool allocations: the
    // first is the temporary map, the second the final one.
    StartAfter(S, [&](sim::SimPlatform &P) { P.Machine.SmmPool.FailAllocation(C.FailAllocation); });
    ASSERT_EQ(1u, S.Machine.Log.Count(C.Line));
    auto *Svc = S.QuorvelProtocol();
    ASSERT_NE(nullptr, Svc);
    UINT64 Count = 0;
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, Svc->GetProtectMap(Svc, nullptr, &Count));
    EXPECT_EQ(0u, Count);
    auto Image = NewerImage();
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, Svc->SetNewImage(Svc, Image.Bytes.data(), Image.Bytes.size()));
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, Svc->Update(Svc, S.Flash.RomBase() + Current.Layout.BiosBase, 0x1000));
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, Svc->Update(Svc, S.Flash.RomBase() + Current.Layout.MeBase, 0x1000));
    // One line for each of the four refused calls above. The check has to stand before the
    // caller's run, which calls GetProtectMap again.
    EXPECT_EQ(4u, S.Machine.Log.Count("[SMM QUORVEL] ERROR: SPI protect map was not built => (Out of Resources)"));

    sim::CallerReport R = sim::FlashUpdateCaller(S).RunWith(Image.Bytes);
    ASSERT_TRUE(R.Failure.has_value());
    EXPECT_EQ("GetProtectMap", R.FailureWhat);
    // EFI_NOT_STARTED marks a step that the caller never reached: it gives up at GetProtectMap, so
    // neither SetNewImage nor Finish is called.
    EXPECT_EQ(EFI_NOT_STARTED, R.SetNewImageStatus);
    EXPECT_EQ(EFI_NOT_STARTED, R.FinishStatus);
    EXPECT_EQ(0u, R.UpdateCalls);
    EXPECT_EQ(Current.Bytes, S.Flash.Chip.Bytes());
  }
}

TEST_F(ServiceTest, NoFactoryLimitAndNothingElseMeansNoMap) {
  auto &M = Me();
  M.UseFlashVerdict = false;
  M.FactoryDefaultLimit = 0;
  ASSERT_EQ(EFI_SUCCESS, Boot());
  // The default layout gives the BIOS write access to every region but the
  // descriptor and the ME region, so only the factory-default entry was due.
  EXPECT_EQ(0u, +Context().ProtectMapCount);
  EXPECT_EQ(nullptr, +Context().ProtectMap);
  EXPECT_EQ(1u, Sim.Machine.Log.Count("[SMM QUORVEL] ERROR: Not Protect any region"));
  // An empty map is reported by the single line checked above. The line about the zero limit
  // belongs to a map that has other entries and lacks only the factory-default one.
  EXPECT_FALSE(Sim.Machine.Log.Contains("Factory Default Limit is zero"));
  UINT64 Count = 0;
  // Success with a count of 0 means that there is nothing to protect. A map that could not be
  // built answers with an error instead, so a caller has to look at the status and not just at the
  // count.
  EXPECT_EQ(EFI_SUCCESS, Service()->GetProtectMap(Service(), nullptr, &Count));
  EXPECT_EQ(0u, Count);
}

// The factory-default entry covers [base, limit) of the ME's bounds, as
// flash addresses; a zero limit leaves it out, and the map is printed entry
// by entry.
TEST_F(ServiceTest, ProtectMapFactoryEntryAndPrintedMap) {
  sim::ImageParams P;
  P.ExtraRegions.push_back({4, 0x400000, 0x10000, nullptr});
  // The value has bits 1, 3 and 11 set. Bit 4 is clear, which withholds write access to region 4
  // and so puts that region into the map.
  P.BiosWrite = 0x080A;  // platform data (region 4) not writable by the BIOS
  // Replaced before any board is loaded, so that the flash contents and the offsets expected below
  // come from the same layout.
  Current = sim::ImageBuilder::Build(P);
  struct Case {
    UINT32 Base, Limit;
  } Cases[] = {{0x1000, 0x5000}, {0, 0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Limit);
    sim::SimPlatform S;
    S.Flash.Load(Current);
    S.Me.Firmware.UseFlashVerdict = false;
    S.Me.Firmware.FactoryDefaultBase = C.Base;
    S.Me.Firmware.FactoryDefaultLimit = C.Limit;
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    auto &Ctx = QV_VAR(S, mContext);
    const uint64_t Rom = S.Flash.RomBase(), Me = Rom + Current.Layout.MeBase;
    // The region the BIOS may not write comes first with attribute 0, the factory-default area
    // after it with attribute 1. A zero limit drops only the second entry and leaves the first in
    // place.
    ASSERT_EQ(C.Limit != 0 ? 2u : 1u, +Ctx.ProtectMapCount);
    EXPECT_EQ(Rom + 0x400000, +Ctx.ProtectMap[0].Base);
    EXPECT_EQ(Rom + 0x40FFFF, +Ctx.ProtectMap[0].Limit);
    EXPECT_EQ(0u, +Ctx.ProtectMap[0].Attribute);
    if (C.Limit != 0) {
      EXPECT_EQ(Me + C.Base, +Ctx.ProtectMap[1].Base);
      EXPECT_EQ(Me + C.Limit - 1, +Ctx.ProtectMap[1].Limit);
      EXPECT_EQ(1u, +Ctx.ProtectMap[1].Attribute);
    }
    EXPECT_EQ(C.Limit == 0 ? 1u : 0u, S.Machine.Log.Count("[SMM QUORVEL] ERROR: Factory Default Limit is zero!"));
    EXPECT_FALSE(S.Machine.Log.Contains("[SMM QUORVEL] ERROR: Not Protect any region"));
    // The printed map, line by line.
    std::vector<std::string> Want = {"[SMM QUORVEL] INFO: SPI Protect MAP"};
    for (UINT64 I = 0; I < Ctx.ProtectMapCount; ++I) {
      Want.push_back(host::FormatPrint("           %d |- Base       : 0x%lXh", int(I), Ctx.ProtectMap[I].Base));
      Want.push_back(host::FormatPrint("             |- Limit      : 0x%lXh", Ctx.ProtectMap[I].Limit));
      Want.push_back(host::FormatPrint("             |- Attribute  : 0x%xh", Ctx.ProtectMap[I].Attribute));
    }
    const auto &L = S.Machine.Log.Lines();
    auto At = std::find_if(L.begin(), L.end(), [&](const host::LogLine &X) { return X.Text == Want[0]; });
    ASSERT_NE(L.end(), At);
    std::vector<std::string> Got;
    // Collects from the heading on, passing over empty lines, until as many lines as expected are
    // there. What is logged after the map does not matter, but a foreign line in the middle of it
    // makes the comparison fail.
    for (; At != L.end() && Got.size() < Want.size(); ++At) {
      if (!At->Text.empty()) Got.push_back(At->Text);
    }
    EXPECT_EQ(Want, Got);
  }
}

TEST_F(ServiceTest, SetUpgradeModeChecksItsArgumentAndSetNewImageResetsIt) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  EXPECT_EQ(EFI_SUCCESS, Service()->SetUpgradeMode(Service(), 2));
  EXPECT_EQ(2u, +Context().UpgradeMode);
  // 3 is above the highest mode. The refusal must not disturb the mode chosen before, so the 2
  // stays.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Service()->SetUpgradeMode(Service(), 3));
  EXPECT_EQ(2u, +Context().UpgradeMode);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: Upgrade Mode => 2"));
  auto Image = NewerImage();
  EXPECT_EQ(EFI_SUCCESS, Service()->SetNewImage(Service(), Image.Bytes.data(), Image.Bytes.size()));
  // Taking an image puts the mode back to 0. A caller that wants another mode therefore has to
  // call SetUpgradeMode after SetNewImage, not before.
  EXPECT_EQ(0u, +Context().UpgradeMode);
  EXPECT_EQ(2u, +Context().UpgradeState);
  auto &New = QV_VAR(Sim, mNewRegionInfo);
  EXPECT_TRUE(+New.Valid);
  EXPECT_TRUE(+New.SubRegionBuilt);
  EXPECT_EQ(Image.Layout.MeSize, +New.MeRegionSize);
  // The new image's region is described by its address inside the module's copy in memory, so this
  // record must not be mixed with flash addresses, which the current record holds.
  EXPECT_EQ(reinterpret_cast<uint64_t>(QV_VAR(Sim, mNewImage)) + Image.Layout.MeBase, +New.MeRegionBase);
  EXPECT_EQ(Image.Layout.Partitions.size() + 1, +New.NumberOfSubRegion);

  // Refused arguments change nothing: the held image, its layout and the mode stay.
  ASSERT_EQ(EFI_SUCCESS, Service()->SetUpgradeMode(Service(), 2));
  const UINT8 *Held = QV_VAR(Sim, mNewImage);
  const struct {
    const char *What;
    VOID *Source;
    UINT64 Size;
  } Bad[] = {{"no source", nullptr, Image.Bytes.size()}, {"size 0", Image.Bytes.data(), 0}};
  for (const auto &B : Bad) {
    SCOPED_TRACE(B.What);
    EXPECT_EQ(EFI_INVALID_PARAMETER, Service()->SetNewImage(Service(), B.Source, B.Size));
    EXPECT_EQ(2u, +Context().UpgradeMode);
    // The same pointer as before shows that the arguments are checked before the held copy is
    // released. Releasing it first would leave the valid layout record pointing into freed memory.
    EXPECT_EQ(Held, QV_VAR(Sim, mNewImage));
    EXPECT_EQ(Image.Bytes.size(), QV_VAR(Sim, mNewImageSize));
    EXPECT_TRUE(+New.Valid);
    EXPECT_TRUE(+New.SubRegionBuilt);
    EXPECT_EQ(Image.Layout.Partitions.size() + 1, +New.NumberOfSubRegion);
  }
}

TEST_F(ServiceTest, ASecondImageReplacesTheFirstWithoutLeaking) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  const size_t Baseline = Sim.Machine.SmmPool.OutstandingBlocks();
  auto First = NewerImage();
  // The second image has an additional operational partition. Its layout has a different number of
  // sub-regions, so the count checked below cannot be left over from the first image.
  auto Second = NewerImage(true);
  ASSERT_EQ(EFI_SUCCESS, Service()->SetNewImage(Service(), First.Bytes.data(), First.Bytes.size()));
  const size_t WithOne = Sim.Machine.SmmPool.OutstandingBlocks();
  ASSERT_EQ(EFI_SUCCESS, Service()->SetNewImage(Service(), Second.Bytes.data(), Second.Bytes.size()));
  // Equal counts mean that each block taken for the second image is matched by one given back from
  // the first. After Finish the count has to drop to the level from before either image.
  EXPECT_EQ(WithOne, Sim.Machine.SmmPool.OutstandingBlocks());  // image copy and layout replaced
  EXPECT_EQ(Second.Layout.Partitions.size() + 1, +QV_VAR(Sim, mNewRegionInfo).NumberOfSubRegion);
  Service()->Finish(Service());
  EXPECT_EQ(Baseline, Sim.Machine.SmmPool.OutstandingBlocks());
  EXPECT_EQ(0u, Sim.Machine.SmmPool.BadFrees());
}

TEST_F(ServiceTest, UpdateRangesAtTheEdgesOfTheMeRegion) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  auto Image = NewerImage();
  ASSERT_EQ(EFI_SUCCESS, Service()->SetNewImage(Service(), Image.Bytes.data(), Image.Bytes.size()));
  // Ending exactly at the base is outside: nothing is sent to the ME.
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), MeBase() - 0x1000, 0x1000));
  EXPECT_EQ(0u, Me().Count(MkhiCommand::HmrfpoEnable));
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), MeLimit() + 1, 0x1000));
  EXPECT_EQ(0u, Me().Count(MkhiCommand::HmrfpoEnable));
  // Starting at the limit is inside: the region is opened, above the
  // factory-default area, so only the operational region is in scope.
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), MeLimit(), 0x1000));
  EXPECT_GE(Me().Count(MkhiCommand::HmrfpoEnable), 1u);
  EXPECT_TRUE(+Context().MeRegionOpened);
  // 0x0D is the progress value after the region has been opened; a refused opening leaves 0x0E.
  EXPECT_EQ(0x0Du, +Context().Progress);
  EXPECT_EQ(1u, +Context().UpdateScope);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: Only update operational region"));
  // Later calls do not change the choice nor open again.
  size_t Enables = Me().Count(MkhiCommand::HmrfpoEnable);
  // As a first call this address would select the whole region, because it lies below the end of
  // the factory-default area. The scope was fixed when the region was opened, so it stays 1 and no
  // further enable is sent.
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), MeBase(), 0x1000));
  EXPECT_EQ(1u, +Context().UpdateScope);
  EXPECT_EQ(Enables, Me().Count(MkhiCommand::HmrfpoEnable));
}

TEST_F(ServiceTest, FirstRangeBelowTheFactoryEndSelectsTheWholeRegion) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  auto Image = NewerImage();
  ASSERT_EQ(EFI_SUCCESS, Service()->SetNewImage(Service(), Image.Bytes.data(), Image.Bytes.size()));
  const uint64_t FactoryEnd = MeBase() + Nonce().FactoryDefaultLimit;
  // The start address alone decides the scope. This range has one byte in the factory-default area
  // and 0xFFF bytes above it, and still selects the whole region.
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), FactoryEnd - 1, 0x1000));
  EXPECT_EQ(0u, +Context().UpdateScope);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: Update whole ME region"));
}

TEST_F(ServiceTest, RefusedEnableIsAccessDeniedAndRetriedOnTheNextCall) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  auto Image = NewerImage();
  ASSERT_EQ(EFI_SUCCESS, Service()->SetNewImage(Service(), Image.Bytes.data(), Image.Bytes.size()));
  // Nothing clears this fault between the two Update calls. The first has to use it up with its
  // own attempts, or the second could not succeed.
  Me().Inject(MkhiCommand::HmrfpoEnable, {sim::MeFirmware::Fault::Kind::Result, 0x05, 6});
  EXPECT_EQ(EFI_ACCESS_DENIED, Service()->Update(Service(), MeBase(), 0x1000));
  EXPECT_EQ(0x0Eu, +Context().Progress);
  // A refused opening leaves the scope undecided at 5, so the next call chooses it anew from its
  // own start address.
  EXPECT_EQ(5u, +Context().UpdateScope);
  EXPECT_FALSE(+Context().MeRegionOpened);
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] ERROR: SPS ME HMRFPO_ENEABLE fail. ME region is not opened."));
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), MeBase(), 0x1000));
  EXPECT_EQ(0x0Du, +Context().Progress);
  EXPECT_EQ(0u, +Context().UpdateScope);
}

TEST_F(ServiceTest, MembersRefuseAForeignProtocolPointer) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  alignas(8) UINT8 Foreign[256] = {};
  // The members get from the protocol pointer back to their context by subtracting the field's
  // offset, then compare a signature there. Pointing into the middle of a zeroed buffer keeps that
  // read within the array, where it finds no signature.
  auto *Fake = reinterpret_cast<SMM_QUORVEL_SUPPORT_PROTOCOL *>(Foreign + 128);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Service()->Update(Fake, MeBase(), 0x1000));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Service()->Finish(Fake));
  EXPECT_TRUE(Sim.Machine.HasAssert("CR has Bad Signature"));
  EXPECT_EQ(0u, Me().Count(MkhiCommand::HmrfpoEnable));
}

TEST_F(ServiceTest, ServiceOffRefusesEveryMemberButSetUpgradeMode) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  // Switch the service off in the snapshot the module reads.
  auto *Policy = static_cast<SPS_POLICY_PROTOCOL *>(nullptr);
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetSpsPolicy)(&Policy));
  // GetSpsPolicy hands out a pointer to the module's own copy, so this write takes effect at once.
  // Sim.Policy.Record is the board's record, which tests set before power-on.
  Policy->QuorvelSupport = 0;
  UINT64 Count = 0;
  UINT8 Byte = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, Service()->GetProtectMap(Service(), nullptr, &Count));
  EXPECT_EQ(EFI_UNSUPPORTED, Service()->SetNewImage(Service(), &Byte, 1));
  EXPECT_EQ(EFI_UNSUPPORTED, Service()->Update(Service(), MeBase(), 0x1000));
  EXPECT_EQ(EFI_UNSUPPORTED, Service()->Finish(Service()));
  EXPECT_EQ(EFI_SUCCESS, Service()->SetUpgradeMode(Service(), 1));
  // Each of the four refused members logs the line once. SetUpgradeMode neither looks at the
  // switch nor logs it.
  EXPECT_EQ(4u, Sim.Machine.Log.Count("[SMM QUORVEL] INFO: Quorvel => Not Supported"));
}

TEST_F(ServiceTest, FinishOnALockedMeSendsNoLockButResetsAndFreesEverything) {
  ASSERT_EQ(EFI_SUCCESS, Boot());
  const size_t Baseline = Sim.Machine.SmmPool.OutstandingBlocks();
  auto Image = NewerImage();
  // No Update follows, so the ME region is never opened and the ME keeps the lock from start-up.
  // That is the state in which Finish has nothing to verify by a lock of its own.
  ASSERT_EQ(EFI_SUCCESS, Service()->SetNewImage(Service(), Image.Bytes.data(), Image.Bytes.size()));
  Context().NewImageVerified = TRUE;  // as the table's final step leaves it
  const size_t Locks = Me().Count(MkhiCommand::HmrfpoLock);
  // Read before Finish, since the reset it sends makes the ME choose a new nonce.
  const UINT64 N = Nonce().Nonce;
  Sim.Cmos.ClearWrites();
  EXPECT_EQ(EFI_SUCCESS, Service()->Finish(Service()));
  EXPECT_EQ(Locks, Me().Count(MkhiCommand::HmrfpoLock));
  EXPECT_TRUE(Sim.Machine.Log.Contains("[SMM QUORVEL] INFO: HMRFPO is locked"));
  EXPECT_EQ(0xF1, Sim.Cmos.Byte(Sim.Policy.Record.CmosOffset));
  auto Resets = Me().RequestsOf(MkhiCommand::HmrfpoMeReset);
  ASSERT_EQ(1u, Resets.size());
  // The nonce follows the four-byte message header, so it is read from offset 4 of the request.
  EXPECT_EQ(N, Resets[0].U64At(4));
  EXPECT_EQ(Baseline, Sim.Machine.SmmPool.OutstandingBlocks());
  EXPECT_EQ(nullptr, QV_VAR(Sim, mNewImage));
  EXPECT_FALSE(+QV_VAR(Sim, mNewRegionInfo).Valid);
  EXPECT_FALSE(+Context().NewImageVerified);
  EXPECT_EQ(5u, +Context().UpdateScope);
}

// Finish verifies with HMRFPO_LOCK unless the ME reports itself locked (a
// failed status exchange does not count as locked), leaves the upgraded flag
// only for a verified image and only when the policy asks for it, resets the
// ME whatever the verification gave, and returns EFI_ABORTED for a region it
// opened that the ME did not verify, else the reset's status.
TEST_F(ServiceTest, FinishVerifiesFlagsAndResetsWhateverTheVerdict) {
  using Kind = sim::MeFirmware::Fault::Kind;
  struct Case {
    const char *What;
    UINT8 FlagEnable;
    bool LockRefused, StatusSilent, NoNonce;
    bool Verified;
    const char *Line;  ///< the lock's own line
    EFI_STATUS Reset;  ///< the reset's status, as logged
    EFI_STATUS Want;   ///< what Finish returns
  } Cases[] = {
      {"verified, flag wanted", 1, false, false, false, true,
       "[SMM QUORVEL] INFO: New image is valid(0). HMRFPO Lock Success. => (Success)", EFI_SUCCESS, EFI_SUCCESS},
      {"verified, no flag wanted", 0, false, false, false, true,
       "[SMM QUORVEL] INFO: New image is valid(0). HMRFPO Lock Success. => (Success)", EFI_SUCCESS, EFI_SUCCESS},
      // Refused: the reset still runs, and the caller learns that the image was not taken.
      {"lock refused", 1, true, false, false, false, "[SMM QUORVEL] INFO: HMRFPO_LOCK message => (Not Ready) result => (1)",
       EFI_SUCCESS, EFI_ABORTED},
      {"status unknown", 1, false, true, false, true, "[SMM QUORVEL] INFO: Get HMRFPO Status => (Time out)(0)", EFI_SUCCESS,
       EFI_SUCCESS},
      // No nonce: the reset cannot be sent, and Finish says so.
      {"no nonce", 1, false, false, true, true,
       "[SMM QUORVEL] INFO: New image is valid(0). HMRFPO Lock Success. => (Success)", EFI_INVALID_PARAMETER,
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::SimPlatform S;
    S.Flash.Load(Current);
    S.Policy.Record.UpgradedFlagEnable = C.FlagEnable;
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    auto *Svc = S.QuorvelProtocol();
    auto &M = S.Me.Firmware;
    const uint64_t Base = S.Flash.RomBase() + Current.Layout.MeBase;
    // Mode 0: the region is opened and left to the caller.
    auto Image = NewerImage();
    ASSERT_EQ(EFI_SUCCESS, Svc->SetNewImage(Svc, Image.Bytes.data(), Image.Bytes.size()));
    ASSERT_EQ(EFI_SUCCESS, Svc->Update(Svc, Base, 0x1000));
    if (C.StatusSilent) {
      // A locked ME whose status cannot be read is locked again.
      UINT8 Request[4] = {0x05, 0x02, 0x00, 0x00};
      UINT8 Reply[24] = {};
      UINT32 Length = sizeof Reply;
      // The lock is sent past the driver, after the region has been opened. The ME is then locked
      // while the driver cannot find out, because the status request goes unanswered from here on.
      ASSERT_EQ(EFI_SUCCESS, M.Protocol()->SendMsg(Request, sizeof Request, 0, 7));
      ASSERT_EQ(EFI_SUCCESS, M.Protocol()->ReadMsg(1, Reply, &Length));
      ASSERT_EQ(sim::HmrfpoState::Locked, M.Hmrfpo());
      M.Inject(MkhiCommand::HmrfpoGetStatus, {Kind::NoReply, 0, -1});
    }
    if (C.LockRefused) M.Inject(MkhiCommand::HmrfpoLock, {Kind::Result, 1, -1});
    // Cleared in the module's record only after Update has used it to open the region. Finish can
    // still lock, but has no nonce for the reset, so the request is not sent.
    if (C.NoNonce) QV_VAR(S, mNonceInfo).Nonce = 0;
    // Taken after the lock that the silent-status case sends itself, so any increase comes from
    // Finish.
    const size_t Locks = M.Count(MkhiCommand::HmrfpoLock);
    S.Cmos.ClearWrites();
    // Start-up logs a lock and its result as well; without clearing, one of those lines could
    // satisfy the checks on Finish.
    S.Machine.Log.Clear();
    const EFI_STATUS Status = Svc->Finish(Svc);
    EXPECT_TRUE(S.Machine.Log.Contains(C.Line)) << C.Line;
    EXPECT_GT(M.Count(MkhiCommand::HmrfpoLock), Locks);
    // The flag needs both a verified image and the policy's consent. Verified is true in the case
    // without a nonce too, so the flag is written there although the reset fails.
    const bool Flagged = C.Verified && C.FlagEnable != 0;
    EXPECT_EQ(Flagged, !S.Cmos.Writes().empty());
    EXPECT_EQ(Flagged, S.Machine.Log.Contains(
                           "[SMM QUORVEL] INFO: Notify SPS PEI Module that SPS ME FW has been upgraded!"));
    EXPECT_EQ(C.NoNonce ? 0u : 1u, M.Count(MkhiCommand::HmrfpoMeReset));
    EXPECT_EQ(C.Want, Status);
    EXPECT_TRUE(S.Machine.Log.Contains(std::string("[SMM QUORVEL] INFO: SPS ME HMRFPO_MERESET Status => (") +
                                       host::StatusName(C.Reset) + ")"));
    EXPECT_EQ(!C.Verified, S.Machine.Log.Contains(
                               "[SMM QUORVEL] ERROR: The ME did not verify its region, the new image is not accepted."));
    EXPECT_TRUE(S.Machine.Log.Contains("[SMM QUORVEL] INFO: Quorvel Progress - ME RESET...End."));
  }
}

// The reset block, as SetNewImage and Finish apply it, starts every field
// of the upgrade afresh.
TEST_F(ServiceTest, ResetBlockStartsEveryUpgradeFieldAfresh) {
  for (const char *Member : {"SetNewImage", "Finish"}) {
    SCOPED_TRACE(Member);
    sim::SimPlatform S;
    S.Flash.Load(Current);
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    auto *Svc = S.QuorvelProtocol();
    auto &Ctx = QV_VAR(S, mContext);
    // Each field gets a value other than its starting one, for example 7 against 2 for
    // UpgradeState and 1 against 5 for UpdateScope. A field that the reset block left out would
    // keep the value set here.
    Ctx.UpgradeMode = 2;
    Ctx.UpgradeState = 7;
    Ctx.UpdateScope = 1;
    Ctx.Progress = 0x33;
    Ctx.TableIndex = 9;
    Ctx.BlockIndex = 3;
    Ctx.InactiveOpr = SPS_PARTITION_OPR2;
    Ctx.NewImageVerified = TRUE;
    Ctx.VerifyFailed = TRUE;
    QV_VAR(S, mNewImageVersionChecked) = TRUE;
    QV_VAR(S, mNewImageLayoutChecked) = TRUE;
    auto Image = NewerImage();
    if (std::string(Member) == "SetNewImage") {
      ASSERT_EQ(EFI_SUCCESS, Svc->SetNewImage(Svc, Image.Bytes.data(), Image.Bytes.size()));
    } else {
      Svc->Finish(Svc);
    }
    EXPECT_EQ(0u, +Ctx.UpgradeMode);
    EXPECT_EQ(2u, +Ctx.UpgradeState);
    EXPECT_EQ(5u, +Ctx.UpdateScope);
    EXPECT_EQ(0u, +Ctx.Progress);
    EXPECT_EQ(0u, +Ctx.TableIndex);
    EXPECT_EQ(0u, +Ctx.BlockIndex);
    EXPECT_EQ(SPS_PARTITION_OPR1, +Ctx.InactiveOpr);
    EXPECT_FALSE(+Ctx.NewImageVerified);
    EXPECT_FALSE(+Ctx.VerifyFailed);
    EXPECT_FALSE(+QV_VAR(S, mNewImageVersionChecked));
    EXPECT_FALSE(+QV_VAR(S, mNewImageLayoutChecked));
  }
}

TEST_F(ServiceTest, BadNewImagesLeaveTheFlashAloneAndTheMeRegionClosed) {
  struct Case {
    const char *What;
    std::vector<uint8_t> Bytes;
  };
  auto Good = NewerImage().Bytes;
  std::vector<uint8_t> NoFpt = Good;
  // Steps byte by byte, so a marker at an odd offset is found too; the bound keeps the four-byte
  // read inside the image. Clearing its first byte is enough to spoil a marker, and every
  // occurrence is treated.
  for (size_t I = 0; I + 4 <= NoFpt.size(); ++I) {
    if (sim::image::Le32(&NoFpt[I]) == sim::image::kFptMarker) NoFpt[I] = 0;
  }
  // The copy ends 0x2000 bytes into the ME region, so the region that the image's descriptor
  // declares runs past the end of the buffer.
  std::vector<uint8_t> Truncated(Good.begin(), Good.begin() + Current.Layout.MeBase + 0x2000);
  Case Cases[] = {{"no table", NoFpt}, {"ME region past the end", Truncated}};
  for (auto &C : Cases) {
    sim::SimPlatform S;
    S.Flash.Load(Current);
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    auto *Svc = S.QuorvelProtocol();
    ASSERT_NE(EFI_SUCCESS, Svc->SetNewImage(Svc, C.Bytes.data(), C.Bytes.size())) << C.What;
    EXPECT_FALSE(+QV_VAR(S, mNewRegionInfo).Valid) << C.What;
    // Set after the refusal, so that the call below is answered for mode 2 and not for a mode that
    // an earlier step chose.
    ASSERT_EQ(EFI_SUCCESS, Svc->SetUpgradeMode(Svc, 2));
    const uint64_t Base = S.Flash.RomBase() + Current.Layout.MeBase;
    // After a refused image no mode opens the ME region for anyone.
    EXPECT_EQ(EFI_ACCESS_DENIED, Svc->Update(Svc, Base, 0x1000)) << C.What;
    EXPECT_FALSE(+QV_VAR(S, mContext).MeRegionOpened) << C.What;
    EXPECT_EQ(0u, S.Me.Firmware.Count(MkhiCommand::HmrfpoEnable)) << C.What;
    EXPECT_EQ(Current.Bytes, S.Flash.Chip.Bytes()) << C.What;
  }
}

struct EndToEnd {
  uint64_t Mode;
  bool SkipFactoryDefault;
  // Size in bytes of the ranges the caller passes to Update, handed on as its BlockSize.
  uint64_t Block;
  /// The ME locked at start-up and the companion's record without bounds:
  /// only HMRFPO_ENABLE tells where the factory-default area ends.
  bool LockedWithoutBounds = false;
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const EndToEnd &C, std::ostream *Os) { *Os << "mode " << C.Mode << (C.SkipFactoryDefault ? " operational" : " whole") << " block " << C.Block; }

// Joins the fixture with gtest's parameter interface, so the parameterized test has the same boot
// helpers and accessors as the plain ones.
class ServiceEndToEnd : public ServiceTest, public ::testing::WithParamInterface<EndToEnd> {};

TEST_P(ServiceEndToEnd, CallerWritesTheMeRegionAndTheMeRunsTheNewImage) {
  const EndToEnd P = GetParam();
  if (P.LockedWithoutBounds) {
    // The ME has to hand out the very nonce that the companion's record carries. The driver sends
    // no lock of its own here and learns the nonce from that record, and the ME would refuse any
    // other.
    Me().FixedNonce = 0x0123456789ABCDEFULL;
    Sim.Companion.Present = true;
    Sim.Companion.Nonce = NONCE_INFO{1, 0x0123456789ABCDEFULL, 0, 0, 0};
    ASSERT_EQ(EFI_SUCCESS, BootWithMeLocked());
    Sim.StartModuleOnPowerOn = true;  // for the reboot
    ASSERT_EQ(0u, +QV_VAR(Sim, mNonceInfo).FactoryDefaultLimit);
  } else {
    ASSERT_EQ(EFI_SUCCESS, Boot());
  }
  auto Image = NewerImage();
  // Copied before the run, so the checks afterwards use the map as it stood when the caller began.
  // In the case without bounds the map may be empty, which gives an empty vector.
  std::vector<SPI_PROTECT_MAP_ENTRY> Map(Context().ProtectMap, Context().ProtectMap + Context().ProtectMapCount);
  const UINT64 Nonce = QV_VAR(Sim, mNonceInfo).Nonce;
  const size_t Baseline = Sim.Machine.SmmPool.OutstandingBlocks();
  Sim.Cmos.ClearWrites();

  sim::CallerOptions O;
  O.Mode = P.Mode;
  O.SkipFactoryDefault = P.SkipFactoryDefault;
  O.BlockSize = P.Block;
  auto R = sim::FlashUpdateCaller(Sim).Run(Image.Bytes, O);
  // Failure is set only when the run stopped early, so the message tests it before reading the
  // status and the address.
  ASSERT_TRUE(R.Completed()) << R.FailureWhat << " " << host::StatusName(R.Failure ? R.Failure->Status : 0) << " at 0x"
                             << std::hex << (R.Failure ? R.Failure->Address : 0) << ": "
                             << Sim.Flash.Controller.LastRefusal();
  EXPECT_EQ(EFI_SUCCESS, R.SetNewImageStatus);
  EXPECT_EQ(EFI_SUCCESS, R.FinishStatus);
  EXPECT_EQ(0u, R.RangesWriteProtected);
  EXPECT_EQ(0u, R.NotReadyAnswers);
  EXPECT_TRUE(Sim.Machine.Log.Contains(P.SkipFactoryDefault ? "[SMM QUORVEL] INFO: Only update operational region"
                                                             : "[SMM QUORVEL] INFO: Update whole ME region"));

  // The ME verified on lock, the flag is in CMOS, the reset carried the nonce.
  EXPECT_TRUE(Sim.Machine.Log.Contains("HMRFPO Lock Success"));
  EXPECT_EQ(0xF1, Sim.Cmos.Byte(Sim.Policy.Record.CmosOffset));
  auto Resets = Me().RequestsOf(MkhiCommand::HmrfpoMeReset);
  ASSERT_EQ(1u, Resets.size());
  EXPECT_EQ(Nonce, Resets[0].U64At(4));
  EXPECT_EQ(Baseline, Sim.Machine.SmmPool.OutstandingBlocks());

  // What the flash holds: the new image where the caller wrote, the old
  // contents everywhere else (descriptor, protected ranges, space outside
  // every region). The protect map's ranges were never written.
  const auto &Flash = Sim.Flash.Chip.Bytes();
  const uint64_t Rom = Sim.Flash.RomBase();
  std::vector<bool> Written(Flash.size() / 0x1000, false);
  for (const auto &Range : R.Ranges) {
    for (uint64_t A = Range.Address; A < Range.Address + Range.Length; A += 0x1000) {
      // Marks the flash in 4 KB blocks relative to the ROM base: a written 64 KB range at offset
      // 0x10000 sets entries 0x10 to 0x1F. Ranges the caller skipped stay false, so the old
      // contents are expected there.
      Written[(A - Rom) / 0x1000] = Range.What == sim::CallerRange::Action::Written;
    }
  }
  for (size_t Block = 0; Block < Written.size(); ++Block) {
    const auto &Expected = Written[Block] ? Image.Bytes : Current.Bytes;
    ASSERT_EQ(0, std::memcmp(&Flash[Block * 0x1000], &Expected[Block * 0x1000], 0x1000)) << std::hex << Block * 0x1000;
    for (const auto &E : Map) {
      // Entries with attribute 1 cover the factory-default area, which an update of the whole
      // region does write. Entries with attribute 0 are off limits in either scope.
      if (E.Attribute == 1 && !P.SkipFactoryDefault) continue;
      // An entry's Limit is its last byte while the block's end lies one past it, which is why one
      // comparison includes equality and the other does not. A block that only touches an entry is
      // not counted as overlapping.
      EXPECT_FALSE(Written[Block] && Rom + Block * 0x1000 <= E.Limit && Rom + Block * 0x1000 + 0x1000 > E.Base);
    }
  }

  // After the reboot the ME runs what the flash holds.
  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  const SPS_ME_FW_VERSION *Running = Me().RunningVersions();
  EXPECT_TRUE(SameVersion(MeVersion(4, 2, 0, 100), Running[0]));
  EXPECT_TRUE(SameVersion(P.SkipFactoryDefault ? MeVersion(4, 1, 4, 339) : MeVersion(4, 2, 0, 100), Running[1]));
  EXPECT_TRUE(SameVersion(MeVersion(4, 2, 0, 100), QV_VAR(Sim, mCurrentRegionInfo).OperationImage1Version));
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceEndToEnd,
                         // Operational scope with 4 KB ranges: a 64 KB range holding the end
                         // of the factory-default area is skipped whole, and with it the
                         // start of the operational image.
                         ::testing::Values(EndToEnd{0, false, 0x10000}, EndToEnd{0, true, 0x1000},
                                           EndToEnd{1, false, 0x10000}, EndToEnd{1, true, 0x1000},
                                           EndToEnd{0, false, 0x10000, true}, EndToEnd{1, false, 0x1000, true}),
                         [](const ::testing::TestParamInfo<EndToEnd> &I) {
                           // gtest needs a unique name of letters, digits and underscores for each
                           // case. Block 0x10000 is 65536 / 1024 = 64, which gives
                           // Mode0WholeRegion64K; the suffix for the missing bounds separates the
                           // two cases that agree in everything else.
                           return "Mode" + std::to_string(I.param.Mode) +
                                  (I.param.SkipFactoryDefault ? "Operational" : "WholeRegion") +
                                  std::to_string(I.param.Block / 1024) + "K" +
                                  (I.param.LockedWithoutBounds ? "LockedWithoutBounds" : "");
                         });

} // namespace
