// The input is the flash descriptor: its first 4 KB become the first 4 KB of
// the board's flash (cut, or padded with 0xFF), and the SPI controller
// latches its descriptor records, flash regions and master permissions from
// them at power-on. Start-up derives the ROM base, the ME region and the
// protect map from the registers and, when the option byte asks for it,
// write-protects the descriptor and the factory-default area. The flash-update
// caller then runs an update with a valid newer image.
//
// Option byte (the input's byte 4096, 0 when absent): bit 0 protect the
// descriptor region, bit 1 protect the factory-default area, bit 2 mode 0
// instead of mode 2, bit 3 the caller skips the factory-default area
// (operational-region table), bit 4 the ME accepts any region at its locks
// (see Board::AcceptEveryRegion).
#include "FuzzSupport.h"


namespace {
constexpr size_t kDescriptorSize = 0x1000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Board B(Data, Size);
  const sim::FlashImage &Base = fuzz::CurrentImage();
  const uint8_t Options = Size > kDescriptorSize ? Data[kDescriptorSize] : 0;
  B.LoadFlash(Base, 0, kDescriptorSize, Data, Size);
  B.Sim.Policy.Record.ProtectDescriptorRegion = Options & 1;
  B.Sim.Policy.Record.ProtectMeRegion = (Options >> 1) & 1;
  B.Boot();
  if (B.Service() == nullptr) return 0;

  if (Options & 16) B.AcceptEveryRegion();
  B.RunCaller(fuzz::NewerImage().Bytes, fuzz::CallerFor((Options & 8) == 0, (Options & 4) ? 0 : 2));
  B.FlushLog();
  B.CheckPool("Finish");
  return 0;
}
