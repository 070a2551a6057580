// The update session behind quorvel update: what it attributes to the
// caller and to the module, its time estimate, its outcome, and that it
// leaves the board's protocol database as it found it.
#include <ImageBuilder.h>
#include <ImageViews.h>
#include <MeFirmware.h>
#include <QuorvelContext.h>
#include <SimPlatform.h>
#include <UpdateSession.h>

#include <HostMachine.h>
#include <Library/DebugLib.h>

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
  // The reason comes from the module's error line even with the log masked off,
  // and the mask is left as it was.
  Other.Machine.Log.Mask = 0;
  sim::SessionReport Failed =
      sim::UpdateSession(Other).Run(sim::ImageBuilder::Build(Layout(7, sim::MeVersion(4, 2, 0, 100))).Bytes, F);
  EXPECT_EQ(sim::SessionReport::Outcome::Failed, Failed.What);
  EXPECT_FALSE(Failed.DowngradeRefused);
  EXPECT_EQ("HMRFPO Lock failed (result : 1), could not perform update procedure!", Failed.ModuleReason);
  EXPECT_NE(std::string::npos, Failed.Why.find("with Aborted: HMRFPO Lock failed (result : 1)")) << Failed.Why;
  EXPECT_EQ(0u, Other.Machine.Log.Mask);
  // The fault is cleared for the reboot: the ME boots from what the flash holds.
  EXPECT_TRUE(Failed.After.Verdict.has_value());
}

TEST(CliSessionTest, ModuleReasonIsTheErrorLineThatSaysMoreThanTheStatus) {
  struct Case {
    std::vector<std::string> Lines;
    EFI_STATUS Status;
    std::string Reason;
  } Cases[] = {
      {{"[SMM QUORVEL] ERROR: New (FTPR) (0x00120000 bytes) does not fit into (FTPR) (0x00100000 bytes)",
        "[SMM QUORVEL] ERROR: New image refused, nothing erased => (Volume Corrupt)"},
       EFI_VOLUME_CORRUPTED,
       "New (FTPR) (0x00120000 bytes) does not fit into (FTPR) (0x00100000 bytes)"},
      // The only line restates the status: it is still the reason.
      {{"[SMM QUORVEL] ERROR: QuorvelSpiErase (0xff0d2000, 0x00001000) => (Device Error)"},
       EFI_DEVICE_ERROR,
       "QuorvelSpiErase (0xff0d2000, 0x00001000) => (Device Error)"},
      // Another status is news; trailing punctuation does not hide a restatement.
      {{"[SPS HECI MSG LIB] ERROR: Read [HMRFPO_ENABLE] response message => (Time out)",
        "[SMM QUORVEL] ERROR: Could not open it => (Access Denied)!"},
       EFI_ACCESS_DENIED,
       "Read [HMRFPO_ENABLE] response message => (Time out)"},
      // Assertion reports are no reason; a line without "ERROR: " keeps its words.
      {{"[SPS HECI MSG LIB] ME is in Normal state, MEFS1: 0x000F0245", "ASSERT_EFI_ERROR (Status = Not Found)",
        "ASSERT [QuorvelSmm] QuorvelSpiAccess.cpp(24): !EFI_ERROR (Status)"},
       EFI_NOT_FOUND,
       "ME is in Normal state, MEFS1: 0x000F0245"},
      {{}, EFI_ABORTED, ""},
      // Lines that restate the status after one that does not: that one,
      // however many follow it; one of another status counts as news.
      {{"[SMM QUORVEL] ERROR: first => (Aborted)", "[SMM QUORVEL] ERROR: plain words",
        "[SMM QUORVEL] ERROR: again => (Aborted)", "[SMM QUORVEL] ERROR: more => (Aborted)!"},
       EFI_ABORTED,
       "plain words"},
      {{"[SPS HECI MSG LIB] ERROR: Read response => (Time out)", "[SMM QUORVEL] ERROR: Could not open it => (Access Denied)",
        "[SMM QUORVEL] ERROR: Gave up => (Access Denied)."},
       EFI_ACCESS_DENIED,
       "Read response => (Time out)"},
      {{"[SPS HECI MSG LIB] ERROR: Read response => (Time out)", "[SMM QUORVEL] ERROR: Could not open it => (Access Denied)",
        "[SMM QUORVEL] ERROR: Gave up => (Access Denied)."},
       EFI_TIMEOUT,
       "Gave up => (Access Denied)."},
      // A line with nothing after its tag gives no reason: the last line does.
      {{"[SMM QUORVEL] ERROR: ", "[SMM QUORVEL] ERROR: Step failed => (Aborted)"}, EFI_ABORTED, "Step failed => (Aborted)"},
      {{"[SMM QUORVEL] ERROR: Step failed => (Reserved (29))", "[SMM QUORVEL] ERROR: done => (Aborted)"},
       ENCODE_ERROR (29),
       "done => (Aborted)"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(C.Reason, sim::ModuleReason(C.Lines, C.Status)) << (C.Lines.empty() ? "" : C.Lines[0]);
}

// The session reads every line first (its progress, its reason lines), then
// hands it on to the log's own handler and then to its listener, as they
// were before the session began; both are given back to the log after it.
TEST(CliSessionTest, TheSessionReadsEachLineFirstAndHandsItOnToTheLogsHandlerAndListener) {
  struct Listener final : host::LogListener {
    std::vector<std::string> *Events = nullptr;
    size_t Known = 0;
    void OnLine(const host::LineView &Line, const host::LogFields &Fields) override {
      Events->push_back("L:" + std::string(Line.Text));
      Known += Fields.Known;
    }
  };
  sim::SimPlatform Sim;
  Sim.Flash.Load(sim::ImageBuilder::Build(Layout(1, sim::MeVersion(4, 1, 4, 339))));
  Sim.Machine.Log.Keep = false;
  std::vector<std::string> Events;
  Listener Reader;
  Reader.Events = &Events;
  Sim.Machine.Log.OnLine = [&Events](const host::LogLine &L) { Events.push_back("O:" + L.Text); };
  Sim.Machine.Log.Listener = &Reader;
  sim::SessionOptions O;
  O.OnProgress = [&Events](const sim::SessionProgress &) { Events.push_back("P"); };
  sim::SessionReport R =
    sim::UpdateSession(Sim).Run(sim::ImageBuilder::Build(Layout(7, sim::MeVersion(4, 2, 0, 100))).Bytes, O);
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, R.What);
  size_t Lines = 0, AfterProgress = 0;
  for (size_t K = 0; K < Events.size(); ++K) {
    if (Events[K].compare(0, 2, "L:") == 0) {
      ASSERT_GT(K, 0u);
      EXPECT_EQ("O:" + Events[K].substr(2), Events[K - 1]) << K;  // the handler, then the listener
    }
    if (Events[K].compare(0, 2, "O:") != 0) continue;
    ++Lines;
    ASSERT_LT(K + 1, Events.size());
    EXPECT_EQ("L:" + Events[K].substr(2), Events[K + 1]) << K;
    AfterProgress += K > 0 && Events[K - 1] == "P";  // a line inside a call: the session's progress first
  }
  EXPECT_GT(Lines, 100u);
  EXPECT_GT(AfterProgress, Lines / 2);
  EXPECT_GT(Reader.Known, Lines / 2);  // the module's fields are handed on
  // Both given back: a print now reaches each once, and nothing else.
  EXPECT_EQ(&Reader, Sim.Machine.Log.Listener);
  Events.clear();
  Sim.Machine.MakeCurrent();
  Sim.Machine.Log.Mask = DEBUG_INFO;
  DebugPrint(DEBUG_INFO, "after\n");
  EXPECT_EQ((std::vector<std::string>{"O:after", "L:after"}), Events);
  Sim.Machine.Log.Listener = nullptr;
  Sim.Machine.Log.OnLine = nullptr;
}

TEST(CliSessionTest, TheSessionsOwnReadingIsNotInTheModulesLog) {
  // With the service off the module prints only its entry, at each boot: the
  // session's log is that of two plain boots, although it describes the new
  // image with the module's functions in between.
  std::vector<std::string> Want, Got;
  // Every line of both boots, whatever the board keeps across a reboot.
  auto Board = [](sim::SimPlatform &Sim, std::vector<std::string> &Lines) {
    Sim.Flash.Load(sim::ImageBuilder::Build(Layout(1, sim::MeVersion(4, 1, 4, 339))));
    Sim.Policy.Record.QuorvelSupport = 0;
    Sim.Machine.Log.OnLine = [&Lines](const host::LogLine &L) { Lines.push_back(L.Text); };
  };
  {
    sim::SimPlatform Plain;
    Board(Plain, Want);
    Plain.PowerOn();
    Plain.Reboot();
  }
  sim::SimPlatform Session;
  Board(Session, Got);
  sim::SessionReport R =
      sim::UpdateSession(Session).Run(sim::ImageBuilder::Build(Layout(7, sim::MeVersion(4, 2, 0, 100))).Bytes);
  ASSERT_FALSE(R.ServiceInstalled);
  ASSERT_TRUE(R.NewOperational1.has_value());  // the new image was read
  EXPECT_EQ(4u, Want.size());  // entry and "Not Supported", twice
  EXPECT_EQ(Want, Got);
  Session.Machine.Log.OnLine = nullptr;

  // The guard drops what is printed while it lives and restores the mask.
  const size_t Before = Session.Machine.Log.Lines().size();
  {
    sim::ToolReading Quiet(Session);
    sim::DescribeMeImage(Session, Session.Flash.Chip.Bytes().data(), Session.Flash.Chip.Bytes().size());
    EXPECT_EQ(Before, Session.Machine.Log.Lines().size());
  }
  EXPECT_EQ(0x80000042u, Session.Machine.Log.Mask);
  sim::DescribeMeImage(Session, Session.Flash.Chip.Bytes().data(), Session.Flash.Chip.Bytes().size());
  EXPECT_LT(Before, Session.Machine.Log.Lines().size());
}

} // namespace
