/*
 * Plays the ME's side of a HECI3 exchange: static entry points find the owning object from the
 * protocol pointer and pass the call to Request or Release. A request is recorded first, then goes
 * through the hold, selector, injected fault, header and length checks in that order before
 * command and nonce decide the status byte. Held_ ties the two calls together, set by a request
 * and cleared by a release with the right selector. Both draw from one counter, so their records
 * can be merged in call order.
 */
#include "MeHeci3.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

EFI_GUID kMeHeci3Guid = ME_HECI3_SMM_PROTOCOL_GUID;

constexpr UINT32 kHeaderBytes = 4;
/// Header of a frame between ME client 0x22 and host 0 with 10 payload bytes, complete.
constexpr UINT32 kRasHeader = 0x800A0022u;
/// Command byte of the answer: the request's command with the response bit.
constexpr UINT8 kAnswerCommand = 0x80 | MeHeci3::kCommand;

// Yields zero when the bytes end too early, so the record accessors also work on a request refused
// before its frame was copied. The memcpy allows unaligned fields such as the nonce at offset 5.
template <typename T> T LoadAt(const std::vector<UINT8> &Bytes, size_t Offset) {
  T V{};
  if (Bytes.size() >= Offset + sizeof(T)) std::memcpy(&V, Bytes.data() + Offset, sizeof(T));
  return V;
}

} // namespace

// --- records ------------------------------------------------------------------------
UINT32 Heci3RequestRecord::Header() const { return LoadAt<UINT32>(Frame, 0); }
UINT8 Heci3RequestRecord::Command() const { return LoadAt<UINT8>(Frame, 4); }
UINT64 Heci3RequestRecord::Nonce() const { return LoadAt<UINT64>(Frame, 5); }
UINT8 Heci3RequestRecord::NotificationType() const { return LoadAt<UINT8>(Frame, 13); }

// --- construction and power ---------------------------------------------------------
MeHeci3::MeHeci3(PlatformLinks &Links) : Links_(Links) {
  Instance_.Protocol.Heci3Release = ProtocolRelease;
  Instance_.Protocol.Heci3Request = ProtocolRequest;
  Instance_.Owner = this;
}

MeHeci3::~MeHeci3() {
  // A machine that outlives this peer must not hand its interface out any more.
  if (Machine_ != nullptr && Machine_->SmmProtocols.Find(kMeHeci3Guid) == &Instance_.Protocol) {
    Machine_->SmmProtocols.Remove(kMeHeci3Guid);
  }
}

void MeHeci3::PowerOn(host::HostMachine &Machine) {
  Machine_ = &Machine;
  ClearObservations();
  Held_ = false;
  if (InstallProtocol) InstallHeci3Protocol();
}

void MeHeci3::InstallHeci3Protocol() {
  // An interface already registered under this GUID stays in place, which makes repeated calls
  // harmless.
  if (Machine_ == nullptr || Machine_->SmmProtocols.Find(kMeHeci3Guid) != nullptr) return;
  EFI_HANDLE Handle = nullptr;
  Machine_->SmmProtocols.Install(&Handle, kMeHeci3Guid, &Instance_.Protocol);
}

UINT64 MeHeci3::ExpectedNonce() const { return Links_.MeNonce ? Links_.MeNonce() : Nonce; }

void MeHeci3::ClearFaults() { Fault_ = {}; }

// Held_ is left alone: clearing in mid-exchange must not turn the pending release into an
// unbalanced one.
void MeHeci3::ClearObservations() {
  Requests_.clear();
  Releases_.clear();
  Notifications_.clear();
  Seq_ = 0;
  UnbalancedReleases_ = 0;
  RequestsWhileHeld_ = 0;
}

uint64_t MeHeci3::NowUs() const { return Machine_ ? Machine_->Clock.NowUs() : 0; }

// With Times = 2 and After = 1, the first call passes, the next two fail and later ones pass. A
// negative Times is not counted down, so it fails until the fault is replaced or cleared.
bool MeHeci3::TakeFault(EFI_STATUS &Status) {
  if (Fault_.Times == 0) return false;
  if (Fault_.After > 0) {
    --Fault_.After;
    return false;
  }
  if (Fault_.Times > 0) --Fault_.Times;
  Status = Fault_.Status;
  return true;
}

// --- the protocol members -------------------------------------------------------------
EFI_STATUS EFIAPI MeHeci3::ProtocolRequest(ME_HECI3_SMM_PROTOCOL *This, UINT32 *Selector, VOID *Request,
                                           VOID *Response, UINT32 *Length) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast relies on Protocol being the first member of Interface, so both share one address.
  return reinterpret_cast<Interface *>(This)->Owner->Request(Selector, Request, Response, Length);
}

EFI_STATUS EFIAPI MeHeci3::ProtocolRelease(ME_HECI3_SMM_PROTOCOL *This, UINT32 *Selector) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Interface *>(This)->Owner->Release(Selector);
}

EFI_STATUS MeHeci3::Request(UINT32 *Selector, const VOID *Request, VOID *Response, UINT32 *Length) {
  if (Selector == nullptr || Request == nullptr || Response == nullptr || Length == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Requests_.emplace_back();
  Heci3RequestRecord &R = Requests_.back();
  R.Seq = Seq_++;
  R.AtUs = NowUs();
  R.Selector = *Selector;
  R.LengthIn = *Length;
  R.SameBuffer = Request == Response;

  // Copies *Length into the record, so a path that changes the length must do so before calling
  // this.
  auto Finish = [&](EFI_STATUS Status) {
    R.Result = Status;
    R.LengthOut = *Length;
    return Status;
  };

  // Every request that reached the interface waits for its release.
  if (Held_) {
    ++RequestsWhileHeld_;
    return Finish(EFI_NOT_READY);
  }
  Held_ = true;
  if (*Selector != kSelector) return Finish(EFI_INVALID_PARAMETER);

  EFI_STATUS FaultStatus = EFI_SUCCESS;
  if (TakeFault(FaultStatus)) return Finish(FaultStatus);

  // The header says who the frame is for and how long it is; a frame that
  // is not a RAS_NOTIFY-sized frame for the RAS client gets no answer.
  const UINT8 *In = static_cast<const UINT8 *>(Request);
  // Only the header is read until it proves the frame has 4 + 10 = 14 bytes; a shorter request is
  // not read past its header.
  R.Frame.assign(In, In + kHeaderBytes);
  if (R.Header() != kRasHeader) return Finish(EFI_TIMEOUT);
  R.Frame.assign(In, In + kFrameLength);

  if (*Length < kFrameLength) {
    *Length = kFrameLength;
    return Finish(EFI_BUFFER_TOO_SMALL);
  }

  UINT8 Status = kStatusDone;
  if (R.Command() != kCommand) {
    Status = kStatusUnknownCommand;
  } else {
    UINT64 Expected = ExpectedNonce();
    // An expected nonce of 0 means none exists, so even a request carrying 0 is refused.
    if (Expected == 0 || R.Nonce() != Expected) Status = kStatusInvalidNonce;
  }
  // Recorded ahead of the override, so a forced status neither hides an accepted notification nor
  // adds a refused one.
  if (Status == kStatusDone) Notifications_.push_back(R.NotificationType());
  if (StatusOverride) Status = *StatusOverride;

  UINT8 Answer[kFrameLength];
  UINT32 HeaderValue = kRasHeader;
  UINT64 EchoValue = EchoNonce ? *EchoNonce : R.Nonce();
  std::memcpy(Answer, &HeaderValue, sizeof HeaderValue);
  Answer[4] = kAnswerCommand;
  std::memcpy(Answer + 5, &EchoValue, sizeof EchoValue);
  Answer[13] = Status;

  // A ResponseLength of 5 delivers just header and command, while 20 is capped at 14; both still
  // return success.
  UINT32 Out = std::min<UINT32>(ResponseLength ? *ResponseLength : kFrameLength, kFrameLength);
  std::memcpy(Response, Answer, Out);
  *Length = Out;
  R.Answered = true;
  R.AnswerStatus = Status;
  R.AnswerNonce = EchoValue;
  return Finish(EFI_SUCCESS);
}

EFI_STATUS MeHeci3::Release(UINT32 *Selector) {
  if (Selector == nullptr) return EFI_INVALID_PARAMETER;
  Releases_.push_back({Seq_++, NowUs(), *Selector, Held_});
  if (!Held_) {
    ++UnbalancedReleases_;
    return EFI_NOT_STARTED;
  }
  // A wrong selector leaves the request held, so a correct release can still follow.
  if (*Selector != kSelector) return EFI_INVALID_PARAMETER;
  Held_ = false;
  return EFI_SUCCESS;
}

} // namespace sim
