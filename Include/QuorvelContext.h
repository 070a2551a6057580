/** @file
  The driver context, the nonce record and the module globals.

  The context's byte layout is shared with a companion module that installs
  the same record under gQuorvelProtocolGuid, so every offset is fixed.
**/
#ifndef QUORVEL_CONTEXT_H_
#define QUORVEL_CONTEXT_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <Protocol/QuorvelSupport.h>
#include <SpsMeRegionInfo.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define QUORVEL_SUPPORT_SIGNATURE SIGNATURE_32 ('Q', 'R', 'V', 'L')

#define QUORVEL_UPDATE_SCOPE_WHOLE 0
#define QUORVEL_UPDATE_SCOPE_OPERATIONAL 1
#define QUORVEL_UPDATE_SCOPE_UNDECIDED 5

#pragma pack(push, 1)

typedef struct {
  UINT8 Initialized;
  UINT64 Nonce;                ///< secret: never printed
  UINT32 FactoryDefaultBase;   ///< offset from the start of the ME region
  UINT32 FactoryDefaultLimit;  ///< exclusive offset; 0 = unknown
  UINT8 Result;
} NONCE_INFO;

typedef struct {
  UINT32 Signature;
  NONCE_INFO *NonceInfo;
  UINT64 ProtectMapCount;
  SPI_PROTECT_MAP_ENTRY *ProtectMap;
  BOOLEAN MeRegionOpened;
  UINT64 UpgradeMode;
  UINT64 UpgradeState;
  UINT32 UpdateScope;
  UINT64 Progress;
  UINT64 TableIndex;
  UINT64 BlockIndex;
  BOOLEAN DualImage;
  BOOLEAN ApWaiting;
  UINT32 InactiveOpr;
  BOOLEAN NewImageVerified;
  BOOLEAN VerifyFailed;
  SMM_QUORVEL_SUPPORT_PROTOCOL Protocol;
} QUORVEL_SUPPORT_CONTEXT;

#pragma pack(pop)

STATIC_ASSERT (sizeof (NONCE_INFO) == 18, "NONCE_INFO is 18 bytes");
STATIC_ASSERT (OFFSET_OF (NONCE_INFO, Nonce) == 1, "Nonce at 1");
STATIC_ASSERT (OFFSET_OF (NONCE_INFO, FactoryDefaultBase) == 9, "FactoryDefaultBase at 9");
STATIC_ASSERT (OFFSET_OF (NONCE_INFO, FactoryDefaultLimit) == 13, "FactoryDefaultLimit at 13");
STATIC_ASSERT (OFFSET_OF (NONCE_INFO, Result) == 17, "Result at 17");

STATIC_ASSERT (sizeof (QUORVEL_SUPPORT_CONTEXT) == 129, "context is 129 bytes");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, Signature) == 0, "Signature at 0");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, NonceInfo) == 4, "NonceInfo at 4");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, ProtectMapCount) == 12, "ProtectMapCount at 12");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, ProtectMap) == 20, "ProtectMap at 20");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, MeRegionOpened) == 28, "MeRegionOpened at 28");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, UpgradeMode) == 29, "UpgradeMode at 29");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, UpgradeState) == 37, "UpgradeState at 37");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, UpdateScope) == 45, "UpdateScope at 45");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, Progress) == 49, "Progress at 49");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, TableIndex) == 57, "TableIndex at 57");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, BlockIndex) == 65, "BlockIndex at 65");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, DualImage) == 73, "DualImage at 73");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, ApWaiting) == 74, "ApWaiting at 74");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, InactiveOpr) == 75, "InactiveOpr at 75");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, NewImageVerified) == 79, "NewImageVerified at 79");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, VerifyFailed) == 80, "VerifyFailed at 80");
STATIC_ASSERT (OFFSET_OF (QUORVEL_SUPPORT_CONTEXT, Protocol) == 81, "Protocol at 81");

/// Offset of the protocol in the context, used to find the context from This.
#define QUORVEL_CONTEXT_PROTOCOL_OFFSET 81

/// The context of a protocol pointer; raises "CR has Bad Signature" on a mismatch.
#define QUORVEL_CONTEXT_FROM_PROTOCOL(a) CR (a, QUORVEL_SUPPORT_CONTEXT, Protocol, QUORVEL_SUPPORT_SIGNATURE)

//
// Module globals. mContext is placed by the driver so that mContext.Protocol
// is 8-byte aligned.
//
extern QUORVEL_SUPPORT_CONTEXT mContext;
extern NONCE_INFO mNonceInfo;
extern SPS_ME_REGION_INFO mCurrentRegionInfo;
extern SPS_ME_REGION_INFO mNewRegionInfo;
extern UINT64 mRomBase;
extern UINT8 *mNewImage;
extern UINT64 mNewImageSize;
extern UINT8 *mFactoryData;
extern UINT64 mFactoryDataSize;
extern UINT64 mGbeRegionBase;
extern UINT64 mGbeRegionLimit;
extern BOOLEAN mGbeFixPending;
extern BOOLEAN mGbeMacValid;

EXTERN_C_END

#endif
