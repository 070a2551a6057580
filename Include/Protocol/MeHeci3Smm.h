/** @file
  ME HECI3 SMM protocol: carries RAS_NOTIFY to the ME.
  Outside the module; the module relies on the member offsets below, the
  argument order and the statuses the two members return.
**/
#ifndef QUORVEL_PROTOCOL_ME_HECI3_SMM_H_
#define QUORVEL_PROTOCOL_ME_HECI3_SMM_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define ME_HECI3_SMM_PROTOCOL_GUID \
  { 0x69735520, 0xda83, 0x444a, { 0x93, 0xdc, 0xbd, 0xdd, 0x59, 0xe5, 0x91, 0x82 } }

/// Selector value both members receive by address for RAS_NOTIFY traffic.
#define ME_HECI3_SMM_RAS_SELECTOR 5

typedef struct _ME_HECI3_SMM_PROTOCOL ME_HECI3_SMM_PROTOCOL;

/**
  Sends the whole frame in Request (HECI header included) and fills Response
  with the ME's answer. Request and Response may be the same buffer. Length
  holds the size of Response on entry and the length of the answer on return.
  A negative status means the exchange failed.
**/
typedef EFI_STATUS (EFIAPI *ME_HECI3_SMM_REQUEST) (
  IN ME_HECI3_SMM_PROTOCOL *This,
  IN UINT32 *Selector,
  IN VOID *Request,
  OUT VOID *Response,
  IN OUT UINT32 *Length);

/// Ends the exchange started by Heci3Request with the same selector.
typedef EFI_STATUS (EFIAPI *ME_HECI3_SMM_RELEASE) (
  IN ME_HECI3_SMM_PROTOCOL *This,
  IN UINT32 *Selector);

struct _ME_HECI3_SMM_PROTOCOL {
  VOID *Reserved[6];                  ///< 0x00-0x28: not used by this module
  ME_HECI3_SMM_RELEASE Heci3Release;  ///< 0x30
  VOID *Reserved38;                   ///< 0x38: not used by this module
  ME_HECI3_SMM_REQUEST Heci3Request;  ///< 0x40
};

STATIC_ASSERT (OFFSET_OF (ME_HECI3_SMM_PROTOCOL, Heci3Release) == 0x30, "release member at 0x30");
STATIC_ASSERT (OFFSET_OF (ME_HECI3_SMM_PROTOCOL, Heci3Request) == 0x40, "request member at 0x40");

extern EFI_GUID gMeHeci3SmmProtocolGuid;

EXTERN_C_END

#endif
