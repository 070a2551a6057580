/** @file
  SMM_QUORVEL_SUPPORT_PROTOCOL: the ME update service the platform's
  flash-update code calls, and the SPI protect-map entry it reports.
**/
#ifndef QUORVEL_PROTOCOL_QUORVEL_SUPPORT_H_
#define QUORVEL_PROTOCOL_QUORVEL_SUPPORT_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define SMM_QUORVEL_SUPPORT_PROTOCOL_GUID \
  { 0x06e29b6e, 0xb38a, 0x4c80, { 0xae, 0xca, 0xbd, 0x27, 0xc4, 0x3e, 0x27, 0x24 } }

/// Companion module's boot-services protocol: points at the Protocol member
/// of a record with the context's layout.
#define QUORVEL_PROTOCOL_GUID \
  { 0xca959f40, 0xdb17, 0x4555, { 0x81, 0x35, 0xdc, 0xab, 0x0a, 0x69, 0x76, 0xb7 } }

#pragma pack(push, 1)
typedef struct {
  UINT64 Base;        ///< flash address of the first protected byte
  UINT64 Limit;       ///< flash address of the last protected byte
  UINT32 Attribute;   ///< 0 region scan or 10GbE data; 1 factory-default area
} SPI_PROTECT_MAP_ENTRY;
#pragma pack(pop)

STATIC_ASSERT (sizeof (SPI_PROTECT_MAP_ENTRY) == 20, "SPI_PROTECT_MAP_ENTRY is 20 bytes");
STATIC_ASSERT (OFFSET_OF (SPI_PROTECT_MAP_ENTRY, Limit) == 8, "Limit at 8");
STATIC_ASSERT (OFFSET_OF (SPI_PROTECT_MAP_ENTRY, Attribute) == 16, "Attribute at 16");

#define SPI_PROTECT_ATTRIBUTE_REGION 0
#define SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT 1

typedef struct _SMM_QUORVEL_SUPPORT_PROTOCOL SMM_QUORVEL_SUPPORT_PROTOCOL;

typedef EFI_STATUS (EFIAPI *QUORVEL_GET_PROTECT_MAP) (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  OUT SPI_PROTECT_MAP_ENTRY *Buffer OPTIONAL,
  IN OUT UINT64 *Count);

typedef EFI_STATUS (EFIAPI *QUORVEL_UPDATE) (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  IN UINT64 Address,
  IN UINT64 Length);

typedef EFI_STATUS (EFIAPI *QUORVEL_FINISH) (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This);

typedef EFI_STATUS (EFIAPI *QUORVEL_SET_NEW_IMAGE) (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  IN VOID *Source,
  IN UINT64 Size);

typedef EFI_STATUS (EFIAPI *QUORVEL_SET_UPGRADE_MODE) (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  IN UINT64 Mode);

/// Natural alignment: the function pointers are 8-byte aligned relative to the start.
struct _SMM_QUORVEL_SUPPORT_PROTOCOL {
  UINT8 Revision;
  QUORVEL_GET_PROTECT_MAP GetProtectMap;
  QUORVEL_UPDATE Update;
  QUORVEL_FINISH Finish;
  QUORVEL_SET_NEW_IMAGE SetNewImage;
  QUORVEL_SET_UPGRADE_MODE SetUpgradeMode;
};

STATIC_ASSERT (sizeof (SMM_QUORVEL_SUPPORT_PROTOCOL) == 48, "protocol is 48 bytes");
STATIC_ASSERT (OFFSET_OF (SMM_QUORVEL_SUPPORT_PROTOCOL, GetProtectMap) == 8, "GetProtectMap at 8");

#define SMM_QUORVEL_SUPPORT_PROTOCOL_REVISION 1

extern EFI_GUID gSmmQuorvelSupportProtocolGuid;
extern EFI_GUID gQuorvelProtocolGuid;

EXTERN_C_END

#endif
