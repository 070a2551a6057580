#include "MeFirmware.h"

#include <Library/SpsHeciLib.h>
#include <Library/SpsMeLib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

EFI_GUID kSpsHeciGuid = SPS_SMM_HECI_PROTOCOL_GUID;
constexpr uint64_t kDefaultNonceSeed = 0x51ED5EED0DDBA11ull;

/// The ME model of each machine: the protocol members carry no This pointer.
std::map<host::HostMachine *, MeFirmware *> &Registry() {
  static std::map<host::HostMachine *, MeFirmware *> R;
  return R;
}

template <typename T> std::vector<UINT8> Bytes(const T &Record) {
  std::vector<UINT8> Out(sizeof(T));
  std::memcpy(Out.data(), &Record, sizeof(T));
  return Out;
}

std::vector<UINT8> HeaderOnly(UINT32 Header) {
  MKHI_MESSAGE_HEADER H;
  H.Data = Header;
  return Bytes(H);
}

std::string Hex(UINT32 V) {
  char B[16];
  std::snprintf(B, sizeof B, "0x%08X", V);
  return B;
}

} // namespace

// --- HeciFrame ------------------------------------------------------------------
UINT32 HeciFrame::Header() const { return U32At(0); }

UINT32 HeciFrame::U32At(size_t Offset) const {
  UINT32 V = 0;
  if (Bytes.size() >= Offset + 4) std::memcpy(&V, Bytes.data() + Offset, 4);
  return V;
}

UINT64 HeciFrame::U64At(size_t Offset) const {
  UINT64 V = 0;
  if (Bytes.size() >= Offset + 8) std::memcpy(&V, Bytes.data() + Offset, 8);
  return V;
}

MkhiCommand HeciFrame::Command() const {
  if (Bytes.size() < 4) return MkhiCommand::Unknown;
  UINT32 H = Header() & 0x7FFFu;  // group and command; the response bit is not part of it
  if ((Header() & 0xFFFF8000u) != 0) return MkhiCommand::Unknown;
  switch (H) {
  case MKHI_GET_FW_VERSION_REQUEST_HEADER:
    return MkhiCommand::GetFwVersion;
  case MKHI_HMRFPO_MERESET_REQUEST_HEADER:
    return MkhiCommand::HmrfpoMeReset;
  case MKHI_HMRFPO_ENABLE_REQUEST_HEADER:
    return MkhiCommand::HmrfpoEnable;
  case MKHI_HMRFPO_LOCK_REQUEST_HEADER:
    return MkhiCommand::HmrfpoLock;
  case MKHI_HMRFPO_GET_STATUS_REQUEST_HEADER:
    return MkhiCommand::HmrfpoGetStatus;
  default:
    return MkhiCommand::Unknown;
  }
}

const char *MkhiCommandName(MkhiCommand Command) {
  switch (Command) {
  case MkhiCommand::GetFwVersion:
    return "GET_FW_VERSION";
  case MkhiCommand::HmrfpoMeReset:
    return "HMRFPO_MERESET";
  case MkhiCommand::HmrfpoEnable:
    return "HMRFPO_ENABLE";
  case MkhiCommand::HmrfpoLock:
    return "HMRFPO_LOCK";
  case MkhiCommand::HmrfpoGetStatus:
    return "HMRFPO_GET_STATUS";
  default:
    return "unknown";
  }
}

// --- construction and power ---------------------------------------------------------
MeFirmware::MeFirmware(PlatformLinks &Links) : Links_(Links), NonceRng_(kDefaultNonceSeed) {
  Protocol_.Reserved = nullptr;
  Protocol_.ReadMsg = ProtocolRead;
  Protocol_.SendMsg = ProtocolSend;
  Protocol_.ResetHeci = ProtocolReset;
  Links_.MeRegionOpenForHost = [this] { return RegionOpen_; };
  Links_.MeNonce = [this] { return Nonce_; };
}

MeFirmware::~MeFirmware() {
  auto &R = Registry();
  for (auto It = R.begin(); It != R.end();) It = (It->second == this) ? R.erase(It) : std::next(It);
  Links_.MeRegionOpenForHost = nullptr;
  Links_.MeNonce = nullptr;
}

void MeFirmware::SeedNonce(uint64_t Seed) { NonceRng_.seed(Seed); }

void MeFirmware::PowerOn(host::HostMachine &Machine) {
  Machine_ = &Machine;
  Registry()[&Machine] = this;
  ++Generation_;
  AfterReply_.clear();
  Pending_.reset();
  NormalPending_ = false;  // the return to normal it waited for died with the power
  ClearObservations();
  MeResets_ = 0;
  Boot(false, "power-on");
  if (InstallProtocol) InstallHeciProtocol();
}

void MeFirmware::Restart() {
  ++Generation_;
  AfterReply_.clear();
  Pending_.reset();
  NormalPending_ = false;
  MeResets_ = 0;
  Boot(false, "restart");
}

void MeFirmware::InstallHeciProtocol() {
  if (Machine_ == nullptr || Machine_->SmmProtocols.Find(kSpsHeciGuid) != nullptr) return;
  EFI_HANDLE Handle = nullptr;
  Machine_->SmmProtocols.Install(&Handle, kSpsHeciGuid, &Protocol_);
}

void MeFirmware::ClearObservations() {
  Requests_.clear();
  Replies_.clear();
  Receives_ = 0;
  HeciResets_ = 0;
  History_.clear();
}

// The ME boots: power-on, or the end of the initialisation after MERESET.
// It takes what it runs from the flash when the flash side can tell (the
// best image the flash holds: Docs/me-model.md), draws a new nonce and
// starts with the HMRFPO state disabled. With no image to load it stays in
// its boot ROM: no initialisation, no answers.
void MeFirmware::Boot(bool AfterReset, const char *Why) {
  LoadImageInfo();
  Nonce_ = DrawNonce();
  Hmrfpo_ = HmrfpoState::Disabled;
  RegionOpen_ = false;
  EnablePending_ = false;
  NoFirmware_ = FlashBoot_ == MeBoot::Nothing;
  FlashRecovery_ = FlashBoot_ && *FlashBoot_ != MeBoot::Operational && !NoFirmware_;
  InitComplete_ = InitCompletes && !NoFirmware_;
  if (NoFirmware_) {
    CurrentState_ = kStateReset;
    Note(std::string("no image to boot in the flash (") + Why + "), MEFS1 " + Hex(Mefs1()));
    return;
  }
  if (!InitCompletes) {
    CurrentState_ = 1;  // stuck initialising
  } else if (BootInRecovery || FlashRecovery_) {
    CurrentState_ = kStateRecovery;
  } else if (AfterReset && ResetRecoveryUs > 0) {
    CurrentState_ = kStateRecovery;
    Later(ResetRecoveryUs, [this] {
      CurrentState_ = kStateNormal;
      Note("left recovery after reset");
    });
  } else {
    CurrentState_ = kStateNormal;
  }
  Note(std::string("booted (") + Why + "), MEFS1 " + Hex(Mefs1()));
}

void MeFirmware::LoadImageInfo() {
  std::memcpy(&Running_[0], &OperationImage1Version, sizeof(SPS_ME_FW_VERSION));
  std::memcpy(&Running_[1], &RecoveryImageVersion, sizeof(SPS_ME_FW_VERSION));
  std::memcpy(&Running_[2], &OperationImage2Version, sizeof(SPS_ME_FW_VERSION));
  RunningBase_ = FactoryDefaultBase;
  RunningLimit_ = FactoryDefaultLimit;
  FlashBoot_.reset();
  BootTableBad_ = BootLoadFault_ = false;
  if (!UseFlashVerdict || !Links_.InspectMeRegion) return;
  std::optional<MeRegionVerdict> V = Links_.InspectMeRegion();
  if (!V) return;
  FlashBoot_ = V->Verified ? MeBoot::Operational : V->Boot;  // a verified region boots its operational image
  BootTableBad_ = V->TableBad || V->TableMismatch;
  BootLoadFault_ = V->RecoveryLoadFault;
  if (*FlashBoot_ != MeBoot::Nothing) {
    // The versions of the images the ME found intact (zero for the others);
    // the image it runs as its recovery image when FTPR is not usable.
    Running_[0] = V->OperationImage1;
    Running_[1] = V->Recovery;
    Running_[2] = V->OperationImage2;
    if (V->Boot == MeBoot::RecoveryCopy || V->Boot == MeBoot::Scanned) Running_[1] = V->BootVersion;
    if (V->Boot == MeBoot::Scanned) Running_[0] = Running_[2] = SPS_ME_FW_VERSION{};
  } else {
    Running_[0] = Running_[1] = Running_[2] = SPS_ME_FW_VERSION{};
  }
  if (!V->TableBad && V->FactoryDefaultLimit != 0) {
    RunningBase_ = V->FactoryDefaultBase;
    RunningLimit_ = V->FactoryDefaultLimit;
  }
  // The board's own base, with or without a sane table.
  if (FlashFactoryDefaultBase != 0 && FlashFactoryDefaultBase < RunningLimit_) RunningBase_ = FlashFactoryDefaultBase;
}

UINT64 MeFirmware::DrawNonce() {
  if (FixedNonce && *FixedNonce != 0) return *FixedNonce;
  for (;;) {
    UINT64 V = NonceRng_();
    if (V != 0) return V;
  }
}

uint64_t MeFirmware::NowUs() const { return Machine_ ? Machine_->Clock.NowUs() : 0; }

void MeFirmware::Note(const std::string &Line) { History_.push_back(std::to_string(NowUs()) + "us " + Line); }

void MeFirmware::Later(uint64_t DelayUs, std::function<void()> Fn) {
  uint64_t Gen = Generation_;
  auto Guarded = [this, Gen, Fn = std::move(Fn)] {
    if (Gen == Generation_) Fn();
  };
  if (DelayUs == 0) {
    AfterReply_.push_back(std::move(Guarded));
    return;
  }
  Machine_->Clock.At(Machine_->Clock.NowNs() + DelayUs * 1000, std::move(Guarded));
}

// --- status registers -------------------------------------------------------------------
UINT32 MeFirmware::Mefs1() const {
  if (Mefs1Override) return *Mefs1Override;
  // Read at every poll of the module: the flags are or-ed in as bits, with
  // no branch per field.
  UINT32 V = CurrentState_ & 0xFu;
  V |= static_cast<UINT32>(ManufacturingMode) << 4;
  V |= static_cast<UINT32>(FptBad | BootTableBad_) << 5;
  V |= (OperatingState & 0x7u) << 6;
  V |= static_cast<UINT32>(InitComplete_) << 9;
  V |= static_cast<UINT32>(RecoveryBupLoadFault | BootLoadFault_) << 10;
  V |= static_cast<UINT32>(UpdateInProgress) << 11;
  // No image to boot: "the ME firmware in the flash is not valid" (3).
  const UINT32 Error = ErrorCode != 0 ? ErrorCode : static_cast<UINT32>(NoFirmware_) * 3u;
  V |= (Error & 0xFu) << 12;
  V |= (OperatingMode & 0xFu) << 16;
  V |= (MeResets_ & 0xFu) << 20;
  V |= static_cast<UINT32>(FdrVerificationStatus) << 24;
  return V;
}

UINT32 MeFirmware::Mefs2() const { return CurrentState_ == kStateRecovery ? (RecoveryCause & 0x7u) << 8 : 0; }

UINT32 MeFirmware::StatusRegister(UINT32 Register) const { return Register == R_ME_MEFS1 ? Mefs1() : Mefs2(); }

// --- faults ------------------------------------------------------------------------------
void MeFirmware::Inject(MkhiCommand Command, Fault F) { Faults_[Command].push_back(F); }

void MeFirmware::ClearFaults() {
  Faults_.clear();
  SendFault_ = {};
  ReceiveFault_ = {};
  ResetFault_ = {};
}

std::optional<MeFirmware::Fault> MeFirmware::TakeFault(MkhiCommand Command) {
  auto It = Faults_.find(Command);
  if (It == Faults_.end()) return std::nullopt;
  auto &List = It->second;
  List.erase(std::remove_if(List.begin(), List.end(), [](const Fault &F) { return F.Times == 0; }), List.end());
  if (List.empty()) return std::nullopt;
  Fault F = List.front();
  if (List.front().Times > 0) --List.front().Times;
  return F;
}

bool MeFirmware::TakeTransportFault(TransportFault &F, EFI_STATUS &Status) {
  if (F.Times == 0) return false;
  if (F.After > 0) {
    --F.After;
    return false;
  }
  if (F.Times > 0) --F.Times;
  Status = F.Status;
  return true;
}

// --- the SPS HECI protocol ---------------------------------------------------------------
MeFirmware *MeFirmware::Active() {
  auto &R = Registry();
  auto It = R.find(host::HostMachine::Current());
  return It == R.end() ? nullptr : It->second;
}

EFI_STATUS EFIAPI MeFirmware::ProtocolRead(UINT32 Blocking, UINT8 *Buffer, UINT32 *Length) {
  MeFirmware *Me = Active();
  return Me ? Me->Receive(Blocking, Buffer, Length) : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI MeFirmware::ProtocolSend(UINT8 *Message, UINT32 Length, UINT8 HostAddress, UINT8 MeAddress) {
  MeFirmware *Me = Active();
  return Me ? Me->Send(Message, Length, HostAddress, MeAddress) : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI MeFirmware::ProtocolReset() {
  MeFirmware *Me = Active();
  return Me ? Me->ResetInterface() : EFI_DEVICE_ERROR;
}

EFI_STATUS MeFirmware::Send(const UINT8 *Message, UINT32 Length, UINT8 HostAddress, UINT8 MeAddress) {
  EFI_STATUS Status;
  if (NeedsVisibleHeci1 && Heci1Visible && !Heci1Visible()) {
    Note("send refused: HECI1 hidden");
    return EFI_DEVICE_ERROR;
  }
  if (TakeTransportFault(SendFault_, Status)) return Status;
  if (Message == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  if (NoFirmware_) {
    Note("send refused: no firmware runs");
    return EFI_NOT_READY;
  }
  if (CurrentState_ == kStateReset && !InitComplete_) {
    Note("send refused: ME resetting");
    return EFI_NOT_READY;
  }

  HeciFrame Frame;
  Frame.AtUs = NowUs();
  Frame.HostAddress = HostAddress;
  Frame.MeAddress = MeAddress;
  Frame.Bytes.assign(Message, Message + Length);
  Requests_.push_back(Frame);

  // The interface holds the answer to the latest request only.
  Pending_.reset();
  std::optional<std::vector<UINT8>> Reply = Handle(Frame);
  if (RewriteAnswer) RewriteAnswer(Frame, Reply);
  if (Reply) Pending_ = PendingReply{std::move(*Reply), Machine_->Clock.NowNs() + ReplyLatencyUs * 1000};

  while (!AfterReply_.empty()) {
    auto Actions = std::move(AfterReply_);
    AfterReply_.clear();
    for (auto &A : Actions) A();
  }
  return EFI_SUCCESS;
}

EFI_STATUS MeFirmware::Receive(UINT32 Blocking, UINT8 *Buffer, UINT32 *Length) {
  EFI_STATUS Status;
  ++Receives_;
  if (NeedsVisibleHeci1 && Heci1Visible && !Heci1Visible()) return EFI_DEVICE_ERROR;
  if (TakeTransportFault(ReceiveFault_, Status)) return Status;
  if (Buffer == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;

  host::VirtualClock &Clock = Machine_->Clock;
  uint64_t Deadline = Clock.NowNs() + ReceiveTimeoutUs * 1000;
  for (;;) {
    uint64_t Now = Clock.NowNs();
    if (Pending_ && Pending_->ReadyAtNs <= Now) break;
    if (Blocking == 0) return EFI_NOT_READY;
    if (Now >= Deadline) {
      Note("receive timed out");
      return EFI_TIMEOUT;
    }
    uint64_t Next = Deadline;
    if (Pending_ && Pending_->ReadyAtNs < Next) Next = Pending_->ReadyAtNs;
    Clock.AdvanceNs(Next - Now);  // device deadlines may fire meanwhile
  }

  std::vector<UINT8> Answer = std::move(Pending_->Bytes);
  Pending_.reset();
  UINT32 Room = *Length;
  UINT32 Copied = static_cast<UINT32>(std::min<size_t>(Room, Answer.size()));
  if (Copied != 0) std::memcpy(Buffer, Answer.data(), Copied);  // an empty answer has no data()
  *Length = Copied;
  HeciFrame Frame;
  Frame.AtUs = NowUs();
  Frame.HostAddress = SPS_HECI_MKHI_HOST_ADDRESS;
  Frame.MeAddress = SPS_HECI_MKHI_ME_ADDRESS;
  Frame.Bytes = std::move(Answer);
  size_t Size = Frame.Bytes.size();
  Replies_.push_back(std::move(Frame));
  return Size > Room ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS MeFirmware::ResetInterface() {
  EFI_STATUS Status;
  ++HeciResets_;
  if (NeedsVisibleHeci1 && Heci1Visible && !Heci1Visible()) return EFI_DEVICE_ERROR;
  if (TakeTransportFault(ResetFault_, Status)) return Status;
  Pending_.reset();
  return EFI_SUCCESS;
}

// --- the MKHI client -----------------------------------------------------------------------
std::optional<std::vector<UINT8>> MeFirmware::Handle(const HeciFrame &Frame) {
  if (Frame.HostAddress != SPS_HECI_MKHI_HOST_ADDRESS || Frame.MeAddress != SPS_HECI_MKHI_ME_ADDRESS) {
    Note("message for ME client " + std::to_string(Frame.MeAddress) + " ignored");
    return std::nullopt;
  }
  if (Frame.Bytes.size() < 4) {
    Note("message shorter than an MKHI header ignored");
    return std::nullopt;
  }
  MkhiCommand Command = Frame.Command();
  UINT32 ResponseHeader = Frame.Header() | MKHI_IS_RESPONSE;
  if (Command == MkhiCommand::Unknown) {
    Note("unknown MKHI request " + Hex(Frame.Header()));
    return HeaderOnly((ResponseHeader & 0x0000FFFFu) | (UINT32(kHeaderInvalidCommand) << 24));
  }
  size_t Needed = (Command == MkhiCommand::HmrfpoEnable || Command == MkhiCommand::HmrfpoMeReset) ? 12 : 4;
  if (Frame.Bytes.size() < Needed) {
    Note(std::string(MkhiCommandName(Command)) + " too short");
    return HeaderOnly(ResponseHeader | (UINT32(kHeaderInvalidLength) << 24));
  }

  std::optional<Fault> F = TakeFault(Command);
  if (F && F->What == Fault::Kind::NoReply) {
    Note(std::string(MkhiCommandName(Command)) + " ignored (fault)");
    return std::nullopt;
  }
  std::optional<UINT8> Refusal;
  if (F && F->What == Fault::Kind::Result) Refusal = static_cast<UINT8>(F->Value);

  std::vector<UINT8> Reply;
  switch (Command) {
  case MkhiCommand::GetFwVersion: {
    GEN_GET_FW_VERSION_ACK R{};
    R.Header.Data = ResponseHeader;
    if (Refusal) R.Header.Fields.HeaderResult = *Refusal;
    R.OperationImage1Version = Running_[0];
    R.RecoveryImageVersion = Running_[1];
    R.OperationImage2Version = Running_[2];
    Reply = Bytes(R);
    break;
  }
  case MkhiCommand::HmrfpoGetStatus: {
    MKHI_HMRFPO_GET_STATUS_RESPONSE R{};
    R.Header.Data = MKHI_HMRFPO_GET_STATUS_RESPONSE_HEADER;
    R.HmrfpoStatus = Refusal ? *Refusal : static_cast<UINT8>(Hmrfpo_);
    Reply = Bytes(R);
    break;
  }
  case MkhiCommand::HmrfpoEnable:
    Reply = HandleEnable(Frame.U64At(4), Refusal);
    break;
  case MkhiCommand::HmrfpoLock:
    Reply = HandleLock(Refusal);
    break;
  case MkhiCommand::HmrfpoMeReset:
    Reply = HandleMeReset(Frame.U64At(4), Refusal);
    break;
  default:
    break;
  }
  if (F && F->What == Fault::Kind::Header && Reply.size() >= 4) std::memcpy(Reply.data(), &F->Value, 4);
  return Reply;
}

std::vector<UINT8> MeFirmware::HandleEnable(UINT64 RequestNonce, std::optional<UINT8> Refusal) {
  MKHI_HMRFPO_ENABLE_RESPONSE R{};
  R.Header.Data = MKHI_HMRFPO_ENABLE_RESPONSE_HEADER;
  R.FactoryDefaultBase = RunningBase_;  // every answer carries the bounds
  R.FactoryDefaultLimit = RunningLimit_;
  if (Refusal) {
    R.Result = *Refusal;
    Note("HMRFPO_ENABLE refused (fault)");
    return Bytes(R);
  }
  if (RequestNonce != Nonce_) {
    R.Result = WrongNonceResult;
    Note("HMRFPO_ENABLE refused: wrong nonce");
    return Bytes(R);
  }
  R.Result = HMRFPO_RESULT_SUCCESS;
  if (Hmrfpo_ == HmrfpoState::Enabled || EnablePending_) {
    Note("HMRFPO_ENABLE repeated");
    return Bytes(R);
  }
  EnablePending_ = true;
  Note("HMRFPO_ENABLE accepted");
  // Running its recovery image already, the ME has no reset to go through:
  // it opens the region as soon as it has answered.
  Later(CurrentState_ == kStateRecovery ? 0 : EnableDelayUs, [this] { OpenRegion(); });
  return Bytes(R);
}

// The ME resets into its recovery image and opens its region. An answer
// already in the host interface stays there until the next request.
void MeFirmware::OpenRegion() {
  if (!EnablePending_) return;  // a LOCK came first
  EnablePending_ = false;
  Hmrfpo_ = HmrfpoState::Enabled;
  RegionOpen_ = true;
  if (!StateFrozen) CurrentState_ = kStateRecovery;
  Note("ME region open for host writes, MEFS1 " + Hex(Mefs1()));
}

std::vector<UINT8> MeFirmware::HandleLock(std::optional<UINT8> Refusal) {
  MKHI_HMRFPO_LOCK_RESPONSE R{};
  R.Header.Data = MKHI_HMRFPO_LOCK_RESPONSE_HEADER;
  R.Nonce = Nonce_;
  R.FactoryDefaultBase = RunningBase_;
  R.FactoryDefaultLimit = RunningLimit_;
  R.Result = HMRFPO_RESULT_SUCCESS;
  if (Refusal) {
    R.Result = *Refusal;
    Note("HMRFPO_LOCK refused (fault)");
    return Bytes(R);
  }

  // Closing an open region, or locking while running the recovery image,
  // makes the ME verify the region before it boots the operational image.
  // An ME that came up in recovery because the flash holds no operational
  // image, and has not opened its region since, only locks: nothing was
  // written that it could verify, and the nonce it hands out is what lets
  // the host open the region to repair it.
  bool Verify = RegionOpen_ || EnablePending_ || (CurrentState_ == kStateRecovery && !FlashRecovery_);
  RegionOpen_ = false;
  EnablePending_ = false;
  Hmrfpo_ = HmrfpoState::Locked;
  if (!Verify) {
    Note("HMRFPO_LOCK: locked");
    return Bytes(R);
  }
  if (!VerifyRegion()) {
    R.Result = LockRefusedResult;
    Note("HMRFPO_LOCK: ME region failed verification, staying in recovery");
    return Bytes(R);
  }
  Note("HMRFPO_LOCK: ME region verified");
  if (CurrentState_ == kStateRecovery && !StateFrozen && !NormalPending_) {
    NormalPending_ = true;
    Later(LockDelayUs, [this] { ReturnToNormal(); });
  }
  return Bytes(R);
}

bool MeFirmware::VerifyRegion() {
  if (UseFlashVerdict && Links_.InspectMeRegion) {
    std::optional<MeRegionVerdict> V = Links_.InspectMeRegion();
    if (V) {
      if (!V->Verified) Note("verifier: " + (V->Reason.empty() ? std::string("not verified") : V->Reason));
      return V->Verified;
    }
  }
  return LockVerifies;
}

// The ME boots its operational image from the verified region (the nonce
// stays: this is not a reset of the ME).
void MeFirmware::ReturnToNormal() {
  NormalPending_ = false;
  if (CurrentState_ != kStateRecovery) return;
  LoadImageInfo();
  FlashRecovery_ = false;
  CurrentState_ = kStateNormal;
  Note("back in normal state, MEFS1 " + Hex(Mefs1()));
}

std::vector<UINT8> MeFirmware::HandleMeReset(UINT64 RequestNonce, std::optional<UINT8> Refusal) {
  MKHI_HMRFPO_MERESET_RESPONSE R{};
  R.Header.Data = MKHI_HMRFPO_MERESET_RESPONSE_HEADER;
  if (Refusal) {
    R.Result = *Refusal;
    Note("HMRFPO_MERESET refused (fault)");
    return Bytes(R);
  }
  if (RequestNonce != Nonce_) {
    R.Result = WrongNonceResult;
    Note("HMRFPO_MERESET refused: wrong nonce");
    return Bytes(R);
  }
  R.Result = HMRFPO_RESULT_SUCCESS;
  Note("HMRFPO_MERESET accepted");
  if (!StateFrozen) Later(0, [this] { StartReset(); });
  return Bytes(R);
}

// The acknowledgement has been sent; the ME drops InitComplete, closes
// everything and initialises again over ResetInitUs.
void MeFirmware::StartReset() {
  ++Generation_;  // state changes scheduled before the reset no longer happen
  ++MeResets_;
  NormalPending_ = false;
  EnablePending_ = false;
  RegionOpen_ = false;
  Hmrfpo_ = HmrfpoState::Disabled;
  InitComplete_ = false;
  CurrentState_ = kStateReset;
  Note("ME reset, MEFS1 " + Hex(Mefs1()));
  Later(ResetInitUs == 0 ? 1 : ResetInitUs, [this] {
    Pending_.reset();
    Boot(true, "after MERESET");
  });
}

// --- observations ----------------------------------------------------------------------------
std::vector<HeciFrame> MeFirmware::RequestsOf(MkhiCommand Command) const {
  std::vector<HeciFrame> Out;
  for (const auto &F : Requests_) {
    if (F.Command() == Command) Out.push_back(F);
  }
  return Out;
}

size_t MeFirmware::Count(MkhiCommand Command) const {
  return static_cast<size_t>(
    std::count_if(Requests_.begin(), Requests_.end(), [&](const HeciFrame &F) { return F.Command() == Command; }));
}

} // namespace sim
