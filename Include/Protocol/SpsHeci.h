/** @file
  SPS HECI protocol (SMM): send, receive and reset of MKHI messages.
  Outside the module; the module relies on the member offsets below and on
  the status each member returns.
**/
#ifndef QUORVEL_PROTOCOL_SPS_HECI_H_
#define QUORVEL_PROTOCOL_SPS_HECI_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define SPS_SMM_HECI_PROTOCOL_GUID \
  { 0xf3e43ef7, 0x6db6, 0x496f, { 0xbf, 0x06, 0xee, 0xd8, 0x37, 0xc6, 0x1b, 0x6a } }

/// Host and ME client addresses of MKHI traffic.
#define SPS_HECI_MKHI_HOST_ADDRESS 0x00
#define SPS_HECI_MKHI_ME_ADDRESS 0x07

/**
  Receives one message. Blocking is 0 or 1; Length is the buffer size in
  bytes on entry and the received length on return.
**/
typedef EFI_STATUS (EFIAPI *SPS_HECI_READ_MESSAGE) (
  IN UINT32 Blocking,
  OUT UINT8 *Buffer,
  IN OUT UINT32 *Length);

/// Sends one message of Length bytes from HostAddress to ME client MeAddress.
typedef EFI_STATUS (EFIAPI *SPS_HECI_SEND_MESSAGE) (
  IN UINT8 *Message,
  IN UINT32 Length,
  IN UINT8 HostAddress,
  IN UINT8 MeAddress);

/// Resets the HECI interface.
typedef EFI_STATUS (EFIAPI *SPS_HECI_RESET) (VOID);

typedef struct {
  VOID *Reserved;                  ///< 0x00: not used by this module
  SPS_HECI_READ_MESSAGE ReadMsg;   ///< 0x08
  SPS_HECI_SEND_MESSAGE SendMsg;   ///< 0x10
  SPS_HECI_RESET ResetHeci;        ///< 0x18
} SPS_SMM_HECI_PROTOCOL;

STATIC_ASSERT (OFFSET_OF (SPS_SMM_HECI_PROTOCOL, ReadMsg) == 0x08, "receive member at 0x08");
STATIC_ASSERT (OFFSET_OF (SPS_SMM_HECI_PROTOCOL, SendMsg) == 0x10, "send member at 0x10");
STATIC_ASSERT (OFFSET_OF (SPS_SMM_HECI_PROTOCOL, ResetHeci) == 0x18, "reset member at 0x18");

extern EFI_GUID gSpsSmmHeciProtocolGuid;

EXTERN_C_END

#endif
