// The driver context and the module globals.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsPolicyLib.h>

#include "QuorvelSmm.h"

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

__attribute__ ((aligned (8), visibility ("hidden"))) QUORVEL_CONTEXT_STORAGE mQuorvelContextStorage;
__asm__ (".globl mContext\n"
         ".type mContext, @object\n"
         ".size mContext, 129\n"
         ".set mContext, mQuorvelContextStorage + 7\n");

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

EFI_STATUS EFIAPI InitializeQuorvelSupportContext (IN QUORVEL_SUPPORT_CONTEXT *Context)
{
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem (&mNonceInfo, sizeof (mNonceInfo));
  ZeroMem (&mCurrentRegionInfo, sizeof (mCurrentRegionInfo));
  ZeroMem (&mNewRegionInfo, sizeof (mNewRegionInfo));
  ZeroMem (Context, sizeof (*Context));

  Context->Protocol.Revision = SMM_QUORVEL_SUPPORT_PROTOCOL_REVISION;
  Context->Signature = QUORVEL_SUPPORT_SIGNATURE;
  Context->NonceInfo = &mNonceInfo;
  Context->UpdateScope = QUORVEL_UPDATE_SCOPE_UNDECIDED;
  Context->ApWaiting = GetApWaiting ();
  Context->InactiveOpr = SPS_PARTITION_OPR1;
  mNonceInfo.Initialized = 1;
  return EFI_SUCCESS;
}

EXTERN_C_END
