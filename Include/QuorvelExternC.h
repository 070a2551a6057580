/** @file
  C linkage for the module's C++ units.

  The module is C++ compiled with the firmware tree's C headers, which carry
  no linkage of their own: every unit includes this header first and wraps
  the firmware headers, its own declarations and its definitions in
  EXTERN_C_BEGIN ... EXTERN_C_END, so that the symbols it defines and calls
  are the plain C names the firmware libraries and the build's generated
  entry code use.
**/
#ifndef QUORVEL_EXTERN_C_H_
#define QUORVEL_EXTERN_C_H_

#ifndef EXTERN_C_BEGIN
#ifdef __cplusplus
#define EXTERN_C_BEGIN extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C_BEGIN
#define EXTERN_C_END
#endif
#endif

#endif
