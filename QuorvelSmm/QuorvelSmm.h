/** @file
  Driver core of QuorvelSmm: entry, context, protocol members, protect map
  and upgrade-table engine. Topic headers beside this one declare the flash
  access, HMRFPO sequencing, upgrade steps, 10GbE and RAS units.
**/
#ifndef QUORVEL_SMM_H_
#define QUORVEL_SMM_H_

#include <Uefi.h>
#include <QuorvelContext.h>

EXTERN_C_BEGIN

EFI_STATUS EFIAPI QuorvelSmmEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI InitializeQuorvelSupportContext (IN QUORVEL_SUPPORT_CONTEXT *Context);

EXTERN_C_END

#endif
