/** @file
  Base types, status codes and helper macros of the host SMM environment.

  The module is built against these definitions exactly as it would be built
  against a firmware tree's base headers: fixed-width integer types, the
  64-bit EFI_STATUS with its error bit, and the usual record helpers.
**/
#ifndef QUORVEL_PLATFORM_BASE_H_
#define QUORVEL_PLATFORM_BASE_H_

#include <stddef.h>
#include <stdint.h>

// The stand-in headers take their C linkage from the package's own macros
// (the firmware tree's headers have none).
#include "../../Include/QuorvelExternC.h"

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef char CHAR8;
typedef uint16_t CHAR16;
typedef UINT8 BOOLEAN;
typedef void VOID;

#define TRUE ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
// The UEFI calling convention of x86-64 is the default one of the PE/COFF
// firmware target, and the host's own one is used on the host.
#define EFIAPI
#define GLOBAL_REMOVE_IF_UNREFERENCED

#ifndef NULL
#define NULL ((void *)0)
#endif

#define BIT0 0x00000001u
#define BIT1 0x00000002u
#define BIT2 0x00000004u
#define BIT3 0x00000008u
#define BIT4 0x00000010u
#define BIT5 0x00000020u
#define BIT6 0x00000040u
#define BIT7 0x00000080u
#define BIT8 0x00000100u
#define BIT9 0x00000200u
#define BIT10 0x00000400u
#define BIT11 0x00000800u
#define BIT12 0x00001000u
#define BIT13 0x00002000u
#define BIT14 0x00004000u
#define BIT15 0x00008000u
#define BIT16 0x00010000u
#define BIT24 0x01000000u
#define BIT31 0x80000000u

#define SIZE_4KB 0x00001000u
#define SIZE_64KB 0x00010000u
#define SIZE_4GB 0x0000000100000000ULL

#define SIGNATURE_16(A, B) ((UINT16)((UINT8)(A) | ((UINT16)(UINT8)(B) << 8)))
#define SIGNATURE_32(A, B, C, D) \
  ((UINT32)(SIGNATURE_16 (A, B) | ((UINT32)SIGNATURE_16 (C, D) << 16)))

#define OFFSET_OF(TYPE, Field) ((UINTN)offsetof (TYPE, Field))
#define ARRAY_SIZE(Array) (sizeof (Array) / sizeof ((Array)[0]))
#define STATIC_ASSERT static_assert

/// Record that contains Field, found from the address of Field.
#define BASE_CR(Record, TYPE, Field) \
  ((TYPE *)((CHAR8 *)(Record) - OFFSET_OF (TYPE, Field)))

#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#define MAX(a, b) (((a) > (b)) ? (a) : (b))

//
// Status codes. Errors have the top bit set.
//
typedef UINTN RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;

#define MAX_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((RETURN_STATUS)(StatusCode))
#define RETURN_ERROR(StatusCode) (((INTN)(RETURN_STATUS)(StatusCode)) < 0)
#define EFI_ERROR(StatusCode) RETURN_ERROR (StatusCode)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR (1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR (2)
#define EFI_UNSUPPORTED ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR (5)
#define EFI_NOT_READY ENCODE_ERROR (6)
#define EFI_DEVICE_ERROR ENCODE_ERROR (7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR (8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR (9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR (10)
#define EFI_VOLUME_FULL ENCODE_ERROR (11)
#define EFI_NO_MEDIA ENCODE_ERROR (12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR (13)
#define EFI_NOT_FOUND ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED ENCODE_ERROR (15)
#define EFI_NO_RESPONSE ENCODE_ERROR (16)
#define EFI_NO_MAPPING ENCODE_ERROR (17)
#define EFI_TIMEOUT ENCODE_ERROR (18)
#define EFI_NOT_STARTED ENCODE_ERROR (19)
#define EFI_ALREADY_STARTED ENCODE_ERROR (20)
#define EFI_ABORTED ENCODE_ERROR (21)
#define EFI_ICMP_ERROR ENCODE_ERROR (22)
#define EFI_TFTP_ERROR ENCODE_ERROR (23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR (24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR (25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR (26)
#define EFI_CRC_ERROR ENCODE_ERROR (27)
#define EFI_END_OF_MEDIA ENCODE_ERROR (28)
#define EFI_END_OF_FILE ENCODE_ERROR (31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR (32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR (33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR (34)
#define EFI_HTTP_ERROR ENCODE_ERROR (35)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING (1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING (2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING (3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING (5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING (6)
#define EFI_WARN_RESET_REQUIRED ENCODE_WARNING (7)

#endif // QUORVEL_PLATFORM_BASE_H_
