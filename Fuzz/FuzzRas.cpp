// The input sets how the ME's RAS client answers RAS_NOTIFY over HECI3 and
// which notifications the RAS code sends: the status byte, the nonce echoed
// (the nonce sent with some bits flipped), a short or long answer, a failing
// HECI3 request, a start-up without a nonce or without the HECI3 protocol.
// Besides the common guards, every request must be released exactly once.
//
// Flags byte: bit 0 status override (1 byte), bit 1 echoed nonce (8 bytes,
// XORed into the nonce; never leaving its low 32 bits alone), bit 2 answer
// length (1 byte), bit 3 failing requests (status, times, after: 3 bytes),
// bit 4 the ME never answers HMRFPO_LOCK (no nonce), bit 5 no HECI3 protocol.
// Then up to 32 notification types of 4 bytes each.
#include "FuzzSupport.h"

#include <Protocol/SpsRasNotify.h>

namespace {

constexpr EFI_STATUS kStatuses[] = {EFI_DEVICE_ERROR, EFI_TIMEOUT,           EFI_NOT_READY,   EFI_ABORTED,
                                    EFI_UNSUPPORTED,  EFI_BUFFER_TOO_SMALL,  EFI_WARN_BUFFER_TOO_SMALL,
                                    EFI_SUCCESS};

void CheckPeer(const sim::MeHeci3 &Peer) {
  if (Peer.UnbalancedReleases() != 0) fuzz::Violation("a HECI3 release without a request");
  if (Peer.RequestsWhileHeld() != 0) fuzz::Violation("a HECI3 request while the previous one was not released");
  if (Peer.Held()) fuzz::Violation("a HECI3 request was never released");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Board B(Data, Size);
  fuzz::Reader In(Data, Size);
  const uint8_t Flags = In.U8();
  sim::MeHeci3 &Peer = B.Sim.Heci3;
  if (Flags & 1) Peer.StatusOverride = In.U8();
  if (Flags & 2) {
    uint64_t Flip = In.U64();
    if (static_cast<uint32_t>(Flip) == 0) Flip |= 1;
    Peer.EchoNonce = Flip;  // made relative to the nonce below, once it exists
  }
  if (Flags & 4) Peer.ResponseLength = In.U8();
  if (Flags & 8) {
    const EFI_STATUS Status = kStatuses[In.U8() % (sizeof kStatuses / sizeof kStatuses[0])];
    const int Times = In.U8() % 4;
    const int After = In.U8() % 4;
    Peer.FailRequests(Status, Times == 3 ? -1 : Times, After);
  }
  if (Flags & 16) B.Sim.Me.Firmware.Inject(sim::MkhiCommand::HmrfpoLock, {sim::MeFirmware::Fault::Kind::NoReply, 0, -1});
  Peer.InstallProtocol = (Flags & 32) == 0;
  B.LoadFlash(fuzz::CurrentImage());
  if (B.Boot() != EFI_SUCCESS || B.Service() == nullptr) fuzz::Violation("the module did not start on the small board");
  if (Peer.EchoNonce) Peer.EchoNonce = *Peer.EchoNonce ^ B.Sim.Me.Firmware.Nonce();
  CheckPeer(Peer);

  EFI_GUID Guid = SPS_RAS_NOTIFY_PROTOCOL_GUID;
  auto *Ras = static_cast<SPS_RAS_NOTIFY_PROTOCOL *>(B.Sim.Machine.SmmProtocols.Find(Guid));
  for (int I = 0; I < 32 && !In.Empty() && Ras != nullptr; ++I) {
    Ras->RasNotify(static_cast<UINT32>(In.U32()));
    CheckPeer(Peer);
  }
  B.FlushLog();
  B.CheckPool("the notifications");
  return 0;
}
