// The campaign's watch over the debug output: the row an upgrade table
// failed on and its status, from the module's own result line alone; every
// line handed on.
#include "FixedFormats.h"

#include <CampaignBoard.h>
#include <Library/DebugLib.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LineWatch, TheFailedRowComesFromTheTablesResultLineOnly) {
  struct Case {
    const char *Format;
    int Row;
    EFI_STATUS Status;
    int64_t FailedRow;  ///< -1: none
    const char *FailedStatus;
  };
  const Case Cases[] = {
    {"[SMM QUORVEL] INFO: UpgradeTable[%d] => (%r)\n", 12, EFI_SUCCESS, -1, ""},
    {"[SMM QUORVEL] INFO: UpgradeTable[%d] => (%r)\n", 13, EFI_DEVICE_ERROR, 13, "Device Error"},
    {"[SMM QUORVEL] INFO: UpgradeTable[%d] => (%r)\n", 7, EFI_NOT_READY, 7, "Not Ready"},
    // The same words at the start and after the tag, another level between.
    {"[SMM QUORVEL] XNFO: UpgradeTable[%d] => (%r)\n", 4, EFI_ABORTED, -1, ""},
    {"[SMM QUORVEL] INFO: UpgradeTablE[%d] => (%r)\n", 4, EFI_ABORTED, -1, ""},
    {"[SMM QUARVEL] INFO: UpgradeTable[%d] => (%r)\n", 4, EFI_ABORTED, -1, ""},
    {"[SMM QUORVEL] INFO: UpgradeStep[%d] => (%r)\n", 4, EFI_ABORTED, -1, ""},
    {"[SMM QUORVEL] INFO: UpgradeTable[%d] is %r\n", 4, EFI_ABORTED, -1, ""},
  };
  logtest::FixedFormats Fixed;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Format);
    sim::SimPlatform Sim;
    Sim.Machine.MakeCurrent();
    Sim.Machine.Log.Keep = false;
    sim::campaign::LineWatch Watch;
    std::vector<std::string> Forwarded;
    Watch.Attach(Sim, [&](const std::string &Line) { Forwarded.push_back(Line); });
    DebugPrint(DEBUG_INFO, Fixed.Set(C.Format), C.Row, C.Status);
    DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: AP waiting...\n");
    EXPECT_EQ(C.FailedRow, Watch.FailedRow);
    EXPECT_EQ(C.FailedStatus, Watch.FailedStatus);
    ASSERT_EQ(2u, Forwarded.size());
    EXPECT_EQ(host::FormatPrint(C.Format, C.Row, C.Status), Forwarded.front() + "\n");
    Watch.NewAttempt();
    EXPECT_EQ(-1, Watch.FailedRow);
    EXPECT_EQ("", Watch.FailedStatus);
  }
}

} // namespace
