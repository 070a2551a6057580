// HECI PCI functions: visibility through the CSME function-disable
// registers, D0i3, and the raw MEFS1/MEFS2 reads of HECI1.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PchPmcLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/SpsHeciChipsetLib.h>
#include <Library/SpsMeLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

//
// Per-function offsets of the function-disable registers, by function number.
//
STATIC CONST UINT32 mCsmeFunctionDisableOffset[] = { 0x600, 0x400, 0x800, 0x700, 0x300 };

/// HECI number as messages print it: function 0 is HECI1, 1 is HECI2, the rest HECI3.
STATIC INT32 HeciNumber (IN UINT32 Function)
{
  if (Function == 0) {
    return 1;
  }
  if (Function == 1) {
    return 2;
  }
  return 3;
}

VOID EFIAPI SetHeciD0i3 (IN UINT32 Function)
{
  UINTN Address;
  UINT32 BarLow;
  UINT32 BarHigh;
  UINT64 Bar;

  Address = HECI_PCI_CF8_ADDRESS (Function, 0);

  if (PciCf8Read16 (Address + R_HECI_DEVICE_ID) == 0xFFFF) {
    DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] [HECI%d]Device disabled, can't set D0I3 bit!\n", HeciNumber (Function)));
    return;
  }
  if ((PciCf8Read8 (Address + R_HECI_HIDM) & 0xFB) != 0) {
    DEBUG ((DEBUG_ERROR, "[HECI%d] HIDM is not MSI, do not set DOI3 bit!\n", HeciNumber (Function)));
    return;
  }

  BarLow = PciCf8Read32 (Address + R_HECI_BAR0_LOW);
  BarHigh = 0;
  if ((BarLow & 0x6) == 0x4) {
    BarHigh = PciCf8Read32 (Address + R_HECI_BAR0_HIGH);
  }
  BarLow &= 0xFFFFFFF0u;
  Bar = ((UINT64)BarHigh << 32) | BarLow;

  //
  // The D0i3 register is in memory space: decode it for the write only.
  //
  PciCf8Or8 (Address + R_HECI_COMMAND, (UINT8)(B_HECI_COMMAND_MSE | B_HECI_COMMAND_BME));
  if ((Bar != 0) && !((BarLow == 0xFFFFFFF0u) && (BarHigh == 0xFFFFFFFFu))) {
    MmioOr32 ((UINTN)(Bar + R_HECI_D0I3), B_HECI_D0I3);
    DEBUG ((
      DEBUG_ERROR,
      "[SPS ME CHIPSET LIB] [HECI%d] D0I3 register = %08X!\n",
      HeciNumber (Function),
      MmioRead32 ((UINTN)(Bar + R_HECI_D0I3))
      ));
  }
  PciCf8And8 (Address + R_HECI_COMMAND, (UINT8)~(B_HECI_COMMAND_MSE | B_HECI_COMMAND_BME));
}

EFI_STATUS EFIAPI SetCsmeDeviceState (IN INT32 Function, IN INT32 Enable)
{
  UINTN Register;

  if ((Function < 0) || (Function >= (INT32)ARRAY_SIZE (mCsmeFunctionDisableOffset))) {
    return EFI_INVALID_PARAMETER;
  }
  Register = CSME_FUNCTION_DISABLE_BASE + mCsmeFunctionDisableOffset[Function] + CSME_FUNCTION_DISABLE_REG;

  if (Enable == 1) {
    MmioAndThenOr32 (Register, (UINT32)~B_CSME_FUNCTION_HIDDEN, 0);
  } else {
    DEBUG ((DEBUG_INFO, "Disabling CSME device 0:22:%d\n", Function));
    if (Function == HECI1_FUNCTION) {
      DEBUG ((DEBUG_INFO, "Setting D0I3 bit for HECI%d device\n", 1));
      SetHeciD0i3 (HECI1_FUNCTION);
    }
    MmioAndThenOr32 (Register, 0xFFFFFFFFu, B_CSME_FUNCTION_HIDDEN);
  }

  //
  // The change takes effect once the read-back location has been read.
  //
  (VOID)MmioRead32 (CSME_FUNCTION_DISABLE_READ_BACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelEnableHeciDevice (VOID)
{
  if (PciCf8Read16 (HECI_PCI_CF8_ADDRESS (HECI1_FUNCTION, R_HECI_DEVICE_ID)) == 0xFFFF) {
    SetCsmeDeviceState (HECI1_FUNCTION, 1);
  }
  return EFI_SUCCESS;
}

/**
  Reads a 32-bit HECI1 configuration register. A hidden HECI1 is made
  visible for the read and hidden again (in D0i3) afterwards; a visible one
  is not touched.
**/
STATIC UINT32 HeciReadHidden32 (IN UINT32 Register)
{
  BOOLEAN WasHidden;
  UINT32 Value;

  WasHidden = (PciCf8Read16 (HECI_PCI_CF8_ADDRESS (HECI1_FUNCTION, R_HECI_DEVICE_ID)) == 0xFFFF) ? TRUE : FALSE;
  if (WasHidden) {
    SetCsmeDeviceState (HECI1_FUNCTION, 1);
  }
  Value = PciCf8Read32 (HECI_PCI_CF8_ADDRESS (HECI1_FUNCTION, Register));
  if (WasHidden) {
    SetCsmeDeviceState (HECI1_FUNCTION, 0);
  }
  return Value;
}

EFI_STATUS EFIAPI ReadMefs1 (OUT UINT32 *Value)
{
  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (PmcIsMeStatusGated ()) {
    return EFI_UNSUPPORTED;
  }
  *Value = HeciReadHidden32 (R_ME_MEFS1);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadMefs2 (OUT UINT32 *Value)
{
  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (PmcIsMeStatusGated ()) {
    return EFI_UNSUPPORTED;
  }
  *Value = HeciReadHidden32 (R_ME_MEFS2);
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: ME Firmware Status #2: 0x%08x\n", *Value));
  return EFI_SUCCESS;
}

EXTERN_C_END
