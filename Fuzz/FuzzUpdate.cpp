// The input is the new flash image of a whole mode-2 update (cut, or padded
// with 0xFF, to the size of the board's flash), driven by the platform's
// flash-update caller: the protect map, SetNewImage, every row of the upgrade
// table the caller's first ME-region range selects (erase and write of every
// partition, the fault-tolerant copies, both lock verifications) and Finish.
// The board's flash holds the dual-image layout when the input names an
// OPR2 partition, the single-image layout otherwise.
//
// The image's first two bytes are reserved descriptor bytes that neither the
// module nor the caller reads; they choose the run. Byte 0, bit 0 set (as in
// a built image): the caller starts at the ME region's first block
// (whole-region table); clear: it skips the factory-default area
// (operational-region table). Bit 1 set (as in a built image): the ME accepts
// any region at its locks (see Board::AcceptEveryRegion); clear: it checks
// what was written. Bit 2 clear: the policy allows downgrades. Bit 3 clear:
// ApWaiting. Byte 1: unless 0xFF (as in a built image), the module's erase or
// write of that number fails for good.
#include "FuzzSupport.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Board B(Data, Size);
  const sim::FlashImage &Current = fuzz::CurrentImage(fuzz::NamesOpr2(Data, Size, 0x20000));
  const uint8_t Choice = Size == 0 ? 0xFF : Data[0];
  const uint8_t Failing = Size < 2 ? 0xFF : Data[1];
  B.LoadFlash(Current);
  B.Sim.Policy.Record.AllowDowngrade = (Choice & 4) ? 0 : 1;
  B.Sim.Policy.Record.ApWaiting = (Choice & 8) ? 0 : 1;
  if (B.Boot() != EFI_SUCCESS || B.Service() == nullptr) fuzz::Violation("the module did not start on the small board");

  if ((Choice & 2) != 0) B.AcceptEveryRegion();
  if (Failing != 0xFF) B.FailModuleFlashCalls(Failing);
  const bool Whole = (Choice & 1) != 0;
  B.RunCheckedUpdate(fuzz::AsFlashImage(Data, Size, Current.Bytes.size()),
                     fuzz::CallerFor(Whole));
  return 0;
}
