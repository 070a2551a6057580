// The input is the 10GbE controller's NVM image in flash region 11: it
// overwrites the region (two 64 KB banks of a valid image) from its first
// byte for as many bytes as it has, so a short input changes the header and
// pointer words and keeps the rest. Start-up restores the first bank from
// the second when its header is gone and enters the per-board ranges that the
// image's pointer words give into the protect map; the flash-update caller
// then rewrites region 11 from a new image (another valid NVM image) around
// those ranges, in mode 0, and Finish puts the header words and the software
// checksum right. The update's properties are checked afterwards (see
// Board::RunCheckedUpdate).
//
// Only a module built with 10GbE support has any of this; the replay skips
// and the libFuzzer binary refuses to run without it.
#include "FuzzSupport.h"

#include <TenGbeNvm.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kRegionBase = 0x20000;

sim::ImageParams WithNvm(sim::ImageParams P, const sim::TenGbeParams &Nvm) {
  P.ExtraRegions.push_back(sim::TenGbeNvm::Region(kRegionBase, Nvm));
  return P;
}

const sim::FlashImage &CurrentBoard() {
  static const sim::FlashImage Image =
      sim::ImageBuilder::Build(WithNvm(fuzz::SmallParams(false, fuzz::CurrentVersion(), 1), sim::TenGbeParams{}));
  return Image;
}

const sim::FlashImage &NewBoard() {
  static const sim::FlashImage Image = [] {
    sim::TenGbeParams Nvm;
    Nvm.BoardSeed = 2;
    Nvm.ContentSeed = 2;
    return sim::ImageBuilder::Build(WithNvm(fuzz::SmallParams(false, fuzz::NewerVersion(), 77), Nvm));
  }();
  return Image;
}

} // namespace

extern "C" int QuorvelFuzzTargetUnavailable() { return QUORVEL_10GBE_SUPPORT ? 0 : 1; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (QuorvelFuzzTargetUnavailable()) {
    std::fprintf(stderr, "this build's module has no 10GbE support (configure with -DQUORVEL_10GBE_SUPPORT=ON)\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Board B(Data, Size);
  const sim::FlashImage &Base = CurrentBoard();
  const sim::ImageLayout::Region *Gbe = Base.Layout.FindRegion(11);
  B.LoadFlash(Base, Gbe->Base, Gbe->Size, Data, Size, false);
  if (B.Boot() != EFI_SUCCESS || B.Service() == nullptr) fuzz::Violation("the module did not start on the small board");
  B.AcceptEveryRegion();

  // The update judged as the other whole-update targets judge theirs: the
  // 10GbE board data kept, the region and its repairs as expected.
  B.RunCheckedUpdate(NewBoard().Bytes, fuzz::CallerFor(true, 0));
  return 0;
}
