// The version check: a new image whose recovery or operational images are
// older than what the ME runs is refused unless the policy allows it; layout
// differences between the flash and the new image are reported.
//
// What the ME runs is what it reported at start-up. An ME in recovery mode,
// or one that reports an interrupted update, reports only the image it
// booted: for an image it reported no version of (0.0.0.0) the version in
// the manifest of the flash's own partition stands in, when the flash's
// table lists the partition and its manifest reads. A normal ME that
// reported nothing is not second-guessed.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsMeLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelSmm.h"
#include "QuorvelSpiAccess.h"
#include "QuorvelSteps.h"
EXTERN_C_END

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


/// The ME runs in recovery mode, or reports that an update was cut short.
STATIC BOOLEAN MeReportsRecovery (VOID)
{
  SPS_MEFS1 Mefs1;

  if (mMeRecoveryAtStartUp) {
    return TRUE;
  }
  Mefs1.Uint32 = 0;
  if (EFI_ERROR (GetMeFwStatus (&Mefs1.Uint32))) {
    return FALSE;
  }
  return (BOOLEAN)((Mefs1.Bits.FptBad != 0) || (Mefs1.Bits.RecoveryBupLoadFault != 0));
}

STATIC BOOLEAN IsZeroVersion (IN SPS_ME_FW_VERSION V)
{
  return (BOOLEAN)((V.MajorNumber | V.MinorNumber | V.PatchNumber | V.BuildNumber) == 0);
}

/// The version in the manifest at the start of the flash's partition Signature.
STATIC BOOLEAN FlashManifestVersion (IN UINT32 Signature, OUT SPS_ME_FW_VERSION *Version)
{
  SPS_ME_SUB_REGION Part;
  UINT8 Header[QUORVEL_MANIFEST_HEADER_SIZE];
  UINT64 Size;

  if (EFI_ERROR (QuorvelGetSubRegionInfo (Signature, &mCurrentRegionInfo, &Part)) || !Part.Valid ||
      (Part.Size < QUORVEL_MANIFEST_HEADER_SIZE) || !QuorvelMeRegionHolds (Part.Start, QUORVEL_MANIFEST_HEADER_SIZE))
  {
    return FALSE;
  }
  Size = sizeof (Header);
  if (EFI_ERROR (QuorvelSpiRead (Part.Start, 0, &Size, Header)) || (Size != sizeof (Header))) {
    return FALSE;
  }
  return (BOOLEAN)!EFI_ERROR (QuorvelGetManifestVersion (
                                Header,
                                &Version->MajorNumber,
                                &Version->MinorNumber,
                                &Version->PatchNumber,
                                &Version->BuildNumber));
}

/// The version the new image's Image is compared against.
STATIC SPS_ME_FW_VERSION CurrentVersion (IN CHECKED_IMAGE Image)
{
  SPS_ME_FW_VERSION Reported;
  SPS_ME_FW_VERSION Flash;
  CHAR8 Name[5];

  Reported = GetVersion (&mCurrentRegionInfo, Image);
  if (!IsZeroVersion (Reported) || !MeReportsRecovery ()) {
    return Reported;
  }
  ZeroMem (&Flash, sizeof (Flash));
  if (!FlashManifestVersion (CheckedSignature (Image), &Flash)) {
    return Reported;
  }
  QuorvelPartitionName (CheckedSignature (Image), Name);
  DEBUG ((
    DEBUG_INFO,
    "[SMM QUORVEL] INFO: ME in recovery reported no (%a) version, the SPI flash's manifest has %d.%d.%d.%d\n",
    Name,
    Flash.MajorNumber,
    Flash.MinorNumber,
    Flash.PatchNumber,
    Flash.BuildNumber
    ));
  return Flash;
}

/**
  Reads the version of the new image's Image (Examined FALSE when the image
  has no usable partition for it) and, unless downgrades are allowed,
  refuses it with EFI_ABORTED when it is older than what the ME runs.
  Quiet leaves out the version lines of a test that passes.
**/
STATIC EFI_STATUS CheckImageVersion (IN CHECKED_IMAGE Image, IN BOOLEAN AllowDowngrade, IN BOOLEAN Quiet, OUT BOOLEAN *Examined)
{
  SPS_ME_SUB_REGION Partition;
  SPS_ME_FW_VERSION Version;
  SPS_ME_FW_VERSION Current;
  EFI_STATUS Status;
  UINT16 Major;
  UINT16 Minor;
  UINT16 Patch;
  UINT16 Build;

  *Examined = FALSE;
  Status = QuorvelGetSubRegionInfo (CheckedSignature (Image), &mNewRegionInfo, &Partition);
  if (EFI_ERROR (Status) || !Partition.Valid || !Partition.DataValid) {
    return EFI_SUCCESS;
  }
  *Examined = TRUE;

  //
  // The manifest is read only when its header lies inside the partition
  // and inside the saved image; otherwise the version field keeps what it
  // held, and the check below decides on that.
  //
  Version = GetVersion (&mNewRegionInfo, Image);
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
      SetVersion (&mNewRegionInfo, Image, Version);
    }
  }

  //
  // The log shows the version the decision is taken on: the one just read,
  // or what the field held when the manifest could not be read.
  //
  if (!Quiet) {
    LogNewVersion (Image, Version);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   MajorNumber => (0x%04x)\n", Version.MajorNumber));
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   MinorNumber => (0x%04x)\n", Version.MinorNumber));
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   PatchNumber => (0x%04x)\n", Version.PatchNumber));
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO:   BuildNumber => (0x%04x)\n", Version.BuildNumber));
  }

  if (AllowDowngrade) {
    return EFI_SUCCESS;
  }
  Current = CurrentVersion (Image);
  if (QuorvelIsDowngrade (Version, Current)) {
    LogCurrentVersion (Image, Current);
    LogNewVersion (Image, Version);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME Downgrade Unsupported\n"));
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

BOOLEAN mNewImageVersionChecked;

EFI_STATUS EFIAPI QuorvelTestNewImageVersions (VOID)
{
  EFI_STATUS Status;
  BOOLEAN AllowDowngrade;
  BOOLEAN Examined;
  UINT32 Image;

  AllowDowngrade = (BOOLEAN)(GetAllowDowngrade () != 0);
  for (Image = CheckedRecovery; Image <= CheckedOperation2; Image++) {
    Status = CheckImageVersion ((CHECKED_IMAGE)Image, AllowDowngrade, TRUE, &Examined);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  mNewImageVersionChecked = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelCheckVersion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  EFI_STATUS Status;
  BOOLEAN AllowDowngrade;
  BOOLEAN Examined;
  UINT32 Image;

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
    Status = CheckImageVersion ((CHECKED_IMAGE)Image, AllowDowngrade, FALSE, &Examined);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    if (Examined) {
      CompareLayout (CheckedSignature ((CHECKED_IMAGE)Image));
    }
  }
  mNewImageVersionChecked = TRUE;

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
    Status = QuorvelCheckNewImageFits (Context, FALSE);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    mNewImageLayoutChecked = TRUE;
  }
  return EFI_SUCCESS;
}

EXTERN_C_END
