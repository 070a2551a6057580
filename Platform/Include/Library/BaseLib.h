/** @file
  Base library: the non-local jump through which a driver's entry returns.
**/
#ifndef QUORVEL_PLATFORM_BASE_LIB_H_
#define QUORVEL_PLATFORM_BASE_LIB_H_

#include <Base.h>

EXTERN_C_BEGIN

/// What SetJump saves and LongJump restores on x86-64: the registers that a
/// call preserves (under either calling convention), the stack pointer, the
/// return address, the SSE control and status word and XMM6 to XMM15.
typedef struct {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT64 MxCsr;
  UINT8 XmmBuffer[160];
} BASE_LIBRARY_JUMP_BUFFER;

#define BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT 8

/**
  Saves the caller's context in JumpBuffer and returns 0. A later LongJump
  with the same buffer returns here a second time, with its Value.
**/
UINTN EFIAPI SetJump (OUT BASE_LIBRARY_JUMP_BUFFER *JumpBuffer) __attribute__ ((returns_twice));

/**
  Restores the context that SetJump saved in JumpBuffer, so that SetJump
  returns Value, which must not be 0. The frames in between are abandoned.
**/
VOID EFIAPI LongJump (IN BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, IN UINTN Value) __attribute__ ((noreturn));

EXTERN_C_END

#endif
