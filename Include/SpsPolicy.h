/** @file
  SPS policy record, published by the platform as the SPS policy protocol.
  The interface pointer points straight at the record; the driver copies its
  first 119 bytes and reads only the fields named here.
**/
#ifndef QUORVEL_SPS_POLICY_H_
#define QUORVEL_SPS_POLICY_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define SPS_POLICY_PROTOCOL_GUID \
  { 0xf6f6d435, 0xb70a, 0x45ea, { 0xb8, 0x41, 0xb0, 0xc0, 0x03, 0x0c, 0x85, 0x55 } }

#define SPS_POLICY_SNAPSHOT_SIZE 119

/// Bits of the field at 0x03, as raw masks of SPS_POLICY_ME_FEATURES.Uint32.
#define SPS_POLICY_ME_HMRFPO_ENABLE BIT5
#define SPS_POLICY_ME_HMRFPO_LOCK BIT6

#define SPS_POLICY_ME_INIT_TIMEOUT_UNSET 0xFF

#pragma pack(push, 1)
/// The 32-bit field at 0x03; the driver reads bits 5 and 6 only.
typedef union {
  struct {
    UINT32 Reserved0 : 5;
    UINT32 MeHmrfpoEnable : 1;  ///< bit 5: HMRFPO_ENABLE may be sent
    UINT32 MeHmrfpoLock : 1;    ///< bit 6: HMRFPO_LOCK may be sent
    UINT32 Reserved7 : 25;
  } Bits;
  UINT32 Uint32;
} SPS_POLICY_ME_FEATURES;

typedef struct {
  UINT8 UpgradedFlagEnable;               ///< 0x00
  UINT8 Reserved01[2];                    ///< 0x01
  SPS_POLICY_ME_FEATURES MeFeatures;      ///< 0x03
  UINT8 Reserved07[0x4D - 0x07];          ///< 0x07
  UINT8 QuorvelSupport;                   ///< 0x4D
  UINT8 ProtectDescriptorRegion;          ///< 0x4E
  UINT8 ProtectMeRegion;                  ///< 0x4F
  UINT8 Reserved50[4];                    ///< 0x50
  UINT8 CmosIndexPort;                    ///< 0x54
  UINT8 CmosDataPort;                     ///< 0x55
  UINT8 CmosOffset;                       ///< 0x56
  UINT32 FallbackFactoryDefaultLimit;     ///< 0x57
  UINT32 FallbackFactoryDefaultLimitDual; ///< 0x5B
  UINT8 ApWaiting;                        ///< 0x5F
  UINT8 AllowDowngrade;                   ///< 0x60
  UINT8 Reserved61[0x6F - 0x61];          ///< 0x61
  UINT8 MeInitTimeout;                    ///< 0x6F: seconds; 0xFF = unset
  UINT8 Reserved70[SPS_POLICY_SNAPSHOT_SIZE - 0x70];
} SPS_POLICY_PROTOCOL;
#pragma pack(pop)

STATIC_ASSERT (sizeof (SPS_POLICY_ME_FEATURES) == 4, "the field at 0x03 is 32 bits");
STATIC_ASSERT (sizeof (SPS_POLICY_PROTOCOL) == SPS_POLICY_SNAPSHOT_SIZE, "policy snapshot is 119 bytes");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, MeFeatures) == 0x03, "MeFeatures at 0x03");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, QuorvelSupport) == 0x4D, "QuorvelSupport at 0x4D");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, CmosIndexPort) == 0x54, "CmosIndexPort at 0x54");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, FallbackFactoryDefaultLimit) == 0x57, "fallback limit at 0x57");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, FallbackFactoryDefaultLimitDual) == 0x5B, "dual fallback at 0x5B");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, ApWaiting) == 0x5F, "ApWaiting at 0x5F");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, AllowDowngrade) == 0x60, "AllowDowngrade at 0x60");
STATIC_ASSERT (OFFSET_OF (SPS_POLICY_PROTOCOL, MeInitTimeout) == 0x6F, "MeInitTimeout at 0x6F");

extern EFI_GUID gSpsPolicyProtocolGuid;

EXTERN_C_END

#endif
