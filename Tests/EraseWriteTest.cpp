// Block-wise erase and write of named partitions and the fourteen steps
// built on them.
#include "StepFixture.h"

namespace {

using namespace steptest;

// These tests drive the partition operations below the checks made before
// the first erase: every test starts as if the new image had passed them
// (the gate itself is tested at the end, and in the table tests).
class EraseWriteTest : public StepTest {
protected:
  const std::vector<Part> Layout = DualLayout();
  /// The same partitions at other offsets (and in another order).
  const std::vector<Part> Moved = {
      {"OPR1", 0x1000, 0x6000, Ver(6, 1, 3, 200)}, {"OPR2", 0x7000, 0x6000, Ver(6, 1, 3, 200)}, {"MFS", 0xD000, 0x3000},
      {"FTPR", 0x10000, 0x3000, Ver(6, 1, 3, 200)}, {"SCA", 0x13000, 0x2000}, {"MFSB", 0x15000, 0x1000},
  };

  void SetUp() override {
    StepTest::SetUp();
    MarkChecked();
  }
  void MarkChecked() {
    QV_VAR(Sim, mNewImageVersionChecked) = TRUE;
    QV_VAR(Sim, mNewImageLayoutChecked) = TRUE;
  }
  std::vector<UINT8> SetNewImage(const std::vector<Part> &Parts, size_t RegionSize = kMeRegionSize) {
    std::vector<UINT8> Image = StepTest::SetNewImage(Parts, RegionSize);
    MarkChecked();  // SetNewImage starts a fresh upgrade
    return Image;
  }

  UINT64 Start(const std::vector<Part> &Parts, const std::string &Name) {
    for (const Part &P : Parts) {
      if (P.Name == Name) return kMeRegionBase + P.Offset;
    }
    ADD_FAILURE() << "no partition " << Name;
    return 0;
  }
  static std::vector<UINT8> Erased(size_t Length) { return std::vector<UINT8>(Length, 0xFF); }
};

TEST_F(EraseWriteTest, PartitionOfThreeBlocksIsErasedInThreeCalls) {
  SetCurrentLayout(Layout);
  const UINT64 Mfs = Start(Layout, "MFS");
  Ctx().Progress = 0;
  struct Expect {
    BOOLEAN Advance;
    UINT64 BlockIndex;
    UINT64 Progress;
  };
  const Expect Calls[] = {{FALSE, 1, 0}, {FALSE, 2, 0}, {TRUE, 0, QUORVEL_PROGRESS_ERASE_MFS}};
  for (const Expect &E : Calls) {
    BOOLEAN Advance = 7;
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelEraseMfs)(This(), &Advance));
    EXPECT_EQ(E.Advance, Advance);
    EXPECT_EQ(E.BlockIndex, +Ctx().BlockIndex);
    EXPECT_EQ(E.Progress, +Ctx().Progress);
  }
  const auto Erases = Flash.OpsOf('E');
  ASSERT_EQ(3u, Erases.size());
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Mfs + 0x1000 * I, Erases[I].Address);
    EXPECT_EQ(0x1000u, Erases[I].Size);
  }
  EXPECT_EQ(Erased(0x3000), Flash.At(Mfs, 0x3000));
  // The neighbours keep their bytes.
  EXPECT_EQ(CurrentRegion[0x6FFF], Flash.At(Mfs - 1, 1)[0]);
  EXPECT_EQ(CurrentRegion[0xA000], Flash.At(Mfs + 0x3000, 1)[0]);
  EXPECT_EQ(3u, Count("[SMM QUORVEL] INFO: Erase (MFS)"));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Erase next address => (0xfff28000)"));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Erase next address => (0xfff29000)"));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Erase (MFS) Done."));
}

// Every step erases or writes exactly its partition, one 4 KB block per call,
// and leaves its Progress code when the partition is finished.
TEST_F(EraseWriteTest, EveryStepCoversExactlyItsPartition) {
  struct Row {
    const char *Step;
    const char *Partition;
    UINT64 Progress;
    bool Erase;
  };
  const Row Rows[] = {
      {"QuorvelEraseFpt", "$FPT", 0x1D, true},   {"QuorvelEraseMfsb", "MFSB", 0x1E, true},
      {"QuorvelEraseSca", "SCA", 0x1F, true},    {"QuorvelEraseFtpr", "FTPR", 0x20, true},
      {"QuorvelEraseMfs", "MFS", 0x21, true},    {"QuorvelEraseOpr1", "OPR1", 0x22, true},
      {"QuorvelEraseOpr2", "OPR2", 0x23, true},  {"QuorvelWriteFpt", "$FPT", 0x2F, false},
      {"QuorvelWriteMfsb", "MFSB", 0x30, false}, {"QuorvelWriteSca", "SCA", 0x31, false},
      {"QuorvelWriteFtpr", "FTPR", 0x32, false}, {"QuorvelWriteMfs", "MFS", 0x33, false},
      {"QuorvelWriteOpr1", "OPR1", 0x34, false}, {"QuorvelWriteOpr2", "OPR2", 0x35, false},
  };
  std::vector<Part> WithFpt = Layout;
  WithFpt.insert(WithFpt.begin(), Part{"$FPT", 0, 0x1000});
  // The place always comes from the flash's table; the bytes from the new
  // image's partition of the same name, wherever its table puts it.
  for (const std::vector<Part> *New : {&Layout, &Moved}) {
  SCOPED_TRACE(New == &Layout ? "same offsets" : "moved in the new image");
  SetNewImage(*New);
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Step);
    SetCurrentLayout(Layout);
    UINT64 At = 0, Size = 0;
    for (const Part &P : WithFpt) {
      if (P.Name == R.Partition) {
        At = kMeRegionBase + P.Offset;
        Size = P.Size;
      }
    }
    if (!R.Erase) Flash.Put(At, Erased(Size));
    Flash.Ops.clear();
    Ctx().Progress = 0;
    EFI_STATUS Status;
    EXPECT_EQ(int(Size / 0x1000), RunStep(R.Step, Status));
    EXPECT_EQ(EFI_SUCCESS, Status);
    EXPECT_EQ(R.Progress, +Ctx().Progress);
    EXPECT_EQ(0u, +Ctx().BlockIndex);
    const auto Ops = Flash.OpsOf(R.Erase ? 'E' : 'W');
    ASSERT_EQ(Size / 0x1000, Ops.size());
    EXPECT_EQ(Ops.size(), Flash.Ops.size());
    for (size_t I = 0; I < Ops.size(); ++I) {
      EXPECT_EQ(At + 0x1000 * I, Ops[I].Address);
      EXPECT_EQ(0x1000u, Ops[I].Size);
    }
    if (R.Erase) {
      EXPECT_EQ(Erased(Size), Flash.At(At, Size));
    } else if (std::string(R.Partition) == "$FPT") {
      const auto NewRegion = BuildMeRegion(*New, kMeRegionSize, 1);
      EXPECT_EQ(std::vector<UINT8>(NewRegion.begin(), NewRegion.begin() + Size), Flash.At(At, Size));
    } else {
      EXPECT_EQ(NewBytes(*New, R.Partition, Size), Flash.At(At, Size));
    }
    EXPECT_EQ(0u, Flash.OverUnerased);
  }
  }
}

TEST_F(EraseWriteTest, OptionalPartitionsAreSkippedWhenMissing) {
  SetCurrentLayout(Without(Without(Layout, "SCA"), "FTPR"));
  // SCA is in neither table (one the new image has is erased where it places it).
  SetNewImage(Without(Without(Without(Layout, "OPR2"), "MFS"), "SCA"));
  struct Row {
    const char *Step;
    EFI_STATUS Status;
    const char *Line;
  };
  const Row Rows[] = {
      {"QuorvelEraseSca", EFI_SUCCESS, "[SMM QUORVEL] INFO: Get (SCA) info => (Not Found)"},
      {"QuorvelEraseFtpr", EFI_NOT_FOUND, "[SMM QUORVEL] INFO: Get (FTPR) info => (Not Found)"},
      {"QuorvelWriteOpr2", EFI_SUCCESS, "[SMM QUORVEL] INFO: Get New (OPR2) info => (Not Found)"},
      {"QuorvelWriteMfs", EFI_NOT_FOUND, "[SMM QUORVEL] INFO: Get New (MFS) info => (Not Found)"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Step);
    Sim.Machine.Log.Clear();
    Ctx().Progress = 0x77;
    BOOLEAN Advance = FALSE;
    EXPECT_EQ(R.Status, StepFn(R.Step)(This(), &Advance));
    EXPECT_EQ(TRUE, Advance);
    EXPECT_TRUE(Logged(R.Line));
    EXPECT_EQ(R.Status == EFI_SUCCESS ? 1u : 0u, Count("[SMM QUORVEL] INFO: Skip this region."));
    EXPECT_EQ(0x77u, +Ctx().Progress);
  }
  EXPECT_TRUE(Flash.Ops.empty());
}

TEST_F(EraseWriteTest, PartitionTheFlashLacksIsPlacedByTheNewLayout) {
  SetCurrentLayout(Without(Layout, "OPR2"));  // single image in the flash
  SetNewImage(Layout);                        // dual image in the new one
  const UINT64 At = kMeRegionBase + 0x10000;
  EFI_STATUS Status;
  // Erased first where the write will put it, so that no byte is programmed over unerased flash.
  EXPECT_EQ(6, RunStep("QuorvelEraseOpr2", Status));
  EXPECT_EQ(EFI_SUCCESS, Status);
  EXPECT_EQ(6u, Count("[SMM QUORVEL] INFO: (OPR2) is erased where the new image places it."));
  const auto Erases = Flash.OpsOf('E');
  ASSERT_EQ(6u, Erases.size());
  EXPECT_EQ(At, Erases.front().Address);
  EXPECT_EQ(At + 0x5000, Erases.back().Address);
  EXPECT_EQ(std::vector<uint8_t>(0x6000, 0xFF), Flash.At(At, 0x6000));
  EXPECT_EQ(6, RunStep("QuorvelWriteOpr2", Status));
  EXPECT_EQ(EFI_SUCCESS, Status);
  EXPECT_EQ(QUORVEL_PROGRESS_WRITE_OPR2, +Ctx().Progress);
  EXPECT_EQ(6u, Count("[SMM QUORVEL] INFO: Get Old(OPR2) info => (Not Found) Use New image info."));
  EXPECT_EQ(NewBytes(Layout, "OPR2", 0x6000), Flash.At(At, 0x6000));
  const auto Writes = Flash.OpsOf('W');
  ASSERT_EQ(6u, Writes.size());
  EXPECT_EQ(At, Writes.front().Address);
  EXPECT_EQ(At + 0x5000, Writes.back().Address);
}

// Where the new layout's OPR2 lies on a partition the flash's table lists
// (its FTPR at 0x10000 here), the erase leaves it alone: skipped as before.
TEST_F(EraseWriteTest, PartitionTheFlashLacksIsNotErasedOverAListedOne) {
  SetCurrentLayout(Without(Moved, "OPR2"));
  SetNewImage(Layout);
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelEraseOpr2)(This(), &Advance));
  EXPECT_EQ(TRUE, Advance);
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: New (OPR2) place holds a partition of the flash's table, not erased."));
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: Skip this region."));
  EXPECT_TRUE(Flash.Ops.empty());
}

TEST_F(EraseWriteTest, NewPartitionOutsideItsImageIsRefused) {
  SetCurrentLayout(Layout);
  std::vector<Part> New = Layout;
  New.push_back({"ZZZZ", 0x1F000, 0x3000});  // runs past the new ME region
  SetNewImage(New);
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, QuorvelWriteSubRegion)(This(), Name32("ZZZZ"), &Advance));
  EXPECT_EQ(TRUE, Advance);
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: New (ZZZZ) info is invalid."));
  EXPECT_TRUE(Flash.Ops.empty());
}

TEST_F(EraseWriteTest, FailedBlockIsRetriedAtTheSameBlock) {
  for (bool Erase : {true, false}) {
    SCOPED_TRACE(Erase ? "erase" : "write");
    SetCurrentLayout(Layout);
    SetNewImage(Layout);
    const UINT64 Ftpr = Start(Layout, "FTPR");
    if (!Erase) Flash.Put(Ftpr, Erased(0x3000));
    Sim.Machine.Log.Clear();
    UPGRADE_STEP Fn = StepFn(Erase ? "QuorvelEraseFtpr" : "QuorvelWriteFtpr");
    BOOLEAN Advance = FALSE;
    ASSERT_EQ(EFI_SUCCESS, Fn(This(), &Advance));
    ASSERT_EQ(1u, +Ctx().BlockIndex);
    Flash.Fail(Erase ? 'E' : 'W', QUORVEL_SPI_ATTEMPTS);
    Flash.Ops.clear();
    EXPECT_EQ(EFI_DEVICE_ERROR, Fn(This(), &Advance));
    EXPECT_EQ(TRUE, Advance);
    EXPECT_EQ(1u, +Ctx().BlockIndex);
    EXPECT_EQ(size_t(QUORVEL_SPI_ATTEMPTS), Flash.Ops.size());
    EXPECT_EQ(Ftpr + 0x1000, Flash.Ops.back().Address);
    if (Erase) {
      EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: QuorvelSpiErase (0xfff25000, 0x00001000) => (Device Error)"));
    }
    Flash.Ops.clear();
    ASSERT_EQ(EFI_SUCCESS, Fn(This(), &Advance));
    EXPECT_EQ(FALSE, Advance);
    ASSERT_EQ(1u, Flash.Ops.size());
    EXPECT_EQ(Ftpr + 0x1000, Flash.Ops[0].Address);
    ASSERT_EQ(EFI_SUCCESS, Fn(This(), &Advance));
    EXPECT_EQ(TRUE, Advance);
    if (!Erase) {
      EXPECT_EQ(NewBytes(Layout, "FTPR", 0x3000), Flash.At(Ftpr, 0x3000));
    }
  }
}

TEST_F(EraseWriteTest, EraseLeavesProgressOnlyForKnownNames) {
  std::vector<Part> Parts = Layout;
  Parts.push_back({"ASAP", 0x16000, 0x1000});
  Parts.push_back({"ZZZZ", 0x17000, 0x1000});
  SetCurrentLayout(Parts);
  BOOLEAN Advance = FALSE;
  Ctx().Progress = 0x55;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelEraseSubRegion)(This(), Name32("ASAP"), &Advance));
  EXPECT_EQ(QUORVEL_PROGRESS_ERASE_ASAP, +Ctx().Progress);
  Ctx().Progress = 0x55;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelEraseSubRegion)(This(), Name32("ZZZZ"), &Advance));
  EXPECT_EQ(0x55u, +Ctx().Progress);
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: Erase (ZZZZ) Done."));
}

// A partition that is not made of whole blocks is never erased: the erase
// would take bytes of its neighbour. An empty one has nothing to erase.
TEST_F(EraseWriteTest, EraseRefusesPartitionsThatAreNotWholeBlocks) {
  const std::vector<Part> Parts = {
      {"MFSB", 0x1000, 0x1000}, {"SCA", 0x2000, 0}, {"FTPR", 0x4800, 0x2800}, {"MFS", 0x7000, 0x2800},
  };
  SetCurrentLayout(Parts);
  for (const char *Step : {"QuorvelEraseFtpr", "QuorvelEraseMfs"}) {
    SCOPED_TRACE(Step);
    BOOLEAN Advance = FALSE;
    EXPECT_EQ(EFI_BAD_BUFFER_SIZE, StepFn(Step)(This(), &Advance));
    EXPECT_EQ(0u, +Ctx().BlockIndex);
  }
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: (MFS) is not made of whole 4 KB blocks (Start 0xfff27000, Size 0x00002800)"));
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelEraseSca)(This(), &Advance));
  EXPECT_EQ(TRUE, Advance);
  EXPECT_EQ(QUORVEL_PROGRESS_ERASE_SCA, +Ctx().Progress);
  EXPECT_TRUE(Flash.Ops.empty());
}

// The flash's table comes from the flash: an entry that reaches outside the
// ME region is neither erased nor written, whatever step targets it.
TEST_F(EraseWriteTest, FlashPartitionsOutsideTheMeRegionAreNeverTouched) {
  std::vector<Part> Cur = Layout;
  for (Part &P : Cur) {
    if (P.Name == "MFS") P.Offset = 0x1F000;   // runs 0x2000 past the end
    if (P.Name == "OPR2") P.Offset = 0x40000;  // wholly beyond it
  }
  SetCurrentLayout(Cur);
  SetNewImage(Layout);
  Ctx().InactiveOpr = SPS_PARTITION_OPR2;
  for (const char *Step : {"QuorvelEraseMfs", "QuorvelWriteMfs", "QuorvelEraseOpr2", "QuorvelWriteOpr2",
                           "QuorvelCopyFtprToOpr2", "QuorvelCopyScaToOpr2", "QuorvelEraseInactiveOpr",
                           "QuorvelWriteInactiveOpr"}) {
    SCOPED_TRACE(Step);
    BOOLEAN Advance = FALSE;
    EXPECT_EQ(EFI_BAD_BUFFER_SIZE, StepFn(Step)(This(), &Advance));
  }
  EXPECT_TRUE(Flash.Ops.empty());
  EXPECT_EQ(0u, Flash.OutOfWindow);
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: (MFS) lies outside the ME region (Start 0xfff3f000, Size 0x00003000)"));
}

// A write never goes past the partition in the flash, and never takes bytes
// from outside the saved image's ME region.
TEST_F(EraseWriteTest, WriteStaysInsideTargetAndSource) {
  // The flash's MFS is 0x2800 bytes: the last block is shortened.
  std::vector<Part> Cur = Layout;
  for (Part &P : Cur) {
    if (P.Name == "MFS") P.Size = 0x2800;
    if (P.Name == "OPR2") P.Size = 0x8000;  // larger than the new OPR2 at the end of the new region
  }
  SetCurrentLayout(Cur);
  SetNewImage(Layout, 0x16000);  // the new ME region ends with OPR2
  const UINT64 Mfs = Start(Cur, "MFS");
  Flash.Put(Mfs, Erased(0x3000));
  Flash.Ops.clear();
  EFI_STATUS Status;
  EXPECT_EQ(3, RunStep("QuorvelWriteMfs", Status));
  EXPECT_EQ(EFI_SUCCESS, Status);
  auto Writes = Flash.OpsOf('W');
  ASSERT_EQ(3u, Writes.size());
  EXPECT_EQ(0x800u, Writes[2].Size);
  EXPECT_EQ(NewBytes(Layout, "MFS", 0x2800), Flash.At(Mfs, 0x2800));
  EXPECT_EQ(Erased(0x800), Flash.At(Mfs + 0x2800, 0x800));

  const UINT64 Opr2 = Start(Cur, "OPR2");
  Flash.Put(Opr2, Erased(0x8000));
  Flash.Ops.clear();
  Sim.Machine.Log.Clear();
  EXPECT_EQ(6, RunStep("QuorvelWriteOpr2", Status));
  EXPECT_EQ(EFI_SUCCESS, Status);
  EXPECT_EQ(6u, Flash.OpsOf('W').size());
  EXPECT_EQ(NewBytes(Layout, "OPR2", 0x6000, 0x16000), Flash.At(Opr2, 0x6000));
  EXPECT_EQ(Erased(0x2000), Flash.At(Opr2 + 0x6000, 0x2000));
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: New image ends inside (OPR2), the rest of it stays erased."));
  EXPECT_EQ(0u, Flash.OverUnerased);
}

// A partition placed by the new layout that would run past the ME region is
// not written at all: a shortened partition reported as written would let
// the ME verify a region that lacks part of it.
TEST_F(EraseWriteTest, PlacementByTheNewLayoutPastTheMeRegionIsRefused) {
  SetCurrentLayout(Without(Layout, "OPR2"));
  std::vector<Part> New = Layout;
  for (Part &P : New) {
    if (P.Name == "OPR2") P.Offset = 0x1C000, P.Size = 0x8000;  // 0x4000 past the flash's ME region
  }
  SetNewImage(New, 0x30000);
  Ctx().Progress = 0x34;
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_BAD_BUFFER_SIZE, QV_FN(Sim, QuorvelWriteOpr2)(This(), &Advance));
  EXPECT_EQ(TRUE, Advance);
  EXPECT_EQ(0x34u, +Ctx().Progress);
  EXPECT_EQ(0u, +Ctx().BlockIndex);
  EXPECT_TRUE(Flash.Ops.empty());
  EXPECT_EQ(0u, Count("[SMM QUORVEL] INFO: Skip this region."));
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: New (OPR2) runs past the end of the ME region, not written."));
}

// Only a partition its table lacks is skipped. A flash failure, at the first
// block or in the middle of an optional partition, goes back as it is (also
// EFI_NOT_FOUND), the block stays current, and the next call retries it.
TEST_F(EraseWriteTest, FlashFailureInAnOptionalPartitionIsNotASkip) {
  struct Row {
    const char *Step;
    const char *Partition;
    char Kind;
    int FailAtBlock;
  };
  const Row Rows[] = {
      {"QuorvelEraseSca", "SCA", 'E', 1},  {"QuorvelWriteSca", "SCA", 'W', 1},
      {"QuorvelEraseOpr2", "OPR2", 'E', 3}, {"QuorvelWriteOpr2", "OPR2", 'W', 3},
      {"QuorvelEraseSca", "SCA", 'E', 0},  {"QuorvelWriteOpr2", "OPR2", 'W', 0},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(std::string(R.Step) + " block " + std::to_string(R.FailAtBlock));
    SetCurrentLayout(Layout);
    SetNewImage(Layout);
    const UINT64 At = Start(Layout, R.Partition);
    if (R.Kind == 'W') Flash.Put(At, Erased(0x2000));
    Ctx().BlockIndex = 0;
    UPGRADE_STEP Fn = StepFn(R.Step);
    BOOLEAN Advance = FALSE;
    for (int B = 0; B < R.FailAtBlock; ++B) ASSERT_EQ(EFI_SUCCESS, Fn(This(), &Advance));
    Sim.Machine.Log.Clear();
    Flash.Ops.clear();
    Flash.Fail(R.Kind, QUORVEL_SPI_ATTEMPTS, EFI_NOT_FOUND);
    Ctx().Progress = 0x55;
    EXPECT_EQ(EFI_NOT_FOUND, Fn(This(), &Advance));
    EXPECT_EQ(UINT64(R.FailAtBlock), +Ctx().BlockIndex);
    EXPECT_EQ(0x55u, +Ctx().Progress);
    EXPECT_EQ(0u, Count("[SMM QUORVEL] INFO: Skip this region."));
    ASSERT_FALSE(Flash.Ops.empty());
    EXPECT_EQ(At + 0x1000 * R.FailAtBlock, Flash.Ops.back().Address);
    Flash.Ops.clear();
    ASSERT_EQ(EFI_SUCCESS, Fn(This(), &Advance));
    ASSERT_EQ(1u, Flash.Ops.size());
    EXPECT_EQ(At + 0x1000 * R.FailAtBlock, Flash.Ops[0].Address);
    EFI_STATUS Status;
    if (!Advance) RunStep(R.Step, Status);
    EXPECT_EQ(0u, +Ctx().BlockIndex);
  }
}

// Without the checks made before the first erase, the first erase or write
// of the table makes them: a downgrade or a moved partition is refused with
// nothing erased, and a good image passes once and for all.
TEST_F(EraseWriteTest, FirstEraseChecksTheImageWhenNoRowDid) {
  struct Row {
    const char *Case;
    std::vector<Part> New;
    EFI_STATUS Status;
    const char *Line;
  };
  std::vector<Part> ScaMoved = Layout;
  for (Part &P : ScaMoved) {
    if (P.Name == "SCA") P.Size = 0x1000;
    if (P.Name == "FTPR") P.Offset = 0x3000;
  }
  const std::vector<Row> Rows = {
      {"older", DualLayout(Ver(6, 1, 3, 199)), EFI_ABORTED, "[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported"},
      {"moved", ScaMoved, EFI_VOLUME_CORRUPTED,
       "[SMM QUORVEL] ERROR: New (FTPR) starts at 0x00003000, the SPI flash's table has it at 0x00004000"},
      {"good", Layout, EFI_SUCCESS, "[SMM QUORVEL] INFO: Erase (OPR1) Done."},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Case);
    SetCurrentLayout(Layout);
    StepTest::SetNewImage(R.New);  // no check passed
    Sim.Machine.Log.Clear();
    for (const char *Step : {"QuorvelEraseOpr1", "QuorvelWriteFtpr"}) {
      SCOPED_TRACE(Step);
      Flash.Ops.clear();
      EFI_STATUS Status;
      RunStep(Step, Status);
      EXPECT_EQ(R.Status, Status);
      EXPECT_EQ(R.Status == EFI_SUCCESS, !Flash.Ops.empty());
    }
    EXPECT_TRUE(Logged(R.Line)) << R.Line;
  }
}

TEST_F(EraseWriteTest, NullArgumentsAreRefused) {
  SetCurrentLayout(Layout);
  BOOLEAN Advance = FALSE;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelEraseSubRegion)(nullptr, SPS_PARTITION_MFS, &Advance));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelEraseSubRegion)(This(), SPS_PARTITION_MFS, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelWriteSubRegion)(nullptr, SPS_PARTITION_MFS, &Advance));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelWriteSubRegion)(This(), SPS_PARTITION_MFS, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelEraseSca)(This(), nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelWriteOpr2)(nullptr, &Advance));
  EXPECT_TRUE(Flash.Ops.empty());
}

} // namespace
