/** @file
  UEFI and PI SMM types of the host environment: GUIDs, handles, events,
  the boot-services and SMM-services tables the module calls through.

  Only the services the module uses are in the tables; the host platform
  fills every member.
**/
#ifndef QUORVEL_PLATFORM_UEFI_H_
#define QUORVEL_PLATFORM_UEFI_H_

#include <Base.h>

EXTERN_C_BEGIN

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;

#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16

#define EVT_NOTIFY_SIGNAL 0x00000200u

typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

typedef VOID (EFIAPI *EFI_EVENT_NOTIFY) (IN EFI_EVENT Event, IN VOID *Context);

typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL) (
  IN EFI_GUID *Protocol,
  IN VOID *Registration OPTIONAL,
  OUT VOID **Interface);

typedef EFI_STATUS (EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE) (
  IN OUT EFI_HANDLE *Handle,
  IN EFI_GUID *Protocol,
  IN EFI_INTERFACE_TYPE InterfaceType,
  IN VOID *Interface);

typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL) (
  IN EFI_MEMORY_TYPE PoolType,
  IN UINTN Size,
  OUT VOID **Buffer);

typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL) (IN VOID *Buffer);

typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT_EX) (
  IN UINT32 Type,
  IN EFI_TPL NotifyTpl,
  IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
  IN CONST VOID *NotifyContext OPTIONAL,
  IN CONST EFI_GUID *EventGroup OPTIONAL,
  OUT EFI_EVENT *Event);

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
} EFI_TABLE_HEADER;

/// Boot services: the members the module and its libraries call.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

typedef struct {
  UINT32 Revision;
} EFI_RUNTIME_SERVICES;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
} EFI_SYSTEM_TABLE;

/// SMM services table: the members the module calls.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
} EFI_SMM_SYSTEM_TABLE2;

EXTERN_C_END

#endif // QUORVEL_PLATFORM_UEFI_H_
