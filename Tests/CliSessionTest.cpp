// The update session behind quorvel update: what it attributes to the
// caller and to the module, its time estimate, its outcome, and that it
// leaves the board's protocol database as it found it.
#include <ImageBuilder.h>
#include <MeFirmware.h>
#include <QuorvelContext.h>
#include <SimPlatform.h>
#include <UpdateSession.h>

#include <gtest/gtest.h>

#include <numeric>

namespace {

sim::ImageParams Layout(uint32_t Seed, SPS_ME_FW_VERSION Version) {
  sim::ImageParams P;
  P.Components = {0x400000};
  P.BiosSize = 0x100000;
  P.RecoveryVersion = P.Opr1Version = P.Opr2Version = Version;
  P.ContentSeed = Seed;
  return P;
}

uint64_t Sum(const std::vector<uint32_t> &V) { return std::accumulate(V.begin(), V.end(), uint64_t(0)); }

TEST(CliSessionTest, FlashWorkIsSplitBetweenCallerAndModuleAndTimedWithTheCounters) {
  struct Case {
    uint64_t Mode;
    bool Whole;
    bool ApWaiting;
  } Cases[] = {{0, false, false}, {2, false, false}, {2, true, true}};
  for (const Case &C : Cases) {
    sim::SimPlatform Sim;
    Sim.Machine.Log.Keep = false;
    Sim.Flash.Load(sim::ImageBuilder::Build(Layout(1, sim::MeVersion(4, 1, 4, 339))));
    Sim.Policy.Record.ApWaiting = C.ApWaiting;
    sim::SessionOptions O;
    O.Caller.Mode = C.Mode;
    O.Caller.BlockSize = 0x1000;
    O.Caller.SkipFactoryDefault = !C.Whole;
    O.Timing = {10.0, 1.0};
    uint64_t Reports = 0;
    O.OnProgress = [&](const sim::SessionProgress &) { ++Reports; };
    sim::SessionReport R =
        sim::UpdateSession(Sim).Run(sim::ImageBuilder::Build(Layout(7, sim::MeVersion(4, 2, 0, 100))).Bytes, O);
    const std::string What = "mode " + std::to_string(C.Mode) + (C.Whole ? " whole" : " operational");
    EXPECT_EQ(sim::SessionReport::Outcome::Updated, R.What) << What << ": " << R.Why;
    EXPECT_EQ(C.Mode == 2 ? 0x40u : 0x0Du, R.Progress) << What;  // read before Finish resets it
    EXPECT_EQ(C.Whole ? 0u : 1u, R.UpdateScope) << What;
    EXPECT_GT(Reports, 0u);

    // Every change is someone's, block by block.
    EXPECT_EQ(R.Total.Erases, R.ByCaller.Erases + R.ByModule.Erases) << What;
    EXPECT_EQ(R.Total.BytesProgrammed, R.ByCaller.BytesProgrammed + R.ByModule.BytesProgrammed) << What;
    EXPECT_EQ(R.ByCaller.Erases, Sum(R.CallerErases)) << What;
    EXPECT_EQ(R.ByModule.Erases, Sum(R.ModuleErases)) << What;
    EXPECT_EQ(R.ByModule.Programs, Sum(R.ModulePrograms)) << What;
    EXPECT_EQ(C.Mode == 2, R.ByModule.Erases > 0) << What;
    EXPECT_EQ(C.ApWaiting, R.Caller.NotReadyAnswers > 0) << What;

    // 10 ms per erase, 1 ms per 256-byte page, plus the simulated time.
    const double Flash = double(R.Total.Erases) * 10.0 + double(R.Total.BytesProgrammed) / 256.0;
    EXPECT_DOUBLE_EQ(Flash + double(R.UpdateVirtualNs) / 1e6, R.HardwareMs) << What;
    EXPECT_GE(R.LongestSmiHardwareMs, double(R.LongestSmiNs) / 1e6) << What;
    EXPECT_EQ(0u, R.RefusedOperations) << What;
    EXPECT_EQ(0u, R.ProgramsOverUnerased) << What;
  }
}

TEST(CliSessionTest, DowngradeIsRecognisedAndTheServiceIsGivenBackWithoutAReboot) {
  {
    sim::SimPlatform Sim;
    Sim.Machine.Log.Keep = false;
    Sim.Flash.Load(sim::ImageBuilder::Build(Layout(1, sim::MeVersion(4, 1, 4, 339))));
    sim::SessionOptions O;
    O.Reboot = false;
    sim::SessionReport R =
        sim::UpdateSession(Sim).Run(sim::ImageBuilder::Build(Layout(3, sim::MeVersion(4, 0, 0, 1))).Bytes, O);
    EXPECT_EQ(sim::SessionReport::Outcome::Refused, R.What) << R.Why;
    EXPECT_TRUE(R.DowngradeRefused);
    ASSERT_TRUE(R.Caller.Failure.has_value());
    EXPECT_EQ(EFI_ABORTED, R.Caller.Failure->Status);
    EXPECT_EQ(0u, R.Total.Erases);
    // The board still answers through the module's own protocol.
    SMM_QUORVEL_SUPPORT_PROTOCOL *Service = Sim.QuorvelProtocol();
    ASSERT_NE(nullptr, Service);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&QV_VAR(Sim, mContext)) + 81, reinterpret_cast<uint8_t *>(Service));
    UINT64 Count = 0;
    EXPECT_EQ(EFI_SUCCESS, Service->GetProtectMap(Service, nullptr, &Count));
  }

  // An ME refusal that is no version check is a failure, not a refusal.
  sim::SimPlatform Other;
  Other.Machine.Log.Keep = false;
  Other.Flash.Load(sim::ImageBuilder::Build(Layout(1, sim::MeVersion(4, 1, 4, 339))));
  sim::SessionOptions F;
  F.BeforeUpdate = [](sim::SimPlatform &S) {
    S.Me.Firmware.Inject(sim::MkhiCommand::HmrfpoLock, {sim::MeFirmware::Fault::Kind::Result, 1, -1});
  };
  sim::SessionReport Failed =
      sim::UpdateSession(Other).Run(sim::ImageBuilder::Build(Layout(7, sim::MeVersion(4, 2, 0, 100))).Bytes, F);
  EXPECT_EQ(sim::SessionReport::Outcome::Failed, Failed.What);
  EXPECT_FALSE(Failed.DowngradeRefused);
  // The fault is cleared for the reboot: the ME boots from what the flash holds.
  EXPECT_TRUE(Failed.After.Verdict.has_value());
}

} // namespace
