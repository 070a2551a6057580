/** @file
  SPI flash access through the SMM firmware-block service: read, erase and
  write by memory-mapped address (ROM base + linear offset), each request
  tried up to QUORVEL_SPI_ATTEMPTS times.
**/
#ifndef QUORVEL_SPI_ACCESS_H_
#define QUORVEL_SPI_ACCESS_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <Protocol/SmmFirmwareBlock.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// Calls of the service per request, with no wait between them.
#define QUORVEL_SPI_ATTEMPTS 100

/// The located service; located once, on first use.
extern SMM_FW_BLOCK_SERVICE_PROTOCOL *mSmmFwBlockService;

/// Erases from Address; *Size on return is what the service covered.
EFI_STATUS EFIAPI QuorvelSpiErase (IN UINT64 Address, IN OUT UINT64 *Size);

/// Reads *Size bytes at Address + Offset into Buffer (SMM memory).
EFI_STATUS EFIAPI QuorvelSpiRead (IN UINT64 Address, IN UINT64 Offset, IN OUT UINT64 *Size, OUT VOID *Buffer);

/// Programs *Size bytes from Buffer into erased flash at Address.
EFI_STATUS EFIAPI QuorvelSpiWrite (IN UINT64 Address, IN OUT UINT64 *Size, IN VOID *Buffer);

EXTERN_C_END

#endif
