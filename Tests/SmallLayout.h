// The small board of the update, campaign and bad-image tests: a 2 MB
// flash with a descriptor, a 1 MB ME region whose FTPR and SCA fit into an
// operational partition, and a 512 KB BIOS region.
#pragma once

#include <ImageBuilder.h>

namespace testlayout {

inline sim::ImageParams Small(bool Dual, SPS_ME_FW_VERSION Version, uint32_t Seed) {
  sim::ImageParams P;
  P.Components = {0x200000};
  P.MeSize = 0x100000;
  P.BiosSize = 0x80000;
  P.FtprSize = 0x20000;
  P.MfsSize = 0x10000;
  P.MfsbSize = 0x8000;
  P.ScaSize = 0x8000;
  P.Opr1Size = 0x30000;
  P.Opr2Size = 0x30000;
  P.WithOpr2 = Dual;
  P.RecoveryVersion = P.Opr1Version = P.Opr2Version = Version;
  P.ContentSeed = Seed;
  return P;
}

} // namespace testlayout
