/** @file
  Busy waits. On the host each wait advances the virtual clock.
**/
#ifndef QUORVEL_PLATFORM_TIMER_LIB_H_
#define QUORVEL_PLATFORM_TIMER_LIB_H_

#include <Base.h>

EXTERN_C_BEGIN

UINTN EFIAPI MicroSecondDelay (IN UINTN MicroSeconds);
UINTN EFIAPI NanoSecondDelay (IN UINTN NanoSeconds);

EXTERN_C_END

#endif
