/** @file
  HECI PCI functions (0:22.0 to 0:22.4): visibility through the CSME
  function-disable registers, D0i3, and keeping HECI1 usable for the driver.
**/
#ifndef QUORVEL_SPS_HECI_CHIPSET_LIB_H_
#define QUORVEL_SPS_HECI_CHIPSET_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define HECI_PCI_BUS 0
#define HECI_PCI_DEVICE 22
#define HECI1_FUNCTION 0

/// Legacy configuration address of HECI function Fn, register Reg.
#define HECI_PCI_CF8_ADDRESS(Fn, Reg) (0xB0000u + (((UINT32)(Fn) & 7u) << 12) + (UINT32)(Reg))

#define R_HECI_DEVICE_ID 0x02
#define R_HECI_COMMAND 0x04
#define R_HECI_BAR0_LOW 0x10
#define R_HECI_BAR0_HIGH 0x14
#define R_HECI_HIDM 0xA0
#define R_HECI_D0I3 0x800  ///< offset from BAR0, memory space

#define B_HECI_COMMAND_MSE BIT1
#define B_HECI_COMMAND_BME BIT2
#define B_HECI_D0I3 BIT2

/// CSME function-disable registers: base + per-function offset + 0x1C; bit 8 = hidden.
#define CSME_FUNCTION_DISABLE_BASE 0xFDBA0000u
#define CSME_FUNCTION_DISABLE_REG 0x1Cu
#define B_CSME_FUNCTION_HIDDEN BIT8
/// Read after every change of a function-disable register.
#define CSME_FUNCTION_DISABLE_READ_BACK 0xFDC73418u

/**
  Makes a HECI function visible (Enable = 1) or hides it (any other value;
  HECI1 is put into D0i3 first). Functions outside 0..4 are left alone.
**/
EFI_STATUS EFIAPI SetCsmeDeviceState (IN INT32 Function, IN INT32 Enable);

/// Sets the D0i3 bit of a HECI function when it is visible and uses MSI.
VOID EFIAPI SetHeciD0i3 (IN UINT32 Function);

/// Leaves HECI1 visible. Always EFI_SUCCESS.
EFI_STATUS EFIAPI QuorvelEnableHeciDevice (VOID);

EXTERN_C_END

#endif
