/** @file
  HMRFPO sequencing: the policy gates, three attempts with pauses, the
  region-open bookkeeping and the ME reset with its waits.
**/
#ifndef QUORVEL_HMRFPO_H_
#define QUORVEL_HMRFPO_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <QuorvelContext.h>
EXTERN_C_END

EXTERN_C_BEGIN

#define QUORVEL_HMRFPO_ATTEMPTS 3
#define QUORVEL_HMRFPO_ENABLE_PAUSE_US 500
#define QUORVEL_HMRFPO_LOCK_PAUSE_US 5000
/// After MERESET: up to 5000 polls, 1 ms apart, for the ME to be back in normal state.
#define QUORVEL_MERESET_RECOVERY_POLLS 5000
#define QUORVEL_MERESET_RECOVERY_POLL_US 1000

/**
  Opens the ME region (HMRFPO_ENABLE) with Nonce. Out receives the
  factory-default bounds and Result of the last attempt; its Nonce is left
  alone. EFI_WRITE_PROTECTED after three failed attempts.
**/
EFI_STATUS EFIAPI QuorvelHmrfpoEnable (IN UINT64 Nonce, OUT NONCE_INFO *Out);

/**
  Locks the ME region and lets the ME verify it (HMRFPO_LOCK). Out receives
  the nonce, the factory-default bounds and Result of the last attempt.
  EFI_NOT_READY after three failed attempts.
**/
EFI_STATUS EFIAPI QuorvelHmrfpoLock (OUT NONCE_INFO *Out);

/**
  QuorvelHmrfpoLock for a verification: the lock counts only once the ME
  has left recovery, as it does when it boots its operational image from
  the verified region. An ME that still reports recovery 5 s after a lock
  answered with success has only locked (an ME that came up in recovery
  answers a lock that follows a refused one so): EFI_NOT_READY.
**/
EFI_STATUS EFIAPI QuorvelHmrfpoLockAndVerify (OUT NONCE_INFO *Out);

/**
  Resets the ME (HMRFPO_MERESET), waits for its initialisation and for it
  to be back in normal state. EFI_TIMEOUT when it is not normal after 5 s
  (still resetting, initialising or in recovery).
**/
EFI_STATUS EFIAPI QuorvelHmrfpoMeReset (IN UINT64 Nonce);

EXTERN_C_END

#endif
