// The input is the ME region of the flash the board boots from (cut, or
// padded with 0xFF, to the region's size). The ME boots from it and reports
// the versions and factory-default bounds it finds; start-up reads them; a
// mode-2 update with a valid newer image then saves the factory-default data,
// finds the current $FPT (in that copy or in the flash), builds the current
// region info from it and erases and writes the partitions where that layout
// places them. The newer image has OPR2 when the input names one.
//
// The region's first two bytes (reserved, read by neither the module nor
// the ME) choose the run. Byte 0, bit 0 clear (as in a built image): the
// whole-region table; set: the operational-region table. Bit 1 clear: once
// booted from the input, the ME accepts any region at its locks (see
// Board::AcceptEveryRegion); set: it checks what the update wrote. Bit 2 set:
// the policy allows downgrades. Bit 3 set: ApWaiting. Byte 1: unless 0 (as in
// a built image), the module's erase or write number byte 1 - 1 fails for
// good.
#include "FuzzSupport.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Board B(Data, Size);
  const bool Dual = fuzz::NamesOpr2(Data, Size, 0x1000);
  const sim::FlashImage &Base = fuzz::CurrentImage(Dual);
  const uint8_t Choice = Size == 0 ? 0 : Data[0];
  const uint8_t Failing = Size < 2 ? 0 : Data[1];
  B.LoadFlash(Base, Base.Layout.MeBase, Base.Layout.MeSize, Data, Size);
  B.Sim.Policy.Record.AllowDowngrade = (Choice >> 2) & 1;
  B.Sim.Policy.Record.ApWaiting = (Choice >> 3) & 1;
  B.Boot();
  if (B.Service() == nullptr) return 0;

  if ((Choice & 2) == 0) B.AcceptEveryRegion();
  if (Failing != 0) B.FailModuleFlashCalls(Failing - 1u);
  const bool Whole = (Choice & 1) == 0;
  B.RunCheckedUpdate(fuzz::NewerImage(Dual).Bytes, fuzz::CallerFor(Whole));
  return 0;
}
