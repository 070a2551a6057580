/** @file
  Build settings: a fixed setting is the value its AutoGen header defines.
**/
#ifndef QUORVEL_PLATFORM_PCD_LIB_H_
#define QUORVEL_PLATFORM_PCD_LIB_H_

#define FixedPcdGetBool(TokenName) _PCD_VALUE_##TokenName

#endif
