// PCH PMC library: the gate bit in the power-management register space.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PchCycleDecodingLib.h>
#include <Library/PchPmcLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

BOOLEAN EFIAPI PmcIsMeStatusGated (VOID)
{
  UINT32 PchPwrmBase;

  PchPwrmBase = 0;
  (VOID)PchPwrmBaseGet (&PchPwrmBase);
  ASSERT (PchPwrmBase != 0);
  if (PchPwrmBase == 0) {
    return FALSE;
  }
  return ((MmioRead32 ((UINTN)PchPwrmBase + R_PMC_PWRM_ME_GATE) & B_PMC_PWRM_ME_GATE) != 0) ? TRUE : FALSE;
}

EXTERN_C_END
