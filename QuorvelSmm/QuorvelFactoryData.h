/** @file
  Factory-default data and current-FPT discovery: the backup of the ME
  region's factory-default area into SMM memory and the Flash Partition
  Table that describes the ME region in the flash now.
**/
#ifndef QUORVEL_FACTORY_DATA_H_
#define QUORVEL_FACTORY_DATA_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <QuorvelContext.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// Bytes allocated behind mFactoryData (at least mFactoryDataSize while it is held).
extern UINT64 mFactoryDataAllocatedSize;

/// Bytes read at the ME region's start to find the table.
#define QUORVEL_FPT_PROBE_SIZE 0x50

/**
  Reads the factory-default area (ME region offsets 0 ... FactoryDefaultLimit - 1)
  into mFactoryData / mFactoryDataSize.
**/
EFI_STATUS EFIAPI QuorvelBackupFactoryData (IN NONCE_INFO *NonceInfo);

/**
  The current Flash Partition Table: the factory-default copy when it begins
  with the table (owned by the driver), otherwise a new SMM-pool buffer read
  from the ME region (owned by the caller). Needs the ME region opened.
**/
EFI_STATUS EFIAPI QuorvelGetCurrentFpt (OUT VOID **FptBuffer, OUT UINT64 *FptSize);

EXTERN_C_END

#endif
