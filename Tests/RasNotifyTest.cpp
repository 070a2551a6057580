// RAS notify protocol: installation, RAS_NOTIFY over the ME's HECI3 SMM
// protocol and how every answer of the ME is judged.
#include <NonceSpelling.h>
#include <SimPlatform.h>

#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/MeHeci3Smm.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SpsRasNotify.h>
#include <SpsRasNotify.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the module's RAS notify protocol against a simulated platform and compares returned
// statuses, log lines, the frames the HECI3 peer received and the releases that follow them.
// RasBench powers up a platform and takes baselines; a test then installs the protocol with a
// nonce and calls RasNotify through the published instance. Faults are injected into the
// simulation between those steps, so their position decides which code meets them. Two tables
// drive the failing installations and the judged answers, with a new bench for each row.
EFI_GUID kRasGuid = SPS_RAS_NOTIFY_PROTOCOL_GUID;
EFI_GUID kHeci3Guid = ME_HECI3_SMM_PROTOCOL_GUID;
// This protocol is removed from BootProtocols in the install cases, while the two above live in
// SmmProtocols.
EFI_GUID kSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;

// All eight bytes differ and the top bit is set, so a swapped, dropped or sign-extended byte shows
// up when frames are compared.
constexpr UINT64 kNonce = 0x8123456789ABCDEFull;
constexpr UINT64 kLaterNonce = 0x0FEDCBA987654321ull;

/// A fresh simulated platform with the module loaded; one per test or table case.
struct RasBench {
  sim::SimPlatform Sim;
  // M and Heci3 refer into Sim, so Sim must stay declared before them: members are initialised in
  // declaration order.
  host::HostMachine &M = Sim.Machine;
  sim::MeHeci3 &Heci3 = Sim.Heci3;
  // Pool baselines taken by Settle; tests compare differences, because start-up may already have
  // allocated blocks.
  size_t Blocks0 = 0;
  uint64_t Allocations0 = 0;

  // Set before power-on, so the nonce that Installed() asks the firmware for is the kNonce that
  // tests expect in the frames.
  RasBench() { Sim.Me.Firmware.FixedNonce = kNonce; }

  /// Fresh platform and module; what the module's own start-up published
  /// and logged is dropped so each test sees only its own calls.
  void Start() {
    Sim.PowerOn();
    // With the start-up instance gone, Published() can return only what the test installs, and a
    // count of 1 after Install is meaningful.
    M.SmmProtocols.Remove(kRasGuid);
    Settle();
  }
  // Must run after whatever a test wants ignored: it clears the log, asserts and HECI3 records and
  // moves the pool baselines to the present.
  void Settle() {
    M.Log.Clear();
    M.Asserts.clear();
    Heci3.ClearObservations();
    Blocks0 = M.SmmPool.OutstandingBlocks();
    Allocations0 = M.SmmPool.AllocationCount();
  }

  EFI_STATUS Install(UINT64 Nonce) { return QV_FN(Sim, InstallSpsRasNotifyProtocol)(Nonce); }
  // Gives null when nothing is installed under the GUID, which the failing installations check
  // for.
  SPS_RAS_NOTIFY_PROTOCOL *Published() {
    return static_cast<SPS_RAS_NOTIFY_PROTOCOL *>(M.SmmProtocols.Find(kRasGuid));
  }
  /// Installs with the ME's nonce and returns the published instance.
  SPS_RAS_NOTIFY_PROTOCOL *Installed() {
    // The checks here are EXPECT because ASSERT macros need a function returning void; callers
    // therefore test the result for null themselves.
    EXPECT_EQ(EFI_SUCCESS, Install(Sim.Me.Firmware.Nonce()));
    SPS_RAS_NOTIFY_PROTOCOL *P = Published();
    EXPECT_NE(nullptr, P);
    Settle();
    return P;
  }

  /// Every kept line as "I text" (information), "E text" (error) or "ASSERT"
  /// (a failed assertion; its line number is not compared).
  std::vector<std::string> Lines() const {
    std::vector<std::string> Out;
    for (const auto &L : M.Log.Lines()) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test.
      if (L.Text.rfind("ASSERT [QuorvelSmm] ", 0) == 0) {
        // Keeps what follows the first ": ", so the part holding file and line number is cut and
        // "ASSERT !EFI_ERROR (Status)" remains.
        Out.push_back("ASSERT " + L.Text.substr(L.Text.find(": ") + 2));
        continue;
      }
      // The level must equal one of the two values exactly; another level gives "? ", which no
      // expected list contains. An empty error line becomes "E ", as seen before the
      // ASSERT_EFI_ERROR lines below.
      Out.push_back(std::string(L.Level == DEBUG_INFO ? "I " : L.Level == DEBUG_ERROR ? "E " : "? ") + L.Text);
    }
    return Out;
  }
};

// Start() is left to each test instead of a SetUp, because the log test at the end must keep the
// start-up output that Start() would clear.
class RasNotifyTest : public ::testing::Test, protected RasBench {};

// Builds the 14 bytes expected on the wire: five fixed bytes, eight nonce bytes with the lowest
// first, then the type.
std::vector<UINT8> ExpectedFrame(UINT64 Nonce, UINT8 Type) {
  std::vector<UINT8> F{0x22, 0x00, 0x0A, 0x80, 0x03};
  // For kNonce, I = 0 pushes 0xEF and I = 7 pushes 0x81.
  for (int I = 0; I < 8; ++I) F.push_back(static_cast<UINT8>(Nonce >> (8 * I)));
  F.push_back(Type);
  return F;
}

TEST_F(RasNotifyTest, InstalledProtocolSendsRasNotifyWithTheNonceAndReleases) {
  Start();
  ASSERT_EQ(EFI_SUCCESS, Install(kNonce));
  EXPECT_EQ((std::vector<std::string>{
              "I [SPS_SMM] Install gSpsRasNotifyProtocolGuid",
              "I [SPS_SMM] GetHeci3() called",
              "I [SPS_SMM] gSpsRasNotifyProtocolGuid installed with status Success",
            }),
            Lines());
  EXPECT_EQ(1u, M.SmmProtocols.Count(kRasGuid));
  // The one extra block is the published instance, which has to outlive the installation.
  EXPECT_EQ(Blocks0 + 1, M.SmmPool.OutstandingBlocks());
  SPS_RAS_NOTIFY_PROTOCOL *P = Published();
  ASSERT_NE(nullptr, P);
  EXPECT_TRUE(Heci3.Requests().empty());  // installation only looks the HECI3 protocol up

  M.Log.Clear();
  EXPECT_EQ(EFI_SUCCESS, P->RasNotify(7));
  EXPECT_EQ((std::vector<std::string>{"I [SPS_SMM] Sending RAS Notification (7)"}), Lines());
  ASSERT_EQ(1u, Heci3.Requests().size());
  const sim::Heci3RequestRecord &R = Heci3.Requests()[0];
  EXPECT_EQ(ExpectedFrame(kNonce, 7), R.Frame);
  EXPECT_EQ(5u, R.Selector);
  // 5 fixed bytes + 8 nonce bytes + 1 type byte = 14.
  EXPECT_EQ(14u, R.LengthIn);
  EXPECT_TRUE(R.SameBuffer);
  EXPECT_EQ((std::vector<UINT8>{7}), Heci3.Notifications());
  ASSERT_EQ(1u, Heci3.Releases().size());
  EXPECT_EQ(5u, Heci3.Releases()[0].Selector);
  // Requests and releases share one sequence counter, so a larger number means the release came
  // later.
  EXPECT_GT(Heci3.Releases()[0].Seq, R.Seq);
  EXPECT_FALSE(Heci3.Held());
  EXPECT_TRUE(M.Asserts.empty());
}

TEST_F(RasNotifyTest, NonceIsFixedAtInstallation) {
  Start();
  SPS_RAS_NOTIFY_PROTOCOL *P = Installed();
  ASSERT_NE(nullptr, P);
  // The ME restarts and hands out a new nonce; the protocol keeps sending the old one.
  Sim.Me.Firmware.FixedNonce = kLaterNonce;
  // The new FixedNonce is set before the restart, so the restarted firmware takes it up while the
  // module still holds kNonce.
  Sim.Me.Firmware.Restart();
  EXPECT_EQ(EFI_PROTOCOL_ERROR, P->RasNotify(1));
  ASSERT_EQ(1u, Heci3.Requests().size());
  EXPECT_EQ(kNonce, Heci3.Requests()[0].Nonce());
  EXPECT_EQ(1u, M.Log.Count("[SPS_SMM] ERROR: RAS_NOTIFY failed (status: 1) - invalid NONCE"));
  // A refused request still took the interface, so it has to be released as after a success.
  EXPECT_EQ(1u, Heci3.Releases().size());
}

struct InstallCase {
  const char *Name;
  // Runs after Start(), so start-up sees a healthy platform and only the tested installation meets
  // the fault.
  std::function<void(sim::SimPlatform &)> Break;
  UINT64 Nonce;
  EFI_STATUS Status;
  // Also true for "no pool memory": the pool counts the attempt even though it fails, and no block
  // remains.
  bool Allocates;  ///< the instance was allocated (and must be released again)
  std::vector<std::string> Lines;
};

// The rows also fix the order of the steps. A missing HECI3 protocol wins over nonce 0, so the
// lookup comes first; nonce 0 still counts an allocation, so the nonce is checked after the
// instance is allocated.
TEST(RasNotify, NothingIsPublishedWhenInstallationCannotComplete) {
  const std::string Begin1 = "I [SPS_SMM] Install gSpsRasNotifyProtocolGuid";
  const std::string Begin2 = "I [SPS_SMM] GetHeci3() called";
  // Expected just where the HECI3 lookup fails; a zero nonce, a failed allocation and a refused
  // install end with lines of their own.
  const std::string CantInstall = "E [SPS_SMM] ERROR: gSpsRasNotifyProtocolGuid can't be installed";
  const std::vector<InstallCase> Cases = {
    {"nonce 0", [](sim::SimPlatform &) {}, 0, EFI_PROTOCOL_ERROR, true,
     {Begin1, Begin2, "E [SPS SMM] ERROR: Nonce == 0, Don't install gSpsRasNotifyProtocolGuid"}},
    {"HECI3 protocol missing", [](sim::SimPlatform &S) { S.Machine.SmmProtocols.Remove(kHeci3Guid); }, kNonce,
     EFI_NOT_FOUND, false,
     {Begin1, Begin2, "E [SPS_SMM] ERROR: ME HECI3 SMM protocol not found (Not Found)", CantInstall}},
    {"HECI3 missing and nonce 0", [](sim::SimPlatform &S) { S.Machine.SmmProtocols.Remove(kHeci3Guid); }, 0,
     EFI_NOT_FOUND, false,
     {Begin1, Begin2, "E [SPS_SMM] ERROR: ME HECI3 SMM protocol not found (Not Found)", CantInstall}},
    {"SMM base protocol missing", [](sim::SimPlatform &S) { S.Machine.BootProtocols.Remove(kSmmBase2Guid); },
     kNonce, EFI_NOT_FOUND, false,
     {Begin1, Begin2, "E [SPS_SMM] ERROR: Can't locate gEfiSmmBase2ProtocolGuid", "E ",
      "E ASSERT_EFI_ERROR (Status = Not Found)", "ASSERT !EFI_ERROR (Status)", CantInstall}},
    {"not in SMM", [](sim::SimPlatform &S) { S.Machine.InSmm = false; }, kNonce, EFI_UNSUPPORTED, false,
     {Begin1, Begin2, "E [SPS_SMM] ERROR: GetHeci3() called in non SMM mode", CantInstall}},
    {"no pool memory", [](sim::SimPlatform &S) { S.Machine.SmmPool.FailAllocation(1); }, kNonce,
     EFI_OUT_OF_RESOURCES, true,
     {Begin1, Begin2,
      "E [SPS_SMM] ERROR: Can't allocate memory for pSpsRasNotifyProtocol protocol!. Status=Out of Resources"}},
    {"install refused",
     [](sim::SimPlatform &S) { S.Machine.SmmProtocols.FailInstall(kRasGuid, EFI_INVALID_PARAMETER); }, kNonce,
     EFI_INVALID_PARAMETER, true,
     {Begin1, Begin2, "I [SPS_SMM] gSpsRasNotifyProtocolGuid installed with status Invalid Parameter", "E ",
      "E ASSERT_EFI_ERROR (Status = Invalid Parameter)", "ASSERT !EFI_ERROR (Status)"}},
  };
  for (const InstallCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new bench for each row, since removed protocols and injected failures would otherwise
    // carry over to the next one.
    RasBench B;
    B.Start();
    C.Break(B.Sim);
    EXPECT_EQ(C.Status, B.Install(C.Nonce));
    EXPECT_EQ(C.Lines, B.Lines());
    EXPECT_EQ(nullptr, B.Published());
    // Back at the baseline means that an instance allocated before the failure was freed again;
    // the next check rules out a bad free on the way.
    EXPECT_EQ(B.Blocks0, B.M.SmmPool.OutstandingBlocks());
    EXPECT_EQ(0u, B.M.SmmPool.BadFrees());
    EXPECT_EQ(B.Allocations0 + (C.Allocates ? 1 : 0), B.M.SmmPool.AllocationCount());
    EXPECT_TRUE(B.Heci3.Requests().empty());
    EXPECT_TRUE(B.Heci3.Releases().empty());
  }
}

TEST_F(RasNotifyTest, GetHeci3FindsThePeerAndChecksItsArgument) {
  Start();
  ME_HECI3_SMM_PROTOCOL *Found = nullptr;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, GetHeci3)(&Found));
  EXPECT_EQ(Heci3.Protocol(), Found);
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, GetHeci3)(nullptr));
  // Two lines for two calls: the line is logged even when the argument is null.
  EXPECT_EQ(2u, M.Log.Count("[SPS_SMM] GetHeci3() called"));
  EXPECT_TRUE(M.Asserts.empty());
}

struct AnswerCase {
  const char *Name;
  // Applied after the protocol is installed, so it changes only how the peer answers the one
  // RasNotify call.
  std::function<void(sim::MeHeci3 &, sim::SimPlatform &)> Configure;
  UINT32 Type;
  EFI_STATUS Status;
  std::vector<std::string> Errors;  ///< error lines after the "Sending" line
};

// Rows with two faults fix the order of judgement: the send result, then the length, then the
// status byte, then the echoed nonce. Each row expects one error line at most, from the first
// check that fails.
TEST(RasNotify, EveryAnswerIsJudgedAndTheInterfaceReleased) {
  const std::vector<AnswerCase> Cases = {
    {"done", [](sim::MeHeci3 &, sim::SimPlatform &) {}, 3, EFI_SUCCESS, {}},
    {"ME has another nonce",
     [](sim::MeHeci3 &, sim::SimPlatform &S) {
       S.Me.Firmware.FixedNonce = kLaterNonce;
       S.Me.Firmware.Restart();
     },
     3, EFI_PROTOCOL_ERROR, {"E [SPS_SMM] ERROR: RAS_NOTIFY failed (status: 1) - invalid NONCE"}},
    {"rejected", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.StatusOverride = 2; }, 3, EFI_DEVICE_ERROR,
     {"E [SPS_SMM] ERROR: RAS_NOTIFY failed (status: 2) - request rejected"}},
    {"status 3", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.StatusOverride = 3; }, 3, EFI_ABORTED,
     {"E [SPS_SMM] ERROR: RAS_NOTIFY failed (status: 3) - unknown error"}},
    {"status 255", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.StatusOverride = 0xFF; }, 3, EFI_ABORTED,
     {"E [SPS_SMM] ERROR: RAS_NOTIFY failed (status: 255) - unknown error"}},
    {"good status, other nonce echoed", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.EchoNonce = 12345; }, 3,
     EFI_PROTOCOL_ERROR, {"E [SPS_SMM] ERROR: RAS_NOTIFY response has wrong NONCE (HeciMsg.Rsp.Nonce: 0) - "}},
    // The echo keeps the stored nonce's low half: printing it would print the secret.
    {"other nonce that differs in its upper half only",
     [](sim::MeHeci3 &H, sim::SimPlatform &) { H.EchoNonce = kNonce ^ 0xFF00000000000000ull; }, 3, EFI_PROTOCOL_ERROR,
     {"E [SPS_SMM] ERROR: RAS_NOTIFY response has wrong NONCE (HeciMsg.Rsp.Nonce: 0) - "}},
    {"bad status wins over other nonce",
     [](sim::MeHeci3 &H, sim::SimPlatform &) {
       // Both faults are set at once; the expected EFI_DEVICE_ERROR shows that the status is
       // judged before the nonce.
       H.StatusOverride = 2;
       H.EchoNonce = 12345;
     },
     3, EFI_DEVICE_ERROR, {"E [SPS_SMM] ERROR: RAS_NOTIFY failed (status: 2) - request rejected"}},
    // The answer stops before its status byte: the buffer still holds the
    // request's type there (2, which would read as "rejected").
    {"13-byte answer", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.ResponseLength = 13; }, 2, EFI_PROTOCOL_ERROR,
     {"E [SPS_SMM] ERROR: Invalid RAS_NOTIFY response length 13 (expect 14)"}},
    {"13-byte answer with a bad status",
     [](sim::MeHeci3 &H, sim::SimPlatform &) {
       // The short length is reported and status 7 is not, because a 13-byte answer ends before
       // the status byte.
       H.ResponseLength = 13;
       H.StatusOverride = 7;
     },
     0, EFI_PROTOCOL_ERROR, {"E [SPS_SMM] ERROR: Invalid RAS_NOTIFY response length 13 (expect 14)"}},
    {"empty answer", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.ResponseLength = 0; }, 3, EFI_PROTOCOL_ERROR,
     {"E [SPS_SMM] ERROR: Invalid RAS_NOTIFY response length 0 (expect 14)"}},
    {"request fails", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.FailRequests(EFI_DEVICE_ERROR); }, 3,
     EFI_DEVICE_ERROR, {"E [SPS_SMM] ERROR: Cannot send RAS_NOTIFY request (Device Error)"}},
    {"request times out", [](sim::MeHeci3 &H, sim::SimPlatform &) { H.FailRequests(EFI_TIMEOUT); }, 3, EFI_TIMEOUT,
     {"E [SPS_SMM] ERROR: Cannot send RAS_NOTIFY request (Time out)"}},
  };
  for (const AnswerCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    RasBench B;
    B.Start();
    SPS_RAS_NOTIFY_PROTOCOL *P = B.Installed();
    ASSERT_NE(nullptr, P);
    C.Configure(B.Heci3, B.Sim);
    EXPECT_EQ(C.Status, P->RasNotify(C.Type));
    // With Type 3 the list starts with "I [SPS_SMM] Sending RAS Notification (3)"; a good answer
    // adds nothing more.
    std::vector<std::string> Want{"I [SPS_SMM] Sending RAS Notification (" + std::to_string(C.Type) + ")"};
    Want.insert(Want.end(), C.Errors.begin(), C.Errors.end());
    EXPECT_EQ(Want, B.Lines());
    ASSERT_EQ(1u, B.Heci3.Requests().size());
    // Holds for rows where the request itself fails too: one release for each request, whatever
    // the outcome.
    ASSERT_EQ(1u, B.Heci3.Releases().size());
    EXPECT_GT(B.Heci3.Releases()[0].Seq, B.Heci3.Requests()[0].Seq);
    EXPECT_TRUE(B.Heci3.Releases()[0].WasHeld);
    EXPECT_FALSE(B.Heci3.Held());
    EXPECT_TRUE(B.M.Asserts.empty());
  }
}

// 0x1FF is 511: the log shows the caller's full value, while the frame carries the low eight bits,
// 0xFF.
TEST_F(RasNotifyTest, NotificationTypeIsCutToEightBits) {
  Start();
  SPS_RAS_NOTIFY_PROTOCOL *P = Installed();
  ASSERT_NE(nullptr, P);
  EXPECT_EQ(EFI_SUCCESS, P->RasNotify(0x1FF));
  EXPECT_EQ(1u, M.Log.Count("[SPS_SMM] Sending RAS Notification (511)"));
  ASSERT_EQ(1u, Heci3.Requests().size());
  EXPECT_EQ(ExpectedFrame(kNonce, 0xFF), Heci3.Requests()[0].Frame);
  EXPECT_EQ((std::vector<UINT8>{0xFF}), Heci3.Notifications());
}

TEST_F(RasNotifyTest, ReleaseFollowsEveryRequestAcrossCalls) {
  Start();
  SPS_RAS_NOTIFY_PROTOCOL *P = Installed();
  ASSERT_NE(nullptr, P);
  Heci3.FailRequests(EFI_DEVICE_ERROR, 1, 1);  // the second request fails
  EXPECT_EQ(EFI_SUCCESS, P->RasNotify(1));
  EXPECT_EQ(EFI_DEVICE_ERROR, P->RasNotify(2));
  EXPECT_EQ(EFI_SUCCESS, P->RasNotify(3));
  ASSERT_EQ(3u, Heci3.Requests().size());
  ASSERT_EQ(3u, Heci3.Releases().size());
  for (size_t I = 0; I < 3; ++I) {
    // Strict alternation: requests get 0, 2, 4 and releases 1, 3, 5, so the failed second call is
    // released before the third begins.
    EXPECT_EQ(2 * I, Heci3.Requests()[I].Seq);
    EXPECT_EQ(2 * I + 1, Heci3.Releases()[I].Seq);
  }
  EXPECT_EQ(0u, Heci3.RequestsWhileHeld());
  EXPECT_EQ(0u, Heci3.UnbalancedReleases());
  // Type 2 is missing because its request failed; the attempt is still among the three recorded
  // requests.
  EXPECT_EQ((std::vector<UINT8>{1, 3}), Heci3.Notifications());
}

TEST_F(RasNotifyTest, MissingPeerIsReportedWithoutRelease) {
  Start();
  SPS_RAS_NOTIFY_PROTOCOL *P = Installed();
  ASSERT_NE(nullptr, P);
  M.SmmProtocols.Remove(kHeci3Guid);
  EXPECT_EQ(EFI_NOT_FOUND, P->RasNotify(4));
  EXPECT_EQ((std::vector<std::string>{"I [SPS_SMM] Sending RAS Notification (4)",
                                      "E [SPS_SMM] ERROR: ME HECI3 SMM protocol not found (Not Found)"}),
            Lines());
  // The lookup failed before anything was taken, so a release here would be unbalanced.
  EXPECT_TRUE(Heci3.Requests().empty());
  EXPECT_TRUE(Heci3.Releases().empty());

  // The interface is looked up at every call: once back, requests go through.
  Heci3.InstallHeci3Protocol();
  EXPECT_EQ(EFI_SUCCESS, P->RasNotify(4));
  EXPECT_EQ(1u, Heci3.Requests().size());
  EXPECT_EQ(1u, Heci3.Releases().size());

  // Without the SMM services table nothing is sent either.
  M.Log.Clear();
  Heci3.ClearObservations();
  // Comes last because the pointer is not restored. Unlike the missing protocol above, this path
  // logs no error line, just the "Sending" one.
  QV_VAR(Sim, gSmst) = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, P->RasNotify(4));
  EXPECT_EQ((std::vector<std::string>{"I [SPS_SMM] Sending RAS Notification (4)"}), Lines());
  EXPECT_TRUE(Heci3.Requests().empty());
  EXPECT_TRUE(Heci3.Releases().empty());
}

TEST_F(RasNotifyTest, PeerFallsBackToItsOwnNonceWithoutTheMeLink) {
  Start();
  SPS_RAS_NOTIFY_PROTOCOL *P = Installed();
  ASSERT_NE(nullptr, P);
  // Without the link the peer compares requests with its own Nonce field, which the test sets by
  // hand.
  Sim.Links.MeNonce = nullptr;
  Heci3.Nonce = kNonce;
  EXPECT_EQ(EFI_SUCCESS, P->RasNotify(1));
  Heci3.Nonce = 0;  // an ME without a nonce refuses every request
  EXPECT_EQ(EFI_PROTOCOL_ERROR, P->RasNotify(1));
  ASSERT_EQ(2u, Heci3.Requests().size());
  // Status 1 is the peer's "invalid NONCE" answer, which RasNotify turns into EFI_PROTOCOL_ERROR.
  EXPECT_EQ(1, Heci3.Requests()[1].AnswerStatus);
}

TEST_F(RasNotifyTest, StoredNonceNeverReachesTheLog) {
  // Every level bit is enabled before power-on, so no message escapes the search by being filtered
  // out.
  M.Log.Mask = ~static_cast<UINTN>(0);
  Sim.PowerOn();  // the module's own start-up output is checked too
  M.SmmProtocols.Remove(kRasGuid);
  ASSERT_EQ(EFI_SUCCESS, Install(kNonce));
  SPS_RAS_NOTIFY_PROTOCOL *P = Published();
  ASSERT_NE(nullptr, P);
  // Confirms the module really holds the nonce; otherwise finding no trace of it in the log would
  // prove little.
  EXPECT_EQ(kNonce, QV_VAR(Sim, mRasNotifyNonce));
  EXPECT_EQ(EFI_SUCCESS, P->RasNotify(1));
  Heci3.ResponseLength = 13;
  EXPECT_EQ(EFI_PROTOCOL_ERROR, P->RasNotify(2));
  // Each override is lifted before the next one, as the length check comes first and would hide
  // the nonce mismatch.
  Heci3.ResponseLength.reset();
  Heci3.EchoNonce = 12345;
  EXPECT_EQ(EFI_PROTOCOL_ERROR, P->RasNotify(3));
  Heci3.EchoNonce.reset();
  // Fails a single request, so the last call reaches the peer again and gets the answer for a
  // stale nonce.
  Heci3.FailRequests(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, P->RasNotify(4));
  Sim.Me.Firmware.FixedNonce = kLaterNonce;
  Sim.Me.Firmware.Restart();
  EXPECT_EQ(EFI_PROTOCOL_ERROR, P->RasNotify(5));
  M.Log.Flush();

  sim::NonceSpellingSearch Search;
  Search.Learn(kNonce);
  Search.Learn(kLaterNonce);
  // An empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(M.Log.Lines().empty());
  for (const auto &L : M.Log.Lines()) {
    const std::string *Spelling = Search.Find(L.Text);
    // The streamed message is evaluated only when the check fails, so Spelling is not null when it
    // is dereferenced.
    EXPECT_EQ(nullptr, Spelling) << "nonce as " << *Spelling << " in: " << L.Text;
  }
}

} // namespace
