/** @file
  ME HECI3 SMM protocol: carries RAS_NOTIFY to the ME.
  Outside the module; the module relies on the member offsets below.
**/
#ifndef QUORVEL_PROTOCOL_ME_HECI3_SMM_H_
#define QUORVEL_PROTOCOL_ME_HECI3_SMM_H_

#include <Uefi.h>

EXTERN_C_BEGIN

#define ME_HECI3_SMM_PROTOCOL_GUID \
  { 0x69735520, 0xda83, 0x444a, { 0x93, 0xdc, 0xbd, 0xdd, 0x59, 0xe5, 0x91, 0x82 } }

extern EFI_GUID gMeHeci3SmmProtocolGuid;

EXTERN_C_END

#endif
