/** @file
  Upgrade steps and the upgrade-table records.

  A step returns EFI_INVALID_PARAMETER when This or Advance is NULL and
  otherwise sets *Advance = TRUE on entry, before its work; a step that has
  not finished (a resumable erase or write handling one 4 KB block per call)
  sets *Advance = FALSE before it returns, so that the same row runs again.
**/
#ifndef QUORVEL_STEPS_H_
#define QUORVEL_STEPS_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <QuorvelContext.h>
#include <SpsMeFwVersion.h>
EXTERN_C_END

EXTERN_C_BEGIN

typedef EFI_STATUS (EFIAPI *UPGRADE_STEP) (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);

#pragma pack(push, 1)
typedef struct {
  UINT32 Phase;
  UPGRADE_STEP Step;  ///< NULL in the terminator row
} UPGRADE_TABLE_ENTRY;
#pragma pack(pop)

STATIC_ASSERT (sizeof (UPGRADE_TABLE_ENTRY) == 12, "UPGRADE_TABLE_ENTRY is byte-packed");

/// Phases the engine gives a meaning to.
#define UPGRADE_PHASE_TOLERATED 2     ///< a failure is skipped up to the next resume row
#define UPGRADE_PHASE_RESUME 7        ///< where a tolerated failure resumes
#define UPGRADE_PHASE_END 0xFFFFFFFFu ///< terminator row (the engine stops at its NULL Step)

extern UPGRADE_TABLE_ENTRY mOperationalRegionTable[];
extern UPGRADE_TABLE_ENTRY mWholeRegionTable[];

/// The erase and write steps handle one block of this size per call.
#define QUORVEL_BLOCK_SIZE SIZE_4KB

//
// Progress codes of the upgrade steps.
//
#define QUORVEL_PROGRESS_ERASE_FPT 0x1D
#define QUORVEL_PROGRESS_ERASE_MFSB 0x1E
#define QUORVEL_PROGRESS_ERASE_SCA 0x1F
#define QUORVEL_PROGRESS_ERASE_FTPR 0x20
#define QUORVEL_PROGRESS_ERASE_MFS 0x21
#define QUORVEL_PROGRESS_ERASE_OPR1 0x22
#define QUORVEL_PROGRESS_ERASE_OPR2 0x23
#define QUORVEL_PROGRESS_ERASE_ASAP 0x24
#define QUORVEL_PROGRESS_WRITE_FPT 0x2F
#define QUORVEL_PROGRESS_WRITE_MFSB 0x30
#define QUORVEL_PROGRESS_WRITE_SCA 0x31
#define QUORVEL_PROGRESS_WRITE_FTPR 0x32
#define QUORVEL_PROGRESS_WRITE_MFS 0x33
#define QUORVEL_PROGRESS_WRITE_OPR1 0x34
#define QUORVEL_PROGRESS_WRITE_OPR2 0x35
#define QUORVEL_PROGRESS_VERIFY_FAILED 0x3D
#define QUORVEL_PROGRESS_VERIFY_PASSED 0x3E
#define QUORVEL_PROGRESS_UPGRADE_DONE 0x40

/// A partition name that no table holds; its erase leaves Progress alone.
#define SPS_PARTITION_ASAP SIGNATURE_32 ('A', 'S', 'A', 'P')

/// Bytes of a partition manifest that the version check reads.
#define QUORVEL_MANIFEST_HEADER_SIZE 0x2C

//
// Helpers shared by the step units.
//

/// The partition name as NUL-terminated text of at most four characters.
VOID EFIAPI QuorvelPartitionName (IN UINT32 Signature, OUT CHAR8 Name[5]);

/**
  TRUE when the Length bytes at the memory address Address lie inside the
  saved copy of the new image and inside the ME region of that copy.
**/
BOOLEAN EFIAPI QuorvelNewImageHolds (IN UINT64 Address, IN UINT64 Length);

/**
  Bytes available from Address up to the end of the saved new image's ME
  region (clipped to the copy); 0 when Address lies outside it.
**/
UINT64 EFIAPI QuorvelNewImageBytesFrom (IN UINT64 Address);

/// TRUE when the Size bytes at the flash address Start lie inside the flash's ME region.
BOOLEAN EFIAPI QuorvelMeRegionHolds (IN UINT64 Start, IN UINT64 Size);

//
// Region erase and write engine: one 4 KB block per call; BlockIndex in the
// context counts the blocks done; *Advance is TRUE once the partition is done.
//
EFI_STATUS EFIAPI QuorvelEraseSubRegion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT32 Signature, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteSubRegion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT32 Signature, OUT BOOLEAN *Advance);

/// TRUE when New is lower than Current (Major, Minor, Patch, Build).
BOOLEAN EFIAPI QuorvelIsDowngrade (IN SPS_ME_FW_VERSION New, IN SPS_ME_FW_VERSION Current);

// HMRFPO steps, previous-update check and final steps.
EFI_STATUS EFIAPI QuorvelVerifyPreviousUpdate (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelOpenMeRegion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelVerifyNewImage (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelFinalStep (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);

// Factory-default backup and region-info build; version check.
EFI_STATUS EFIAPI QuorvelPrepareRegionInfo (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);

/**
  Builds the flash's layout (mCurrentRegionInfo) from the flash's table when
  no layout is held; when the flash holds no table and the ME reports it
  lost (MEFS1 FptBad), from the new image's table. EFI_SUCCESS at once when
  a layout is held. A layout built here has not been checked against the
  new image: QuorvelCheckBeforeErase does that.
**/
EFI_STATUS EFIAPI QuorvelEnsureCurrentLayout (IN QUORVEL_SUPPORT_CONTEXT *Context);

/**
  EFI_SUCCESS when the new image can be written whole by the operational-
  region table (OperationalRegion: the new OPR1 is usable and fits the
  inactive partition) or by the whole-region table (every partition it
  writes is in the new image, inside its ME region, and fits where the flash
  keeps it or, for an optional one the flash lacks, inside the flash's ME
  region; every partition it erases is in the flash in whole 4 KB blocks;
  every partition it writes starts in the new table where it starts in the
  flash's, since the new table is written over the flash's; and a partition
  placed by the new layout overlaps no other partition of the flash; and
  every entry of the new table, which is written whole, fits the table area,
  lies inside the ME region, starts on a 4 KB boundary and overlaps neither
  the table area nor another entry).
  Otherwise EFI_VOLUME_CORRUPTED, with the reason logged.
**/
EFI_STATUS EFIAPI QuorvelCheckNewImageFits (IN QUORVEL_SUPPORT_CONTEXT *Context, IN BOOLEAN OperationalRegion);

/**
  The version test of the new image's FTPR, OPR1 and OPR2 against what the
  ME runs, as the version check makes it, without its information lines:
  EFI_ABORTED (with the downgrade lines) when the new image is older and
  the policy does not allow downgrades, else EFI_SUCCESS.
**/
EFI_STATUS EFIAPI QuorvelTestNewImageVersions (VOID);

/**
  The gate of every erase: the version test and the layout check must have
  passed for the held new image and layouts before anything is erased,
  whichever rows of the table ran before. Builds the flash's layout when
  none is held, then runs what has not passed yet. EFI_SUCCESS when the
  erase may go on (also when there is no layout at all: the erase then finds
  nothing to erase); EFI_ABORTED for a downgrade, EFI_VOLUME_CORRUPTED for
  an image that cannot be written whole.
**/
EFI_STATUS EFIAPI QuorvelCheckBeforeErase (IN QUORVEL_SUPPORT_CONTEXT *Context, IN BOOLEAN OperationalRegion);

/**
  An erase step of this upgrade has erased (or tried to erase) a block of a
  partition other than OPR1 and OPR2: the table, the recovery image or a
  file system is no longer whole. Until Finish, no new image may restart the
  table as if the flash were whole: SetNewImage refuses. Cleared by the
  reset block.
**/
extern BOOLEAN mMeRegionRewriteStarted;

/// The version test passed for the held new image (cleared by the reset block).
extern BOOLEAN mNewImageVersionChecked;
/// The whole-region layout check passed for the held layouts (cleared by the reset block and a new flash layout).
extern BOOLEAN mNewImageLayoutChecked;

EFI_STATUS EFIAPI QuorvelCheckVersion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);

// Fault-tolerant copies into the operational images.
EFI_STATUS EFIAPI QuorvelCopyFtprToOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelCopyFtprToOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelCopyScaToOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelCopyScaToOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelFindInactiveOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelEraseInactiveOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteInactiveOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);

// Erase and write of the named partitions.
EFI_STATUS EFIAPI QuorvelEraseFpt (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelEraseMfsb (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelEraseSca (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelEraseFtpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelEraseMfs (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelEraseOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelEraseOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteFpt (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteMfsb (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteSca (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteFtpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteMfs (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);
EFI_STATUS EFIAPI QuorvelWriteOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance);

EXTERN_C_END

#endif
