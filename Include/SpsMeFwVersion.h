/** @file
  ME firmware version record, as the ME reports it and as manifests give it.
**/
#ifndef QUORVEL_SPS_ME_FW_VERSION_H_
#define QUORVEL_SPS_ME_FW_VERSION_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

#pragma pack(push, 1)
/// Stored Minor, Major, Build, Patch; written and compared Major.Minor.Patch.Build.
typedef struct {
  UINT16 MinorNumber;
  UINT16 MajorNumber;
  UINT16 BuildNumber;
  UINT16 PatchNumber;
} SPS_ME_FW_VERSION;
#pragma pack(pop)

STATIC_ASSERT (sizeof (SPS_ME_FW_VERSION) == 8, "SPS_ME_FW_VERSION is 8 bytes");
STATIC_ASSERT (OFFSET_OF (SPS_ME_FW_VERSION, MajorNumber) == 2, "MajorNumber at 2");
STATIC_ASSERT (OFFSET_OF (SPS_ME_FW_VERSION, BuildNumber) == 4, "BuildNumber at 4");
STATIC_ASSERT (OFFSET_OF (SPS_ME_FW_VERSION, PatchNumber) == 6, "PatchNumber at 6");

#endif
