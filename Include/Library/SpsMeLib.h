/** @file
  ME firmware status registers MEFS1 and MEFS2 (HECI1 configuration space)
  and their decoding: SPS mode, recovery, initialisation wait.
**/
#ifndef QUORVEL_SPS_ME_LIB_H_
#define QUORVEL_SPS_ME_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// Configuration offsets of the status registers in HECI1 (0:22.0).
#define R_ME_MEFS1 0x40
#define R_ME_MEFS2 0x48

/// MEFS1, the first ME firmware status register.
typedef union {
  struct {
    UINT32 CurrentState : 4;           ///< [3:0]
    UINT32 ManufacturingMode : 1;      ///< [4]
    UINT32 FptBad : 1;                 ///< [5] FPT or factory defaults bad
    UINT32 OperatingState : 3;         ///< [8:6]
    UINT32 InitComplete : 1;           ///< [9]
    UINT32 RecoveryBupLoadFault : 1;   ///< [10]
    UINT32 UpdateInProgress : 1;       ///< [11]
    UINT32 ErrorCode : 4;              ///< [15:12]
    UINT32 OperatingMode : 4;          ///< [19:16]
    UINT32 MeResetCount : 4;           ///< [23:20]
    UINT32 FdrVerificationStatus : 1;  ///< [24]
    UINT32 Reserved : 7;               ///< [31:25]
  } Bits;
  UINT32 Uint32;
} SPS_MEFS1;

STATIC_ASSERT (sizeof (SPS_MEFS1) == 4, "MEFS1 is 32 bits");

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
