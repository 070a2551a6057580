/** @file
  The host build's counterpart of the header the firmware build generates
  for the module: forced into every unit of the module (as that build does
  with its own), it gives the build setting's value. CMake passes
  QUORVEL_PCD_10GBE_SUPPORT, the value of Pcd10GbeSupport.
**/
#ifndef QUORVEL_HOST_AUTOGEN_H_
#define QUORVEL_HOST_AUTOGEN_H_

#include <Base.h>
#include <Library/PcdLib.h>

/// 10GbE region handling (restore, board-data protection, checksum); a
/// plain number, usable in #if as the generated value is.
#if QUORVEL_PCD_10GBE_SUPPORT
#define _PCD_VALUE_Pcd10GbeSupport 1U
#else
#define _PCD_VALUE_Pcd10GbeSupport 0U
#endif

#endif
