/** @file
  Update library: the Flash Partition Table and the region-info records
  built from it, the flash formats it reads (table, partition manifest, the
  descriptor of a full image), and the wrappers over the chipset library
  that give the ROM base, the flash regions, the BIOS permissions and the
  start-up protection of the descriptor and the ME region.

  Messages carry the tag "[SPS UPDATE LIB]".
**/
#ifndef QUORVEL_SPS_UPDATE_LIB_H_
#define QUORVEL_SPS_UPDATE_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <SpsMeRegionInfo.h>
#include <Protocol/QuorvelSupport.h>
EXTERN_C_END

EXTERN_C_BEGIN

//
// Flash Partition Table (flash format, little-endian). The table begins the
// ME region; its marker lies 16 bytes in.
//
#define FPT_SIGNATURE SIGNATURE_32 ('$', 'F', 'P', 'T')  ///< 0x54504624

#pragma pack(push, 1)

typedef struct {
  UINT8 RomBypassVector[16];  ///< not interpreted
  UINT32 Signature;           ///< "$FPT"
  UINT32 NumberOfEntries;     ///< FPT_ENTRY records from offset 0x30
  UINT8 Reserved[24];         ///< not interpreted
} FPT_HEADER;

typedef struct {
  UINT32 Name;         ///< four ASCII characters, shorter names padded with NUL
  UINT32 Reserved0;    ///< not interpreted
  UINT32 Offset;       ///< from the first byte of the table (= of the ME region)
  UINT32 Length;       ///< bytes
  UINT8 Reserved1[16]; ///< not interpreted
} FPT_ENTRY;

//
// Partition manifest at the first byte of a partition that holds a firmware
// image. Only the vendor, the marker and the four version numbers are read;
// a caller hands over at least sizeof (SPS_MANIFEST_HEADER) readable bytes.
//
typedef struct {
  UINT8 Reserved0[0x10];
  UINT16 VendorId;        ///< 0x10: 0x8086
  UINT8 Reserved1[0x0A];
  UINT32 Signature;       ///< 0x1C: "$MN2"
  UINT8 Reserved2[4];
  UINT16 MajorNumber;     ///< 0x24
  UINT16 MinorNumber;     ///< 0x26
  UINT16 PatchNumber;     ///< 0x28
  UINT16 BuildNumber;     ///< 0x2A
} SPS_MANIFEST_HEADER;

#pragma pack(pop)

STATIC_ASSERT (sizeof (FPT_HEADER) == 0x30, "FPT_HEADER is 48 bytes");
STATIC_ASSERT (OFFSET_OF (FPT_HEADER, Signature) == 0x10, "FPT marker at 0x10");
STATIC_ASSERT (OFFSET_OF (FPT_HEADER, NumberOfEntries) == 0x14, "FPT entry count at 0x14");
STATIC_ASSERT (sizeof (FPT_ENTRY) == 0x20, "FPT_ENTRY is 32 bytes");
STATIC_ASSERT (OFFSET_OF (FPT_ENTRY, Offset) == 0x08, "entry Offset at 0x08");
STATIC_ASSERT (OFFSET_OF (FPT_ENTRY, Length) == 0x0C, "entry Length at 0x0C");
STATIC_ASSERT (sizeof (SPS_MANIFEST_HEADER) == 0x2C, "manifest fields end at 0x2C");
STATIC_ASSERT (OFFSET_OF (SPS_MANIFEST_HEADER, VendorId) == 0x10, "vendor at 0x10");
STATIC_ASSERT (OFFSET_OF (SPS_MANIFEST_HEADER, Signature) == 0x1C, "$MN2 at 0x1C");
STATIC_ASSERT (OFFSET_OF (SPS_MANIFEST_HEADER, MajorNumber) == 0x24, "major at 0x24");
STATIC_ASSERT (OFFSET_OF (SPS_MANIFEST_HEADER, BuildNumber) == 0x2A, "build at 0x2A");

#define SPS_MANIFEST_SIGNATURE SIGNATURE_32 ('$', 'M', 'N', '2')  ///< 0x324E4D24
#define SPS_MANIFEST_VENDOR_ID 0x8086

//
// Flash descriptor at the start of a full flash image: the byte at 0x16
// (FLMAP0 bits 23:16) gives the region section in 16-byte units; the ME
// region's entry is the third 32-bit entry of that section.
//
#define FLASH_DESCRIPTOR_FRBA_BYTE 0x16
#define FLASH_DESCRIPTOR_ME_REGION_ENTRY 0x08

//
// A flash region register or descriptor region entry: base and limit in
// 4 KB units. The region is in use when its base is below its limit.
//
#define FLASH_REGION_BASE(Entry) ((UINT64)((Entry) & 0x7FFFu) << 12)
#define FLASH_REGION_LIMIT(Entry) (((UINT64)(((Entry) >> 16) & 0x7FFFu) << 12) | 0xFFFu)

#define SPI_REGION_DESCRIPTOR 0
#define SPI_REGION_BIOS 1
#define SPI_REGION_ME 2
#define SPI_REGION_10GBE 11
#define SPI_REGION_COUNT 16

//
// Flash Partition Table and region info.
//

/// FptAddress = the first byte of the lowest table in Buffer (16 bytes before its marker).
EFI_STATUS EFIAPI QuorvelSearchFpt (IN VOID *Buffer, IN UINT64 Length, OUT VOID **FptAddress);

/**
  Builds RegionInfo's SubRegion array from the table in Buffer (whose first
  byte is the ME region's first byte). RegionInfo->MeRegionBase must be set.
  EFI_VOLUME_CORRUPTED when the table's entries do not fit in Buffer.
**/
EFI_STATUS EFIAPI QuorvelCreateRegionInfo (IN VOID *Buffer, IN UINT64 Length, IN OUT SPS_ME_REGION_INFO *RegionInfo);

/// Copies the first partition named Signature into SubRegion.
EFI_STATUS EFIAPI QuorvelGetSubRegionInfo (
  IN UINT32 Signature,
  IN SPS_ME_REGION_INFO *RegionInfo,
  OUT SPS_ME_SUB_REGION *SubRegion);

/// Compares Offset and Size of one partition; a missing or invalid one counts as matching.
EFI_STATUS EFIAPI QuorvelCompareSubRegion (
  IN UINT32 Signature,
  IN SPS_ME_REGION_INFO *OldInfo,
  IN SPS_ME_REGION_INFO *NewInfo,
  OUT BOOLEAN *OffsetMatch,
  OUT BOOLEAN *SizeMatch);

EFI_STATUS EFIAPI QuorvelDumpRegionInfo (IN SPS_ME_REGION_INFO *RegionInfo);

/// The versions of a manifest ("$MN2", vendor 0x8086); EFI_NOT_FOUND for anything else.
EFI_STATUS EFIAPI QuorvelGetManifestVersion (
  IN VOID *Manifest,
  OUT UINT16 *MajorNumber OPTIONAL,
  OUT UINT16 *MinorNumber OPTIONAL,
  OUT UINT16 *PatchNumber OPTIONAL,
  OUT UINT16 *BuildNumber OPTIONAL);

/// The ME region size that the descriptor of a full image gives (not a status).
UINT64 EFIAPI QuorvelGetPassedImageMeRegionSize (IN VOID *Image);

/**
  Checks that an image of ImageSize bytes from outside SMM can be read as a
  full flash image: the descriptor fields lie inside it, its ME region is in
  use and lies inside it, and (when FptAddress is given) the table found in
  it begins that ME region. Run before QuorvelGetPassedImageMeRegionSize and
  QuorvelCreateRegionInfo on such an image; they then read nothing outside.
  EFI_BAD_BUFFER_SIZE, EFI_VOLUME_CORRUPTED or EFI_NOT_FOUND otherwise.
**/
EFI_STATUS EFIAPI QuorvelCheckPassedImage (IN VOID *Image, IN UINT64 ImageSize, IN VOID *FptAddress OPTIONAL);

//
// SPI descriptor, ROM base and regions.
//

EFI_STATUS EFIAPI QuorvelGetRomBaseAddress (OUT UINT64 *RomBase);

/// ME region base and limit as linear flash offsets; 0 and 0 when unknown.
EFI_STATUS EFIAPI QuorvelGetMeRegion (OUT UINT64 *Base, OUT UINT64 *Limit);

/// Region Index (0 ... 15) as linear flash offsets, limit inclusive.
EFI_STATUS EFIAPI GetSpiRegion (IN UINT8 Index, OUT UINT64 *Base, OUT UINT64 *Limit);

/// The BIOS master's read and write permission words (bit n: region n).
EFI_STATUS EFIAPI QuorvelGetBiosMasterAccess (OUT UINT32 *Read, OUT UINT32 *Write);

/**
  Appends at Map[*Count] one entry per region in use that the BIOS master
  may not write, except the descriptor and ME regions (and the 10GbE region
  when that support is built in). The caller has room for 14 more entries.
**/
EFI_STATUS EFIAPI QuorvelBuildProtectRomMap (IN OUT SPI_PROTECT_MAP_ENTRY *Map, IN OUT UINT8 *Count);

EFI_STATUS EFIAPI QuorvelProtectDescriptorRegion (VOID);

/// Write-protects Size bytes of the ME region from the 4 KB block holding Offset.
EFI_STATUS EFIAPI QuorvelProtectMeRegion (IN UINT32 Offset, IN UINT32 Size);

//
// 10GbE region (checksum and board-data ranges) follow in their own unit.
//

EXTERN_C_END

#endif
