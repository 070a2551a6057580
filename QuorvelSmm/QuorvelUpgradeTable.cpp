// The upgrade-table engine and the two upgrade tables.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/DebugLib.h>

#include "QuorvelSmm.h"
#include "QuorvelSteps.h"
EXTERN_C_END

EXTERN_C_BEGIN

/// Rewrites only the operational region (the caller started above the
/// factory-default area).
UPGRADE_TABLE_ENTRY mOperationalRegionTable[] = {
  { 1,                QuorvelOpenMeRegion      },
  { 2,                QuorvelPrepareRegionInfo },
  { 3,                QuorvelCheckVersion      },
  { 4,                QuorvelFindInactiveOpr   },
  { 4,                QuorvelEraseInactiveOpr  },
  { 4,                QuorvelWriteInactiveOpr  },
  { 14,               QuorvelVerifyNewImage    },
  { 14,               QuorvelFinalStep         },
  { UPGRADE_PHASE_END, NULL                    }
};

/// Rewrites the whole ME region: fault-tolerant copies of the new recovery
/// image into the operational partitions first, verified, then every
/// partition.
UPGRADE_TABLE_ENTRY mWholeRegionTable[] = {
  { 2,                QuorvelVerifyPreviousUpdate },
  { 3,                QuorvelOpenMeRegion         },
  { 3,                QuorvelPrepareRegionInfo    },
  { 3,                QuorvelCheckVersion         },
  { 4,                QuorvelEraseOpr1            },
  { 4,                QuorvelEraseOpr2            },
  { 5,                QuorvelCopyFtprToOpr1       },
  { 5,                QuorvelCopyFtprToOpr2       },
  { 6,                QuorvelCopyScaToOpr1        },
  { 6,                QuorvelCopyScaToOpr2        },
  { 7,                QuorvelVerifyNewImage       },
  { 8,                QuorvelOpenMeRegion         },
  { 9,                QuorvelEraseFpt             },
  { 9,                QuorvelEraseMfsb            },
  { 9,                QuorvelEraseSca             },
  { 9,                QuorvelEraseFtpr            },
  { 9,                QuorvelEraseMfs             },
  { 10,               QuorvelWriteFpt             },
  { 10,               QuorvelWriteMfsb            },
  { 10,               QuorvelWriteSca             },
  { 10,               QuorvelWriteFtpr            },
  { 10,               QuorvelWriteMfs             },
  { 11,               QuorvelEraseOpr1            },
  { 11,               QuorvelEraseOpr2            },
  { 12,               QuorvelWriteOpr1            },
  { 12,               QuorvelWriteOpr2            },
  { 13,               QuorvelVerifyNewImage       },
  { 240,              QuorvelFinalStep            },
  { UPGRADE_PHASE_END, NULL                       }
};

/// Index of the row with the NULL Step that ends Table.
STATIC UINT64 TerminatorIndex (IN CONST UPGRADE_TABLE_ENTRY *Table)
{
  UINT64 Index;

  for (Index = 0; Table[Index].Step != NULL; Index++) {
  }
  return Index;
}

EFI_STATUS EFIAPI RunUpgradeTable (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  UPGRADE_TABLE_ENTRY *Table;
  EFI_STATUS Status;
  BOOLEAN Advance;
  UINT64 Failed;

  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Modes 0 and 1 leave the writing of the ME region to the caller.
  if (Context->UpgradeMode != 2) {
    return EFI_SUCCESS;
  }

  Table = (Context->UpdateScope == QUORVEL_UPDATE_SCOPE_OPERATIONAL) ? mOperationalRegionTable : mWholeRegionTable;
  //
  // TableIndex belongs to the table the upgrade started with. Should the
  // scope have changed under it, the index may lie past this table's end:
  // run nothing rather than read beyond the table.
  //
  if (Context->TableIndex > TerminatorIndex (Table)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: UpgradeTable[%d] is past the end of the table\n", (INT32)Context->TableIndex));
    return EFI_ABORTED;
  }
  if (Table[Context->TableIndex].Step == NULL) {
    return EFI_SUCCESS;
  }

  Advance = FALSE;
  for ( ; ; ) {
    Status = Table[Context->TableIndex].Step (This, &Advance);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: UpgradeTable[%d] => (%r)\n", (INT32)Context->TableIndex, Status));

    if (EFI_ERROR (Status)) {
      if (Table[Context->TableIndex].Phase != UPGRADE_PHASE_TOLERATED) {
        return Status;
      }
      // A tolerated failure resumes at the next resume row. Where the table
      // has none before its terminator (the operational table), the failed
      // row stays current and its status is returned: nothing is written
      // without the layout and backup that row provides.
      Failed = Context->TableIndex;
      Context->TableIndex++;
      while (Table[Context->TableIndex].Step != NULL && Table[Context->TableIndex].Phase != UPGRADE_PHASE_RESUME) {
        Context->TableIndex++;
      }
      if (Table[Context->TableIndex].Step == NULL) {
        Context->TableIndex = Failed;
        return Status;
      }
    }

    if (Advance) {
      Context->TableIndex++;
    }

    if (Context->ApWaiting) {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: AP waiting...\n"));
      return EFI_NOT_READY;
    }

    if (Table[Context->TableIndex].Step == NULL) {
      return Status;
    }
  }
}

EXTERN_C_END
