/** @file
  Region-info records: one ME region and its named partitions.
**/
#ifndef QUORVEL_SPS_ME_REGION_INFO_H_
#define QUORVEL_SPS_ME_REGION_INFO_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <SpsMeFwVersion.h>
EXTERN_C_END

#pragma pack(push, 1)

/// One partition of an ME region.
typedef struct {
  UINT32 Signature;  ///< partition name as a little-endian 32-bit value
  UINT64 Start;      ///< address of the first byte
  UINT64 End;        ///< address of the last byte
  UINT64 Offset;     ///< offset from the start of the ME region
  UINT64 Size;       ///< bytes
  UINT64 Data;       ///< memory address of the bytes in the buffer the array was built from; 0 if outside
  BOOLEAN DataValid;
  BOOLEAN Valid;
} SPS_ME_SUB_REGION;

/// One ME region: the flash's (flash addresses) or the new image's (memory addresses).
typedef struct {
  UINT64 MeRegionBase;
  UINT64 MeRegionLimit;
  UINT64 MeRegionSize;
  SPS_ME_FW_VERSION OperationImage1Version;
  SPS_ME_FW_VERSION RecoveryImageVersion;
  SPS_ME_FW_VERSION OperationImage2Version;
  BOOLEAN Valid;
  UINT64 NumberOfSubRegion;
  SPS_ME_SUB_REGION *SubRegion;
  BOOLEAN SubRegionBuilt;
} SPS_ME_REGION_INFO;

#pragma pack(pop)

STATIC_ASSERT (sizeof (SPS_ME_SUB_REGION) == 46, "SPS_ME_SUB_REGION is byte-packed");
STATIC_ASSERT (OFFSET_OF (SPS_ME_SUB_REGION, Data) == 36, "Data at 36");
STATIC_ASSERT (sizeof (SPS_ME_REGION_INFO) == 66, "SPS_ME_REGION_INFO is byte-packed");
STATIC_ASSERT (OFFSET_OF (SPS_ME_REGION_INFO, Valid) == 48, "Valid at 48");
STATIC_ASSERT (OFFSET_OF (SPS_ME_REGION_INFO, SubRegion) == 57, "SubRegion at 57");

/// Partition names as little-endian 32-bit values.
#define SPS_PARTITION_FPT SIGNATURE_32 ('$', 'F', 'P', 'T')
#define SPS_PARTITION_FTPR SIGNATURE_32 ('F', 'T', 'P', 'R')
#define SPS_PARTITION_MFS SIGNATURE_32 ('M', 'F', 'S', 0)
#define SPS_PARTITION_MFSB SIGNATURE_32 ('M', 'F', 'S', 'B')
#define SPS_PARTITION_SCA SIGNATURE_32 ('S', 'C', 'A', 0)
#define SPS_PARTITION_OPR1 SIGNATURE_32 ('O', 'P', 'R', '1')
#define SPS_PARTITION_OPR2 SIGNATURE_32 ('O', 'P', 'R', '2')

#endif
