/** @file
  PCH PMC library: the gate that keeps the ME status registers untouched.
**/
#ifndef QUORVEL_PCH_PMC_LIB_H_
#define QUORVEL_PCH_PMC_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// PMC register at PWRM base + 0x12C; bit 15 set = do not touch the HECI status registers.
#define R_PMC_PWRM_ME_GATE 0x12C
#define B_PMC_PWRM_ME_GATE BIT15

/// TRUE when the gate bit is set; FALSE also when no PWRM base can be had.
BOOLEAN EFIAPI PmcIsMeStatusGated (VOID);

EXTERN_C_END

#endif
