/** @file
  RAS notify protocol: the platform's SMM error handling tells the ME about
  RAS events through it.
**/
#ifndef QUORVEL_PROTOCOL_SPS_RAS_NOTIFY_H_
#define QUORVEL_PROTOCOL_SPS_RAS_NOTIFY_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define SPS_RAS_NOTIFY_PROTOCOL_GUID \
  { 0xb0aab2cf, 0xd7ec, 0x4d4c, { 0xa6, 0xce, 0x39, 0x73, 0x8d, 0x0a, 0x29, 0xb4 } }

typedef EFI_STATUS (EFIAPI *SPS_RAS_NOTIFY) (IN UINT32 NotificationType);

typedef struct {
  SPS_RAS_NOTIFY RasNotify;
} SPS_RAS_NOTIFY_PROTOCOL;

STATIC_ASSERT (sizeof (SPS_RAS_NOTIFY_PROTOCOL) == 8, "RAS notify instance is 8 bytes");

extern EFI_GUID gSpsRasNotifyProtocolGuid;

EXTERN_C_END

#endif
