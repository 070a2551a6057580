// The input scripts the ME's MKHI answers for a boot and a whole update:
// each request the module sends (Get Firmware Version, HMRFPO_GET_STATUS,
// HMRFPO_ENABLE, HMRFPO_LOCK, HMRFPO_MERESET) takes the next record of the
// input, which keeps the ME's own answer, patches bytes of it, replaces it
// with arbitrary bytes, drops it, or lets the receive fail. The ME's state
// machine runs underneath as usual. Past the end of the input the ME answers
// for itself.
//
// The nonce field of an HMRFPO_LOCK answer is always the ME's own nonce (or
// 0 when the record asks for it): the module's nonce is then a secret the
// input cannot know, which the nonce guard needs.
//
// Scenario byte: bit 0 mode 0 instead of 2, bit 1 ApWaiting, bit 2 dual-image
// flash and image, bit 3 MEFS1 reads a fixed value (next 4 bytes), bit 4 the
// ME boots in recovery, bit 5 the caller skips the factory-default area
// (operational-region table), bit 6 HECI1 is hidden at power-on, bit 7 its
// interrupt mode is not MSI and its BAR is a 32-bit one.
// Record: op byte; op & 3: 0 keep, 1 patch ((op >> 4 & 3) + 1 pairs of
// offset and value), 2 replace (length byte, then up to 40 bytes), 3 drop;
// op & 4: the LOCK nonce field is 0; op & 8: the receive of this answer fails.
#include "FuzzSupport.h"

#include <cstring>

namespace {

void Rewrite(fuzz::Reader &In, sim::MeFirmware &Me, const sim::HeciFrame &Request,
             std::optional<std::vector<UINT8>> &Answer) {
  const uint8_t Op = In.U8();
  switch (Op & 3) {
  case 1:
    for (int I = ((Op >> 4) & 3) + 1; I > 0; --I) {
      const uint8_t At = In.U8();
      const uint8_t Value = In.U8();
      if (Answer && !Answer->empty()) (*Answer)[At % Answer->size()] = Value;
    }
    break;
  case 2: {
    const size_t Length = In.U8() % 41;
    Answer = In.Bytes(Length);
    break;
  }
  case 3:
    Answer.reset();
    break;
  default:
    break;
  }
  if (Request.Command() == sim::MkhiCommand::HmrfpoLock && Answer && Answer->size() >= 12) {
    const UINT64 Nonce = (Op & 4) ? 0 : Me.Nonce();
    std::memcpy(Answer->data() + 4, &Nonce, sizeof Nonce);
  }
  if (Op & 8) Me.FailReceives(EFI_DEVICE_ERROR, 1, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Board B(Data, Size);
  fuzz::Reader In(Data, Size);
  const uint8_t Scenario = In.U8();
  const bool Dual = (Scenario & 4) != 0;
  sim::MeFirmware &Me = B.Sim.Me.Firmware;
  B.LoadFlash(fuzz::CurrentImage(Dual));
  B.Sim.Policy.Record.ApWaiting = (Scenario >> 1) & 1;
  if (Scenario & 8) Me.Mefs1Override = In.U32();
  Me.BootInRecovery = (Scenario & 16) != 0;
  B.Sim.Me.FunctionDisable.HiddenAtPowerOn[0] = (Scenario & 64) != 0;
  if (Scenario & 128) {
    B.Sim.Me.Heci1().Hidm = 0x01;
    B.Sim.Me.Heci1().Bar64 = false;
  }
  Me.RewriteAnswer = [&](const sim::HeciFrame &Request, std::optional<std::vector<UINT8>> &Answer) {
    Rewrite(In, Me, Request, Answer);
  };
  if (B.Boot() != EFI_SUCCESS || B.Service() == nullptr) fuzz::Violation("the module did not start on the small board");

  // The ME's answers are the input (see Board::RunCheckedUpdate).
  B.RunCheckedUpdate(fuzz::NewerImage(Dual).Bytes, fuzz::CallerFor((Scenario & 32) == 0, (Scenario & 1) ? 0 : 2),
                     fuzz::Board::MeAnswers::FromInput);
  Me.RewriteAnswer = nullptr;
  return 0;
}
