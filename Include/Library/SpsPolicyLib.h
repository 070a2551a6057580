/** @file
  SPS policy snapshot and getters, and the CMOS upgraded flag.
**/
#ifndef QUORVEL_SPS_POLICY_LIB_H_
#define QUORVEL_SPS_POLICY_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <SpsPolicy.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// Value written to CMOS to tell early boot that the ME firmware was upgraded.
#define SPS_ME_UPGRADED_FLAG 0xF1

EFI_STATUS EFIAPI SmmSpsPolicyLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI SpsPolicyNotify (IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI GetSpsPolicy (OUT SPS_POLICY_PROTOCOL **Policy);

BOOLEAN EFIAPI GetUpgradedFlagEnable (VOID);
BOOLEAN EFIAPI GetMeHmrfpoEnable (VOID);
BOOLEAN EFIAPI GetMeHmrfpoLock (VOID);
UINT8 EFIAPI GetQuorvelSupport (VOID);
UINT8 EFIAPI GetProtectDescriptorRegion (VOID);
UINT8 EFIAPI GetProtectMeRegion (VOID);
EFI_STATUS EFIAPI GetFallbackFactoryDefaultLimit (OUT UINT32 *Value);
EFI_STATUS EFIAPI GetFallbackFactoryDefaultLimitDual (OUT UINT32 *Value);
UINT8 EFIAPI GetApWaiting (VOID);
UINT8 EFIAPI GetAllowDowngrade (VOID);
UINT8 EFIAPI GetMeInitTimeout (VOID);
EFI_STATUS EFIAPI StoreUpgradedFlagToCmos (VOID);

EXTERN_C_END

#endif
