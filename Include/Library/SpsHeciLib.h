/** @file
  SMM HECI transport (SPS HECI protocol wrappers) and the MKHI message layer:
  Get Firmware Version and the HMRFPO group (ENABLE, LOCK, GET_STATUS,
  MERESET). All messages go from host address 0 to ME client 7.
**/
#ifndef QUORVEL_SPS_HECI_LIB_H_
#define QUORVEL_SPS_HECI_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <SpsMeFwVersion.h>
#include <Protocol/SpsHeci.h>
EXTERN_C_END

EXTERN_C_BEGIN

//
// MKHI groups and commands.
//
#define MKHI_GEN_GROUP_ID 0xFF
#define MKHI_HMRFPO_GROUP_ID 0x05

#define MKHI_GEN_GET_FW_VERSION_CMD 0x02
#define MKHI_HMRFPO_MERESET_CMD 0x00
#define MKHI_HMRFPO_ENABLE_CMD 0x01
#define MKHI_HMRFPO_LOCK_CMD 0x02
#define MKHI_HMRFPO_GET_STATUS_CMD 0x03

/// Bit 15 of the header: set in responses.
#define MKHI_IS_RESPONSE BIT15

//
// Whole headers. A response is accepted only when its header equals the
// expected constant: same group and command, IsResponse set, upper 16 bits 0.
//
#define MKHI_GET_FW_VERSION_REQUEST_HEADER 0x000002FFu
#define MKHI_HMRFPO_MERESET_REQUEST_HEADER 0x00000005u
#define MKHI_HMRFPO_MERESET_RESPONSE_HEADER 0x00008005u
#define MKHI_HMRFPO_ENABLE_REQUEST_HEADER 0x00000105u
#define MKHI_HMRFPO_ENABLE_RESPONSE_HEADER 0x00008105u
#define MKHI_HMRFPO_LOCK_REQUEST_HEADER 0x00000205u
#define MKHI_HMRFPO_LOCK_RESPONSE_HEADER 0x00008205u
#define MKHI_HMRFPO_GET_STATUS_REQUEST_HEADER 0x00000305u
#define MKHI_HMRFPO_GET_STATUS_RESPONSE_HEADER 0x00008305u

/// HmrfpoStatus values of HMRFPO_GET_STATUS.
#define HMRFPO_STATUS_DISABLED 0
#define HMRFPO_STATUS_LOCKED 1
#define HMRFPO_STATUS_ENABLED 2

/// Result byte of HMRFPO_ENABLE, HMRFPO_LOCK and HMRFPO_MERESET: accepted.
#define HMRFPO_RESULT_SUCCESS 0

#pragma pack(push, 1)

typedef union {
  UINT32 Data;
  struct {
    UINT32 GroupId : 8;
    UINT32 Command : 7;
    UINT32 IsResponse : 1;
    UINT32 Reserved : 8;
    UINT32 HeaderResult : 8;
  } Fields;
} MKHI_MESSAGE_HEADER;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
} GEN_GET_FW_VERSION;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
  SPS_ME_FW_VERSION OperationImage1Version;
  SPS_ME_FW_VERSION RecoveryImageVersion;
  SPS_ME_FW_VERSION OperationImage2Version;
} GEN_GET_FW_VERSION_ACK;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
  UINT64 Nonce;
} MKHI_HMRFPO_ENABLE;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
  UINT32 FactoryDefaultBase;
  UINT32 FactoryDefaultLimit;
  UINT8 Result;
  UINT8 Reserved[3];
} MKHI_HMRFPO_ENABLE_RESPONSE;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
} MKHI_HMRFPO_LOCK;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
  UINT64 Nonce;
  UINT32 FactoryDefaultBase;
  UINT32 FactoryDefaultLimit;
  UINT8 Result;
  UINT8 Reserved[3];
} MKHI_HMRFPO_LOCK_RESPONSE;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
} MKHI_HMRFPO_GET_STATUS;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
  UINT8 HmrfpoStatus;
  UINT8 Reserved[3];
} MKHI_HMRFPO_GET_STATUS_RESPONSE;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
  UINT64 Nonce;
} MKHI_HMRFPO_MERESET;

typedef struct {
  MKHI_MESSAGE_HEADER Header;
  UINT8 Result;
  UINT8 Reserved[3];
} MKHI_HMRFPO_MERESET_RESPONSE;

#pragma pack(pop)

STATIC_ASSERT (sizeof (MKHI_MESSAGE_HEADER) == 4, "MKHI header is 4 bytes");
STATIC_ASSERT (sizeof (GEN_GET_FW_VERSION) == 4, "Get Firmware Version request is 4 bytes");
STATIC_ASSERT (sizeof (GEN_GET_FW_VERSION_ACK) == 28, "Get Firmware Version response is 28 bytes");
STATIC_ASSERT (OFFSET_OF (GEN_GET_FW_VERSION_ACK, OperationImage1Version) == 4, "OperationImage1Version at 4");
STATIC_ASSERT (OFFSET_OF (GEN_GET_FW_VERSION_ACK, RecoveryImageVersion) == 12, "RecoveryImageVersion at 12");
STATIC_ASSERT (OFFSET_OF (GEN_GET_FW_VERSION_ACK, OperationImage2Version) == 20, "OperationImage2Version at 20");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_ENABLE) == 12, "HMRFPO_ENABLE request is 12 bytes");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_ENABLE, Nonce) == 4, "ENABLE Nonce at 4");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_ENABLE_RESPONSE) == 16, "HMRFPO_ENABLE response is 16 bytes");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_ENABLE_RESPONSE, FactoryDefaultBase) == 4, "ENABLE base at 4");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_ENABLE_RESPONSE, FactoryDefaultLimit) == 8, "ENABLE limit at 8");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_ENABLE_RESPONSE, Result) == 12, "ENABLE Result at 12");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_LOCK) == 4, "HMRFPO_LOCK request is 4 bytes");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_LOCK_RESPONSE) == 24, "HMRFPO_LOCK response is 24 bytes");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_LOCK_RESPONSE, Nonce) == 4, "LOCK Nonce at 4");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_LOCK_RESPONSE, FactoryDefaultBase) == 12, "LOCK base at 12");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_LOCK_RESPONSE, FactoryDefaultLimit) == 16, "LOCK limit at 16");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_LOCK_RESPONSE, Result) == 20, "LOCK Result at 20");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_GET_STATUS) == 4, "HMRFPO_GET_STATUS request is 4 bytes");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_GET_STATUS_RESPONSE) == 8, "HMRFPO_GET_STATUS response is 8 bytes");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_GET_STATUS_RESPONSE, HmrfpoStatus) == 4, "HmrfpoStatus at 4");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_MERESET) == 12, "HMRFPO_MERESET request is 12 bytes");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_MERESET, Nonce) == 4, "MERESET Nonce at 4");
STATIC_ASSERT (sizeof (MKHI_HMRFPO_MERESET_RESPONSE) == 8, "HMRFPO_MERESET response is 8 bytes");
STATIC_ASSERT (OFFSET_OF (MKHI_HMRFPO_MERESET_RESPONSE, Result) == 4, "MERESET Result at 4");

//
// Transport.
//

/// The located SPS HECI protocol; NULL until the first successful locate.
extern SPS_SMM_HECI_PROTOCOL *mSpsHeciProtocol;

/// Locates the SPS HECI protocol once; later calls return EFI_SUCCESS at once.
EFI_STATUS EFIAPI SpsHeciGetProtocol (VOID);

/**
  Sends one message through the SPS HECI protocol.
  EFI_INVALID_LANGUAGE for a NULL Message, EFI_NOT_STARTED when the protocol
  cannot be located, the protocol's error otherwise.
**/
EFI_STATUS EFIAPI SpsHeciSendMsg (IN UINT8 *Message, IN UINT32 Length, IN UINT8 HostAddress, IN UINT8 MeAddress);

/**
  Receives one message. EFI_INVALID_LANGUAGE for a NULL Buffer or Length or
  a Blocking value above 1, EFI_NOT_STARTED without the protocol.
**/
EFI_STATUS EFIAPI SpsHeciReadMsg (IN UINT32 Blocking, OUT UINT8 *Buffer, IN OUT UINT32 *Length);

/// Resets the HECI interface.
EFI_STATUS EFIAPI SpsHeciReset (VOID);

//
// MKHI messages.
//

/// The three firmware versions, in response order (24 bytes at Versions).
EFI_STATUS EFIAPI HeciGetFwVersion (OUT SPS_ME_FW_VERSION *Versions);

/**
  HMRFPO_ENABLE. EFI_SUCCESS means a well-formed response came back; whether
  the ME agreed is in Result.
**/
EFI_STATUS EFIAPI HeciHmrfpoEnable (
  IN UINT64 Nonce,
  OUT UINT32 *FactoryDefaultBase OPTIONAL,
  OUT UINT32 *FactoryDefaultLimit OPTIONAL,
  OUT UINT8 *Result OPTIONAL);

/**
  HMRFPO_LOCK. Nonce is in/out: 0 in recovery first sends a preliminary
  lock and waits for the ME to return to normal; a well-formed response
  overwrites it with the ME's nonce.
**/
EFI_STATUS EFIAPI HeciHmrfpoLock (
  IN OUT UINT64 *Nonce,
  OUT UINT32 *FactoryDefaultBase OPTIONAL,
  OUT UINT32 *FactoryDefaultLimit OPTIONAL,
  OUT UINT8 *Result OPTIONAL);

/// HMRFPO_GET_STATUS: 0 disabled, 1 locked, 2 enabled.
EFI_STATUS EFIAPI HeciHmrfpoGetStatus (OUT UINT8 *HmrfpoStatus OPTIONAL);

/// HMRFPO_MERESET (Pre-DID reset). Always a success status.
EFI_STATUS EFIAPI HeciHmrfpoMeReset (IN UINT64 Nonce);

EXTERN_C_END

#endif
