#include "UpdateSession.h"

#include "ImageViews.h"
#include "SimPlatform.h"

#include <Library/DebugLib.h>
#include <QuorvelContext.h>
#include <QuorvelSteps.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace sim {

namespace {

EFI_GUID kServiceGuid = SMM_QUORVEL_SUPPORT_PROTOCOL_GUID;
constexpr size_t kBlock = 0x1000;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%08llX", static_cast<unsigned long long>(Value));
  return Text;
}

FlashWork Counters(const SpiFlash &Chip) { return {Chip.Erases(), Chip.Programs(), Chip.BytesProgrammed()}; }

MeSnapshot Snapshot(SimPlatform &Sim) {
  MeSnapshot S;
  const SPS_ME_FW_VERSION *Running = Sim.Me.Firmware.RunningVersions();
  S.Operational1 = Running[0];
  S.Recovery = Running[1];
  S.Operational2 = Running[2];
  S.CurrentState = Sim.Me.Firmware.CurrentState();
  S.InitComplete = Sim.Me.Firmware.InitComplete();
  if (Sim.Links.InspectMeRegion) S.Verdict = Sim.Links.InspectMeRegion();
  return S;
}

/// The service as the caller finds it: every member goes straight to the
/// module's protocol; around each call the session measures the call.
struct ServiceProxy {
  SMM_QUORVEL_SUPPORT_PROTOCOL Protocol;  // first: This points here
  SMM_QUORVEL_SUPPORT_PROTOCOL *Real;
  std::function<void(const char *, uint64_t)> Enter;
  std::function<void(const char *, EFI_STATUS)> Leave;

  static ServiceProxy *From(SMM_QUORVEL_SUPPORT_PROTOCOL *This) { return reinterpret_cast<ServiceProxy *>(This); }

  template <typename Fn> static EFI_STATUS Around(SMM_QUORVEL_SUPPORT_PROTOCOL *This, const char *Name,
                                                  uint64_t Address, Fn &&Call) {
    ServiceProxy *P = From(This);
    P->Enter(Name, Address);
    EFI_STATUS Status = Call(P->Real);
    P->Leave(Name, Status);
    return Status;
  }
  static EFI_STATUS EFIAPI GetProtectMap(SMM_QUORVEL_SUPPORT_PROTOCOL *This, SPI_PROTECT_MAP_ENTRY *Buffer,
                                         UINT64 *Count) {
    return Around(This, "GetProtectMap", 0, [&](auto *R) { return R->GetProtectMap(R, Buffer, Count); });
  }
  static EFI_STATUS EFIAPI Update(SMM_QUORVEL_SUPPORT_PROTOCOL *This, UINT64 Address, UINT64 Length) {
    return Around(This, "Update", Address, [&](auto *R) { return R->Update(R, Address, Length); });
  }
  static EFI_STATUS EFIAPI Finish(SMM_QUORVEL_SUPPORT_PROTOCOL *This) {
    return Around(This, "Finish", 0, [&](auto *R) { return R->Finish(R); });
  }
  static EFI_STATUS EFIAPI SetNewImage(SMM_QUORVEL_SUPPORT_PROTOCOL *This, VOID *Source, UINT64 Size) {
    return Around(This, "SetNewImage", 0, [&](auto *R) { return R->SetNewImage(R, Source, Size); });
  }
  static EFI_STATUS EFIAPI SetUpgradeMode(SMM_QUORVEL_SUPPORT_PROTOCOL *This, UINT64 Mode) {
    return Around(This, "SetUpgradeMode", 0, [&](auto *R) { return R->SetUpgradeMode(R, Mode); });
  }
};

/// Where the loaded module keeps its context and its upgrade tables (looked
/// up by name once, not at every line the module prints).
struct ModuleTables {
  const QUORVEL_SUPPORT_CONTEXT *Context = nullptr;
  const UPGRADE_TABLE_ENTRY *Operational = nullptr, *Whole = nullptr;
  static ModuleTables Of(SimPlatform &Sim) {
    ModuleTables T;
    if (!Sim.ModuleLoaded()) return T;
    T.Context = &QV_VAR(Sim, mContext);
    T.Operational = static_cast<const UPGRADE_TABLE_ENTRY *>(Sim.Symbol("mOperationalRegionTable"));
    T.Whole = static_cast<const UPGRADE_TABLE_ENTRY *>(Sim.Symbol("mWholeRegionTable"));
    return T;
  }
};

/// The upgrade-table row the module runs next (the module loaded).
const UPGRADE_TABLE_ENTRY *CurrentRow(const ModuleTables &M) {
  const QUORVEL_SUPPORT_CONTEXT &C = *M.Context;
  const UPGRADE_TABLE_ENTRY *Table = C.UpdateScope == QUORVEL_UPDATE_SCOPE_OPERATIONAL ? M.Operational : M.Whole;
  for (uint64_t I = 0; I < C.TableIndex; ++I)
    if (Table[I].Step == nullptr) return nullptr;
  return &Table[C.TableIndex];
}
const UPGRADE_TABLE_ENTRY *CurrentRow(SimPlatform &Sim) { return CurrentRow(ModuleTables::Of(Sim)); }

} // namespace

size_t AddGenuineImages(GenuineImages &Set, ByteView Image) {
  const DescriptorView D = ReadDescriptor(Image.Data, Image.Size);
  if (!D.DescriptorMode || D.Regions.size() <= 2) return 0;
  const DescriptorView::Region &Me = D.Regions[2];
  if (!Me.InUse || Me.Limit >= Image.Size) return 0;
  return Set.AddRegion(Image.Data + Me.Base, size_t(Me.Limit) - Me.Base + 1);
}

GenuineSet GenuineSetOf(ByteView Board, ByteView NewImage) {
  auto Set = std::make_shared<GenuineImages>();
  AddGenuineImages(*Set, Board);
  AddGenuineImages(*Set, NewImage);
  return Set;
}

ToolReading::ToolReading(SimPlatform &Sim)
    : Sim_(Sim), Mask_(Sim.Machine.Log.Mask), PoolSuspended_(Sim.Machine.SmmPool.FaultsSuspended()) {
  Sim.Machine.Log.Mask = 0;
  Sim.Machine.SmmPool.SuspendFaults(true);
}

ToolReading::~ToolReading() {
  Sim_.Machine.Log.Mask = static_cast<UINTN>(Mask_);
  Sim_.Machine.SmmPool.SuspendFaults(PoolSuspended_);
}

void ReasonLines::Add(const std::string &Line) {
  std::string T = Line;
  T.erase(0, T.find_first_not_of(' '));
  if (T.empty() || T.rfind("ASSERT", 0) == 0) return;
  if (T[0] == '[') {
    const size_t Close = T.find("] ");
    if (Close != std::string::npos) T.erase(0, Close + 2);
  }
  if (T.rfind("ERROR: ", 0) == 0) T.erase(0, 7);
  Kept K;
  K.Have = true;
  // The status it ends in: "=> (Name)" before trailing '!', '.' and ' ' (no
  // status name holds "=> (").
  size_t End = T.find_last_not_of("!. ");
  const size_t Open = End == std::string::npos ? std::string::npos : T.rfind("=> (", End);
  if (Open != std::string::npos && T[End] == ')') {
    K.Ends = true;
    K.Restated = T.substr(Open + 4, End - Open - 4);
  }
  K.Text = std::move(T);
  if (Last_.Have && (K.Ends != Last_.Ends || K.Restated != Last_.Restated)) Other_ = std::move(Last_);
  Last_ = std::move(K);
}

std::string ReasonLines::For(EFI_STATUS Status) const {
  if (!Last_.Have) return "";
  const std::string Name = host::StatusName(Status);
  // The last line that does not restate Status; an empty one, or none, gives the last line.
  const bool LastRestates = Last_.Ends && Last_.Restated == Name;
  const std::string &Reason = !LastRestates ? Last_.Text : Other_.Text;
  return Reason.empty() ? Last_.Text : Reason;
}

std::string ModuleReason(const std::vector<std::string> &ErrorLines, EFI_STATUS Status) {
  ReasonLines Lines;
  for (const std::string &Line : ErrorLines) Lines.Add(Line);
  return Lines.For(Status);
}

UpdateInputs InputsOnBoard(SimPlatform &Sim, SharedBytes NewImage, const CallerOptions &Caller) {
  UpdateInputs In;
  In.Board = Sim.Flash.Chip.Bytes();
  In.NewImage = std::move(NewImage);
  In.Caller = Caller;
  In.AllowDowngrade = Sim.Policy.Record.AllowDowngrade != 0;
  MeReport Me;
  Me.FactoryDefaultBase = Sim.Me.Firmware.RunningFactoryDefaultBase();
  Me.FactoryDefaultLimit = Sim.Me.Firmware.RunningFactoryDefaultLimit();
  const SPS_ME_FW_VERSION *Running = Sim.Me.Firmware.RunningVersions();
  Me.Operational1 = Running[0];
  Me.Recovery = Running[1];
  Me.Operational2 = Running[2];
  Me.DualImage = !SameVersion(Running[2], SPS_ME_FW_VERSION{});
  In.Me = Me;
  return In;
}

const char *OutcomeName(SessionReport::Outcome What) {
  switch (What) {
  case SessionReport::Outcome::Updated:
    return "updated";
  case SessionReport::Outcome::Refused:
    return "refused";
  default:
    return "failed";
  }
}

namespace {

/// Measures every protocol call of the caller. Flash changes between two
/// calls are the caller's, changes inside a call the module's; per-block
/// counts are attributed whenever the totals moved. The caller finds this
/// proxy in place of the module's protocol, and error lines logged inside a
/// call are kept as the module's reason for its failure.
class CallMeter final : public host::LogListener {
public:
  CallMeter(SimPlatform &Sim, const SessionOptions &Options, SessionReport &R, SMM_QUORVEL_SUPPORT_PROTOCOL *Real)
      : Sim_(Sim), Chip_(Sim.Flash.Chip), Options_(Options), R_(R), Real_(Real), RomBase_(Sim.Flash.RomBase()) {
    P_.FlashSize = Chip_.Size();
    Blocks_ = Options.PerBlock ? (Chip_.Size() + kBlock - 1) / kBlock : 0;
    R.CallerErases.assign(Blocks_, 0);
    R.CallerPrograms.assign(Blocks_, 0);
    R.ModuleErases.assign(Blocks_, 0);
    R.ModulePrograms.assign(Blocks_, 0);
    SeenErases_.resize(Blocks_);
    SeenPrograms_.resize(Blocks_);
    for (size_t B = 0; B < Blocks_; ++B) {
      SeenErases_[B] = Chip_.EraseCount(B);
      SeenPrograms_[B] = Chip_.ProgramCount(B);
    }
    Start = Counters(Chip_);
    Seen_ = Start;
    // The flash notes the blocks each operation touches: only those are
    // attributed (every block when its counters were reset meanwhile).
    if (Blocks_ != 0) Chip_.TrackTouched(true);
  }
  CallMeter(const CallMeter &) = delete;
  CallMeter &operator=(const CallMeter &) = delete;
  ~CallMeter() { Detach(); }

  /// Installs the proxy in the module's place and watches the log's lines.
  void Attach() {
    host::HostMachine &M = Sim_.Machine;
    if (Real_ != nullptr) {
      Proxy_.Protocol = *Real_;
      Proxy_.Protocol.GetProtectMap = ServiceProxy::GetProtectMap;
      Proxy_.Protocol.Update = ServiceProxy::Update;
      Proxy_.Protocol.Finish = ServiceProxy::Finish;
      Proxy_.Protocol.SetNewImage = ServiceProxy::SetNewImage;
      Proxy_.Protocol.SetUpgradeMode = ServiceProxy::SetUpgradeMode;
      Proxy_.Real = Real_;
      Proxy_.Enter = [this](const char *Name, uint64_t Address) { Enter(Name, Address); };
      Proxy_.Leave = [this](const char *Name, EFI_STATUS Status) { Leave(Name, Status); };
      M.SmmProtocols.Remove(kServiceGuid);
      EFI_HANDLE Handle = nullptr;
      M.SmmProtocols.Install(&Handle, kServiceGuid, &Proxy_.Protocol);
    }
    // Module steps inside a protocol call show up in the log. The meter
    // reads each line first, then the log's own handler and listener do, as
    // before: it takes both places and hands every line on.
    UserOnLine_ = std::move(M.Log.OnLine);
    M.Log.OnLine = nullptr;
    NextListener_ = M.Log.Listener;
    M.Log.Listener = this;
    Attached_ = true;
  }

  void OnLine(const host::LineView &Line, const host::LogFields &Fields) override {
    // Every line of a long run passes here: the rare work is out of line.
    if (P_.InService) {
      if ((Line.Level & DEBUG_ERROR) != 0) KeepError(Line.Text);
      if (Options_.OnProgress) Progress();
    }
    if (UserOnLine_) ToUser(Line);
    if (NextListener_ != nullptr) NextListener_->OnLine(Line, Fields);
  }

  /// Gives the log its own handler and listener back, and the module its place.
  void Detach() {
    if (!Attached_) return;
    Attached_ = false;
    host::HostMachine &M = Sim_.Machine;
    M.Log.OnLine = UserOnLine_;
    if (M.Log.Listener == this) M.Log.Listener = NextListener_;
    if (Real_ != nullptr && M.SmmProtocols.Find(kServiceGuid) == &Proxy_.Protocol) {
      M.SmmProtocols.Remove(kServiceGuid);
      EFI_HANDLE Handle = nullptr;
      M.SmmProtocols.Install(&Handle, kServiceGuid, Real_);
    }
  }

private:
  __attribute__((noinline)) void KeepError(std::string_view Text) { CallErrors_.Add(std::string(Text)); }

  /// The log's own handler reads each line as a string.
  __attribute__((noinline)) void ToUser(const host::LineView &Line) {
    // A line the handler prints itself is handed to it inside this call:
    // that one is a string of its own.
    host::LogLine Nested{Line.Level, {}};
    host::LogLine &User = InUserOnLine_ ? Nested : UserLine_;
    User.Level = Line.Level;
    User.Text.assign(Line.Text);
    const bool Outer = !InUserOnLine_;
    InUserOnLine_ = true;
    UserOnLine_(User);
    if (Outer) InUserOnLine_ = false;
  }

public:

  /// The flash work since the last attribution, to the module or the caller.
  void Attribute(bool ToModule) {
    FlashWork Now = Counters(Chip_);
    FlashWork Delta = Now - Seen_;
    if (Delta.Erases == 0 && Delta.Programs == 0) return;
    (ToModule ? R_.ByModule : R_.ByCaller) += Delta;
    auto &E = ToModule ? R_.ModuleErases : R_.CallerErases;
    auto &Pr = ToModule ? R_.ModulePrograms : R_.CallerPrograms;
    auto One = [&](size_t B) {
      uint32_t Ec = Chip_.EraseCount(B), Pc = Chip_.ProgramCount(B);
      E[B] += Ec - SeenErases_[B];
      Pr[B] += Pc - SeenPrograms_[B];
      SeenErases_[B] = Ec;
      SeenPrograms_[B] = Pc;
    };
    if (Chip_.TouchedAll()) {
      for (size_t B = 0; B < Blocks_; ++B) One(B);
    } else {
      for (uint32_t B : Chip_.Touched())
        if (B < Blocks_) One(B);
    }
    Chip_.ClearTouched();
    Seen_ = Now;
  }

  FlashWork Start;  ///< the flash's counters before the caller
  /// The error lines and status of the last Update that failed.
  ReasonLines FailedUpdateErrors;
  EFI_STATUS FailedUpdateStatus = EFI_SUCCESS;

private:
  __attribute__((noinline)) void Progress() {
    if (!Options_.OnProgress) return;
    P_.Work = Counters(Chip_) - Start;
    // The module stays loaded through a call: looked up at the call's first
    // progress, it is found there again at each line and when the call returns.
    if (!ModuleFound_) {
      Module_ = ModuleTables::Of(Sim_);
      ModuleFound_ = true;
    }
    if (Module_.Context != nullptr) {
      const QUORVEL_SUPPORT_CONTEXT &C = *Module_.Context;
      P_.TableIndex = C.TableIndex;
      const UPGRADE_TABLE_ENTRY *Row = C.UpgradeMode == 2 ? CurrentRow(Module_) : nullptr;
      P_.TableRunning = Row != nullptr && Row->Step != nullptr;
    }
    Options_.OnProgress(P_);
  }

  void Enter(const char *Name, uint64_t Address) {
    ModuleFound_ = false;
    Attribute(false);
    CallErrors_.Clear();
    AtEnter_ = Counters(Chip_);
    EnterNs_ = Sim_.Machine.Clock.NowNs();
    if (Address >= RomBase_) P_.CallerOffset = Address - RomBase_;
    if (std::string(Name) == "Finish" && Sim_.ModuleLoaded()) {
      const QUORVEL_SUPPORT_CONTEXT &C = QV_VAR(Sim_, mContext);
      R_.Progress = C.Progress;
      R_.UpdateScope = C.UpdateScope;
      R_.NewImageVerified = C.NewImageVerified != FALSE;
    }
    P_.InService = true;
    Progress();
  }

  void Leave(const char *Name, EFI_STATUS Status) {
    Attribute(true);
    FlashWork Inside = Counters(Chip_) - AtEnter_;
    double Ms = double(Sim_.Machine.Clock.NowNs() - EnterNs_) / 1e6 + Inside.FlashMs(Options_.Timing);
    if (Ms > R_.LongestSmiHardwareMs) {
      R_.LongestSmiHardwareMs = Ms;
      R_.LongestSmiHardwareCall = Name;
    }
    if (EFI_ERROR(Status) && Status != EFI_NOT_READY && Status != EFI_WRITE_PROTECTED &&
        std::string(Name) == "Update") {
      FailedUpdateErrors = CallErrors_;
      FailedUpdateStatus = Status;
    }
    if (Status == EFI_ABORTED && std::string(Name) == "Update" && Sim_.ModuleLoaded() && RefusedAsDowngrade())
      R_.DowngradeRefused = true;
    P_.InService = false;
    Progress();
  }

  /// The version check refuses a downgrade with EFI_ABORTED and stays on its row;
  /// so does an erase step that made the version test itself (after an
  /// interrupted update): the call aborted without the test passed.
  bool RefusedAsDowngrade() {
    const UPGRADE_TABLE_ENTRY *Row = CurrentRow(Sim_);
    const bool AtCheck = Row != nullptr && reinterpret_cast<void *>(Row->Step) == Sim_.Symbol("QuorvelCheckVersion");
    const bool Untested = !QV_VAR(Sim_, mContext).VerifyFailed && !QV_VAR(Sim_, mNewImageVersionChecked);
    return AtCheck || (Row != nullptr && Row->Step != nullptr && Untested);
  }

  SimPlatform &Sim_;
  SpiFlash &Chip_;
  const SessionOptions &Options_;
  SessionReport &R_;
  SMM_QUORVEL_SUPPORT_PROTOCOL *const Real_;
  const uint64_t RomBase_;
  SessionProgress P_;
  size_t Blocks_ = 0;
  std::vector<uint32_t> SeenErases_, SeenPrograms_;
  FlashWork Seen_;
  FlashWork AtEnter_;
  uint64_t EnterNs_ = 0;
  ReasonLines CallErrors_;  ///< error lines of the call in progress
  ModuleTables Module_;     ///< the module as the call in progress found it
  bool ModuleFound_ = false;  ///< Module_ looked up since the call began
  ServiceProxy Proxy_{};
  std::function<void(const host::LogLine &)> UserOnLine_;
  host::LogLine UserLine_{0, {}};  ///< the line UserOnLine_ reads (its buffer is reused)
  bool InUserOnLine_ = false;
  host::LogListener *NextListener_ = nullptr;
  bool Attached_ = false;
};

/// The new image's versions, read as the module reads them, before the
/// caller takes the buffer over.
void ReadNewImageVersions(SimPlatform &Sim, const std::vector<uint8_t> &NewImage, SessionReport &R) {
  if (!Sim.ModuleLoaded()) return;
  ToolReading Quiet(Sim);
  MeImageView View = DescribeMeImage(Sim, NewImage.data(), NewImage.size());
  R.NewRecovery = View.Recovery;
  R.NewOperational1 = View.Operational1;
  R.NewOperational2 = View.Operational2;
}

/// What the update must leave, from the flash as the caller finds it and
/// what the ME told the module at start-up (with per-block accounting, and
/// a new image the flash's size). It shares the new image with the caller.
std::optional<ExpectedFlash> ExpectationFor(SimPlatform &Sim, const SharedBytes &Image, const SessionOptions &Options) {
  const size_t Size = Image->size();
  if (!Options.PerBlock || Sim.Flash.Chip.Size() != Size || Size == 0) return std::nullopt;
  return ComputeExpectedResult(InputsOnBoard(Sim, Image, Options.Caller));
}

/// What the flash and the clock count, to tell what the caller's run did.
struct RunCounts {
  uint64_t Refused, OverUnerased, AfterPowerLoss, Ns;
};
RunCounts CountsNow(SimPlatform &Sim) {
  const SpiFlash &Chip = Sim.Flash.Chip;
  return {Chip.RefusedOperations(), Chip.ProgramsOverUnerased(), Chip.OperationsAfterPowerLoss(),
          Sim.Machine.Clock.NowNs()};
}

/// The caller's run in figures: time, flash work, refusals, the longest SMI.
void CountCallerRun(SimPlatform &Sim, const RunCounts &Before, const FlashWork &Start, const SessionOptions &Options,
                    SessionReport &R) {
  const SpiFlash &Chip = Sim.Flash.Chip;
  R.UpdateVirtualNs = Sim.Machine.Clock.NowNs() - Before.Ns;
  R.Total = Counters(Chip) - Start;
  R.RefusedOperations = Chip.RefusedOperations() - Before.Refused;
  R.ProgramsOverUnerased = Chip.ProgramsOverUnerased() - Before.OverUnerased;
  R.OperationsAfterPowerLoss = Chip.OperationsAfterPowerLoss() - Before.AfterPowerLoss;
  R.PowerLost = Chip.PowerLost();
  R.LongestSmiNs = R.Caller.LongestSmiNs;
  R.LongestSmiCall = R.Caller.LongestSmiCall;
  R.HardwareMs = double(R.UpdateVirtualNs) / 1e6 + R.Total.FlashMs(Options.Timing);
}

/// With Reboot, every fault is cleared (the board powers off) and the board
/// boots again on what the flash holds; the ME is looked at either way.
void RebootAndLook(SimPlatform &Sim, const SessionOptions &Options, SessionReport &R) {
  if (Options.Reboot) {
    host::HostMachine &M = Sim.Machine;
    Sim.Me.Firmware.ClearFaults();
    Sim.Flash.Service.ClearFaults();
    Sim.Flash.Chip.CancelPowerCut();
    M.SmmPool.FailAllocation(std::numeric_limits<uint64_t>::max() / 2);
    M.SmmPool.FailAllocationsOfAtLeast(0);
    if (Options.Heal) Options.Heal(Sim);
    R.RebootEntryStatus = Sim.Reboot();
  }
  R.After = Snapshot(Sim);
}

/// The outcome: updated only when the service ran, the caller completed,
/// the ME accepts its region and runs the new operational image, and the
/// flash is the expected result; otherwise the first reason that fails.
void DecideOutcome(SessionReport &R) {
  const bool Verified = R.After.Verdict && R.After.Verdict->Verified;
  const bool Runs = R.NewOperational1 && Verified &&
                    (SameVersion(*R.NewOperational1, R.After.Verdict->OperationImage1) ||
                     (R.After.Verdict->DualImage && SameVersion(*R.NewOperational1, R.After.Verdict->OperationImage2)));
  if (!R.ServiceInstalled) {
    R.What = SessionReport::Outcome::Failed;
    R.Why = "the update service is not installed";
  } else if (R.DowngradeRefused) {
    R.What = SessionReport::Outcome::Refused;
    R.Why = "the module refused the new image as a downgrade";
    if (!R.ModuleReason.empty()) R.Why += ": " + R.ModuleReason;
  } else if (R.Caller.Failure) {
    R.What = SessionReport::Outcome::Failed;
    // A call that stopped the caller before its walk names no range.
    R.Why = R.Caller.FailureWhat + " failed" +
            (R.Caller.Failure->Length == 0 ? std::string() : " at " + Hex(R.Caller.Failure->Address)) + " with " +
            host::StatusName(R.Caller.Failure->Status);
    if (!R.ModuleReason.empty()) R.Why += ": " + R.ModuleReason;
  } else if (!Verified) {
    R.What = SessionReport::Outcome::Failed;
    R.Why = "the ME does not accept its region: " + (R.After.Verdict ? R.After.Verdict->Reason : "no flash");
  } else if (!R.NewOperational1) {
    R.What = SessionReport::Outcome::Failed;
    R.Why = "the new image has no readable OPR1 manifest";
  } else if (!Runs) {
    R.What = SessionReport::Outcome::Failed;
    R.Why = "the ME region does not hold the new operational image";
  } else if (R.Expected && !R.Expected->Equal()) {
    R.What = SessionReport::Outcome::Failed;
    R.Why = "the flash is not what the update must leave: " + R.Expected->Summary();
  } else {
    R.What = SessionReport::Outcome::Updated;
    R.Why = R.Expected ? "the flash is the expected result and the ME region verifies"
                       : "the ME region holds the new image and verifies";
    // Never plainly verified when the ME could check only the structure.
    std::string Unchecked;
    for (const std::string &Name : R.After.Verdict->StructureOnly) Unchecked += (Unchecked.empty() ? "" : ", ") + Name;
    if (!Unchecked.empty()) R.Why += " on structure only for " + Unchecked + " (no integrity data)";
  }
}

/// What the ME trusts: the images it was given, else those of the flash it
/// first held and of every new image a session hands over.
void TrustGenuineImages(SimPlatform &Sim, const std::vector<uint8_t> &NewImage, const SessionOptions &Options) {
  MeRegionVerifier &Verifier = Sim.Flash.Verifier;
  if (Options.Signing) {
    if (Verifier.Trusted() != Options.Signing) Verifier.Trust(Options.Signing);
    return;
  }
  GenuineImages Added;
  const SpiFlash &Chip = Sim.Flash.Chip;
  if (!Verifier.Trusted()) AddGenuineImages(Added, Chip.Loaded() ? Chip.Bytes() : ImageBuilder::Default().Bytes);
  AddGenuineImages(Added, NewImage);
  Verifier.Trust(GenuineImages::Union(Verifier.Trusted().get(), Added));
}

} // namespace

SessionReport UpdateSession::Run(std::vector<uint8_t> NewImage, const SessionOptions &Options) {
  return Run(ShareBytes(std::move(NewImage)), Options);
}

SessionReport UpdateSession::Run(SharedBytes Image, const SessionOptions &Options) {
  SessionReport R;
  SimPlatform &Sim = Sim_;
  host::HostMachine &M = Sim.Machine;
  // Error lines are always printed: the report gives the module's reason for
  // a failing call. Whoever reads the log filters its own levels.
  const UINTN Mask0 = M.Log.Mask;
  M.Log.Mask |= DEBUG_ERROR;

  TrustGenuineImages(Sim, *Image, Options);
  R.EntryStatus = Sim.PowerOn();
  R.Before = Snapshot(Sim);
  SMM_QUORVEL_SUPPORT_PROTOCOL *Real = Sim.QuorvelProtocol();
  R.ServiceInstalled = Real != nullptr;
  ReadNewImageVersions(Sim, *Image, R);

  CallMeter Meter(Sim, Options, R, Real);
  Meter.Attach();
  if (Options.BeforeUpdate) Options.BeforeUpdate(Sim);
  std::optional<ExpectedFlash> Expected = ExpectationFor(Sim, Image, Options);
  const RunCounts Before = CountsNow(Sim);

  R.Caller = FlashUpdateCaller(Sim).RunWith(*Image, Options.Caller);

  M.Log.Flush();
  Meter.Attribute(false);
  Sim.Flash.Chip.TrackTouched(false);
  CountCallerRun(Sim, Before, Meter.Start, Options, R);
  if (Expected) {
    R.Expected = CompareWithExpected(*Expected, Sim.Flash.Chip.Bytes().data(), Sim.Flash.Chip.Size());
    R.BlocksDifferent = R.Expected->BlocksDifferent;
    Expected.reset();
  }
  Meter.Detach();
  M.Log.Mask = Mask0;

  RebootAndLook(Sim, Options, R);
  if (R.Caller.Failure && R.Caller.FailureWhat == "Update")
    R.ModuleReason = Meter.FailedUpdateErrors.For(Meter.FailedUpdateStatus);
  DecideOutcome(R);
  return R;
}

PropertyInputs PropertyInputsFrom(const SessionReport &R, const CallerOptions &Caller, uint64_t FlashSize) {
  PropertyInputs In;
  auto Running = [](const MeSnapshot &S) {
    RunningMe M;
    auto Zero = [](const SPS_ME_FW_VERSION &V) {
      return V.MajorNumber == 0 && V.MinorNumber == 0 && V.PatchNumber == 0 && V.BuildNumber == 0;
    };
    M.Runs = !(Zero(S.Operational1) && Zero(S.Recovery) && Zero(S.Operational2));
    M.Operational1 = S.Operational1;
    M.Recovery = S.Recovery;
    M.Operational2 = S.Operational2;
    return M;
  };
  In.MeBefore = Running(R.Before);
  In.MeAfter = Running(R.After);
  In.MeVerifiesAfter = R.After.Verdict && R.After.Verdict->Verified;
  In.Caller = Caller;
  const uint64_t RomBase = 0x100000000ull - FlashSize;
  for (const CallerRange &C : R.Caller.Ranges) {
    // A range whose erase or write failed may be written in part.
    const bool Began = C.What == CallerRange::Action::Written ||
                       (C.What == CallerRange::Action::Failed && R.Caller.FailureWhat != "Update");
    if (!Began || C.Length == 0 || C.Address < RomBase) continue;
    In.CallerWrote.push_back({C.Address - RomBase, C.Address - RomBase + C.Length - 1});
  }
  In.ReportedSuccess = R.ServiceInstalled && R.Caller.Completed() && R.Caller.FinishStatus == EFI_SUCCESS;
  return In;
}

} // namespace sim
