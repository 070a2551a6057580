/** @file
  RAS notify protocol: RAS_NOTIFY requests from the platform's SMM error
  handling to the ME, over the ME HECI3 SMM protocol.
**/
#ifndef QUORVEL_SPS_RAS_NOTIFY_H_
#define QUORVEL_SPS_RAS_NOTIFY_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <Protocol/MeHeci3Smm.h>
#include <Protocol/SpsRasNotify.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// ME client that takes RAS_NOTIFY, and the host side of the exchange.
#define RAS_NOTIFY_ME_ADDRESS 0x22
#define RAS_NOTIFY_HOST_ADDRESS 0x00

#define RAS_NOTIFY_CMD 3

/// Bytes of the frame after the HECI header.
#define RAS_NOTIFY_PAYLOAD_LENGTH 10

/// Whole HECI header of a request: client 0x22, host 0, 10 bytes, complete.
#define RAS_NOTIFY_REQUEST_HEADER                 \
  ((UINT32)RAS_NOTIFY_ME_ADDRESS                  \
   | ((UINT32)RAS_NOTIFY_HOST_ADDRESS << 8)       \
   | ((UINT32)RAS_NOTIFY_PAYLOAD_LENGTH << 16)    \
   | BIT31)

STATIC_ASSERT (RAS_NOTIFY_REQUEST_HEADER == 0x800A0022u, "RAS_NOTIFY header");

/// Status byte of a RAS_NOTIFY response.
#define RAS_NOTIFY_STATUS_SUCCESS 0
#define RAS_NOTIFY_STATUS_INVALID_NONCE 1
#define RAS_NOTIFY_STATUS_REJECTED 2

#pragma pack(push, 1)

typedef union {
  UINT32 Data;
  struct {
    UINT32 MeAddress : 8;
    UINT32 HostAddress : 8;
    UINT32 Length : 9;
    UINT32 Reserved : 6;
    UINT32 MessageComplete : 1;
  } Fields;
} HECI_MESSAGE_HEADER;

typedef struct {
  HECI_MESSAGE_HEADER Header;
  UINT8 Command;
  UINT64 Nonce;
  UINT8 NotificationType;
} RAS_NOTIFY_REQ;

typedef struct {
  HECI_MESSAGE_HEADER Header;  ///< not examined
  UINT8 Command;               ///< not examined
  UINT64 Nonce;                ///< echoed by the ME
  UINT8 Status;
} RAS_NOTIFY_RSP;

/// One buffer carries the request and receives the response.
typedef union {
  RAS_NOTIFY_REQ Req;
  RAS_NOTIFY_RSP Rsp;
} RAS_NOTIFY_HECI_MSG;

#pragma pack(pop)

STATIC_ASSERT (sizeof (HECI_MESSAGE_HEADER) == 4, "HECI header is 4 bytes");
STATIC_ASSERT (sizeof (RAS_NOTIFY_REQ) == 14, "RAS_NOTIFY request is 14 bytes");
STATIC_ASSERT (sizeof (RAS_NOTIFY_RSP) == 14, "RAS_NOTIFY response is 14 bytes");
STATIC_ASSERT (sizeof (RAS_NOTIFY_HECI_MSG) == 14, "RAS_NOTIFY frame is 14 bytes");
STATIC_ASSERT (OFFSET_OF (RAS_NOTIFY_REQ, Command) == 4, "Command at 4");
STATIC_ASSERT (OFFSET_OF (RAS_NOTIFY_REQ, Nonce) == 5, "Nonce at 5");
STATIC_ASSERT (OFFSET_OF (RAS_NOTIFY_REQ, NotificationType) == 13, "NotificationType at 13");
STATIC_ASSERT (OFFSET_OF (RAS_NOTIFY_RSP, Nonce) == 5, "response Nonce at 5");
STATIC_ASSERT (OFFSET_OF (RAS_NOTIFY_RSP, Status) == 13, "Status at 13");

/// Nonce carried by every RAS_NOTIFY request; set once at installation. Secret: never printed.
extern UINT64 mRasNotifyNonce;

/// Stores Nonce and publishes the RAS notify protocol when the HECI3 protocol exists and Nonce is not 0.
EFI_STATUS EFIAPI InstallSpsRasNotifyProtocol (IN UINT64 Nonce);

/// Finds the ME HECI3 SMM protocol; only in SMM.
EFI_STATUS EFIAPI GetHeci3 (OUT ME_HECI3_SMM_PROTOCOL **Heci3);

/// The protocol member: sends RAS_NOTIFY with the low 8 bits of NotificationType and checks the answer.
EFI_STATUS EFIAPI RasNotify (IN UINT32 NotificationType);

EXTERN_C_END

#endif
