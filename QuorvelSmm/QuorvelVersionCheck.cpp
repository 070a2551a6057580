// The version check: a new image whose recovery or operational images are
// older than what the ME runs is refused unless the policy allows it; layout
// differences between the flash and the new image are reported.
#include <Library/DebugLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelSmm.h"
#include "QuorvelSteps.h"

EXTERN_C_BEGIN

BOOLEAN EFIAPI QuorvelIsDowngrade (IN SPS_ME_FW_VERSION New, IN SPS_ME_FW_VERSION Current)
{
  if (New.MajorNumber != Current.MajorNumber) {
    return (BOOLEAN)(New.MajorNumber < Current.MajorNumber);
  }
  if (New.MinorNumber != Current.MinorNumber) {
    return (BOOLEAN)(New.MinorNumber < Current.MinorNumber);
  }
  if (New.PatchNumber != Current.PatchNumber) {
    return (BOOLEAN)(New.PatchNumber < Current.PatchNumber);
  }
  if (New.BuildNumber != Current.BuildNumber) {
    return (BOOLEAN)(New.BuildNumber < Current.BuildNumber);
  }
  return FALSE;
}

/// The firmware images whose versions are checked, in checking order.
typedef enum {
  CheckedRecovery,
  CheckedOperation1,
  CheckedOperation2
} CHECKED_IMAGE;

STATIC UINT32 CheckedSignature (IN CHECKED_IMAGE Image)
{
  switch (Image) {
    case CheckedRecovery:   return SPS_PARTITION_FTPR;
    case CheckedOperation1: return SPS_PARTITION_OPR1;
    default:                return SPS_PARTITION_OPR2;
  }
}

STATIC SPS_ME_FW_VERSION GetVersion (IN SPS_ME_REGION_INFO *Info, IN CHECKED_IMAGE Image)
{
  switch (Image) {
    case CheckedRecovery:   return Info->RecoveryImageVersion;
    case CheckedOperation1: return Info->OperationImage1Version;
    default:                return Info->OperationImage2Version;
  }
}

STATIC VOID SetVersion (IN SPS_ME_REGION_INFO *Info, IN CHECKED_IMAGE Image, IN SPS_ME_FW_VERSION Version)
{
  switch (Image) {
    case CheckedRecovery:   Info->RecoveryImageVersion = Version;   break;
    case CheckedOperation1: Info->OperationImage1Version = Version; break;
    default:                Info->OperationImage2Version = Version; break;
  }
}

STATIC VOID LogNewVersion (IN CHECKED_IMAGE Image, IN SPS_ME_FW_VERSION V)
{
  switch (Image) {
    case CheckedRecovery:
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New Recovery Image Version: %d.%d.%d.%d\n", V.MajorNumber, V.MinorNumber, V.PatchNumber, V.BuildNumber));
      break;
    case CheckedOperation1:
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New Operation Image 1 Version: %d.%d.%d.%d\n", V.MajorNumber, V.MinorNumber, V.PatchNumber, V.BuildNumber));
      break;
    default:
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New Operation Image 2 Version: %d.%d.%d.%d\n", V.MajorNumber, V.MinorNumber, V.PatchNumber, V.BuildNumber));
      break;
  }
}

STATIC VOID LogCurrentVersion (IN CHECKED_IMAGE Image, IN SPS_ME_FW_VERSION V)
{
  switch (Image) {
    case CheckedRecovery:
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Current Recovery Image Version: %d.%d.%d.%d\n", V.MajorNumber, V.MinorNumber, V.PatchNumber, V.BuildNumber));
      break;
    case CheckedOperation1:
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Current Operation Image 1 Version: %d.%d.%d.%d\n", V.MajorNumber, V.MinorNumber, V.PatchNumber, V.BuildNumber));
      break;
    default:
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Current Operation Image 2 Version: %d.%d.%d.%d\n", V.MajorNumber, V.MinorNumber, V.PatchNumber, V.BuildNumber));
      break;
  }
}

/// Reports where a partition's place or size differs between the flash and the new image.
STATIC VOID CompareLayout (IN UINT32 Signature)
{
  EFI_STATUS Status;
  BOOLEAN OffsetMatch;
  BOOLEAN SizeMatch;
  CHAR8 Name[5];

  OffsetMatch = TRUE;
  SizeMatch = TRUE;
  Status = QuorvelCompareSubRegion (Signature, &mCurrentRegionInfo, &mNewRegionInfo, &OffsetMatch, &SizeMatch);
  if (EFI_ERROR (Status)) {
    return;
  }
  QuorvelPartitionName (Signature, Name);
  if (!OffsetMatch) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Sub Region (%a) => Offset not match.\n", Name));
  }
  if (!SizeMatch) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Sub Region (%a) => Size not match.\n", Name));
  }
}

EFI_STATUS EFIAPI QuorvelCheckVersion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  SPS_ME_SUB_REGION Partition;
  SPS_ME_FW_VERSION Version;
  EFI_STATUS Status;
  BOOLEAN AllowDowngrade;
  UINT32 Image;
  UINT16 Major;
  UINT16 Minor;
  UINT16 Patch;
  UINT16 Build;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  AllowDowngrade = (BOOLEAN)(GetAllowDowngrade () != 0);

  for (Image = CheckedRecovery; Image <= CheckedOperation2; Image++) {
    Status = QuorvelGetSubRegionInfo (CheckedSignature ((CHECKED_IMAGE)Image), &mNewRegionInfo, &Partition);
    if (EFI_ERROR (Status) || !Partition.Valid || !Partition.DataValid) {
      continue;
    }

    //
    // The manifest is read only when its header lies inside the partition
    // and inside the saved image; otherwise the version field keeps what it
    // held, and the check below decides on that.
    //
    Version = GetVersion (&mNewRegionInfo, (CHECKED_IMAGE)Image);
    if ((Partition.Size >= QUORVEL_MANIFEST_HEADER_SIZE) && QuorvelNewImageHolds (Partition.Data, QUORVEL_MANIFEST_HEADER_SIZE)) {
      Major = 0;
      Minor = 0;
      Patch = 0;
      Build = 0;
      Status = QuorvelGetManifestVersion ((VOID *)(UINTN)Partition.Data, &Major, &Minor, &Patch, &Build);
      if (!EFI_ERROR (Status)) {
        Version.MajorNumber = Major;
        Version.MinorNumber = Minor;
        Version.PatchNumber = Patch;
        Version.BuildNumber = Build;
        SetVersion (&mNewRegionInfo, (CHECKED_IMAGE)Image, Version);
      }
    }

    //
    // The log shows the version the decision is taken on: the one just read,
    // or what the field held when the manifest could not be read.
    //
    LogNewVersion ((CHECKED_IMAGE)Image, Version);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   MajorNumber => (0x%04x)\n", Version.MajorNumber));
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   MinorNumber => (0x%04x)\n", Version.MinorNumber));
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   PatchNumber => (0x%04x)\n", Version.PatchNumber));
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   BuildNumber => (0x%04x)\n", Version.BuildNumber));

    if (!AllowDowngrade && QuorvelIsDowngrade (Version, GetVersion (&mCurrentRegionInfo, (CHECKED_IMAGE)Image))) {
      LogCurrentVersion ((CHECKED_IMAGE)Image, GetVersion (&mCurrentRegionInfo, (CHECKED_IMAGE)Image));
      LogNewVersion ((CHECKED_IMAGE)Image, Version);
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported\n"));
      return EFI_ABORTED;
    }

    CompareLayout (CheckedSignature ((CHECKED_IMAGE)Image));
  }

  CompareLayout (SPS_PARTITION_FPT);
  CompareLayout (SPS_PARTITION_MFSB);
  CompareLayout (SPS_PARTITION_MFS);
  CompareLayout (SPS_PARTITION_SCA);

  //
  // This is the last row before the whole-region table erases: a new image
  // that the rows after it could not write whole is refused here, while the
  // flash still holds all it held. (The operational table checks its one
  // partition when it knows which one is inactive.)
  //
  if (Context->UpdateScope != QUORVEL_UPDATE_SCOPE_OPERATIONAL) {
    return QuorvelCheckNewImageFits (Context, FALSE);
  }
  return EFI_SUCCESS;
}

EXTERN_C_END
