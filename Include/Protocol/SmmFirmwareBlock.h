/** @file
  SMM firmware-block service: reads, erases and writes the SPI flash by
  memory-mapped address (ROM base + linear offset).
  Outside the module; the module relies on the member slots below.
**/
#ifndef QUORVEL_PROTOCOL_SMM_FIRMWARE_BLOCK_H_
#define QUORVEL_PROTOCOL_SMM_FIRMWARE_BLOCK_H_

#include <Uefi.h>

EXTERN_C_BEGIN

#define SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID \
  { 0x2970687c, 0x618c, 0x4de5, { 0xb8, 0xf9, 0x6c, 0x75, 0x76, 0xdc, 0xa8, 0x3d } }

extern EFI_GUID gSmmFwBlockServiceProtocolGuid;

EXTERN_C_END

#endif
