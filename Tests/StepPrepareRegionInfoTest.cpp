// The step that saves the factory-default data and builds the layouts of
// the flash and of the new image.
#include "StepFixture.h"

#include <QuorvelHmrfpo.h>

namespace {

using namespace steptest;

class StepPrepareRegionInfoTest : public StepTest {
protected:
  const std::vector<Part> Layout = DualLayout();

  void SetUp() override {
    StepTest::SetUp();
    SetCurrentLayout(Layout, /*BuildLayout=*/false);
    SetNewImage(Layout);
    // The ME region is open, as the update operation leaves it.
    NONCE_INFO Out{};
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(+QV_VAR(Sim, mNonceInfo).Nonce, &Out));
    QV_VAR(Sim, mNonceInfo).FactoryDefaultLimit = 0xA000;  // up to OPR1
    QV_VAR(Sim, mNonceInfo).Result = 0;
    Sim.Machine.Log.Clear();
    Flash.Ops.clear();
  }
  EFI_STATUS Prepare() {
    BOOLEAN Advance = FALSE;
    EFI_STATUS Status = QV_FN(Sim, QuorvelPrepareRegionInfo)(This(), &Advance);
    EXPECT_EQ(TRUE, Advance);
    return Status;
  }
  SPS_ME_REGION_INFO &Cur() { return QV_VAR(Sim, mCurrentRegionInfo); }
  SPS_ME_REGION_INFO &NewInfo() { return QV_VAR(Sim, mNewRegionInfo); }
  /// The flash's layout matches the table in the flash.
  void ExpectCurrentLayout() {
    ASSERT_EQ(Layout.size() + 1, +Cur().NumberOfSubRegion);
    ASSERT_NE(nullptr, +Cur().SubRegion);
    for (size_t I = 0; I < Layout.size(); ++I) {
      SPS_ME_SUB_REGION E = Cur().SubRegion[I + 1];
      EXPECT_EQ(Name32(Layout[I].Name.c_str()), +E.Signature);
      EXPECT_EQ(kMeRegionBase + Layout[I].Offset, +E.Start);
      EXPECT_EQ(kMeRegionBase + Layout[I].Offset + Layout[I].Size - 1, +E.End);
    }
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> Out;
    for (const auto &L : Sim.Machine.Log.Lines()) Out.push_back(L.Text);
    return Out;
  }
};

TEST_F(StepPrepareRegionInfoTest, SavesTheFactoryDefaultAreaAndBuildsTheLayoutFromIt) {
  const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
  EXPECT_EQ(EFI_SUCCESS, Prepare());
  ExpectCurrentLayout();
  ASSERT_NE(nullptr, QV_VAR(Sim, mFactoryData));
  EXPECT_EQ(0xA000u, QV_VAR(Sim, mFactoryDataSize));
  EXPECT_EQ(0, std::memcmp(QV_VAR(Sim, mFactoryData), CurrentRegion.data(), 0xA000));
  // The layout's bytes are those of the saved copy.
  SPS_ME_SUB_REGION Ftpr = Cur().SubRegion[3];
  EXPECT_EQ(TRUE, Ftpr.DataValid);
  EXPECT_EQ(UINT64(UINTN(QV_VAR(Sim, mFactoryData))) + 0x4000, +Ftpr.Data);
  EXPECT_EQ(Flash.Service(), reinterpret_cast<SMM_FW_BLOCK_SERVICE_PROTOCOL *>(QV_VAR(Sim, mSmmFwBlockService)));
  EXPECT_EQ(Blocks + 2, Sim.Machine.SmmPool.OutstandingBlocks());  // the copy and the array
  for (const char *Line : {
           "[SMM QUORVEL] INFO: SPS ME Factory Default Data Backup...End => (Success)",
           "[SMM QUORVEL] INFO: Flash Partition Table Found in Factory Default data",
           "[SMM QUORVEL] INFO: Get Current SPS ME FPT form SPI...End => (Success)",
           "[SMM QUORVEL] INFO: Create Region Info with Current SPS Data...End => (Success)",
       }) {
    EXPECT_EQ(1u, Count(Line)) << Line;
  }
  // The new image's layout was built by SetNewImage: not again.
  EXPECT_FALSE(Logged("[SMM QUORVEL] INFO: Create Region Info with New Image...Start"));
}

// A table read from the flash backs nothing once the layout is built: it is
// released, and the layout keeps no address into it.
TEST_F(StepPrepareRegionInfoTest, TableReadFromTheFlashIsReleased) {
  QV_VAR(Sim, mNonceInfo).Result = 1;  // the lock at start-up failed: no backup
  const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
  EXPECT_EQ(EFI_SUCCESS, Prepare());
  EXPECT_FALSE(Logged("[SMM QUORVEL] INFO: SPS ME Factory Default Data Backup...Start"));
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: Flash Partition Table is SPI ME region"));
  EXPECT_EQ(nullptr, QV_VAR(Sim, mFactoryData));
  ExpectCurrentLayout();
  for (UINT64 I = 0; I < Cur().NumberOfSubRegion; ++I) {
    SPS_ME_SUB_REGION E = Cur().SubRegion[I];
    EXPECT_EQ(FALSE, E.DataValid);
    EXPECT_EQ(0u, +E.Data);
  }
  EXPECT_EQ(Blocks + 1, Sim.Machine.SmmPool.OutstandingBlocks());  // the array only
  EXPECT_EQ(0u, Sim.Machine.SmmPool.BadFrees());
}

TEST_F(StepPrepareRegionInfoTest, RepeatedRunReplacesTheLayoutWithoutLeaking) {
  for (UINT8 Result : {0, 1}) {
    SCOPED_TRACE(int(Result));
    QV_VAR(Sim, mNonceInfo).Result = Result;
    ASSERT_EQ(EFI_SUCCESS, Prepare());
    const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
    ASSERT_EQ(EFI_SUCCESS, Prepare());
    EXPECT_EQ(Blocks, Sim.Machine.SmmPool.OutstandingBlocks());
    ExpectCurrentLayout();
  }
  EXPECT_EQ(0u, Sim.Machine.SmmPool.BadFrees());
}

TEST_F(StepPrepareRegionInfoTest, WithoutATableTheStepEndsWithoutALayout) {
  struct Row {
    const char *Case;
    EFI_STATUS Why;
  };
  for (const Row &R : {Row{"no table in the flash", EFI_NOT_FOUND}, Row{"region locked", EFI_ACCESS_DENIED}}) {
    SCOPED_TRACE(R.Case);
    Boot();
    SetCurrentLayout(Layout, false);
    SetNewImage(Layout);
    QV_VAR(Sim, mNonceInfo).Result = 1;
    if (R.Why == EFI_NOT_FOUND) {
      NONCE_INFO Out{};
      ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(+QV_VAR(Sim, mNonceInfo).Nonce, &Out));
      Flash.Put(kMeRegionBase, std::vector<UINT8>(0x1000, 0xFF));
    }
    Sim.Machine.Log.Clear();
    EXPECT_EQ(EFI_SUCCESS, Prepare());
    EXPECT_EQ(0u, +Cur().NumberOfSubRegion);
    EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Get Current SPS ME FPT form SPI => (" + host::StatusName(R.Why) + ")"));
    EXPECT_FALSE(Logged("[SMM QUORVEL] INFO: Create Region Info with Current SPS Data...Start"));
  }
}

TEST_F(StepPrepareRegionInfoTest, NewLayoutIsBuiltOnlyWhenTheTableWasFoundButNotBuilt) {
  // Found but not built: built here.
  QV_FN(Sim, QuorvelFreeSubRegions)(&NewInfo());
  NewInfo().SubRegionBuilt = FALSE;
  ASSERT_EQ(EFI_SUCCESS, Prepare());
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Create Region Info with New Image...End => (Success)"));
  EXPECT_EQ(TRUE, NewInfo().SubRegionBuilt);
  EXPECT_EQ(Layout.size() + 1, +NewInfo().NumberOfSubRegion);

  // Not found: not built.
  Sim.Machine.Log.Clear();
  QV_FN(Sim, QuorvelFreeSubRegions)(&NewInfo());
  NewInfo().SubRegionBuilt = FALSE;
  NewInfo().Valid = FALSE;
  ASSERT_EQ(EFI_SUCCESS, Prepare());
  EXPECT_FALSE(Logged("[SMM QUORVEL] INFO: Create Region Info with New Image...Start"));
  EXPECT_EQ(0u, +NewInfo().NumberOfSubRegion);
}

// The located service does not turn a new layout that failed to build into
// a success: without it the version check and every write would find nothing.
TEST_F(StepPrepareRegionInfoTest, FailedNewLayoutIsReportedEvenWhenTheServiceIsLocated) {
  QV_FN(Sim, QuorvelFreeSubRegions)(&NewInfo());
  NewInfo().SubRegionBuilt = FALSE;
  reinterpret_cast<UINT8 *>(UINTN(NewInfo().MeRegionBase))[0x10] = 0;  // the copy's table marker
  QV_VAR(Sim, mSmmFwBlockService) = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, Prepare());
  EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: Create Region Info with New Image => (Not Found)"));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Locate Protocol Smm Fw Block Service Protocol => (Success)!"));
  EXPECT_NE(nullptr, QV_VAR(Sim, mSmmFwBlockService));
}

TEST_F(StepPrepareRegionInfoTest, MissingFlashServiceIsUnsupported) {
  ASSERT_EQ(EFI_SUCCESS, Prepare());  // the factory-default copy is held from here on
  EFI_GUID Guid = SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
  while (Sim.Machine.SmmProtocols.Remove(Guid)) {
  }
  QV_VAR(Sim, mSmmFwBlockService) = nullptr;
  QV_VAR(Sim, mNonceInfo).Result = 1;
  Sim.Machine.Log.Clear();
  Sim.Machine.Asserts.clear();
  EXPECT_EQ(EFI_UNSUPPORTED, Prepare());
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Locate Protocol Smm Fw Block Service Protocol => (Not Found)!"));
  EXPECT_EQ(1u, Count("ASSERT_EFI_ERROR (Status = Not Found)"));
  ASSERT_EQ(1u, Sim.Machine.Asserts.size());
  EXPECT_EQ("QuorvelSmm", Sim.Machine.Asserts[0].File);
  EXPECT_EQ("!EFI_ERROR (Status)", Sim.Machine.Asserts[0].Text);
  ExpectCurrentLayout();
}

TEST_F(StepPrepareRegionInfoTest, NullArgumentsAreRefused) {
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelPrepareRegionInfo)(nullptr, &Advance));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelPrepareRegionInfo)(This(), nullptr));
  EXPECT_TRUE(Flash.Ops.empty());
  EXPECT_TRUE(Sim.Machine.Log.Lines().empty());
}

} // namespace
