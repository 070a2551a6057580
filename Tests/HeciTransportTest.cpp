// The SMM HECI transport: locating the SPS HECI protocol, passing messages
// through unchanged, and its own statuses for bad arguments and a missing
// protocol.
#include "MeTestFixture.h"

namespace {

using metest::MeTest;

// The whole line with its status text, so the tests can count failed lookups exactly.
constexpr const char *kLocateFailed = "[SMM SPS HECI LIB] ERROR: Locate SPS HECI Protocol => (Not Found)";

TEST_F(MeTest, TransportLocatesTheProtocolOnceAndPassesFramesUnchanged) {
  Start();
  EFI_GUID Guid = SPS_SMM_HECI_PROTOCOL_GUID;
  SPS_SMM_HECI_PROTOCOL *Located = static_cast<SPS_SMM_HECI_PROTOCOL *>(M.SmmProtocols.Find(Guid));
  ASSERT_NE(nullptr, Located);
  EXPECT_EQ(Me.Protocol(), Located);

  UINT8 Request[4] = {0x05, 0x03, 0x00, 0x00};  // HMRFPO_GET_STATUS
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciSendMsg)(Request, sizeof Request, 0, 7));
  // The first send looked the protocol up and stored it. The calls after the removal below can
  // only succeed through this stored pointer.
  EXPECT_EQ(Located, Var<SPS_SMM_HECI_PROTOCOL *>("mSpsHeciProtocol"));

  // Gone from the database: the transport keeps the interface it found.
  ASSERT_TRUE(M.SmmProtocols.Remove(Guid));
  UINT8 Reply[8] = {};
  UINT32 Length = sizeof Reply;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciReadMsg)(1, Reply, &Length));
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciReset)());
  // Not a valid MKHI message, and sent to unusual addresses: the transport must hand over bytes,
  // length and both addresses without interpreting them.
  UINT8 Other[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciSendMsg)(Other, sizeof Other, 0x11, 0x22));
  EXPECT_EQ(0u, CountPrefix("[SMM SPS HECI LIB]"));

  ASSERT_EQ(2u, Me.Requests().size());
  EXPECT_EQ(std::vector<UINT8>(Request, Request + 4), Me.Requests()[0].Bytes);
  EXPECT_EQ(0u, Me.Requests()[0].HostAddress);
  EXPECT_EQ(7u, Me.Requests()[0].MeAddress);
  EXPECT_EQ(std::vector<UINT8>(Other, Other + 6), Me.Requests()[1].Bytes);
  EXPECT_EQ(0x11u, Me.Requests()[1].HostAddress);
  EXPECT_EQ(0x22u, Me.Requests()[1].MeAddress);
  // The reply header is the request's 0x0305 with the response bit 0x8000 set. Stored low byte
  // first, its second byte is 0x83.
  EXPECT_EQ(0x00008305u, Me.Replies().at(0).Header());
  EXPECT_EQ(0x83u, Reply[1]);
  EXPECT_EQ(1u, Me.HeciResets());
}

TEST_F(MeTest, TransportWithoutProtocolReportsEveryFailedLocateAndRetries) {
  Me.InstallProtocol = false;
  Start();
  UINT8 Request[4] = {0x05, 0x03, 0x00, 0x00};
  UINT8 Reply[8];
  UINT32 Length = sizeof Reply;

  // All four entry points try the lookup, hence four log lines, but the status differs: the lookup
  // itself and the reset return EFI_NOT_FOUND, while send and read turn it into EFI_NOT_STARTED.
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, SpsHeciGetProtocol)());
  EXPECT_EQ(EFI_NOT_STARTED, QV_FN(Sim, SpsHeciSendMsg)(Request, sizeof Request, 0, 7));
  EXPECT_EQ(EFI_NOT_STARTED, QV_FN(Sim, SpsHeciReadMsg)(1, Reply, &Length));
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, SpsHeciReset)());
  EXPECT_EQ(4u, Count(kLocateFailed));
  EXPECT_EQ(DEBUG_ERROR, LevelOf(kLocateFailed));
  // A failed lookup must leave the pointer null, since that is what makes the next call search
  // again.
  EXPECT_EQ(nullptr, Var<SPS_SMM_HECI_PROTOCOL *>("mSpsHeciProtocol"));

  // The protocol shows up later: the next call finds it.
  Me.InstallHeciProtocol();
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciSendMsg)(Request, sizeof Request, 0, 7));
  EXPECT_EQ(4u, Count(kLocateFailed));
  EXPECT_EQ(1u, Me.Count(sim::MkhiCommand::HmrfpoGetStatus));
}

TEST_F(MeTest, TransportRefusesBadArgumentsBeforeLookingForTheProtocol) {
  Me.InstallProtocol = false;
  Start();
  UINT8 Buffer[8];
  UINT32 Length = sizeof Buffer;
  EXPECT_EQ(EFI_INVALID_LANGUAGE, QV_FN(Sim, SpsHeciSendMsg)(nullptr, 4, 0, 7));
  EXPECT_EQ(EFI_INVALID_LANGUAGE, QV_FN(Sim, SpsHeciReadMsg)(1, nullptr, &Length));
  EXPECT_EQ(EFI_INVALID_LANGUAGE, QV_FN(Sim, SpsHeciReadMsg)(1, Buffer, nullptr));
  // The first argument is a flag that accepts 1 but not 2, so it is range-checked, not merely
  // tested for non-zero.
  EXPECT_EQ(EFI_INVALID_LANGUAGE, QV_FN(Sim, SpsHeciReadMsg)(2, Buffer, &Length));
  // With no protocol installed any lookup would log an error, so an empty log proves that the
  // arguments were checked first.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(MeTest, TransportPassesErrorsThroughAndTurnsWarningsIntoSuccess) {
  Start();
  UINT8 Request[4] = {0x05, 0x03, 0x00, 0x00};
  UINT8 Reply[8];
  UINT32 Length = sizeof Reply;

  // EFI warnings are non-zero codes without the error bit, so EFI_ERROR is false for them and the
  // caller sees plain success. Errors come back unchanged.
  Me.FailSends(EFI_WARN_BUFFER_TOO_SMALL, 1);
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciSendMsg)(Request, sizeof Request, 0, 7));
  Me.FailSends(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, QV_FN(Sim, SpsHeciSendMsg)(Request, sizeof Request, 0, 7));
  Me.FailReceives(EFI_WARN_STALE_DATA, 1);
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciReadMsg)(1, Reply, &Length));
  Me.FailReceives(EFI_TIMEOUT, 1);
  EXPECT_EQ(EFI_TIMEOUT, QV_FN(Sim, SpsHeciReadMsg)(1, Reply, &Length));
  EXPECT_TRUE(Lines().empty());  // send and receive errors carry no message here

  Me.FailResets(EFI_WARN_WRITE_FAILURE, 1);
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpsHeciReset)());
  EXPECT_TRUE(Lines().empty());
  Me.FailResets(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(EFI_DEVICE_ERROR, QV_FN(Sim, SpsHeciReset)());
  // Exactly one line in the whole log: of the failures above, only the failed reset reports
  // itself, and the reset that ended in a warning stays silent.
  EXPECT_EQ((std::vector<std::string>{"[SMM SPS HECI LIB] ERROR: Reset HECI => (Device Error)"}), Texts());
  EXPECT_EQ(DEBUG_ERROR, Lines()[0].Level);
}

} // namespace
