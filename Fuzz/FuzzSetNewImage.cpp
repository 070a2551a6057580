// The input is a new image handed to SetNewImage: the $FPT search, the copy
// into SMRAM, the ME region size from the image's descriptor, the region-info
// build and its dump. With ApWaiting set, the first rows of the mode-2 table
// follow, one per Update call (previous-update check, region opening, the
// current layout, the version check against the new image's manifests), and
// Finish drops the upgrade.
#include "FuzzSupport.h"

#include <algorithm>

namespace {
// Rows 0 to 3 of the whole-region table: everything before the first erase,
// so that the lock in Finish finds the flash as it was.
constexpr int kUpdateCalls = 4;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Board B(Data, Size);
  B.LoadFlash(fuzz::CurrentImage());
  B.Sim.Policy.Record.ApWaiting = 1;
  if (B.Boot() != EFI_SUCCESS || B.Service() == nullptr) fuzz::Violation("the module did not start on the small board");
  SMM_QUORVEL_SUPPORT_PROTOCOL *S = B.Service();

  // The caller's buffer, exactly the input's size.
  std::vector<uint8_t> Image(Data, Data + Size);
  EFI_STATUS Status = S->SetNewImage(S, Image.empty() ? nullptr : Image.data(), Image.size());
  // From here on the module works on its copy only.
  std::fill(Image.begin(), Image.end(), 0xA5);

  if (!EFI_ERROR(Status)) {
    S->SetUpgradeMode(S, 2);
    const uint64_t MeBase = B.Sim.Flash.RomBase() + fuzz::CurrentImage().Layout.MeBase;
    for (int I = 0; I < kUpdateCalls; ++I) {
      if (S->Update(S, MeBase, 0x1000) != EFI_NOT_READY) break;
    }
  }
  S->Finish(S);
  B.FlushLog();
  B.CheckPool("Finish");
  return 0;
}
