/** @file
  SMM firmware-block service: reads, erases and writes the SPI flash by
  memory-mapped address (ROM base + linear offset).
  Outside the module; the module relies on the member slots below: a table
  of 64-bit members of which it calls slots 1 to 3.
**/
#ifndef QUORVEL_PROTOCOL_SMM_FIRMWARE_BLOCK_H_
#define QUORVEL_PROTOCOL_SMM_FIRMWARE_BLOCK_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID \
  { 0x2970687c, 0x618c, 0x4de5, { 0xb8, 0xf9, 0x6c, 0x75, 0x76, 0xdc, 0xa8, 0x3d } }

typedef struct _SMM_FW_BLOCK_SERVICE_PROTOCOL SMM_FW_BLOCK_SERVICE_PROTOCOL;

/// Reads *Size bytes of the flash at Address + Offset into Buffer.
typedef EFI_STATUS (EFIAPI *SMM_FW_BLOCK_READ) (
  IN SMM_FW_BLOCK_SERVICE_PROTOCOL *This,
  IN UINT64 Address,
  IN UINT64 Offset,
  IN OUT UINT64 *Size,
  OUT VOID *Buffer);

/// Programs *Size bytes from Buffer into erased flash at Address.
typedef EFI_STATUS (EFIAPI *SMM_FW_BLOCK_WRITE) (
  IN SMM_FW_BLOCK_SERVICE_PROTOCOL *This,
  IN UINT64 Address,
  IN OUT UINT64 *Size,
  IN VOID *Buffer);

/// Erases the range of *Size bytes starting at Address.
typedef EFI_STATUS (EFIAPI *SMM_FW_BLOCK_ERASE) (
  IN SMM_FW_BLOCK_SERVICE_PROTOCOL *This,
  IN UINT64 Address,
  IN OUT UINT64 *Size);

/// On return *Size holds the number of bytes the call covered.
struct _SMM_FW_BLOCK_SERVICE_PROTOCOL {
  UINT64 Reserved;            ///< slot 0: not called
  SMM_FW_BLOCK_READ Read;     ///< slot 1
  SMM_FW_BLOCK_WRITE Write;   ///< slot 2
  SMM_FW_BLOCK_ERASE Erase;   ///< slot 3
};

STATIC_ASSERT (OFFSET_OF (SMM_FW_BLOCK_SERVICE_PROTOCOL, Read) == 0x08, "Read in slot 1");
STATIC_ASSERT (OFFSET_OF (SMM_FW_BLOCK_SERVICE_PROTOCOL, Write) == 0x10, "Write in slot 2");
STATIC_ASSERT (OFFSET_OF (SMM_FW_BLOCK_SERVICE_PROTOCOL, Erase) == 0x18, "Erase in slot 3");

extern EFI_GUID gSmmFwBlockServiceProtocolGuid;

EXTERN_C_END

#endif
