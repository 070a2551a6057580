#include "CampaignUncut.h"

#include <QuorvelContext.h>

#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace sim::campaign {

namespace {

/// Records the uncut update's points as they happen, with who made each and
/// where the module's upgrade table was.
class PointRecorder {
public:
  PointRecorder(Board &B, const CampaignInputs &In, CampaignResult &R, UncutUpdate &U)
      : B_(B), In_(In), R_(R), U_(U), RomBase_(0x100000000ull - In.Current.size()),
        Loaded_(B.Sim->Flash.Chip.ContentsVersion()) {}

  /// Flash-error and me: the injectors, counting only, list the calls or exchanges.
  void ListCallsOrExchanges() {
    SimPlatform &Sim = *B_.Sim;
    if (In_.O.Fault == FaultKind::FlashError) {
      Calls_.OnSeen = [this](uint64_t N, const FlashErrorInjector::Call &C) { AddCall(N, C); };
      Calls_.Attach(Sim, 0);
    } else if (In_.O.Fault == FaultKind::Me) {
      Mkhi_.OnSeen = [this](uint64_t N, const MkhiFaultInjector::Exchange &E) { AddExchange(N, E); };
      Mkhi_.Attach(Sim);
    }
  }

  /// Start-up is over and the caller begins: the expected result is taken
  /// from the flash as the caller finds it, and power cuts' operations are
  /// recorded from here on.
  void CallerBegins(SimPlatform &P) {
    StartedUp_ = true;
    UpdateInputs Goal = InputsOnBoard(P, BorrowBytes(In_.NewImage), In_.O.Caller);
    // A flash start-up did not change holds the campaign's own flash, which
    // outlives the goal: its blocks are digested only if a comparison needs them.
    if (P.Flash.Chip.ContentsVersion() == Loaded_ && P.Flash.Chip.Size() == In_.Current.size()) {
      Goal.Board = In_.Current;
      Goal.KeptBoard = BorrowBytes(In_.Current);
    }
    // The new image is watched from its digest on: every comparison after
    // it knows the image unchanged without digesting it again.
    Goal.WatchNewImage = true;
    U_.Y.Goal = ComputeExpectedResult(Goal);
    // The flash is followed from here on: each block the update programs is
    // examined against the goal there and then, while its bytes are at hand.
    SpiFlash &Chip = P.Flash.Chip;
    Following_ = std::make_unique<FollowedComparison>(U_.Y.Goal);
    Following_->Start(Chip);
    Chip.AfterProgram = [Against = Following_.get(), &Chip](size_t Block, const uint8_t *Copied) {
      Against->Examine(Chip, Block, Copied);
    };
    if (In_.O.Fault != FaultKind::PowerLoss && In_.O.Fault != FaultKind::DoubleCut) return;
    Refused0_ = P.Flash.Chip.RefusedOperations();
    Over0_ = P.Flash.Chip.ProgramsOverUnerased();
    P.Flash.Chip.BeforeOperation = [this](const SpiFlash::Operation &Op) { AddFlashOperation(Op); };
  }

  /// The flash the update left against the goal.
  FlashComparison Compared() const {
    const SpiFlash &Chip = B_.Sim->Flash.Chip;
    if (Following_) return Following_->Compare(Chip);
    return CompareWithExpected(U_.Y.Goal, Chip.Bytes().data(), Chip.Size());
  }

  void Stop() {
    SimPlatform &Sim = *B_.Sim;
    Sim.Flash.Chip.BeforeOperation = nullptr;
    Sim.Flash.Chip.AfterProgram = nullptr;
    Calls_.Detach(Sim);
    if (In_.O.Fault == FaultKind::Me) Mkhi_.Detach(Sim);
  }

private:
  /// Who makes an operation, and where the module's table is.
  void Place(FlashOperation &F) const {
    SimPlatform &Sim = *B_.Sim;
    F.ByModule = B_.InService || !StartedUp_;
    if (!StartedUp_) F.Step = "start-up";
    if (B_.InService && Sim.ModuleLoaded()) {
      const QUORVEL_SUPPORT_CONTEXT &C = QV_VAR(Sim, mContext);
      if (C.UpgradeMode == 2) {
        F.Row = int64_t(C.TableIndex);
        F.Step = StepAt(Sim, C.UpdateScope, F.Row);
        F.BlockIndex = C.BlockIndex;
      }
    }
  }

  /// The step's name at a row of a scope's table, looked up once: the
  /// uncut update makes thousands of operations in a few dozen rows, and a
  /// lookup asks the dynamic linker which symbol the step is.
  const std::string &StepAt(SimPlatform &Sim, uint32_t Scope, int64_t Row) const {
    auto Known = Steps_.find({Scope, Row});
    if (Known == Steps_.end()) Known = Steps_.emplace(std::make_pair(Scope, Row), StepName(Sim, Scope, Row)).first;
    return Known->second;
  }

  void AddCall(uint64_t N, const FlashErrorInjector::Call &C) {
    FlashOperation F;
    F.Number = N;
    F.Op = ServiceOpName(C.Member);
    F.Erase = C.Member == FirmwareBlockService::Op::Erase;
    F.Offset = C.Address >= RomBase_ ? C.Address - RomBase_ : C.Address;
    F.Length = C.Size;
    Place(F);
    F.Partition = In_.Names.At(F.Offset);
    R_.Operations.push_back(F);
  }

  void AddExchange(uint64_t N, const MkhiFaultInjector::Exchange &E) {
    U_.Exchanges.push_back(E);
    FlashOperation F;
    F.Number = N;
    F.Op = MkhiCommandName(E.Command);
    Place(F);
    F.ByModule = true;  // only the module talks to the ME
    R_.Operations.push_back(F);
  }

  /// A flash operation, with its bytes and what the board had kept before it.
  void AddFlashOperation(const SpiFlash::Operation &Op) {
    SimPlatform &Sim = *B_.Sim;
    FlashOperation F;
    F.Number = R_.Operations.size() + 1;
    F.Erase = Op.Erase;
    F.Offset = Op.Offset;
    F.Length = Op.Length;
    Place(F);
    F.Partition = In_.Names.At(Op.Offset);
    R_.Operations.push_back(F);
    if (!ReplaysRecordedOperations(In_.O)) return;  // each point runs the update itself
    AtCut Before;
    const SpiFlash &Chip = Sim.Flash.Chip;
    Before.Refused = Chip.RefusedOperations() - Refused0_;
    Before.OverUnerased = Chip.ProgramsOverUnerased() - Over0_;
    if (Before.Refused != 0) Before.LastRefusal = Sim.Flash.Controller.LastRefusal();
    Before.Cmos = SaveCmos(Sim);
    U_.Log.Add(Op.Erase, Op.Offset, Op.Erase ? nullptr : Op.Bytes, Op.Erase ? 0 : Op.Length, std::move(Before));
  }

  Board &B_;
  const CampaignInputs &In_;
  CampaignResult &R_;
  UncutUpdate &U_;
  const uint64_t RomBase_;
  const uint64_t Loaded_;  ///< the flash's version as the board loaded it from In.Current
  bool StartedUp_ = false;
  uint64_t Refused0_ = 0, Over0_ = 0;
  mutable std::map<std::pair<uint32_t, int64_t>, std::string> Steps_;
  FlashErrorInjector Calls_;
  MkhiFaultInjector Mkhi_;
  std::unique_ptr<FollowedComparison> Following_;  ///< the flash against the goal, from the caller's start on
};

/// The uncut update itself is held to the expected result: when it misses
/// it, no point is tried and the campaign says so first.
void HoldToExpectedResult(FlashComparison Compared, CampaignResult &R) {
  R.ReferenceAgainstExpected = std::move(Compared);
  static const std::string kVerifies = "the ME region holds the new image and verifies";
  if (R.Reference.What == SessionReport::Outcome::Updated && !R.ReferenceAgainstExpected.Equal()) {
    R.Reference.What = SessionReport::Outcome::Failed;
    R.Reference.Why = "the flash is not what the update must leave: " + R.ReferenceAgainstExpected.Summary();
  } else if (R.Reference.What == SessionReport::Outcome::Updated && R.Reference.Why.compare(0, kVerifies.size(), kVerifies) == 0) {
    R.Reference.Why = "the flash is the expected result and the ME region verifies" + R.Reference.Why.substr(kVerifies.size());
  }
}

} // namespace

void OperationLog::Add(bool Erase, uint64_t Offset, const uint8_t *Bytes, size_t Length, AtCut Before) {
  Entry E{0, uint32_t(Length), 0, false};
  if (!Erase && Length != 0) {
    if (NewImage_ != nullptr && Offset <= NewImage_->size() && Length <= NewImage_->size() - Offset &&
        std::memcmp(NewImage_->data() + Offset, Bytes, Length) == 0) {
      E.From = Offset;
      E.InImage = true;
    } else {
      E.From = Copied_.size();
      Copied_.insert(Copied_.end(), Bytes, Bytes + Length);
    }
  }
  const bool Same = !States_.empty() && States_.back().Refused == Before.Refused &&
                    States_.back().OverUnerased == Before.OverUnerased &&
                    States_.back().LastRefusal == Before.LastRefusal && States_.back().Cmos == Before.Cmos;
  if (!Same) States_.push_back(std::move(Before));
  E.State = uint32_t(States_.size() - 1);
  Entries_.push_back(E);
}

const uint8_t *OperationLog::Bytes(uint64_t N) const {
  const Entry &E = Entries_[N - 1];
  if (E.Length == 0) return nullptr;
  return E.InImage ? NewImage_->data() + E.From : Copied_.data() + E.From;
}

bool ReplaysRecordedOperations(const CampaignOptions &O) {
  return O.Jobs > 0 && (O.Fault == FaultKind::PowerLoss || O.Fault == FaultKind::DoubleCut);
}

UncutUpdate RunUncutUpdate(const CampaignInputs &In, CampaignResult &R) {
  UncutUpdate U;
  U.Log = OperationLog(&In.NewImage);
  U.Y.Current = &In.Current;
  U.Y.NewImage = &In.NewImage;
  Board B(In.O, In.Current, In.Components);
  PointRecorder Recorder(B, In, R, U);
  Recorder.ListCallsOrExchanges();
  Attempt Reference = RunAttempt(
    B, In.NewImage, In.O, false, "the uncut update", [&](SimPlatform &P) { Recorder.CallerBegins(P); },
    [&](const SessionProgress &P) { B.InService = P.InService; });
  Recorder.Stop();
  R.Reference = Reference.Report;
  R.ReferenceChecks = Reference.Checks;
  HoldToExpectedResult(Recorder.Compared(), R);
  // What the caller wrote and the ME ran before: every attempt is held to them.
  PropertyInputs Inputs = PropertyInputsFrom(Reference.Report, In.O.Caller, In.Current.size());
  U.Y.CallerWrote = Inputs.CallerWrote;
  U.Y.MeBefore = Inputs.MeBefore;
  // The flash was compared with the expected result just now: the
  // properties take that comparison rather than compare it again.
  R.ReferenceProperties = AttemptProperties(B, Reference, U.Y, In.O, &R.ReferenceAgainstExpected);
  return U;
}

} // namespace sim::campaign
