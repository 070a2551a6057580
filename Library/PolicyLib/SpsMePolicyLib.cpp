// Policy getters with their defaults, and the CMOS upgraded flag.
#include <QuorvelExternC.h>

// Answers single questions about the SPS policy by fetching the shared record through GetSpsPolicy
// on each call and returning one field of it. Nothing is cached here: until the record can be
// found, callers get the fallback or an error, and a later call may give the real value.
// StoreUpgradedFlagToCmos is the one routine that changes hardware state, using the ports and
// offset named in the same record.
EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/SpsPolicyLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

BOOLEAN EFIAPI GetUpgradedFlagEnable (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;

  // A missing record reads as FALSE, so the caller cannot tell "no policy yet" from "disabled".
  if (EFI_ERROR (GetSpsPolicy (&Policy))) {
    return FALSE;
  }
  return (Policy->UpgradedFlagEnable != 0) ? TRUE : FALSE;
}

BOOLEAN EFIAPI GetMeHmrfpoEnable (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;
  BOOLEAN Setting;

  if (EFI_ERROR (GetSpsPolicy (&Policy))) {
    return FALSE;
  }
  Setting = (Policy->MeFeatures.Bits.MeHmrfpoEnable != 0) ? TRUE : FALSE;
  DEBUG ((DEBUG_INFO, "[SPS ME POLICY LIB] INFO: ME HMRFPO ENABLE setting: 0x%x\n", Setting));
  return Setting;
}

BOOLEAN EFIAPI GetMeHmrfpoLock (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;
  BOOLEAN Setting;

  if (EFI_ERROR (GetSpsPolicy (&Policy))) {
    return FALSE;
  }
  Setting = (Policy->MeFeatures.Bits.MeHmrfpoLock != 0) ? TRUE : FALSE;
  DEBUG ((DEBUG_INFO, "[SPS ME POLICY LIB] INFO: ME HMRFPO LOCK setting: 0x%x\n", Setting));
  return Setting;
}

UINT8 EFIAPI GetQuorvelSupport (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;

  // 0 stands both for a missing record and for a field that holds 0; the other UINT8 getters that
  // fall back to 0 share this.
  return EFI_ERROR (GetSpsPolicy (&Policy)) ? 0 : Policy->QuorvelSupport;
}

UINT8 EFIAPI GetProtectDescriptorRegion (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;

  return EFI_ERROR (GetSpsPolicy (&Policy)) ? 0 : Policy->ProtectDescriptorRegion;
}

UINT8 EFIAPI GetProtectMeRegion (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;

  return EFI_ERROR (GetSpsPolicy (&Policy)) ? 0 : Policy->ProtectMeRegion;
}

// Unlike the byte getters, this passes on the status of GetSpsPolicy, so a limit of 0 stays
// distinct from a missing record. On an error *Value is not written.
EFI_STATUS EFIAPI GetFallbackFactoryDefaultLimit (OUT UINT32 *Value)
{
  EFI_STATUS Status;
  SPS_POLICY_PROTOCOL *Policy;

  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = GetSpsPolicy (&Policy);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *Value = Policy->FallbackFactoryDefaultLimit;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFallbackFactoryDefaultLimitDual (OUT UINT32 *Value)
{
  EFI_STATUS Status;
  SPS_POLICY_PROTOCOL *Policy;

  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = GetSpsPolicy (&Policy);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *Value = Policy->FallbackFactoryDefaultLimitDual;
  return EFI_SUCCESS;
}

UINT8 EFIAPI GetApWaiting (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;

  return EFI_ERROR (GetSpsPolicy (&Policy)) ? 0 : Policy->ApWaiting;
}

UINT8 EFIAPI GetAllowDowngrade (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;

  return EFI_ERROR (GetSpsPolicy (&Policy)) ? 0 : Policy->AllowDowngrade;
}

UINT8 EFIAPI GetMeInitTimeout (VOID)
{
  SPS_POLICY_PROTOCOL *Policy;
  UINT8 Timeout;

  if (EFI_ERROR (GetSpsPolicy (&Policy))) {
    // The fallback is a named marker rather than 0, which lets callers compare against it.
    return SPS_POLICY_ME_INIT_TIMEOUT_UNSET;
  }
  Timeout = Policy->MeInitTimeout;
  DEBUG ((DEBUG_INFO, "[SPS ME POLICY LIB] INFO: ME initializing timeout value: 0x%x(sec.)\n", Timeout));
  return Timeout;
}

// Does not consult GetUpgradedFlagEnable; whether to store the flag is the caller's decision.
EFI_STATUS EFIAPI StoreUpgradedFlagToCmos (VOID)
{
  EFI_STATUS Status;
  SPS_POLICY_PROTOCOL *Policy;
  UINT8 IndexPort;
  UINT8 DataPort;
  UINT8 Offset;

  Status = GetSpsPolicy (&Policy);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  IndexPort = Policy->CmosIndexPort;
  DataPort = Policy->CmosDataPort;
  Offset = Policy->CmosOffset;
  DEBUG ((DEBUG_INFO, "[SPS ME POLICY LIB] INFO: CMOS Index Port: 0x%02x\n", IndexPort));
  DEBUG ((DEBUG_INFO, "                          CMOS Data  Port: 0x%02x\n", DataPort));
  DEBUG ((DEBUG_INFO, "                          CMOS Offset    : 0x%02x\n", Offset));
  // 0x7F is the last offset accepted; 0x80 is refused before either port is written.
  if (Offset > 0x7F) {
    DEBUG ((DEBUG_ERROR, "[SPS ME POLICY LIB] ERROR: Offset of SPS ME upgraded flag is invalid, unsupported!\n"));
    return EFI_INVALID_PARAMETER;
  }
  // The index write selects the CMOS cell that the following data write lands in, so these two
  // must stay in this order with no other CMOS access between them.
  IoWrite8 (IndexPort, Offset);
  IoWrite8 (DataPort, SPS_ME_UPGRADED_FLAG);
  DEBUG ((DEBUG_INFO, "[SPS ME POLICY LIB] INFO: Store SPS ME upgraded flag to CMOS\n"));
  return EFI_SUCCESS;
}

EXTERN_C_END
