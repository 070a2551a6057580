/** @file
  SPS HECI protocol (SMM): send, receive and reset of MKHI messages.
  Outside the module; the module relies on the member offsets below.
**/
#ifndef QUORVEL_PROTOCOL_SPS_HECI_H_
#define QUORVEL_PROTOCOL_SPS_HECI_H_

#include <Uefi.h>

EXTERN_C_BEGIN

#define SPS_SMM_HECI_PROTOCOL_GUID \
  { 0xf3e43ef7, 0x6db6, 0x496f, { 0xbf, 0x06, 0xee, 0xd8, 0x37, 0xc6, 0x1b, 0x6a } }

extern EFI_GUID gSpsSmmHeciProtocolGuid;

EXTERN_C_END

#endif
