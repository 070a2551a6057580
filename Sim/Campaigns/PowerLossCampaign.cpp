#include "PowerLossCampaign.h"

#include "CampaignFaults.h"
#include "ExpectedResult.h"
#include "ImageBuilder.h"
#include "ImageViews.h"
#include "NonceSpelling.h"
#include "SimPlatform.h"

#include <QuorvelContext.h>
#include <QuorvelSteps.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

namespace {

using image::Le32;

// --- names -------------------------------------------------------------------------

/// What the flash holds where: ME partitions from the current table, region
/// names from the descriptor.
class FlashNames {
public:
  explicit FlashNames(const std::vector<uint8_t> &Flash) {
    DescriptorView D = ReadDescriptor(Flash.data(), Flash.size());
    for (const DescriptorView::Region &R : D.Regions)
      if (R.InUse) Regions_.push_back(R);
    for (const DescriptorView::Region &R : Regions_) {
      if (R.Index != 2 || uint64_t(R.Base) + 0x30 > Flash.size()) continue;
      const uint8_t *Me = Flash.data() + R.Base;
      const uint64_t MeSize = uint64_t(R.Limit) - R.Base + 1;
      if (Le32(Me + 0x10) != image::kFptMarker) break;
      const uint32_t Count = std::min<uint32_t>(Le32(Me + 0x14), 64);
      if (0x30 + uint64_t(Count) * 0x20 > MeSize) break;
      uint64_t First = MeSize;
      for (uint32_t K = 0; K < Count; ++K) {
        const uint8_t *E = Me + 0x30 + 0x20 * K;
        Parts_.push_back({image::NameText(Le32(E)), R.Base + uint64_t(Le32(E + 8)), uint64_t(Le32(E + 12))});
        First = std::min<uint64_t>(First, Le32(E + 8));
      }
      Parts_.push_back({"$FPT", R.Base, First});
    }
  }

  std::string At(uint64_t Offset) const {
    for (const Part &P : Parts_)
      if (Offset >= P.Start && Offset - P.Start < P.Size) return P.Name;
    for (const DescriptorView::Region &R : Regions_)
      if (Offset >= R.Base && Offset <= R.Limit) return std::string(RegionName(R.Index)) + " region";
    return "outside every region";
  }

private:
  struct Part {
    std::string Name;
    uint64_t Start, Size;
  };
  std::vector<DescriptorView::Region> Regions_;
  std::vector<Part> Parts_;
};

/// The name of the step in Row of the table the scope selects, or "".
std::string StepName(SimPlatform &Sim, uint32_t Scope, int64_t Row) {
  if (!Sim.ModuleLoaded() || Row < 0) return "";
  auto *Table = static_cast<const UPGRADE_TABLE_ENTRY *>(
    Sim.Symbol(Scope == QUORVEL_UPDATE_SCOPE_OPERATIONAL ? "mOperationalRegionTable" : "mWholeRegionTable"));
  for (int64_t I = 0; I < Row; ++I)
    if (Table[I].Step == nullptr) return "";
  UPGRADE_STEP Step = Table[Row].Step;
  if (Step == nullptr) return "";
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void *>(Step), &Info) == 0 || Info.dli_sname == nullptr) return "";
  return Info.dli_sname;
}

// --- what every attempt is checked for ---------------------------------------------

/// Watches every line of the debug output: the nonces the ME handed out
/// must never show, in any spelling; and the upgrade-table rows that failed.
class LineWatch {
public:
  void Attach(SimPlatform &Sim, std::function<void(const std::string &)> Forward) {
    Sim_ = &Sim;
    Forward_ = std::move(Forward);
    Sim.Machine.Log.OnLine = [this](const host::LogLine &Line) {
      See(Line.Text);
      if (Forward_) Forward_(Line.Text);
    };
  }
  /// Starts a new attempt: its own findings, and the nonces its ME boots hand out.
  void NewAttempt() {
    NonceLogged = false;
    NonceLine.clear();
    FailedRow = -1;
    FailedStatus.clear();
    Nonces_.Clear();
  }

  bool NonceLogged = false;
  std::string NonceLine;
  int64_t FailedRow = -1;
  std::string FailedStatus;

private:
  void See(const std::string &Text) {
    if (Sim_ != nullptr) Nonces_.Learn(Sim_->Me.Firmware.Nonce());
    static const char kRow[] = "[SMM QUORVEL] INFO: UpgradeTable[";
    if (Text.size() >= sizeof kRow - 1 && std::memcmp(Text.data(), kRow, sizeof kRow - 1) == 0) {
      size_t Close = Text.find("] => (", sizeof kRow - 1);
      if (Close != std::string::npos && Text.size() > Close + 7) {
        std::string Status = Text.substr(Close + 6, Text.size() - Close - 7);
        if (Status != "Success") {
          FailedRow = std::strtoll(Text.c_str() + sizeof kRow - 1, nullptr, 10);
          FailedStatus = Status;
        }
      }
    }
    if (NonceLogged) return;
    if (Nonces_.Find(Text) != nullptr) {
      NonceLogged = true;
      NonceLine = Text;
    }
  }

  SimPlatform *Sim_ = nullptr;
  std::function<void(const std::string &)> Forward_;
  NonceSpellingSearch Nonces_;  ///< the nonces of this attempt's ME boots
};

/// The battery-backed CMOS: what the cut leaves of it.
std::array<UINT8, 256> SaveCmos(const SimPlatform &Sim) {
  std::array<UINT8, 256> B{};
  for (unsigned I = 0; I < 256; ++I) B[I] = Sim.Cmos.Byte(I);
  return B;
}
void RestoreCmos(SimPlatform &Sim, const std::array<UINT8, 256> &B) {
  for (unsigned I = 0; I < 256; ++I) Sim.Cmos.SetByte(I, B[I]);
}

// --- one attempt -------------------------------------------------------------------

struct Attempt {
  SessionReport Report;
  AttemptChecks Checks;
  int64_t FailedRow = -1;
  std::string FailedStep, FailedStatus;
  MeBoot BootAtStart = MeBoot::Nothing;
  uint32_t Mefs1AtStart = 0;
  bool AnswersAtStart = false;
  bool AllowDowngrade = false;  ///< the policy the attempt ran with
};

/// What every attempt of a point is held to: the board before the campaign,
/// the new image, the flash the update must leave and the ranges the caller
/// writes in the uncut update.
struct Yardstick {
  const std::vector<uint8_t> *Current = nullptr;
  const std::vector<uint8_t> *NewImage = nullptr;
  ExpectedFlash Goal;  ///< the flash every attempt must leave (shares NewImage)
  std::vector<std::pair<uint64_t, uint64_t>> CallerWrote;
  RunningMe MeBefore;
};

void Merge(PropertyVerdict &Into, const PropertyVerdict &V) {
  for (const PropertyVerdict::Broken &B : V.Failures)
    if (Into.Holds(B.What)) Into.Failures.push_back(B);
  std::sort(Into.Failures.begin(), Into.Failures.end(),
            [](const PropertyVerdict::Broken &A, const PropertyVerdict::Broken &B) { return A.What < B.What; });
}

/// Everything about the board one campaign drives.
struct Board {
  std::unique_ptr<SimPlatform> Sim;
  LineWatch Watch;
  size_t PoolBaseline = 0;
  bool InService = false;
  uint64_t MeBase = 0, MeSize = 0;  ///< the ME region, as the flash's descriptor places it
  uint64_t Point = 0;      ///< the point the board runs (0: the uncut update)
  unsigned AttemptNo = 1;  ///< 1: the attempt that meets the fault; 2 ...: those after it

  Board(const CampaignOptions &O, const std::vector<uint8_t> &Flash, const std::vector<size_t> &Components)
      : Sim(std::make_unique<SimPlatform>()) {
    DescriptorView D = ReadDescriptor(Flash.data(), Flash.size());
    for (const DescriptorView::Region &R : D.Regions)
      if (R.Index == 2 && R.InUse && R.Limit < Flash.size()) {
        MeBase = R.Base;
        MeSize = uint64_t(R.Limit) - R.Base + 1;
      }
    Sim->Machine.Log.Keep = false;
    Sim->Machine.Log.Mask = 0x80000042u;  // every level the module prints: the nonce check sees all of it
    if (O.Configure) O.Configure(*Sim);
    Sim->Flash.Load(Flash, Components);
    Sim->Flash.Verifier.Trust(O.Signing);
    Watch.Attach(*Sim, O.OnLog);
  }
};

MeBoot BootOf(SimPlatform &Sim) {
  std::optional<MeBoot> B = Sim.Me.Firmware.BootedFrom();
  if (B) return *B;
  return Sim.Me.Firmware.NoFirmware() ? MeBoot::Nothing : MeBoot::Operational;
}

/// Runs one complete update attempt from power-on. Reboot: boot again after
/// it (for the retries); the attempt a cut interrupts ends without one.
Attempt RunAttempt(Board &B, const std::vector<uint8_t> &NewImage, const CampaignOptions &O, bool Reboot,
                   const std::string &What, const std::function<void(SimPlatform &)> &BeforeUpdate = {},
                   const std::function<void(const SessionProgress &)> &OnProgress = {}) {
  Attempt A;
  SimPlatform &Sim = *B.Sim;
  B.Watch.NewAttempt();
  if (O.OnLog) O.OnLog("# " + What);
  SessionOptions S;
  S.Caller = O.Caller;
  S.Reboot = Reboot;
  S.PerBlock = false;
  S.Signing = O.Signing;
  S.BeforeUpdate = [&](SimPlatform &P) {
    B.PoolBaseline = P.Machine.SmmPool.OutstandingBlocks();
    A.BootAtStart = BootOf(P);
    A.Mefs1AtStart = P.Me.Firmware.Mefs1();
    A.AnswersAtStart = !P.Me.Firmware.NoFirmware();
    if (O.BeforeAttempt) O.BeforeAttempt(P, B.Point, B.AttemptNo);
    if (BeforeUpdate) BeforeUpdate(P);
  };
  // After Finish, before the reboot resets the pool and the controller.
  auto Leak = [&](SimPlatform &P) {
    A.Checks.LeakedBlocks = int64_t(P.Machine.SmmPool.OutstandingBlocks()) - int64_t(B.PoolBaseline);
    A.Checks.LastRefusal = P.Flash.Controller.LastRefusal();
  };
  S.Heal = Leak;
  S.OnProgress = OnProgress;
  A.AllowDowngrade = Sim.Policy.Record.AllowDowngrade != 0;
  A.Report = UpdateSession(Sim).Run(NewImage, S);
  if (!Reboot) Leak(Sim);
  A.Checks.NonceLogged = B.Watch.NonceLogged;
  A.Checks.NonceLine = B.Watch.NonceLine;
  A.Checks.Refused = A.Report.RefusedOperations;
  A.Checks.OverUnerased = A.Report.ProgramsOverUnerased;
  if (A.Checks.Refused == 0) A.Checks.LastRefusal.clear();
  A.FailedRow = B.Watch.FailedRow;
  A.FailedStatus = B.Watch.FailedStatus;
  if (A.FailedRow >= 0) A.FailedStep = StepName(Sim, A.Report.UpdateScope, A.FailedRow);
  return A;
}

/// The properties one complete attempt broke, judged on the flash it left.
PropertyVerdict AttemptProperties(Board &B, const Attempt &A, const Yardstick &Y, const CampaignOptions &O) {
  const std::vector<uint8_t> &Flash = B.Sim->Flash.Chip.Bytes();
  PropertyInputs In = PropertyInputsFrom(A.Report, O.Caller, Flash.size());
  In.Before = Y.Current;
  In.MeBefore = Y.MeBefore;
  In.NewImage = Y.NewImage;
  In.AllowDowngrade = A.AllowDowngrade;
  In.CallerWrote.insert(In.CallerWrote.end(), Y.CallerWrote.begin(), Y.CallerWrote.end());
  In.After = &Flash;
  In.MeAfter.Runs = In.MeAfter.Runs && !B.Sim->Me.Firmware.NoFirmware();
  if (Y.Goal.Size() != 0) In.Expected = &Y.Goal;
  In.Rules = &A.Checks;
  return CheckProperties(In);
}

void Merge(AttemptChecks &Into, const AttemptChecks &C) {
  if (C.NonceLogged && !Into.NonceLogged) {
    Into.NonceLogged = true;
    Into.NonceLine = C.NonceLine;
  }
  Into.Refused += C.Refused;
  if (!C.LastRefusal.empty()) Into.LastRefusal = C.LastRefusal;
  Into.OverUnerased += C.OverUnerased;
  Into.LeakedBlocks = std::max(Into.LeakedBlocks, C.LeakedBlocks);
}

/// What the cut attempt did before power went (counted at the cut).
struct AtCut {
  uint64_t Refused = 0;
  uint64_t OverUnerased = 0;
  std::string LastRefusal;
  std::array<UINT8, 256> Cmos{};
};

/// After the cut: the reboot on what the flash holds, the second attempt
/// and, when that does not reach the new image, further ones while they
/// still change the flash.
CutPoint AfterCut(Board &B, uint64_t Point, const AtCut &Cut, const AttemptChecks &UpToCut,
                  const std::vector<uint8_t> &NewImage, const CampaignOptions &O, const Yardstick &Y, CutPoint P = {}) {
  SimPlatform &Sim = *B.Sim;
  B.Point = Point;
  if (O.AfterFault) O.AfterFault(Point, Sim.Flash.Chip);
  // The board lost power at the cut: of whatever ran afterwards only the
  // CMOS would have kept anything.
  RestoreCmos(Sim, Cut.Cmos);
  P.CutAttempt = UpToCut;
  P.CutAttempt.Refused = Cut.Refused;
  P.CutAttempt.LastRefusal = Cut.LastRefusal;
  P.CutAttempt.OverUnerased = Cut.OverUnerased;

  const unsigned MaxAttempts = 1 + O.FurtherAttempts;
  for (unsigned K = 1; K <= MaxAttempts; ++K) {
    // Each attempt powers the board on (the reboot after the cut, or after
    // the attempt before) and ends with the ME booted on what it left.
    B.AttemptNo = K + 1;
    Attempt A = RunAttempt(B, NewImage, O, false, "attempt " + std::to_string(K + 1) + " after the cut");
    Merge(P.Retries, A.Checks);
    PropertyVerdict V = AttemptProperties(B, A, Y, O);
    if (!V.Holds(Property::NoFalseSuccess)) P.FalseSuccess = true;
    Merge(P.Properties, V);
    // The new image is reached when the flash is the expected result: a
    // region that verifies with the copies of the new recovery image in its
    // operational partitions, or board data lost, is not there.
    bool Reached = false;
    if (A.Report.What == SessionReport::Outcome::Updated) {
      const std::vector<uint8_t> &Flash = Sim.Flash.Chip.Bytes();
      const FlashComparison C = CompareWithExpected(Y.Goal, Flash.data(), Flash.size());
      Reached = C.Equal();
      if (!Reached) A.Report.Why += "; but the flash is not the expected result: " + C.Summary(2);
    }
    P.Attempts = K;
    if (K == 1) {
      P.BootAfterCut = A.BootAtStart;
      P.Mefs1AfterCut = A.Mefs1AtStart;
      P.MeAnswersAfterCut = A.AnswersAtStart;
      P.Second = A.Report.What;
      P.SecondWhy = A.Report.Why;
      P.SecondFailedRow = A.FailedRow;
      P.SecondFailedStep = A.FailedStep;
      P.SecondFailedStatus = A.FailedStatus;
    }
    P.BootAtEnd = BootOf(Sim);
    if (Reached) {
      P.ReachedOnAttempt = K + 1;
      break;
    }
    // An attempt that changed nothing in the flash is what every further
    // one will do: the ME boots the same, the module runs the same.
    if (Sim.Me.Firmware.NoFirmware() || (A.Report.Total.Erases == 0 && A.Report.Total.Programs == 0)) break;
  }
  if (P.ReachedOnAttempt == 2) P.Class = CutClass::Recovered;
  else if (P.ReachedOnAttempt > 2) P.Class = CutClass::Late;
  else if (Sim.Me.Firmware.NoFirmware()) P.Class = CutClass::Bricked;
  else P.Class = CutClass::Stuck;
  PropertyInputs Lost;
  Lost.MeBootsAfterFault = P.MeAnswersAfterCut;
  Lost.NextUpdateReachesNew = P.ReachedOnAttempt != 0;
  Merge(P.Properties, CheckProperties(Lost));
  return P;
}

// --- workers -----------------------------------------------------------------------

/// A cut point's result as a child sends it back.
class Writer {
public:
  void U(uint64_t V) { B_.append(reinterpret_cast<const char *>(&V), sizeof V); }
  void S(const std::string &T) {
    U(T.size());
    B_ += T;
  }
  void C(const AttemptChecks &C) {
    U(C.NonceLogged);
    S(C.NonceLine);
    U(C.Refused);
    S(C.LastRefusal);
    U(C.OverUnerased);
    U(uint64_t(C.LeakedBlocks));
  }
  const std::string &Bytes() const { return B_; }

private:
  std::string B_;
};

class Reader {
public:
  explicit Reader(const std::string &B) : B_(B) {}
  uint64_t U() {
    uint64_t V = 0;
    if (At_ + sizeof V > B_.size()) throw std::runtime_error("short record from a campaign worker");
    for (size_t I = 0; I < sizeof V; ++I) V |= uint64_t(static_cast<unsigned char>(B_[At_ + I])) << (8 * I);
    At_ += sizeof V;
    return V;
  }
  std::string S() {
    uint64_t N = U();
    if (N > B_.size() - At_) throw std::runtime_error("short record from a campaign worker");
    std::string T = B_.substr(At_, N);
    At_ += N;
    return T;
  }
  AttemptChecks C() {
    AttemptChecks C;
    C.NonceLogged = U() != 0;
    C.NonceLine = S();
    C.Refused = U();
    C.LastRefusal = S();
    C.OverUnerased = U();
    C.LeakedBlocks = int64_t(U());
    return C;
  }

private:
  const std::string &B_;
  size_t At_ = 0;
};

std::string Encode(const CutPoint &P) {
  Writer W;
  W.U(uint64_t(P.Class));
  W.U(uint64_t(P.BootAfterCut));
  W.U(P.Mefs1AfterCut);
  W.U(P.MeAnswersAfterCut);
  W.U(uint64_t(P.Second));
  W.S(P.SecondWhy);
  W.U(uint64_t(P.SecondFailedRow));
  W.S(P.SecondFailedStep);
  W.S(P.SecondFailedStatus);
  W.U(P.Attempts);
  W.U(P.ReachedOnAttempt);
  W.U(uint64_t(P.BootAtEnd));
  W.C(P.CutAttempt);
  W.C(P.Retries);
  W.S(P.WorkerProblem);
  W.U(P.SecondCut);
  W.U(P.SecondOp.Erase);
  W.U(P.SecondOp.Offset);
  W.U(P.SecondOp.Length);
  W.U(P.SecondOp.ByModule);
  W.S(P.SecondOp.Partition);
  W.U(P.Variant);
  W.S(P.Fault);
  W.U(uint64_t(P.Faulted));
  W.S(P.FaultedWhy);
  W.U(P.FalseSuccess);
  W.U(P.Properties.Failures.size());
  for (const PropertyVerdict::Broken &B : P.Properties.Failures) {
    W.U(uint64_t(B.What));
    W.S(B.Reason);
  }
  return W.Bytes();
}

void Decode(const std::string &Bytes, CutPoint &P) {
  Reader W(Bytes);
  P.Class = CutClass(W.U());
  P.BootAfterCut = MeBoot(W.U());
  P.Mefs1AfterCut = uint32_t(W.U());
  P.MeAnswersAfterCut = W.U() != 0;
  P.Second = SessionReport::Outcome(W.U());
  P.SecondWhy = W.S();
  P.SecondFailedRow = int64_t(W.U());
  P.SecondFailedStep = W.S();
  P.SecondFailedStatus = W.S();
  P.Attempts = unsigned(W.U());
  P.ReachedOnAttempt = unsigned(W.U());
  P.BootAtEnd = MeBoot(W.U());
  P.CutAttempt = W.C();
  P.Retries = W.C();
  P.WorkerProblem = W.S();
  P.SecondCut = W.U();
  P.SecondOp.Erase = W.U() != 0;
  P.SecondOp.Offset = W.U();
  P.SecondOp.Length = W.U();
  P.SecondOp.ByModule = W.U() != 0;
  P.SecondOp.Partition = W.S();
  P.SecondOp.Number = P.SecondCut;
  P.Variant = unsigned(W.U());
  P.Fault = W.S();
  P.Faulted = SessionReport::Outcome(W.U());
  P.FaultedWhy = W.S();
  P.FalseSuccess = W.U() != 0;
  const uint64_t Broken = W.U();
  for (uint64_t K = 0; K < Broken && K < kPropertyCount; ++K) {
    PropertyVerdict::Broken B;
    B.What = Property(W.U() % kPropertyCount);
    B.Reason = W.S();
    P.Properties.Failures.push_back(B);
  }
}

/// Worker processes, each sending a stream of records (length first).
class Workers {
public:
  using Send = std::function<void(const std::string &Record)>;

  /// Forks Jobs workers that run Work(K, Send) and end; in this process,
  /// OnRecord sees every record as it arrives. Problems collects the
  /// workers that did not end well.
  void Run(unsigned Jobs, const std::function<void(unsigned K, const Send &)> &Work,
           const std::function<void(const std::string &)> &OnRecord) {
    std::vector<Worker> Running;
    for (unsigned K = 0; K < Jobs; ++K) {
      int Fds[2];
      if (pipe(Fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
      std::fflush(nullptr);
      pid_t Pid = fork();
      if (Pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
      if (Pid == 0) {
        close(Fds[0]);
        for (Worker &W : Running) close(W.Fd);
        const int Out = Fds[1];
        bool Ok = true;
        auto Write = [&](const char *Bytes, size_t Size) {
          while (Ok && Size > 0) {
            ssize_t N = write(Out, Bytes, Size);
            if (N < 0 && errno == EINTR) continue;
            if (N <= 0) {
              Ok = false;
              break;
            }
            Bytes += N;
            Size -= size_t(N);
          }
        };
        try {
          Work(K, [&](const std::string &Record) {
            uint64_t Size = Record.size();
            Write(reinterpret_cast<const char *>(&Size), sizeof Size);
            Write(Record.data(), Record.size());
          });
        } catch (...) {
          Ok = false;
        }
        close(Out);
        _exit(Ok ? 0 : 3);
      }
      close(Fds[1]);
      Running.push_back({Pid, Fds[0], {}});
    }

    while (!Running.empty()) {
      std::vector<pollfd> Polls;
      for (const Worker &W : Running) Polls.push_back({W.Fd, POLLIN, 0});
      if (poll(Polls.data(), Polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      for (size_t K = Polls.size(); K-- > 0;) {
        if (Polls[K].revents == 0) continue;
        Worker &W = Running[K];
        char Buffer[65536];
        ssize_t N = read(W.Fd, Buffer, sizeof Buffer);
        if (N < 0 && errno == EINTR) continue;
        if (N > 0) {
          W.Data.append(Buffer, size_t(N));
          size_t At = 0;
          uint64_t Size;
          while (W.Data.size() - At >= sizeof Size) {
            std::memcpy(&Size, W.Data.data() + At, sizeof Size);
            if (W.Data.size() - At - sizeof Size < Size) break;
            OnRecord(W.Data.substr(At + sizeof Size, Size));
            At += sizeof Size + Size;
          }
          W.Data.erase(0, At);
          continue;
        }
        close(W.Fd);
        int Status = 0;
        waitpid(W.Pid, &Status, 0);
        if (WIFSIGNALED(Status)) Problems.push_back("a worker was killed by signal " + std::to_string(WTERMSIG(Status)));
        else if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
          Problems.push_back("a worker ended with status " + std::to_string(WEXITSTATUS(Status)));
        Running.erase(Running.begin() + long(K));
      }
    }
  }

  std::vector<std::string> Problems;

private:
  struct Worker {
    pid_t Pid;
    int Fd;
    std::string Data;
  };
};

} // namespace

// --- names and texts ---------------------------------------------------------------

CampaignCounts &CampaignCounts::operator+=(const CampaignCounts &O) {
  Recovered += O.Recovered;
  Late += O.Late;
  Stuck += O.Stuck;
  Bricked += O.Bricked;
  FalseSuccesses += O.FalseSuccesses;
  PropertiesBroken += O.PropertiesBroken;
  return *this;
}

CampaignCounts CountPoints(const std::vector<CutPoint> &Points) {
  CampaignCounts C;
  for (const CutPoint &P : Points) {
    switch (P.Class) {
    case CutClass::Recovered:
      ++C.Recovered;
      break;
    case CutClass::Late:
      ++C.Late;
      break;
    case CutClass::Stuck:
      ++C.Stuck;
      break;
    case CutClass::Bricked:
      ++C.Bricked;
      break;
    }
    if (P.FalseSuccess) ++C.FalseSuccesses;
    if (!P.Properties.AllHold()) ++C.PropertiesBroken;
  }
  return C;
}

const char *FaultKindName(FaultKind Kind) {
  switch (Kind) {
  case FaultKind::FlashError:
    return "flash-error";
  case FaultKind::Me:
    return "me";
  case FaultKind::DoubleCut:
    return "double-cut";
  default:
    return "power-loss";
  }
}

bool ParseFaultKind(const std::string &Name, FaultKind &Kind) {
  for (FaultKind K : {FaultKind::PowerLoss, FaultKind::FlashError, FaultKind::Me, FaultKind::DoubleCut})
    if (Name == FaultKindName(K)) {
      Kind = K;
      return true;
    }
  return false;
}

std::string CampaignResult::PointName(FaultKind Kind, const CutPoint &P) {
  const std::string N = std::to_string(P.Cut.Number);
  switch (Kind) {
  case FaultKind::FlashError:
    return "firmware-block call " + N + " (" + P.Cut.Op + ") fails";
  case FaultKind::Me:
    return "MKHI exchange " + N + " (" + P.Cut.Op + ") gets " + MkhiFaultInjector::VariantName(P.Variant);
  case FaultKind::DoubleCut:
    return "cut after operation " + N + " and after operation " + std::to_string(P.SecondCut) + " of the recovery";
  default:
    return "cut after operation " + N;
  }
}

const char *CutClassName(CutClass Class) {
  switch (Class) {
  case CutClass::Recovered:
    return "recovered";
  case CutClass::Late:
    return "late";
  case CutClass::Stuck:
    return "stuck";
  default:
    return "bricked";
  }
}

const char *MeBootName(MeBoot Boot) {
  switch (Boot) {
  case MeBoot::Operational:
    return "operational image";
  case MeBoot::Recovery:
    return "recovery image";
  case MeBoot::RecoveryCopy:
    return "copy of the recovery image";
  case MeBoot::Scanned:
    return "image found without a table";
  default:
    return "nothing";
  }
}

std::string CampaignResult::ScopeName() const {
  return Caller.SkipFactoryDefault ? "operational region" : "whole ME region";
}

std::vector<std::string> CampaignResult::Problems() const {
  std::vector<std::string> Out;
  if (!ReferenceChecks.Clean()) Out.push_back("uncut update: " + ReferenceChecks.Text());
  for (const CutPoint &P : Points) {
    const std::string At = PointName(Fault, P) + ": ";
    if (!P.WorkerProblem.empty()) Out.push_back(At + P.WorkerProblem);
    if (!P.CutAttempt.Clean()) Out.push_back(At + "interrupted attempt: " + P.CutAttempt.Text());
    if (!P.Retries.Clean()) Out.push_back(At + "attempts after the cut: " + P.Retries.Text());
  }
  return Out;
}

// --- the campaign ------------------------------------------------------------------

namespace {

/// A point of the campaign: its number N, and the second cut M (double-cut)
/// or the variant of the ME's fault (me).
struct PointId {
  uint64_t N = 0, M = 0;
  unsigned Variant = 0;
};

/// Runs one attempt whose power is cut at its operation N (counted from the
/// end of start-up); what the board kept at the cut goes to C.
Attempt CutRun(Board &B, const std::vector<uint8_t> &NewImage, const CampaignOptions &O, uint64_t N, AtCut &C,
               const std::string &What, uint64_t *Operations = nullptr, FlashOperation *CutOp = nullptr) {
  SimPlatform &S = *B.Sim;
  uint64_t Seen = 0, Ref0 = 0, Ov0 = 0;
  auto Arm = [&](SimPlatform &P) {
    Ref0 = P.Flash.Chip.RefusedOperations();
    Ov0 = P.Flash.Chip.ProgramsOverUnerased();
    P.Flash.Chip.BeforeOperation = [&](const SpiFlash::Operation &Op) {
      if (++Seen != N) return;
      if (CutOp != nullptr) {
        CutOp->Number = N;
        CutOp->Erase = Op.Erase;
        CutOp->Offset = Op.Offset;
        CutOp->Length = Op.Length;
        CutOp->ByModule = B.InService;
      }
      C.Refused = S.Flash.Chip.RefusedOperations() - Ref0;
      C.OverUnerased = S.Flash.Chip.ProgramsOverUnerased() - Ov0;
      if (C.Refused != 0) C.LastRefusal = S.Flash.Controller.LastRefusal();
      C.Cmos = SaveCmos(S);
      S.Flash.Chip.CutPowerAfter(1, O.Torn);  // no further operation reaches the hook
    };
  };
  Attempt A = RunAttempt(B, NewImage, O, false, What, Arm,
                         [&](const SessionProgress &Progress) { B.InService = Progress.InService; });
  S.Flash.Chip.BeforeOperation = nullptr;
  if (Seen < N) C.Cmos = SaveCmos(S);  // never reached: the attempt ran to its end
  if (Operations != nullptr) *Operations = Seen;
  return A;
}

} // namespace

CampaignResult RunPowerLossCampaign(const std::vector<uint8_t> &Current, const std::vector<size_t> &Components,
                                    const std::vector<uint8_t> &NewImage, const CampaignOptions &Options) {
  const auto Started = std::chrono::steady_clock::now();
  // The genuine set is taken once: every board of every point shares it.
  CampaignOptions O = Options;
  if (!O.Signing) O.Signing = GenuineSetOf(Current, NewImage);
  CampaignResult R;
  R.StructureOnly = O.Signing->Empty();
  R.Caller = O.Caller;
  R.Fault = O.Fault;
  R.Torn = O.Torn;
  R.Jobs = O.Jobs;
  R.ShardCount = std::max(1u, O.ShardCount);
  R.ShardIndex = O.ShardIndex % R.ShardCount;
  const FlashNames Names(Current);
  const bool FlashCuts = O.Fault == FaultKind::PowerLoss || O.Fault == FaultKind::DoubleCut;
  const uint64_t RomBase = 0x100000000ull - Current.size();

  // The uncut update: every operation it makes is recorded with where the
  // update was, what it wrote, and what the board had kept by then.
  struct Recorded {
    std::vector<uint8_t> Bytes;  ///< a program's bytes
    AtCut Before;                ///< refusals, writes over unerased flash and CMOS before it
  };
  std::vector<Recorded> Log;
  std::vector<MkhiFaultInjector::Exchange> Exchanges;
  Yardstick Y;
  Y.Current = &Current;
  Y.NewImage = &NewImage;
  {
    Board B(O, Current, Components);
    SimPlatform &Sim = *B.Sim;
    bool StartedUp = false;
    // Who makes an operation, and where the module's table is.
    auto Where = [&](FlashOperation &F) {
      F.ByModule = B.InService || !StartedUp;
      if (!StartedUp) F.Step = "start-up";
      if (B.InService && Sim.ModuleLoaded()) {
        const QUORVEL_SUPPORT_CONTEXT &C = QV_VAR(Sim, mContext);
        if (C.UpgradeMode == 2) {
          F.Row = int64_t(C.TableIndex);
          F.Step = StepName(Sim, C.UpdateScope, F.Row);
          F.BlockIndex = C.BlockIndex;
        }
      }
    };
    FlashErrorInjector Calls;
    MkhiFaultInjector Mkhi;
    if (O.Fault == FaultKind::FlashError) {
      Calls.OnSeen = [&](uint64_t N, const FlashErrorInjector::Call &C) {
        FlashOperation F;
        F.Number = N;
        F.Op = ServiceOpName(C.Member);
        F.Erase = C.Member == FirmwareBlockService::Op::Erase;
        F.Offset = C.Address >= RomBase ? C.Address - RomBase : C.Address;
        F.Length = C.Size;
        Where(F);
        F.Partition = Names.At(F.Offset);
        R.Operations.push_back(F);
      };
      Calls.Attach(Sim, 0);
    } else if (O.Fault == FaultKind::Me) {
      Mkhi.OnSeen = [&](uint64_t N, const MkhiFaultInjector::Exchange &E) {
        Exchanges.push_back(E);
        FlashOperation F;
        F.Number = N;
        F.Op = MkhiCommandName(E.Command);
        Where(F);
        F.ByModule = true;  // only the module talks to the ME
        R.Operations.push_back(F);
      };
      Mkhi.Attach(Sim);
    }
    uint64_t Refused0 = 0, Over0 = 0;
    auto BeforeUpdate = [&](SimPlatform &P) {
      StartedUp = true;
      // What the update must leave, from the flash as the caller finds it.
      Y.Goal = ComputeExpectedResult(InputsOnBoard(P, BorrowBytes(NewImage), O.Caller));
      if (!FlashCuts) return;
      Refused0 = P.Flash.Chip.RefusedOperations();
      Over0 = P.Flash.Chip.ProgramsOverUnerased();
      P.Flash.Chip.BeforeOperation = [&](const SpiFlash::Operation &Op) {
        FlashOperation F;
        F.Number = R.Operations.size() + 1;
        F.Erase = Op.Erase;
        F.Offset = Op.Offset;
        F.Length = Op.Length;
        Where(F);
        F.Partition = Names.At(Op.Offset);
        R.Operations.push_back(F);
        Recorded Rec;
        if (!Op.Erase) Rec.Bytes.assign(Op.Bytes, Op.Bytes + Op.Length);
        const SpiFlash &Chip = Sim.Flash.Chip;
        Rec.Before.Refused = Chip.RefusedOperations() - Refused0;
        Rec.Before.OverUnerased = Chip.ProgramsOverUnerased() - Over0;
        if (Rec.Before.Refused != 0) Rec.Before.LastRefusal = Sim.Flash.Controller.LastRefusal();
        Rec.Before.Cmos = SaveCmos(Sim);
        Log.push_back(std::move(Rec));
      };
    };
    auto OnProgress = [&](const SessionProgress &P) { B.InService = P.InService; };
    Attempt Reference = RunAttempt(B, NewImage, O, false, "the uncut update", BeforeUpdate, OnProgress);
    Sim.Flash.Chip.BeforeOperation = nullptr;
    Calls.Detach(Sim);
    if (O.Fault == FaultKind::Me) Mkhi.Detach(Sim);
    R.Reference = Reference.Report;
    R.ReferenceChecks = Reference.Checks;
    // The uncut update itself is held to the expected result: when it
    // misses it, no point is tried and the campaign says so first.
    R.ReferenceAgainstExpected = CompareWithExpected(Y.Goal, Sim.Flash.Chip.Bytes().data(), Sim.Flash.Chip.Size());
    static const std::string kVerifies = "the ME region holds the new image and verifies";
    if (R.Reference.What == SessionReport::Outcome::Updated && !R.ReferenceAgainstExpected.Equal()) {
      R.Reference.What = SessionReport::Outcome::Failed;
      R.Reference.Why = "the flash is not what the update must leave: " + R.ReferenceAgainstExpected.Summary();
    } else if (R.Reference.What == SessionReport::Outcome::Updated && R.Reference.Why.compare(0, kVerifies.size(), kVerifies) == 0) {
      R.Reference.Why = "the flash is the expected result and the ME region verifies" + R.Reference.Why.substr(kVerifies.size());
    }
    PropertyInputs In = PropertyInputsFrom(Reference.Report, O.Caller, Current.size());
    Y.CallerWrote = In.CallerWrote;
    Y.MeBefore = In.MeBefore;
    R.ReferenceProperties = AttemptProperties(B, Reference, Y, O);
  }  // the board and its module go before any worker starts

  // The points: without an uncut update that reaches the new image there
  // is nothing to tell a point's outcome from.
  std::vector<PointId> Points;
  if (R.Reference.What == SessionReport::Outcome::Updated && !R.StructureOnly) {
    for (const FlashOperation &F : R.Operations) {
      if (!O.Only.empty() && !std::binary_search(O.Only.begin(), O.Only.end(), F.Number)) continue;
      if (O.Fault == FaultKind::Me) {
        for (unsigned V = 0; V < MkhiFaultInjector::kVariants; ++V) Points.push_back({F.Number, 0, V});
      } else if (O.Fault == FaultKind::DoubleCut) {
        // The second cuts fall on the operations of the first recovery
        // attempt after this cut: count them on a board of their own.
        Board B(O, Current, Components);
        AtCut C;
        CutRun(B, NewImage, O, F.Number, C, "the update cut after operation " + std::to_string(F.Number));
        RestoreCmos(*B.Sim, C.Cmos);
        uint64_t Recovery = 0;
        AtCut Never;
        CutRun(B, NewImage, O, UINT64_MAX, Never, "the first recovery attempt", &Recovery);
        for (uint64_t M = 1; M <= Recovery; M += std::max<uint64_t>(1, O.SecondEvery)) Points.push_back({F.Number, M, 0});
      } else {
        Points.push_back({F.Number, 0, 0});
      }
    }
  }
  R.Selected = Points.size();
  if (R.ShardCount > 1) {
    std::vector<PointId> Mine;
    for (size_t I = R.ShardIndex; I < Points.size(); I += R.ShardCount) Mine.push_back(Points[I]);
    Points = std::move(Mine);
  }
  std::map<size_t, CutPoint> Done;
  auto Note = [&](size_t Index, CutPoint P) {
    Done[Index] = std::move(P);
    if (O.OnProgress) O.OnProgress(Done.size(), Points.size());
  };

  // Power goes after operation N: whatever the update did afterwards never
  // happened, and the board keeps only the flash as operation N left it
  // (whole, or torn half-way) and the CMOS as it was then.
  auto CutAt = [&](Board &B, const SpiFlash &Before, uint64_t N) {
    const FlashOperation &F = R.Operations[N - 1];
    B.Point = N;
    B.AttemptNo = 1;
    SpiFlash &Chip = B.Sim->Flash.Chip;
    Chip.Load(Before.Bytes(), Before.Components());
    Chip.CutPowerAfter(1, O.Torn);
    if (F.Erase) Chip.EraseBlock(F.Offset);
    else Chip.Program(F.Offset, Log[N - 1].Bytes.data(), Log[N - 1].Bytes.size());
    // Up to the cut the update ran as the uncut one did: its lines were
    // checked there; what it did to the flash before the cut is counted here.
    return AfterCut(B, N, Log[N - 1].Before, AttemptChecks{}, NewImage, O, Y);
  };

  // A point from a fresh board: the first attempt meets the fault, the
  // board reboots and fresh attempts follow.
  auto RunPoint = [&](const PointId &Id) -> CutPoint {
    Board Fresh(O, Current, Components);
    Fresh.Point = Id.N;
    SimPlatform &S = *Fresh.Sim;
    CutPoint P;
    P.SecondCut = Id.M;
    P.Variant = Id.Variant;
    const std::string N = std::to_string(Id.N);
    if (O.Fault == FaultKind::PowerLoss || O.Fault == FaultKind::DoubleCut) {
      AtCut C;
      Attempt First = CutRun(Fresh, NewImage, O, Id.N, C, "the update cut after operation " + N);
      P.Fault = "power cut after operation " + N;
      if (O.Fault == FaultKind::PowerLoss) return AfterCut(Fresh, Id.N, C, First.Checks, NewImage, O, Y, std::move(P));
      RestoreCmos(S, C.Cmos);
      AtCut C2;
      Attempt Second = CutRun(Fresh, NewImage, O, Id.M, C2, "the recovery cut after operation " + std::to_string(Id.M),
                              nullptr, &P.SecondOp);
      P.SecondOp.Partition = Names.At(P.SecondOp.Offset);
      P.Fault += ", then after operation " + std::to_string(Id.M) + " of the recovery";
      Merge(First.Checks, Second.Checks);
      C2.Refused += C.Refused;
      C2.OverUnerased += C.OverUnerased;
      if (C2.LastRefusal.empty()) C2.LastRefusal = C.LastRefusal;
      return AfterCut(Fresh, Id.N, C2, First.Checks, NewImage, O, Y, std::move(P));
    }
    Attempt A;
    if (O.Fault == FaultKind::FlashError) {
      FlashErrorInjector F;
      F.Attach(S, Id.N, O.FlashErrorStatus);
      A = RunAttempt(Fresh, NewImage, O, false, "the update whose firmware-block call " + N + " fails");
      F.Detach(S);
      P.Fault = "firmware-block call " + N + " fails with " + host::StatusName(O.FlashErrorStatus);
    } else {
      MkhiFaultInjector M;
      M.Attach(S, Id.N, Id.Variant, Exchanges);
      A = RunAttempt(Fresh, NewImage, O, false,
                     "the update whose MKHI exchange " + N + " gets " + MkhiFaultInjector::VariantName(Id.Variant));
      M.Detach(S);
      P.Fault = "MKHI exchange " + N + " gets " + MkhiFaultInjector::VariantName(Id.Variant);
    }
    P.Faulted = A.Report.What;
    P.FaultedWhy = A.Report.Why;
    PropertyVerdict V = AttemptProperties(Fresh, A, Y, O);
    if (!V.Holds(Property::NoFalseSuccess)) P.FalseSuccess = true;
    Merge(P.Properties, V);
    // No power was lost: the CMOS keeps what the attempt left.
    AtCut C;
    C.Refused = A.Checks.Refused;
    C.OverUnerased = A.Checks.OverUnerased;
    C.LastRefusal = A.Checks.LastRefusal;
    C.Cmos = SaveCmos(S);
    return AfterCut(Fresh, Id.N, C, A.Checks, NewImage, O, Y, std::move(P));
  };

  const bool Replay = O.Fault == FaultKind::PowerLoss;
  if (O.Jobs > 0) {
    // Each worker has a board of its own and takes every Jobs-th point; for
    // power cuts it follows the uncut update's operations in a copy of the
    // flash of its own and replays each cut on it.
    Workers Pool;
    const unsigned Jobs = std::max<unsigned>(1, std::min<size_t>(O.Jobs, std::max<size_t>(1, Points.size())));
    Pool.Run(
      Jobs,
      [&](unsigned K, const Workers::Send &Send) {
        std::unique_ptr<Board> B;
        SpiFlash Follow;
        if (Replay) {
          B = std::make_unique<Board>(O, Current, Components);
          Follow.Load(Current, Components);
        }
        uint64_t Applied = 0;
        for (size_t I = K; I < Points.size(); I += Jobs) {
          const uint64_t N = Points[I].N;
          CutPoint P;
          try {
            if (Replay) {
              for (; Applied + 1 < N; ++Applied) {
                const FlashOperation &F = R.Operations[Applied];
                if (F.Erase) Follow.EraseBlock(F.Offset);
                else Follow.Program(F.Offset, Log[Applied].Bytes.data(), Log[Applied].Bytes.size());
              }
              P = CutAt(*B, Follow, N);
            } else {
              P = RunPoint(Points[I]);
            }
          } catch (const std::exception &E) {
            P = CutPoint{};
            P.WorkerProblem = E.what();
          }
          Writer W;
          W.U(I);
          std::string Record = W.Bytes() + Encode(P);
          Send(Record);
        }
      },
      [&](const std::string &Record) {
        Reader In(Record);
        const uint64_t I = In.U();
        CutPoint P;
        try {
          Decode(Record.substr(sizeof(uint64_t)), P);
        } catch (const std::exception &E) {
          P.WorkerProblem = E.what();
        }
        if (I < Points.size()) Note(size_t(I), std::move(P));
      });
    for (size_t I = 0; I < Points.size(); ++I) {
      if (Done.count(I) != 0) continue;
      CutPoint P;
      P.WorkerProblem = "no result: " + (Pool.Problems.empty() ? std::string("a worker ended early") : Pool.Problems.front());
      Done[I] = std::move(P);
    }
  } else {
    // In this process: every point from a fresh board and flash, the
    // update re-run up to the fault.
    for (size_t I = 0; I < Points.size(); ++I) Note(I, RunPoint(Points[I]));
  }

  for (auto &[Index, P] : Done) {
    P.Cut = R.Operations[Points[Index].N - 1];
    P.SecondCut = Points[Index].M;
    P.Variant = Points[Index].Variant;
    if (!P.WorkerProblem.empty()) P.Class = CutClass::Stuck;
    R.Points.push_back(std::move(P));
  }
  R.Counts = CountPoints(R.Points);
  R.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  return R;
}

} // namespace sim
