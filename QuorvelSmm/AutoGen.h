/** @file
  Build-time settings of the module.
**/
#ifndef QUORVEL_AUTOGEN_H_
#define QUORVEL_AUTOGEN_H_

#include <Base.h>

#ifndef PCD_10GBE_SUPPORT
#define PCD_10GBE_SUPPORT 0
#endif

/// 10GbE region handling (restore, board-data protection, checksum).
#define _PCD_VALUE_Pcd10GbeSupport ((BOOLEAN)(PCD_10GBE_SUPPORT != 0))

#define FixedPcdGetBool(TokenName) _PCD_VALUE_##TokenName

#endif
