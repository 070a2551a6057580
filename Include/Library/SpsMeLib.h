/** @file
  ME firmware status registers MEFS1 and MEFS2 (HECI1 configuration space)
  and their decoding: SPS mode, recovery, initialisation wait.
**/
#ifndef QUORVEL_SPS_ME_LIB_H_
#define QUORVEL_SPS_ME_LIB_H_

#include <Uefi.h>

EXTERN_C_BEGIN

/// Configuration offsets of the status registers in HECI1 (0:22.0).
#define R_ME_MEFS1 0x40
#define R_ME_MEFS2 0x48

//
// MEFS1 fields.
//
#define MEFS1_CURRENT_STATE(v) ((UINT32)(v) & 0xFu)
#define MEFS1_MANUFACTURING_MODE(v) (((UINT32)(v) >> 4) & 0x1u)
#define MEFS1_FPT_BAD(v) (((UINT32)(v) >> 5) & 0x1u)
#define MEFS1_OPERATING_STATE(v) (((UINT32)(v) >> 6) & 0x7u)
#define MEFS1_INIT_COMPLETE(v) (((UINT32)(v) >> 9) & 0x1u)
#define MEFS1_RECOVERY_BUP_LOAD_FAULT(v) (((UINT32)(v) >> 10) & 0x1u)
#define MEFS1_UPDATE_IN_PROGRESS(v) (((UINT32)(v) >> 11) & 0x1u)
#define MEFS1_ERROR_CODE(v) (((UINT32)(v) >> 12) & 0xFu)
#define MEFS1_OPERATING_MODE(v) (((UINT32)(v) >> 16) & 0xFu)
#define MEFS1_ME_RESET_COUNT(v) (((UINT32)(v) >> 20) & 0xFu)
#define MEFS1_FDR_VERIFICATION_STATUS(v) (((UINT32)(v) >> 24) & 0x1u)
#define MEFS1_RESERVED(v) (((UINT32)(v) >> 25) & 0x7Fu)

/// MEFS2 [10:8]: why the ME runs its recovery image.
#define MEFS2_RECOVERY_CAUSE(v) (((UINT32)(v) >> 8) & 0x7u)

//
// CurrentState values.
//
#define ME_STATE_RESET 0
#define ME_STATE_INIT 1
#define ME_STATE_RECOVERY 2
#define ME_STATE_NORMAL 5

//
// OperatingMode values and the modes GetSpsMeMode reports.
//
#define ME_OPERATING_MODE_CLIENT 0
#define ME_OPERATING_MODE_DEBUG 2
#define ME_OPERATING_MODE_SPS 15
#define ME_OPERATING_MODE_NOT_SPS 255

//
// ErrorCode values.
//
#define ME_ERROR_CODE_NONE 0
#define ME_ERROR_CODE_UNCATEGORIZED 1
#define ME_ERROR_CODE_DISABLED 2
#define ME_ERROR_CODE_IMAGE_INVALID 3

/// Raw MEFS1 read (inside the hidden-device bracket, behind the PMC gate).
EFI_STATUS EFIAPI ReadMefs1 (OUT UINT32 *Value);

/// Raw MEFS2 read; logs the value.
EFI_STATUS EFIAPI ReadMefs2 (OUT UINT32 *Value);

/// MEFS1 for the rest of the driver; in recovery also logs the MEFS2 cause.
EFI_STATUS EFIAPI GetMeFwStatus (OUT UINT32 *Value);

/// 0 client, 2 debug, 15 SPS, 255 anything else.
EFI_STATUS EFIAPI GetSpsMeMode (OUT UINT32 *Mode);

/**
  Polls MEFS1.InitComplete once per millisecond up to the policy's
  MeInitTimeout (2 seconds when unset). EFI_TIMEOUT when it never sets;
  an ME error code is stored in ErrorCode either way.
**/
EFI_STATUS EFIAPI WaitMeInitComplete (OUT UINT8 *InitComplete, OUT UINT8 *ErrorCode);

EXTERN_C_END

#endif
