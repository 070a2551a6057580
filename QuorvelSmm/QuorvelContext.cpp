// The driver context and the module globals.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsHeciLib.h>
#include <Library/SpsMeLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/SpsUpdateLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "QuorvelHmrfpo.h"
#include "QuorvelSmm.h"
EXTERN_C_END

EXTERN_C_BEGIN

//
// The context is byte-packed with its protocol at offset 81. The record is
// placed 7 bytes past an 8-byte boundary, which puts the protocol, and so its
// function pointers, on an 8-byte boundary. mContext names that place.
//
typedef struct {
  UINT8 Pad[7];
  QUORVEL_SUPPORT_CONTEXT Context;
} __attribute__ ((packed)) QUORVEL_CONTEXT_STORAGE;

STATIC_ASSERT ((OFFSET_OF (QUORVEL_CONTEXT_STORAGE, Context) + QUORVEL_CONTEXT_PROTOCOL_OFFSET) % 8 == 0,
               "the protocol is 8-byte aligned");

// "used": the alias below is the storage's only reference, and it is made
// in assembly, which link-time optimisation does not see.
__attribute__ ((aligned (8), used, visibility ("hidden"))) QUORVEL_CONTEXT_STORAGE mQuorvelContextStorage;
#if defined (__ELF__)
__asm__ (".globl mContext\n"
         ".type mContext, @object\n"
         ".size mContext, 129\n"
         ".set mContext, mQuorvelContextStorage + 7\n");
#elif defined (_WIN32)
// PE/COFF symbols carry no type or size: the name and its place are all.
__asm__ (".globl mContext\n"
         ".set mContext, mQuorvelContextStorage + 7\n");
#else
#error "mContext: no alias directives for this object format"
#endif

NONCE_INFO mNonceInfo;
SPS_ME_REGION_INFO mCurrentRegionInfo;
SPS_ME_REGION_INFO mNewRegionInfo;
UINT64 mRomBase;
UINT8 *mNewImage;
UINT64 mNewImageSize;
UINT8 *mFactoryData;
UINT64 mFactoryDataSize;
UINT64 mGbeRegionBase;
UINT64 mGbeRegionLimit;
BOOLEAN mGbeFixPending = TRUE;
BOOLEAN mGbeMacValid = TRUE;
BOOLEAN mMeRecoveryAtStartUp;

EFI_STATUS EFIAPI InitializeQuorvelSupportContext (IN QUORVEL_SUPPORT_CONTEXT *Context)
{
  EFI_STATUS Status;
  NONCE_INFO LockInfo;
  UINT64 RomBase;
  UINT64 MeBase;
  UINT64 MeLimit;
  VOID *Companion;
  QUORVEL_SUPPORT_CONTEXT *CompanionContext;
  SPS_ME_FW_VERSION Versions[3];
  UINT8 HmrfpoStatus;
  SPS_MEFS1 Mefs1;
  UINT32 Fallback;
  UINT32 FallbackDual;

  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem (&mNonceInfo, sizeof (mNonceInfo));
  ZeroMem (&mCurrentRegionInfo, sizeof (mCurrentRegionInfo));
  ZeroMem (&mNewRegionInfo, sizeof (mNewRegionInfo));
  ZeroMem (Context, sizeof (*Context));
  ZeroMem (&LockInfo, sizeof (LockInfo));

  Context->Protocol.Revision = SMM_QUORVEL_SUPPORT_PROTOCOL_REVISION;
  Context->Protocol.GetProtectMap = GetProtectMap;
  Context->Protocol.Update = Update;
  Context->Protocol.Finish = Finish;
  Context->Protocol.SetNewImage = SetNewImage;
  Context->Protocol.SetUpgradeMode = SetUpgradeMode;

  Context->Signature = QUORVEL_SUPPORT_SIGNATURE;
  Context->NonceInfo = &mNonceInfo;
  Context->ProtectMapCount = 0;
  Context->ProtectMap = NULL;
  Context->MeRegionOpened = FALSE;
  Context->UpgradeMode = 0;
  Context->UpgradeState = 0;
  Context->UpdateScope = QUORVEL_UPDATE_SCOPE_UNDECIDED;
  Context->Progress = 0;
  Context->TableIndex = 0;
  Context->BlockIndex = 0;
  Context->DualImage = FALSE;
  Context->ApWaiting = GetApWaiting ();
  Context->InactiveOpr = SPS_PARTITION_OPR1;
  Context->NewImageVerified = FALSE;
  Context->VerifyFailed = FALSE;

  //
  // Where the flash window and the ME region lie.
  //
  RomBase = 0;
  Status = QuorvelGetRomBaseAddress (&RomBase);
  if (EFI_ERROR (Status)) {
    RomBase = 0;
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: QuorvelGetRomBaseAddress() => (%r)\n", Status));
  }
  mRomBase = RomBase;

  MeBase = 0;
  MeLimit = 0;
  Status = QuorvelGetMeRegion (&MeBase, &MeLimit);
  if (EFI_ERROR (Status)) {
    MeBase = 0;
    MeLimit = 0;
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: QuorvelGetMeRegion() => (%r)\n", Status));
  }

  if (MeBase > MeLimit) {
    // Base and limit from a broken region register: the size would wrap.
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: ME region base 0x%lx lies above its limit 0x%lx, no ME region\n", MeBase, MeLimit));
  }
  //
  // The flash ends at 4 GB. A region whose limit lies past it is not where
  // the ME region is: taken as it is, it would reach above 4 GB and claim
  // every range behind its base (the BIOS region too) as the ME's. No ME
  // region then, as for any other broken region register.
  //
  if (mRomBase != 0 && MeBase <= MeLimit && MeLimit >= SIZE_4GB - mRomBase) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: ME region limit 0x%lx lies past the end of the SPI flash (0x%lx bytes), no ME region\n", MeLimit, SIZE_4GB - mRomBase));
    MeLimit = 0;
  }
  if (mRomBase != 0 && MeBase != 0 && MeLimit != 0 && MeBase <= MeLimit) {
    mCurrentRegionInfo.MeRegionBase = mRomBase + MeBase;
    mCurrentRegionInfo.MeRegionLimit = mRomBase + MeLimit;
    mCurrentRegionInfo.MeRegionSize = MeLimit - MeBase + 1;
    mCurrentRegionInfo.Valid = TRUE;
  } else {
    mCurrentRegionInfo.MeRegionBase = 0;
    mCurrentRegionInfo.MeRegionLimit = 0;
    mCurrentRegionInfo.MeRegionSize = 0;
    mCurrentRegionInfo.Valid = FALSE;
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPI Base Address       : 0x%lXh\n", mRomBase));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: ME Region Base Address : 0x%lXh\n", mCurrentRegionInfo.MeRegionBase));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: ME Region Limit        : 0x%lXh\n", mCurrentRegionInfo.MeRegionLimit));

  //
  // Take over the nonce state of the companion module when there is one.
  //
  Companion = NULL;
  Status = gBS->LocateProtocol (&gQuorvelProtocolGuid, NULL, &Companion);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Could not find Quorvel protocol => (%r)!\n", Status));
  } else if (Companion != NULL) {
    // A record with another signature is not the companion's: nothing is
    // taken from it (the kit's CR would hand back the interface itself).
    CompanionContext = BASE_CR (Companion, QUORVEL_SUPPORT_CONTEXT, Protocol);
    if (CompanionContext->Signature != QUORVEL_SUPPORT_SIGNATURE) {
      if (DebugAssertEnabled ()) {
        _ASSERT (CR has Bad Signature);
      }
    } else if (CompanionContext->NonceInfo != NULL) {
      CopyMem (&mNonceInfo, CompanionContext->NonceInfo, sizeof (NONCE_INFO));
    }
  }

  //
  // A non-zero second operational version means a dual-image layout.
  //
  ZeroMem (Versions, sizeof (Versions));
  HeciGetFwVersion (Versions);
  mCurrentRegionInfo.OperationImage1Version = Versions[0];
  mCurrentRegionInfo.RecoveryImageVersion = Versions[1];
  mCurrentRegionInfo.OperationImage2Version = Versions[2];
  if (Versions[2].MajorNumber != 0 || Versions[2].MinorNumber != 0 ||
      Versions[2].PatchNumber != 0 || Versions[2].BuildNumber != 0)
  {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Dual image mode.\n"));
    Context->DualImage = TRUE;
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Single image mode.\n"));
    Context->DualImage = FALSE;
  }

  mNonceInfo.Initialized = 1;

  //
  // Unless the ME reports the region locked, lock it to learn the nonce and
  // the factory-default bounds.
  //
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_GET_STATUS to get HMRFPO status...Start\n"));
  HmrfpoStatus = 0;
  Status = HeciHmrfpoGetStatus (&HmrfpoStatus);
  LockInfo.Result = HmrfpoStatus;
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_GET_STATUS to get HMRFPO status...End => (%r)(0x%x)\n", Status, HmrfpoStatus));

  if (EFI_ERROR (Status) || HmrfpoStatus != QUORVEL_HMRFPO_STATUS_LOCKED) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_LOCK Message...Start\n"));
    Status = QuorvelHmrfpoLock (&LockInfo);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_LOCK Message...End=> (%r)\n", Status));
    if (!EFI_ERROR (Status) && LockInfo.Result == 0) {
      // A nonce taken over from the companion stays.
      if (mNonceInfo.Nonce == 0) {
        mNonceInfo.Nonce = LockInfo.Nonce;
      }
      mNonceInfo.FactoryDefaultBase = LockInfo.FactoryDefaultBase;
      mNonceInfo.FactoryDefaultLimit = LockInfo.FactoryDefaultLimit;
      mNonceInfo.Result = LockInfo.Result;
    } else {
      mNonceInfo.Result = 1;
    }
  }
  ZeroMem (&LockInfo, sizeof (LockInfo));

  //
  // An ME in recovery may not report its factory-default area; protect what
  // the policy says it is. A failed status read counts as not in recovery,
  // and a failed fallback getter adds nothing.
  //
  Mefs1.Uint32 = 0;
  Status = GetMeFwStatus (&Mefs1.Uint32);
  mMeRecoveryAtStartUp = (BOOLEAN)(!EFI_ERROR (Status) && Mefs1.Bits.CurrentState == QUORVEL_ME_STATE_RECOVERY);
  if (mMeRecoveryAtStartUp) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME firmware in Recovery mode.\n"));
    if (mNonceInfo.FactoryDefaultLimit == 0) {
      Fallback = 0;
      FallbackDual = 0;
      if (EFI_ERROR (GetFallbackFactoryDefaultLimit (&Fallback))) {
        Fallback = 0;
      }
      if (Context->DualImage && EFI_ERROR (GetFallbackFactoryDefaultLimitDual (&FallbackDual))) {
        FallbackDual = 0;
      }
      mNonceInfo.FactoryDefaultLimit = Fallback + (Context->DualImage ? FallbackDual : 0);
    }
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Protect Factory Default area. (0x%08x)\n", mNonceInfo.FactoryDefaultLimit));
  }

  DEBUG ((DEBUG_INFO, "\n"));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Nonce info\n"));
  DEBUG ((DEBUG_INFO, "  FactoryDefaultBase  : 0x%x\n", mNonceInfo.FactoryDefaultBase));
  DEBUG ((DEBUG_INFO, "  FactoryDefaultLimit : 0x%x\n", mNonceInfo.FactoryDefaultLimit));
  DEBUG ((DEBUG_INFO, "  Result              : 0x%x\n", mNonceInfo.Result));

  BuildSpiProtectMap (Context);
  return EFI_SUCCESS;
}

EXTERN_C_END
