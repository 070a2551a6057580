/** @file
  BUILD-ONLY stand-in for the platform's PCH reference instance of
  PchCycleDecodingLib: QuorvelPkg.dsc links it so that the package builds
  alone. A platform replaces it with its PCH package's instance, which knows
  where its own PCH keeps the power-management base.

  This one reads it where the PCH generations the module serves keep it:
  offset 0x48 of the PMC at PCI 0:31:2, low 16 bits clear.
**/
#include <Uefi.h>
#include <Library/PciExpressLib.h>
#include <Library/PchCycleDecodingLib.h>

#define PMC_PCI_DEVICE    31
#define PMC_PCI_FUNCTION  2
#define R_PMC_PWRMBASE    0x48
#define B_PMC_PWRMBASE    0xFFFF0000u

EFI_STATUS
EFIAPI
PchPwrmBaseGet (
  OUT UINT32  *Address
  )
{
  UINTN  Pmc;

  if (Address == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Pmc = PCI_EXPRESS_LIB_ADDRESS (0, PMC_PCI_DEVICE, PMC_PCI_FUNCTION, 0);
  if (PciExpressRead16 (Pmc) == 0xFFFF) {
    return EFI_UNSUPPORTED;
  }

  *Address = PciExpressRead32 (Pmc + R_PMC_PWRMBASE) & B_PMC_PWRMBASE;
  return EFI_SUCCESS;
}
