// Fault-tolerant copies into the operational partitions, and the rewrite of
// the inactive operational partition.
#include "StepFixture.h"

namespace {

using namespace steptest;

// Drives single upgrade steps by symbol name against a recording flash window and checks the
// returned status, the flash calls, the resulting bytes and the log. The steps take their targets
// from the table in the flash and their data from the new image, so most tests call
// SetCurrentLayout, then SetNewImage, then the step. SetNewImage resets the upgrade context first,
// so a test that needs its own InactiveOpr or Progress sets it after that call. SetCurrentLayout
// fills the partitions with a pattern, and the fake flash can only clear bits, so tests that
// compare written bytes first erase the target.
class StepFaultTolerantCopyTest : public StepTest {
protected:
  const std::vector<Part> Layout = DualLayout();
  // Must agree with the offsets in DualLayout: OPR1 at 0xA000 is 0x6000 long and ends at 0x10000,
  // exactly where OPR2 begins. A write running past OPR1 would therefore land in OPR2.
  static constexpr UINT64 kOpr1 = kMeRegionBase + 0xA000;
  static constexpr UINT64 kOpr2 = kMeRegionBase + 0x10000;

  // Invokes the step exactly once. Advance starts FALSE, so the step itself has to set it, and
  // that is expected on error returns too. A step that needs several calls to finish goes through
  // RunStep or is called directly instead.
  EFI_STATUS Step(const char *Name) {
    BOOLEAN Advance = FALSE;
    EFI_STATUS Status = StepFn(Name)(This(), &Advance);
    EXPECT_EQ(TRUE, Advance) << Name;
    return Status;
  }
  /// Both operational partitions erased, as the rows before the copies leave them.
  void EraseOperational() {
    Flash.Put(kOpr1, std::vector<UINT8>(0x6000, 0xFF));
    Flash.Put(kOpr2, std::vector<UINT8>(0x6000, 0xFF));
    // Put bypasses the block service and records nothing; the clear makes the recorded list start
    // with the step's own calls.
    Flash.Ops.clear();
  }
};

// The copies go where the flash's table has the operational partitions,
// wherever the new image's table puts its own.
TEST_F(StepFaultTolerantCopyTest, NewFtprAndScaGoToTheStartOfBothOperationalPartitions) {
  // In this table OPR1 and OPR2 lie at 0x1000 and 0x7000, and FTPR sits at 0x10000, where the
  // flash has OPR2. A step that took its target from the new table would miss the addresses
  // checked below.
  const std::vector<Part> Moved = {
      {"OPR1", 0x1000, 0x6000}, {"OPR2", 0x7000, 0x6000}, {"MFS", 0xD000, 0x3000},
      {"FTPR", 0x10000, 0x3000}, {"SCA", 0x13000, 0x2000}, {"MFSB", 0x15000, 0x1000},
  };
  for (const std::vector<Part> *New : {&Layout, &Moved}) {
  SCOPED_TRACE(New == &Layout ? "same offsets" : "moved in the new image");
  Boot();
  SetCurrentLayout(Layout);
  SetNewImage(*New);
  // Has to follow SetCurrentLayout, which fills both partitions with their old pattern. The fake
  // flash ANDs data into what is there, so a copy over that pattern would mix the bytes and raise
  // OverUnerased.
  EraseOperational();
  // The order fixes the indices below: W[0] and W[1] are the FTPR copies, W[2] and W[3] the SCA
  // copies behind them.
  for (const char *S : {"QuorvelCopyFtprToOpr1", "QuorvelCopyFtprToOpr2", "QuorvelCopyScaToOpr1", "QuorvelCopyScaToOpr2"}) {
    EXPECT_EQ(EFI_SUCCESS, Step(S)) << S;
  }
  // One write per copy, of the whole partition.
  const auto W = Flash.OpsOf('W');
  ASSERT_EQ(4u, W.size());
  EXPECT_EQ(kOpr1, W[0].Address);
  EXPECT_EQ(0x3000u, W[0].Size);
  EXPECT_EQ(kOpr2, W[1].Address);
  EXPECT_EQ(kOpr1 + 0x3000, W[2].Address);
  EXPECT_EQ(0x2000u, W[2].Size);
  EXPECT_EQ(kOpr2 + 0x3000, W[3].Address);
  for (UINT64 Opr : {kOpr1, kOpr2}) {
    EXPECT_EQ(NewBytes(*New, "FTPR", 0x3000), Flash.At(Opr, 0x3000));
    EXPECT_EQ(NewBytes(*New, "SCA", 0x2000), Flash.At(Opr + 0x3000, 0x2000));
    // FTPR and SCA take 0x3000 + 0x2000 = 0x5000 of the 0x6000 bytes; the last block has to stay
    // erased.
    EXPECT_EQ(std::vector<UINT8>(0x1000, 0xFF), Flash.At(Opr + 0x5000, 0x1000));
  }
  // Boot does not reset this counter, so zero after the second pass covers both.
  EXPECT_EQ(0u, Flash.OverUnerased);
  for (const char *Line : {
           "[SMM QUORVEL] INFO: Write new Recovery boot-loader (FTPR) image to OPR1...Start",
           "[SMM QUORVEL] INFO: Write new Recovery boot-loader (FTPR) image to OPR1...End => (Success)",
           "[SMM QUORVEL] INFO: Write new Recovery boot-loader (FTPR) image to OPR2...End => (Success)",
           "[SMM QUORVEL] INFO: Write new Shared Configuration Area (SCA) to OPR1...Start",
           "[SMM QUORVEL] INFO: Write new new Shared Configuration Area (SCA) to OPR1...End => (Success)",
           "[SMM QUORVEL] INFO: Write new new Shared Configuration Area (SCA) to OPR2...End => (Success)",
       }) {
    EXPECT_EQ(1u, Count(Line)) << Line;
  }
  // Offset of FTPR in the new image's table, not in the flash's: 0x4000 in Layout, 0x10000 in
  // Moved.
  const UINT32 NewFtpr = New == &Layout ? 0x4000 : 0x10000;
  // The saved image's base is known only at run time, so the expected line is formatted here. The
  // count of two is over the four steps together.
  EXPECT_EQ(2u, Count([&] {
              char B[96];
              std::snprintf(B, sizeof B, "[SMM QUORVEL] INFO: NewFTPR Start = 0x%08x, Size = 0x00003000",
                            UINT32(QV_VAR(Sim, mNewRegionInfo).MeRegionBase + NewFtpr));
              return std::string(B);
            }()));
  }
}

// SCA starts where the new FTPR ends, at 0x1000 here, although the flash's own FTPR is 0x3000
// long. Its 0x800 bytes are written as they are, not rounded up to a 4 KB block. The place is
// worked out from the new table, since the FTPR copy has not run, and SCA standing before FTPR in
// that table makes no difference.
TEST_F(StepFaultTolerantCopyTest, ScaCopyFollowsTheNewFtprWithoutPadding) {
  const std::vector<Part> New = {
      {"MFSB", 0x1000, 0x1000}, {"SCA", 0x2000, 0x800}, {"FTPR", 0x4000, 0x1000}, {"MFS", 0x7000, 0x3000},
      {"OPR1", 0xA000, 0x6000}, {"OPR2", 0x10000, 0x6000},
  };
  SetCurrentLayout(Layout);
  SetNewImage(New);
  EraseOperational();
  EXPECT_EQ(EFI_SUCCESS, Step("QuorvelCopyScaToOpr1"));
  const auto W = Flash.OpsOf('W');
  ASSERT_EQ(1u, W.size());
  EXPECT_EQ(kOpr1 + 0x1000, W[0].Address);
  EXPECT_EQ(0x800u, W[0].Size);
  EXPECT_EQ(NewBytes(New, "SCA", 0x800), Flash.At(kOpr1 + 0x1000, 0x800));
}

// An absent OPR2 in the flash or an absent SCA in the new image ends the step with EFI_SUCCESS and
// no write. An absent OPR1 or new FTPR is an error. The SCA copy also needs the new FTPR, because
// its size decides where SCA goes.
TEST_F(StepFaultTolerantCopyTest, CopiesSkipWhatIsOptionalAndStopOnWhatIsRequired) {
  struct Row {
    const char *Case;
    std::vector<Part> Current, New;
    const char *Step;
    EFI_STATUS Status;
    const char *Line;
  };
  const std::vector<Row> Rows = {
      {"single image", Without(Layout, "OPR2"), Layout, "QuorvelCopyFtprToOpr2", EFI_SUCCESS,
       "[SMM QUORVEL] INFO: Get SPS Operational Image 2 => (Not Found) Skip this region!"},
      {"single image", Without(Layout, "OPR2"), Layout, "QuorvelCopyScaToOpr2", EFI_SUCCESS,
       "[SMM QUORVEL] INFO: Get SPS Operational Image 2 => (Not Found)"},
      {"no new SCA", Layout, Without(Layout, "SCA"), "QuorvelCopyScaToOpr1", EFI_SUCCESS,
       "[SMM QUORVEL] INFO: Get new SPS Shared Configuration Area => (Not Found)"},
      {"no new SCA", Layout, Without(Layout, "SCA"), "QuorvelCopyScaToOpr2", EFI_SUCCESS,
       "[SMM QUORVEL] INFO: Get new SPS Shared Configuration Area => (Not Found)"},
      {"no OPR1", Without(Layout, "OPR1"), Layout, "QuorvelCopyFtprToOpr1", EFI_NOT_FOUND,
       "[SMM QUORVEL] INFO: Get SPS Operational Image 1 => (Not Found)"},
      {"no OPR1", Without(Layout, "OPR1"), Layout, "QuorvelCopyScaToOpr1", EFI_NOT_FOUND,
       "[SMM QUORVEL] INFO: Get SPS Operational Image 1 => (Not Found)"},
      {"no new FTPR", Layout, Without(Layout, "FTPR"), "QuorvelCopyFtprToOpr2", EFI_NOT_FOUND,
       "[SMM QUORVEL] INFO: Get new SPS Fault Tolerant Partition => (Not Found)"},
      {"no new FTPR", Layout, Without(Layout, "FTPR"), "QuorvelCopyScaToOpr1", EFI_NOT_FOUND,
       "[SMM QUORVEL] INFO: Get new SPS Fault Tolerant Partition => (Not Found)"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(std::string(R.Case) + " " + R.Step);
    Boot();
    SetCurrentLayout(R.Current);
    SetNewImage(R.New);
    Flash.Ops.clear();
    // Leaves only the step's own lines in the log, so that the count of one below is meaningful.
    Sim.Machine.Log.Clear();
    EXPECT_EQ(R.Status, Step(R.Step));
    EXPECT_EQ(1u, Count(R.Line));
    // Reads are recorded as well, so the step must decide from the saved tables without touching
    // the flash.
    EXPECT_TRUE(Flash.Ops.empty());
  }
}

// A new FTPR that lies only partly inside the saved image is not copied:
// reporting success would let the upgrade erase the recovery image with no
// copy to fall back on.
TEST_F(StepFaultTolerantCopyTest, NewFtprOutsideTheImageStopsTheCopy) {
  std::vector<Part> New = Without(Layout, "FTPR");
  // 0x1E000 + 0x3000 = 0x21000, which is 0x1000 past the 0x20000-byte region.
  New.push_back({"FTPR", 0x1E000, 0x3000});  // runs past the new ME region
  SetCurrentLayout(Layout);
  SetNewImage(New);
  Flash.Ops.clear();
  EXPECT_EQ(EFI_NOT_FOUND, Step("QuorvelCopyFtprToOpr1"));
  // The table lookup itself succeeds and logs so; EFI_NOT_FOUND comes from the check of the
  // entry's range after it.
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: Get new SPS Fault Tolerant Partition => (Success)"));
  EXPECT_TRUE(Flash.Ops.empty());
}

// A copy that does not fit into the operational partition is refused before
// anything is written: the flash past the partition was not erased.
TEST_F(StepFaultTolerantCopyTest, CopiesLargerThanTheOperationalPartitionAreRefused) {
  struct Row {
    const char *Step;
    UINT32 FtprSize, ScaSize;
  };
  // The flash's partitions hold 0x6000 bytes. The first row's FTPR alone is 0x7000; in the second,
  // SCA would end at 0x4000 + 0x3000 = 0x7000.
  const Row Rows[] = {
      {"QuorvelCopyFtprToOpr1", 0x7000, 0x1000},
      {"QuorvelCopyScaToOpr2", 0x4000, 0x3000},  // each fits, together they do not
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Step);
    Boot();
    // The offsets leave room for the largest sizes: FTPR ends at 0xF000 at most, below OPR1, and
    // SCA at 0x5000. The new image is therefore consistent in itself, and only the target's size
    // can cause the refusal.
    const std::vector<Part> New = {
        {"MFSB", 0x1000, 0x1000}, {"SCA", 0x2000, R.ScaSize}, {"FTPR", 0x8000, R.FtprSize},
        {"OPR1", 0x10000, 0x6000},
    };
    SetCurrentLayout(Layout);
    SetNewImage(New);
    Flash.Ops.clear();
    EXPECT_EQ(EFI_BAD_BUFFER_SIZE, Step(R.Step));
    EXPECT_TRUE(Flash.Ops.empty());
  }
}

// The limit is compared with a partition's start offset in the region: 0xA000 selects OPR1 and
// 0x10000 selects OPR2, though the latter is also where OPR1 ends. If neither matches, the step
// falls back to OPR1 and still succeeds, provided the partitions it had to look up exist.
TEST_F(StepFaultTolerantCopyTest, InactivePartitionIsTheOneAtTheFactoryDefaultLimit) {
  struct Row {
    const char *Case;
    bool Dual;
    std::vector<Part> Current;
    UINT32 Limit;
    EFI_STATUS Status;
    UINT32 Inactive;
    const char *Line;  ///< logged, or nullptr
  };
  const std::vector<Row> Rows = {
      {"dual, OPR2", true, Layout, 0x10000, EFI_SUCCESS, SPS_PARTITION_OPR2,
       "[SMM QUORVEL] INFO: SPS Operational Image 2 is inactive"},
      {"dual, OPR1", true, Layout, 0xA000, EFI_SUCCESS, SPS_PARTITION_OPR1,
       "[SMM QUORVEL] INFO: SPS Operational Image 1 is inactive"},
      // OPR1 matches: OPR2 is not looked up, so its absence does not matter.
      {"dual, OPR1, no OPR2", true, Without(Layout, "OPR2"), 0xA000, EFI_SUCCESS, SPS_PARTITION_OPR1, nullptr},
      {"dual, none", true, Layout, 0x12345, EFI_SUCCESS, SPS_PARTITION_OPR1, nullptr},
      {"dual, none, no OPR2", true, Without(Layout, "OPR2"), 0x12345, EFI_NOT_FOUND, SPS_PARTITION_OPR1,
       "[SMM QUORVEL] INFO: Get SPS Operational Image 2 region info => (Not Found)"},
      {"single, none", false, Layout, 0x10000, EFI_SUCCESS, SPS_PARTITION_OPR1, nullptr},
      {"single, no OPR1", false, Without(Layout, "OPR1"), 0xA000, EFI_NOT_FOUND, SPS_PARTITION_OPR1,
       "[SMM QUORVEL] INFO: Get SPS Operational Image 1 region info => (Not Found)"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    Boot();
    SetCurrentLayout(R.Current);
    // The step goes by this field, not by the table. The row "single, none" has an OPR2 at exactly
    // the limit, yet OPR1 is chosen because DualImage is FALSE.
    Ctx().DualImage = R.Dual ? TRUE : FALSE;
    QV_VAR(Sim, mNonceInfo).FactoryDefaultLimit = R.Limit;
    Sim.Machine.Log.Clear();
    EXPECT_EQ(R.Status, Step("QuorvelFindInactiveOpr"));
    EXPECT_EQ(R.Inactive, +Ctx().InactiveOpr);
    if (R.Line != nullptr) {
      EXPECT_EQ(1u, Count(R.Line));
    }
    // A single line in the whole log shows that no second lookup took place. The check is tied to
    // the row's Case text, so renaming the row would silently switch it off.
    if (std::string(R.Case) == "dual, OPR1, no OPR2") {
      EXPECT_EQ(1u, Sim.Machine.Log.Lines().size());
    }
  }
}

// Whichever partition is inactive, its new content is the new image's OPR1. The erase covers the
// flash's whole partition, 0x6000 / 0x1000 = 6 calls, while the write needs only the 2 blocks of
// the shrunken new OPR1.
TEST_F(StepFaultTolerantCopyTest, InactivePartitionIsErasedAndWrittenBlockByBlock) {
  std::vector<Part> New = Layout;
  for (Part &P : New) {
    if (P.Name == "OPR1") P.Size = 0x2000;
  }
  SetCurrentLayout(Layout);
  SetNewImage(New);
  Ctx().InactiveOpr = SPS_PARTITION_OPR2;
  EFI_STATUS Status;
  EXPECT_EQ(6, RunStep("QuorvelEraseInactiveOpr", Status));
  EXPECT_EQ(EFI_SUCCESS, Status);
  EXPECT_EQ(QUORVEL_PROGRESS_ERASE_OPR2, +Ctx().Progress);
  EXPECT_EQ(std::vector<UINT8>(0x6000, 0xFF), Flash.At(kOpr2, 0x6000));
  EXPECT_EQ(CurrentRegion[0xA000], Flash.At(kOpr1, 1)[0]);  // the active one is untouched

  Flash.Ops.clear();
  Ctx().Progress = 0x22;
  // Starts TRUE so that the first call has to set it to FALSE itself. Step cannot be used here, as
  // it expects a step to finish in one call.
  BOOLEAN Advance = TRUE;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelWriteInactiveOpr)(This(), &Advance));
  EXPECT_EQ(FALSE, Advance);
  // BlockIndex carries the position from one call to the next and must be back at 0 after the last
  // block, so that the next block-wise step starts at the beginning.
  EXPECT_EQ(1u, +Ctx().BlockIndex);
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelWriteInactiveOpr)(This(), &Advance));
  EXPECT_EQ(TRUE, Advance);
  EXPECT_EQ(0u, +Ctx().BlockIndex);
  EXPECT_EQ(0x22u, +Ctx().Progress);  // the write leaves Progress alone
  const auto W = Flash.OpsOf('W');
  ASSERT_EQ(2u, W.size());
  EXPECT_EQ(kOpr2, W[0].Address);
  EXPECT_EQ(kOpr2 + 0x1000, W[1].Address);
  EXPECT_EQ(NewBytes(New, "OPR1", 0x2000), Flash.At(kOpr2, 0x2000));
  EXPECT_EQ(std::vector<UINT8>(0x4000, 0xFF), Flash.At(kOpr2 + 0x2000, 0x4000));
}

// The last block of a new image that is not a multiple of 4 KB is
// shortened: nothing is taken from beyond the new partition.
TEST_F(StepFaultTolerantCopyTest, InactiveWriteTakesOnlyTheNewPartitionsBytes) {
  std::vector<Part> New = Layout;
  for (Part &P : New) {
    if (P.Name == "OPR1") P.Size = 0x2800;
  }
  SetCurrentLayout(Layout);
  SetNewImage(New);
  // InactiveOpr is not set in this test: with the value left by Boot and SetNewImage, the write is
  // expected in OPR1.
  Flash.Put(kOpr1, std::vector<UINT8>(0x6000, 0xFF));
  Flash.Ops.clear();
  EFI_STATUS Status;
  // 0x2800 bytes are two full blocks and a rest of 0x800, hence three calls.
  EXPECT_EQ(3, RunStep("QuorvelWriteInactiveOpr", Status));
  EXPECT_EQ(EFI_SUCCESS, Status);
  const auto W = Flash.OpsOf('W');
  ASSERT_EQ(3u, W.size());
  // This size is what proves the shortening. The image holds 0xFF behind the shrunken OPR1, so a
  // full last block would leave the same bytes in the flash.
  EXPECT_EQ(0x800u, W[2].Size);
  EXPECT_EQ(NewBytes(New, "OPR1", 0x2800), Flash.At(kOpr1, 0x2800));
  EXPECT_EQ(std::vector<UINT8>(0x800, 0xFF), Flash.At(kOpr1 + 0x2800, 0x800));
}

TEST_F(StepFaultTolerantCopyTest, InactiveStepsRefuseWhatTheyCannotDo) {
  struct Row {
    const char *Case;
    UINT32 Inactive;
    std::vector<Part> Current, New;
    const char *Step;
    EFI_STATUS Status;
  };
  std::vector<Part> Big = Layout, Outside = Without(Layout, "OPR1");
  for (Part &P : Big) {
    if (P.Name == "OPR1") P.Size = 0x7000;  // larger than the flash's OPR2
  }
  // 0x1C000 + 0x6000 = 0x22000, beyond the 0x20000-byte region.
  Outside.push_back({"OPR1", 0x1C000, 0x6000});  // runs past the new ME region
  // EFI_NOT_FOUND stands for three causes here: no source entry, a source outside its image, and
  // no target in the flash. Only a source too large for its target gives EFI_BAD_BUFFER_SIZE.
  const std::vector<Row> Rows = {
      {"not an operational name", SPS_PARTITION_FTPR, Layout, Layout, "QuorvelEraseInactiveOpr", EFI_INVALID_PARAMETER},
      {"not an operational name", SPS_PARTITION_FTPR, Layout, Layout, "QuorvelWriteInactiveOpr", EFI_INVALID_PARAMETER},
      {"no new OPR1", SPS_PARTITION_OPR2, Layout, Without(Layout, "OPR1"), "QuorvelWriteInactiveOpr", EFI_NOT_FOUND},
      {"new OPR1 outside its image", SPS_PARTITION_OPR2, Layout, Outside, "QuorvelWriteInactiveOpr", EFI_NOT_FOUND},
      {"no target", SPS_PARTITION_OPR2, Without(Layout, "OPR2"), Layout, "QuorvelWriteInactiveOpr", EFI_NOT_FOUND},
      {"new OPR1 too large", SPS_PARTITION_OPR2, Layout, Big, "QuorvelWriteInactiveOpr", EFI_BAD_BUFFER_SIZE},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(std::string(R.Case) + " " + R.Step);
    Boot();
    SetCurrentLayout(R.Current);
    SetNewImage(R.New);
    // Set after SetNewImage, which resets the context.
    Ctx().InactiveOpr = R.Inactive;
    Flash.Ops.clear();
    EXPECT_EQ(R.Status, Step(R.Step));
    EXPECT_TRUE(Flash.Ops.empty());
  }
}

} // namespace
