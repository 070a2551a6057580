// The upgrade-table engine: both tables' rows, the mode gate, ApWaiting,
// resumption across calls, retries of a failed row and the phase-2 skip.
//
// The engine is driven with scripted steps put into the module's own tables,
// so each test says exactly which row does what.
#include <QuorvelContext.h>
#include <QuorvelSmm.h>
#include <QuorvelSteps.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct RowScript {
  int Invocations = 1;               ///< invocations until the row is finished
  EFI_STATUS FailWith = EFI_SUCCESS; ///< returned by the first FailTimes invocations
  int FailTimes = 0;
  BOOLEAN AdvanceOnFailure = FALSE;
  int FailAfter = 0;                 ///< successful invocations before the failures begin
};

struct Script {
  QUORVEL_SUPPORT_CONTEXT *Context = nullptr;
  std::map<uint64_t, RowScript> Rows;
  std::map<uint64_t, int> Done;
  std::vector<uint64_t> Calls;  ///< row of every invocation, in order
};

Script *gScript = nullptr;

EFI_STATUS EFIAPI ScriptedStep(SMM_QUORVEL_SUPPORT_PROTOCOL *This, BOOLEAN *Advance) {
  if (This == nullptr || Advance == nullptr) return EFI_INVALID_PARAMETER;
  *Advance = TRUE;
  // The engine runs the row at TableIndex.
  const uint64_t Row = gScript->Context->TableIndex;
  gScript->Calls.push_back(Row);
  RowScript &S = gScript->Rows[Row];
  if (S.FailTimes > 0 && gScript->Done[Row] >= S.FailAfter) {
    --S.FailTimes;
    *Advance = S.AdvanceOnFailure;
    return S.FailWith;
  }
  if (++gScript->Done[Row] < S.Invocations) *Advance = FALSE;
  return EFI_SUCCESS;
}

class UpgradeTableTest : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  Script S;

  void SetUp() override {
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    S.Context = &QV_VAR(Sim, mContext);
    gScript = &S;
  }
  void TearDown() override { gScript = nullptr; }

  QUORVEL_SUPPORT_CONTEXT &Ctx() { return *S.Context; }
  /// A fresh module and a fresh script.
  void Restart() {
    ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
    S = Script{};
    S.Context = &QV_VAR(Sim, mContext);
  }
  UPGRADE_TABLE_ENTRY *Table(UINT32 Scope) {
    return Scope == QUORVEL_UPDATE_SCOPE_OPERATIONAL ? QV_VAR(Sim, mOperationalRegionTable)
                                                      : QV_VAR(Sim, mWholeRegionTable);
  }
  /// Every row of the selected table runs the scripted step; returns the row count.
  uint64_t UseScriptedSteps(UINT32 Scope, bool ApWaiting) {
    Ctx().UpgradeMode = 2;
    Ctx().UpdateScope = Scope;
    Ctx().ApWaiting = ApWaiting ? TRUE : FALSE;
    uint64_t Rows = 0;
    for (UPGRADE_TABLE_ENTRY *T = Table(Scope); T[Rows].Step != nullptr; ++Rows) T[Rows].Step = ScriptedStep;
    return Rows;
  }
  EFI_STATUS Run() { return QV_FN(Sim, RunUpgradeTable)(Sim.QuorvelProtocol()); }
  size_t Count(const std::string &Line) { return Sim.Machine.Log.Count(Line); }
};

TEST_F(UpgradeTableTest, TablesHoldTheUpgradeSequence) {
  struct Row {
    UINT32 Phase;
    const char *Step;
  };
  const std::vector<Row> Operational = {
      {1, "QuorvelOpenMeRegion"},    {2, "QuorvelPrepareRegionInfo"}, {3, "QuorvelCheckVersion"},
      {4, "QuorvelFindInactiveOpr"}, {4, "QuorvelEraseInactiveOpr"},  {4, "QuorvelWriteInactiveOpr"},
      {14, "QuorvelVerifyNewImage"}, {14, "QuorvelFinalStep"},
  };
  const std::vector<Row> Whole = {
      {2, "QuorvelVerifyPreviousUpdate"}, {3, "QuorvelOpenMeRegion"},   {3, "QuorvelPrepareRegionInfo"},
      {3, "QuorvelCheckVersion"},         {4, "QuorvelEraseOpr1"},      {4, "QuorvelEraseOpr2"},
      {5, "QuorvelCopyFtprToOpr1"},       {5, "QuorvelCopyFtprToOpr2"}, {6, "QuorvelCopyScaToOpr1"},
      {6, "QuorvelCopyScaToOpr2"},        {7, "QuorvelVerifyNewImage"}, {8, "QuorvelOpenMeRegion"},
      {9, "QuorvelEraseFpt"},             {9, "QuorvelEraseMfsb"},      {9, "QuorvelEraseSca"},
      {9, "QuorvelEraseFtpr"},            {9, "QuorvelEraseMfs"},       {10, "QuorvelWriteFpt"},
      {10, "QuorvelWriteMfsb"},           {10, "QuorvelWriteSca"},      {10, "QuorvelWriteFtpr"},
      {10, "QuorvelWriteMfs"},            {11, "QuorvelEraseOpr1"},     {11, "QuorvelEraseOpr2"},
      {12, "QuorvelWriteOpr1"},           {12, "QuorvelWriteOpr2"},     {13, "QuorvelVerifyNewImage"},
      {240, "QuorvelFinalStep"},
  };
  for (auto [Scope, Rows] : {std::pair{QUORVEL_UPDATE_SCOPE_OPERATIONAL, &Operational},
                             std::pair{QUORVEL_UPDATE_SCOPE_WHOLE, &Whole}}) {
    UPGRADE_TABLE_ENTRY *T = Table(Scope);
    for (size_t I = 0; I < Rows->size(); ++I) {
      SCOPED_TRACE("scope " + std::to_string(Scope) + " row " + std::to_string(I));
      EXPECT_EQ((*Rows)[I].Phase, T[I].Phase);
      EXPECT_EQ(Sim.Symbol((*Rows)[I].Step), reinterpret_cast<void *>(T[I].Step));
    }
    EXPECT_EQ(UPGRADE_PHASE_END, T[Rows->size()].Phase);
    EXPECT_EQ(nullptr, T[Rows->size()].Step);
  }
}

TEST_F(UpgradeTableTest, ModesOtherThanTwoRunNothing) {
  UseScriptedSteps(QUORVEL_UPDATE_SCOPE_WHOLE, false);
  for (UINT64 Mode : {0u, 1u}) {
    Ctx().UpgradeMode = Mode;
    EXPECT_EQ(EFI_SUCCESS, Run());
  }
  EXPECT_TRUE(S.Calls.empty());
  EXPECT_EQ(0u, +Ctx().TableIndex);
}

TEST_F(UpgradeTableTest, WithoutApWaitingOneCallRunsTheWholeTable) {
  const uint64_t Rows = UseScriptedSteps(QUORVEL_UPDATE_SCOPE_WHOLE, false);
  S.Rows[12].Invocations = 3;  // a block-wise row
  EXPECT_EQ(EFI_SUCCESS, Run());
  EXPECT_EQ(Rows + 2, S.Calls.size());
  EXPECT_EQ(Rows, +Ctx().TableIndex);
  // Finished: further calls run nothing.
  EXPECT_EQ(EFI_SUCCESS, Run());
  EXPECT_EQ(Rows + 2, S.Calls.size());
}

// A scope that Update could not decide (no factory-default limit known)
// runs the whole-region table, not the operational one.
TEST_F(UpgradeTableTest, UndecidedScopeRunsTheWholeRegionTable) {
  const uint64_t Rows = UseScriptedSteps(QUORVEL_UPDATE_SCOPE_UNDECIDED, false);
  ASSERT_EQ(28u, Rows);
  EXPECT_EQ(EFI_SUCCESS, Run());
  EXPECT_EQ(Rows, S.Calls.size());
  EXPECT_EQ(Rows, +Ctx().TableIndex);
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: UpgradeTable[27] => (Success)"));
}

TEST_F(UpgradeTableTest, WithApWaitingEveryInvocationCostsOneNotReady) {
  for (UINT32 Scope : {QUORVEL_UPDATE_SCOPE_OPERATIONAL, QUORVEL_UPDATE_SCOPE_WHOLE}) {
    SCOPED_TRACE(Scope);
    Restart();
    const uint64_t Rows = UseScriptedSteps(Scope, true);
    S.Rows[4].Invocations = 4;  // a partition of four blocks
    const uint64_t Invocations = Rows + 3;
    uint64_t NotReady = 0;
    EFI_STATUS Status;
    while ((Status = Run()) == EFI_NOT_READY) {
      ++NotReady;
      // One invocation per call.
      ASSERT_EQ(NotReady, S.Calls.size());
      ASSERT_LE(NotReady, Invocations);
    }
    EXPECT_EQ(EFI_SUCCESS, Status);
    EXPECT_EQ(Invocations, NotReady);
    EXPECT_EQ(Invocations, S.Calls.size());
    // The final step's call answered EFI_NOT_READY; only the next one found the end.
    EXPECT_EQ(Rows - 1, S.Calls.back());
  }
}

TEST_F(UpgradeTableTest, OperationalTableOfSingleInvocationsTakesNineCalls) {
  UseScriptedSteps(QUORVEL_UPDATE_SCOPE_OPERATIONAL, true);
  std::vector<EFI_STATUS> Answers;
  do {
    Answers.push_back(Run());
  } while (Answers.back() == EFI_NOT_READY && Answers.size() < 20);
  EXPECT_EQ(9u, Answers.size());
  EXPECT_EQ(EFI_SUCCESS, Answers.back());
  EXPECT_EQ(8u, Count("[SMM QUORVEL] INFO: AP waiting..."));
}

TEST_F(UpgradeTableTest, FailedRowIsRetriedFromTheSameRowOnTheNextCall) {
  for (bool ApWaiting : {false, true}) {
    SCOPED_TRACE(ApWaiting);
    Restart();
    const uint64_t Rows = UseScriptedSteps(QUORVEL_UPDATE_SCOPE_WHOLE, ApWaiting);
    // Row 12 has three blocks; its second block fails twice.
    S.Rows[12] = RowScript{3, EFI_DEVICE_ERROR, 2, FALSE, 1};
    EFI_STATUS Status;
    while ((Status = Run()) == EFI_NOT_READY) {
    }
    EXPECT_EQ(EFI_DEVICE_ERROR, Status);
    EXPECT_EQ(12u, +Ctx().TableIndex);
    EXPECT_EQ(1, S.Done[12]);
    const size_t Before = S.Calls.size();
    EXPECT_EQ(EFI_DEVICE_ERROR, Run());
    EXPECT_EQ(12u, +Ctx().TableIndex);
    EXPECT_EQ((std::vector<uint64_t>{12}), std::vector<uint64_t>(S.Calls.begin() + Before, S.Calls.end()));
    // The next call resumes the same row and goes on to the end.
    while ((Status = Run()) == EFI_NOT_READY) {
    }
    EXPECT_EQ(EFI_SUCCESS, Status);
    EXPECT_EQ(3, S.Done[12]);
    EXPECT_EQ(Rows, +Ctx().TableIndex);
    EXPECT_EQ(2u, Count("[SMM QUORVEL] INFO: UpgradeTable[12] => (Device Error)"));
    Sim.Machine.Log.Clear();
  }
}

TEST_F(UpgradeTableTest, PreviousUpdateFailureContinuesAtRowElevenInTheSameCall) {
  const uint64_t Rows = UseScriptedSteps(QUORVEL_UPDATE_SCOPE_WHOLE, false);
  S.Rows[0] = RowScript{1, EFI_DEVICE_ERROR, 1, TRUE};
  EXPECT_EQ(EFI_SUCCESS, Run());
  std::vector<uint64_t> Expected{0};
  for (uint64_t R = 11; R < Rows; ++R) Expected.push_back(R);
  EXPECT_EQ(Expected, S.Calls);
  EXPECT_EQ(1u, Count("[SMM QUORVEL] INFO: UpgradeTable[0] => (Device Error)"));
}

TEST_F(UpgradeTableTest, PreviousUpdateFailureWithApWaitingResumesAtRowElevenOnTheNextCall) {
  UseScriptedSteps(QUORVEL_UPDATE_SCOPE_WHOLE, true);
  S.Rows[0] = RowScript{1, EFI_NOT_FOUND, 1, TRUE};
  EXPECT_EQ(EFI_NOT_READY, Run());
  EXPECT_EQ(11u, +Ctx().TableIndex);
  EXPECT_EQ(EFI_NOT_READY, Run());
  EXPECT_EQ((std::vector<uint64_t>{0, 11}), S.Calls);
}

// The operational table has no resume row after its phase-2 row: the failed
// row stays current, its status is returned, and nothing after it runs.
TEST_F(UpgradeTableTest, OperationalPhaseTwoFailureKeepsItsRowAndStopsTheRun) {
  for (bool ApWaiting : {false, true}) {
    SCOPED_TRACE(ApWaiting);
    Restart();
    UseScriptedSteps(QUORVEL_UPDATE_SCOPE_OPERATIONAL, ApWaiting);
    S.Rows[1] = RowScript{1, EFI_WRITE_PROTECTED, 2, TRUE};
    EFI_STATUS Status;
    while ((Status = Run()) == EFI_NOT_READY) {
    }
    EXPECT_EQ(EFI_WRITE_PROTECTED, Status);
    EXPECT_EQ(1u, +Ctx().TableIndex);
    EXPECT_EQ(EFI_WRITE_PROTECTED, Run());
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 1}), S.Calls);
    // Once the row succeeds the run goes on to the end.
    while ((Status = Run()) == EFI_NOT_READY) {
    }
    EXPECT_EQ(EFI_SUCCESS, Status);
    EXPECT_EQ(8u, +Ctx().TableIndex);
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 1, 1, 2, 3, 4, 5, 6, 7}), S.Calls);
  }
}

TEST_F(UpgradeTableTest, IndexPastTheSelectedTableRunsNothing) {
  UseScriptedSteps(QUORVEL_UPDATE_SCOPE_OPERATIONAL, false);
  Ctx().TableIndex = 11;  // a whole-region position, with the operational table selected
  EXPECT_EQ(EFI_ABORTED, Run());
  EXPECT_TRUE(S.Calls.empty());
  EXPECT_EQ(11u, +Ctx().TableIndex);
  EXPECT_EQ(1u, Count("[SMM QUORVEL] ERROR: UpgradeTable[11] is past the end of the table"));
}

} // namespace
