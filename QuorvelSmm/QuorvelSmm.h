/** @file
  Driver core of QuorvelSmm: entry, context, protocol members, protect map
  and upgrade-table engine. Topic headers beside this one declare the flash
  access, HMRFPO sequencing, upgrade steps, 10GbE and RAS units.
**/
#ifndef QUORVEL_SMM_H_
#define QUORVEL_SMM_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <QuorvelContext.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// HMRFPO_GET_STATUS answers.
#define QUORVEL_HMRFPO_STATUS_DISABLED 0
#define QUORVEL_HMRFPO_STATUS_LOCKED 1
#define QUORVEL_HMRFPO_STATUS_ENABLED 2

/// MEFS1 CurrentState of an ME in recovery.
#define QUORVEL_ME_STATE_RECOVERY 2

/// The ME ran in recovery mode (MEFS1 CurrentState 2) when the module started.
extern BOOLEAN mMeRecoveryAtStartUp;

/// Progress codes of the update operation.
#define QUORVEL_PROGRESS_REGION_OPENED 0x0D
#define QUORVEL_PROGRESS_REGION_NOT_OPENED 0x0E

/// Room of the temporary protect map: 14 region entries and 12 10GbE entries.
#define QUORVEL_TEMP_PROTECT_MAP_ENTRIES 28

EFI_STATUS EFIAPI QuorvelSmmEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI InitializeQuorvelSupportContext (IN QUORVEL_SUPPORT_CONTEXT *Context);

VOID EFIAPI BuildSpiProtectMap (IN QUORVEL_SUPPORT_CONTEXT *Context);

/**
  EFI_SUCCESS when the protect map was built, or when there was nothing to
  protect (a map of no entries). Otherwise the reason it could not be built
  (EFI_OUT_OF_RESOURCES, or the failed region scan's status), after the
  error line "SPI protect map was not built": the members that hand out
  the map, take a new image or answer Update return it.
**/
EFI_STATUS EFIAPI QuorvelProtectMapStatus (VOID);

//
// Protocol members.
//
EFI_STATUS EFIAPI GetProtectMap (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  OUT SPI_PROTECT_MAP_ENTRY *Buffer OPTIONAL,
  IN OUT UINT64 *Count);
EFI_STATUS EFIAPI Update (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT64 Address, IN UINT64 Length);
EFI_STATUS EFIAPI Finish (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This);
EFI_STATUS EFIAPI SetNewImage (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN VOID *Source, IN UINT64 Size);
EFI_STATUS EFIAPI SetUpgradeMode (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT64 Mode);

/// Walks the upgrade table selected by UpdateScope from TableIndex on.
EFI_STATUS EFIAPI RunUpgradeTable (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This);

/// The context of a protocol pointer; NULL (after "CR has Bad Signature") for a foreign one.
QUORVEL_SUPPORT_CONTEXT *EFIAPI QuorvelContextFromProtocol (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This);

/// The reset block: the context state a fresh upgrade starts from.
VOID EFIAPI QuorvelResetUpgradeState (IN QUORVEL_SUPPORT_CONTEXT *Context);

/// Frees the SubRegion array of a region-info record.
VOID EFIAPI QuorvelFreeSubRegions (IN OUT SPS_ME_REGION_INFO *RegionInfo);

EXTERN_C_END

#endif
