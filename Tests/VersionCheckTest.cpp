// The version check: downgrades are refused unless allowed, layout
// differences are reported.
#include "StepFixture.h"

namespace {

using namespace steptest;

TEST(VersionCheck, IsDowngradeComparesMajorMinorPatchBuild) {
  sim::SimPlatform Sim;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  struct Row {
    SPS_ME_FW_VERSION New, Current;
    bool Downgrade;
  };
  const Row Rows[] = {
      {Ver(4, 1, 4, 50), Ver(4, 1, 4, 51), true},  {Ver(4, 2, 0, 0), Ver(4, 1, 9, 99), false},
      {Ver(4, 1, 5, 1), Ver(4, 1, 4, 99), false},  {Ver(4, 1, 4, 51), Ver(4, 1, 4, 51), false},
      {Ver(3, 9, 9, 9), Ver(4, 0, 0, 0), true},    {Ver(4, 0, 9, 9), Ver(4, 1, 0, 0), true},
      {Ver(4, 1, 3, 999), Ver(4, 1, 4, 0), true},  {Ver(0xFFFF, 0, 0, 0), Ver(1, 0xFFFF, 0xFFFF, 0xFFFF), false},
  };
  for (const Row &R : Rows) {
    EXPECT_EQ(R.Downgrade ? TRUE : FALSE, QV_FN(Sim, QuorvelIsDowngrade)(R.New, R.Current))
        << R.New.MajorNumber << "." << R.New.MinorNumber << "." << R.New.PatchNumber << "." << R.New.BuildNumber;
  }
}

class VersionCheckTest : public StepTest {
protected:
  void SetCurrentVersions(SPS_ME_FW_VERSION Recovery, SPS_ME_FW_VERSION Opr1, SPS_ME_FW_VERSION Opr2) {
    SPS_ME_REGION_INFO &Cur = QV_VAR(Sim, mCurrentRegionInfo);
    Cur.RecoveryImageVersion = Recovery;
    Cur.OperationImage1Version = Opr1;
    Cur.OperationImage2Version = Opr2;
  }
  EFI_STATUS Check() {
    BOOLEAN Advance = FALSE;
    EFI_STATUS Status = QV_FN(Sim, QuorvelCheckVersion)(This(), &Advance);
    EXPECT_EQ(TRUE, Advance);
    return Status;
  }
  std::vector<std::string> LinesWith(const std::string &Needle) {
    std::vector<std::string> Out;
    for (const auto &L : Sim.Machine.Log.Lines()) {
      if (L.Text.find(Needle) != std::string::npos) Out.push_back(L.Text);
    }
    return Out;
  }
  static bool Same(const SPS_ME_FW_VERSION &A, const SPS_ME_FW_VERSION &B) { return std::memcmp(&A, &B, sizeof A) == 0; }
};

TEST_F(VersionCheckTest, SameVersionsPassAndTheNewVersionsAreRecorded) {
  SetCurrentLayout(DualLayout());
  SetCurrentVersions(Ver(6, 1, 3, 200), Ver(6, 1, 3, 200), Ver(6, 1, 3, 200));
  std::vector<Part> New = DualLayout(Ver(6, 1, 3, 200));
  for (Part &P : New) {
    if (P.Name == "OPR2") P.Version = Ver(6, 1, 4, 7);
  }
  SetNewImage(New);
  Sim.Machine.Log.Clear();
  EXPECT_EQ(EFI_SUCCESS, Check());
  const SPS_ME_REGION_INFO &NewInfo = QV_VAR(Sim, mNewRegionInfo);
  EXPECT_TRUE(Same(Ver(6, 1, 3, 200), NewInfo.RecoveryImageVersion));
  EXPECT_TRUE(Same(Ver(6, 1, 3, 200), NewInfo.OperationImage1Version));
  EXPECT_TRUE(Same(Ver(6, 1, 4, 7), NewInfo.OperationImage2Version));
  EXPECT_EQ((std::vector<std::string>{
                "[SMM QUORVEL] INFO: New Recovery Image Version: 6.1.3.200",
                "[SMM QUORVEL] INFO: New Operation Image 1 Version: 6.1.3.200",
                "[SMM QUORVEL] INFO: New Operation Image 2 Version: 6.1.4.7",
            }),
            LinesWith("Version:"));
  const auto Numbers = LinesWith("Number => (");
  ASSERT_EQ(12u, Numbers.size());
  EXPECT_EQ((std::vector<std::string>{
                "[SMM QUORVEL] INFO:   MajorNumber => (0x0006)", "[SMM QUORVEL] INFO:   MinorNumber => (0x0001)",
                "[SMM QUORVEL] INFO:   PatchNumber => (0x0004)", "[SMM QUORVEL] INFO:   BuildNumber => (0x0007)"}),
            std::vector<std::string>(Numbers.end() - 4, Numbers.end()));
  EXPECT_TRUE(LinesWith("not match").empty());
  EXPECT_FALSE(Logged("[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported"));
}

TEST_F(VersionCheckTest, DowngradeIsRefusedBeforeTheOtherImagesUnlessAllowed) {
  for (UINT8 Allow : {0, 1}) {
    SCOPED_TRACE(int(Allow));
    Sim.Policy.Record.AllowDowngrade = Allow;
    Boot();
    std::vector<Part> Cur = DualLayout();
    for (Part &P : Cur) {
      if (P.Name == "SCA") P.Offset = 0x5000;  // the new image keeps it at 0x2000
    }
    SetCurrentLayout(Cur);
    SetCurrentVersions(Ver(6, 1, 3, 200), Ver(6, 1, 3, 200), Ver(0, 0, 0, 0));
    SetNewImage(DualLayout(Ver(6, 1, 3, 199)));
    Sim.Machine.Log.Clear();
    if (Allow == 0) {
      EXPECT_EQ(EFI_ABORTED, Check());
      EXPECT_EQ((std::vector<std::string>{
                    "[SMM QUORVEL] INFO: New Recovery Image Version: 6.1.3.199",
                    "[SMM QUORVEL] INFO: Current Recovery Image Version: 6.1.3.200",
                    "[SMM QUORVEL] INFO: New Recovery Image Version: 6.1.3.199",
                }),
                LinesWith("Version:"));
      EXPECT_EQ("[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported", Sim.Machine.Log.Lines().back().Text);
      EXPECT_TRUE(LinesWith("not match").empty());  // nothing after the refusal is looked at
    } else {
      // The operational region keeps the flash's table: a moved SCA is only reported.
      Ctx().UpdateScope = QUORVEL_UPDATE_SCOPE_OPERATIONAL;
      EXPECT_EQ(EFI_SUCCESS, Check());
      EXPECT_EQ(3u, LinesWith("Version:").size());
      EXPECT_EQ((std::vector<std::string>{
                    "[SPS UPDATE LIB] INFO: Sub Region (SCA) => Offset not match. Old(0x00005000):New(0x00002000)",
                    "[SMM QUORVEL] INFO: Sub Region (SCA) => Offset not match.",
                }),
                LinesWith("not match"));
      // The whole region writes the new table over the flash's: a written
      // partition it places elsewhere is refused before the first erase.
      Ctx().UpdateScope = QUORVEL_UPDATE_SCOPE_WHOLE;
      Sim.Machine.Log.Clear();
      EXPECT_EQ(EFI_VOLUME_CORRUPTED, Check());
      EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: New (SCA) starts at 0x00002000, the SPI flash's table has it at 0x00005000"));
    }
  }
}

TEST_F(VersionCheckTest, UnreadableManifestCountsAsVersionZero) {
  // A new FTPR without its manifest, in a freshly cleared record.
  std::vector<Part> New = DualLayout();
  for (Part &P : New) {
    if (P.Name == "FTPR") P.Version.reset();
  }
  struct Row {
    SPS_ME_FW_VERSION CurrentRecovery;
    UINT8 Allow;
    EFI_STATUS Status;
  };
  const Row Rows[] = {
      {Ver(6, 1, 3, 200), 0, EFI_ABORTED},
      {Ver(6, 1, 3, 200), 1, EFI_SUCCESS},
      {Ver(0, 0, 0, 0), 0, EFI_SUCCESS},  // the ME reported no versions
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(int(R.Status & 0xFF));
    Sim.Policy.Record.AllowDowngrade = R.Allow;
    Boot();
    SetCurrentLayout(DualLayout());
    SetCurrentVersions(R.CurrentRecovery, Ver(0, 0, 0, 0), Ver(0, 0, 0, 0));
    SetNewImage(New);
    Sim.Machine.Log.Clear();
    EXPECT_EQ(R.Status, Check());
    // The log shows the version the decision was taken on.
    EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: New Recovery Image Version: 0.0.0.0"));
    EXPECT_TRUE(Same(Ver(0, 0, 0, 0), QV_VAR(Sim, mNewRegionInfo).RecoveryImageVersion));
  }
}

TEST_F(VersionCheckTest, MissingAndUnusablePartitionsAreNotExamined) {
  SetCurrentLayout(DualLayout());
  SetCurrentVersions(Ver(6, 1, 3, 200), Ver(6, 1, 3, 200), Ver(9, 9, 9, 9));
  std::vector<Part> New = Without(DualLayout(), "OPR2");
  // An OPR2 of 0x20 bytes cannot hold a manifest header: its bytes are not read.
  New.push_back({"OPR2", 0x10000, 0x20, Ver(1, 0, 0, 0)});
  SetNewImage(New);
  Sim.Machine.Log.Clear();
  EXPECT_EQ(EFI_ABORTED, Check());  // OPR2 keeps 0.0.0.0, below 9.9.9.9
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: New Operation Image 2 Version: 0.0.0.0"));

  // Without OPR2 in the new image nothing about it is looked at.
  Boot();
  SetCurrentLayout(DualLayout());
  SetCurrentVersions(Ver(6, 1, 3, 200), Ver(6, 1, 3, 200), Ver(9, 9, 9, 9));
  SetNewImage(Without(DualLayout(), "OPR2"));
  Sim.Machine.Log.Clear();
  EXPECT_EQ(EFI_SUCCESS, Check());
  EXPECT_TRUE(LinesWith("Operation Image 2").empty());
  EXPECT_TRUE(LinesWith("(OPR2)").empty());
}

// An ME in recovery (at start-up, or reporting an interrupted update)
// reports only what it booted: for an image it reported no version of, the
// manifest of the flash's own partition is what the new image must not be
// older than. A normal ME that reported nothing is taken at its word.
TEST_F(VersionCheckTest, RecoveryMeIsComparedWithTheFlashsManifestsWhereItReportedNone) {
  struct Row {
    const char *Case;
    bool RecoveryAtStartUp, FptBad, FlashManifest;
    EFI_STATUS Status;
    bool BupLoadFault = false;
  };
  const Row Rows[] = {
      {"normal ME", false, false, true, EFI_SUCCESS},
      {"recovery at start-up", true, false, true, EFI_ABORTED},
      {"interrupted update", false, true, true, EFI_ABORTED},
      {"interrupted update, only RecoveryBupLoadFault", false, false, true, EFI_ABORTED, true},
      {"recovery, no manifests in the flash's operational partitions", true, false, false, EFI_SUCCESS},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    Me.FptBad = R.FptBad;
    Me.RecoveryBupLoadFault = R.BupLoadFault;
    Boot();
    std::vector<Part> Cur = DualLayout(Ver(6, 1, 3, 200));
    if (!R.FlashManifest) {
      for (Part &P : Cur) {
        if (P.Name == "OPR1" || P.Name == "OPR2") P.Version.reset();
      }
    }
    SetCurrentLayout(Cur);
    QV_VAR(Sim, mMeRecoveryAtStartUp) = R.RecoveryAtStartUp ? TRUE : FALSE;
    // The ME booted its recovery image only.
    SetCurrentVersions(Ver(6, 1, 3, 100), Ver(0, 0, 0, 0), Ver(0, 0, 0, 0));
    SetNewImage(DualLayout(Ver(6, 1, 3, 199)));
    Ctx().UpdateScope = QUORVEL_UPDATE_SCOPE_OPERATIONAL;
    Sim.Machine.Log.Clear();
    EXPECT_EQ(R.Status, Check());
    const bool FromFlash = R.Status == EFI_ABORTED;
    EXPECT_EQ(FromFlash ? 1u : 0u,
              Count("[SMM QUORVEL] INFO: ME in recovery reported no (OPR1) version, the SPI flash's manifest has 6.1.3.200"));
    EXPECT_EQ(FromFlash ? 1u : 0u, Count("[SMM QUORVEL] INFO: Current Operation Image 1 Version: 6.1.3.200"));
    // The recovery image is compared with what the ME reported.
    EXPECT_EQ(0u, Count("[SMM QUORVEL] INFO: ME in recovery reported no (FTPR) version, the SPI flash's manifest has 6.1.3.200"));
  }
  Me.FptBad = false;
  Me.RecoveryBupLoadFault = false;
}

TEST_F(VersionCheckTest, NullArgumentsAreRefused) {
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCheckVersion)(nullptr, &Advance));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCheckVersion)(This(), nullptr));
}

} // namespace
