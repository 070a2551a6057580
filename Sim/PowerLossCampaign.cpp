/*
 * Finds out what a power cut after a flash operation leaves behind and whether later update
 * attempts still get the new image in. RunPowerLossCampaign runs one uncut update and numbers its
 * chip operations from 1. With jobs, it forks a child at each wanted operation; the child cuts the
 * power, lets the run end, tries again through AfterCut and sends its CutPoint down a pipe.
 * Without jobs, the update is run again on a fresh board for each wanted operation. Either way the
 * points meet in a map keyed by operation number, from which the result is put together in order.
 */
#include "PowerLossCampaign.h"

#include "ImageBuilder.h"
#include "ImageInspector.h"
#include "SimPlatform.h"

#include <QuorvelContext.h>
#include <QuorvelSteps.h>

#include <algorithm>
#include <array>
#include <cctype>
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
      // Region 2 is read as the ME region, and its 0x30 byte table header must lie inside the
      // flash. When the marker or the table size does not fit, Parts_ stays empty and At falls
      // back to region names.
      if (R.Index != 2 || uint64_t(R.Base) + 0x30 > Flash.size()) continue;
      const uint8_t *Me = Flash.data() + R.Base;
      const uint64_t MeSize = uint64_t(R.Limit) - R.Base + 1;
      if (Le32(Me + 0x10) != image::kFptMarker) break;
      const uint32_t Count = std::min<uint32_t>(Le32(Me + 0x14), 64);
      if (0x30 + uint64_t(Count) * 0x20 > MeSize) break;
      // First ends up as the lowest partition offset, so the table's own entry covers the region
      // from its base up to there. With no partitions it covers the whole region.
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
    // Partitions are tried before regions because they are the finer answer; where partitions
    // overlap, the first in table order wins. A region's Limit is its last byte, hence the
    // inclusive comparison.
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
  // A null Step ends the table. Walking up to Row keeps a row number past the end from reading
  // beyond that entry.
  for (int64_t I = 0; I < Row; ++I)
    if (Table[I].Step == nullptr) return "";
  UPGRADE_STEP Step = Table[Row].Step;
  if (Step == nullptr) return "";
  Dl_info Info{};
  // dladdr turns the function's address into a symbol name; when it finds none, the result is an
  // empty string and the row number has to do.
  if (dladdr(reinterpret_cast<void *>(Step), &Info) == 0 || Info.dli_sname == nullptr) return "";
  return Info.dli_sname;
}

uint64_t HashBytes(const std::vector<uint8_t> &Bytes) {
  // The size goes into the start value, so images of different length start differently. Words are
  // loaded with memcpy, which needs no alignment, and the last 0 to 7 bytes go in one at a time.
  // AfterCut takes equal hashes to mean unchanged flash.
  uint64_t H = 0x9E3779B97F4A7C15ull ^ Bytes.size();
  size_t I = 0;
  for (; I + 8 <= Bytes.size(); I += 8) {
    uint64_t W;
    std::memcpy(&W, Bytes.data() + I, 8);
    H = (H ^ W) * 0xFF51AFD7ED558CCDull;
    H ^= H >> 29;
  }
  for (; I < Bytes.size(); ++I) H = (H ^ Bytes[I]) * 0x100000001B3ull;
  return H;
}

// --- what every attempt is checked for ---------------------------------------------

/// Watches every line of the debug output: the nonces the ME handed out
/// must never show, in any spelling; and the upgrade-table rows that failed.
class LineWatch {
public:
  void Attach(SimPlatform &Sim, std::function<void(const std::string &)> Forward) {
    Sim_ = &Sim;
    Forward_ = std::move(Forward);
    // The callback holds this object's address, so the watch, and with it the Board that contains
    // it, must not be moved after Attach. The line is examined before it is forwarded.
    Sim.Machine.Log.OnLine = [this](const host::LogLine &Line) {
      See(Line.Text);
      if (Forward_) Forward_(Line.Text);
    };
  }
  /// Starts a new attempt: its own findings; the nonces stay known.
  void NewAttempt() {
    NonceLogged = false;
    NonceLine.clear();
    FailedRow = -1;
    FailedStatus.clear();
  }

  bool NonceLogged = false;
  std::string NonceLine;
  int64_t FailedRow = -1;
  std::string FailedStatus;

private:
  void Learn(UINT64 Nonce) {
    // See calls this for each line, so a zero or already known nonce has to return early.
    if (Nonce == 0 || !Known_.insert(Nonce).second) return;
    char B[32];
    std::snprintf(B, sizeof B, "%llx", static_cast<unsigned long long>(Nonce));
    Spellings_.insert(B);
    std::snprintf(B, sizeof B, "%016llx", static_cast<unsigned long long>(Nonce));
    Spellings_.insert(B);
    std::snprintf(B, sizeof B, "%llu", static_cast<unsigned long long>(Nonce));
    Spellings_.insert(B);
    // The two 32-bit halves are covered too, in case a nonce is printed in two parts. A half of
    // 123456 gives 0001e240 and 123456; decimals under six digits are left out because the scan
    // skips such short runs.
    for (UINT32 Half : {static_cast<UINT32>(Nonce), static_cast<UINT32>(Nonce >> 32)}) {
      std::snprintf(B, sizeof B, "%08x", Half);
      Spellings_.insert(B);
      std::snprintf(B, sizeof B, "%u", Half);
      if (std::strlen(B) >= 6) Spellings_.insert(B);
    }
    // The bytes in memory order, lowest first, as a hex dump would show them: 0x0102030405060708
    // becomes 0807060504030201.
    std::string Bytes;
    for (int I = 0; I < 8; ++I) {
      std::snprintf(B, sizeof B, "%02x", static_cast<unsigned>((Nonce >> (8 * I)) & 0xFF));
      Bytes += B;
    }
    Spellings_.insert(Bytes);
  }

  void See(const std::string &Text) {
    // Learning comes before the search, so the very line that first prints a new nonce is already
    // checked against it.
    if (Sim_ != nullptr) Learn(Sim_->Me.Firmware.Nonce());
    static const char kRow[] = "[SMM QUORVEL] INFO: UpgradeTable[";
    if (Text.compare(0, sizeof kRow - 1, kRow) == 0) {
      // For a line ending in UpgradeTable[12] => (Device Error), Close is at the bracket after 12.
      // The status starts six characters on and drops the line's last character, which gives
      // Device Error. strtoll stops at the bracket, so the row is 12. A later failing row replaces
      // an earlier one.
      size_t Close = Text.find("] => (", sizeof kRow - 1);
      if (Close != std::string::npos && Text.size() > Close + 7) {
        std::string Status = Text.substr(Close + 6, Text.size() - Close - 7);
        if (Status != "Success") {
          FailedRow = std::strtoll(Text.c_str() + sizeof kRow - 1, nullptr, 10);
          FailedStatus = Status;
        }
      }
    }
    // One hit is enough for an attempt, so the search stops after it. The row parsing above still
    // sees later lines.
    if (NonceLogged || Spellings_.empty()) return;
    // A nonce spelling is a run of at least six hex digits; look only at such runs.
    for (size_t I = 0; I < Text.size();) {
      if (!std::isxdigit(static_cast<unsigned char>(Text[I]))) {
        ++I;
        continue;
      }
      size_t J = I;
      while (J < Text.size() && std::isxdigit(static_cast<unsigned char>(Text[J]))) ++J;
      if (J - I >= 6) {
        std::string Run = Text.substr(I, J - I);
        // The spellings are lower case, so the run is lowered before the search. A spelling may
        // sit anywhere inside a longer run, such as one joined to other hex digits.
        for (char &C : Run) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        for (const std::string &S : Spellings_) {
          if (Run.find(S) != std::string::npos) {
            NonceLogged = true;
            NonceLine = Text;
            return;
          }
        }
      }
      // Go on behind the run; its tail needs no second look. In 0x1234abcd the x splits the text,
      // and 1234abcd is searched as a run of its own.
      I = J;
    }
  }

  SimPlatform *Sim_ = nullptr;
  std::function<void(const std::string &)> Forward_;
  std::set<UINT64> Known_;
  std::set<std::string> Spellings_;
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
  // -1 means that no failing table row was seen in the debug output.
  int64_t FailedRow = -1;
  std::string FailedStep, FailedStatus;
  MeBoot BootAtStart = MeBoot::Nothing;
  uint32_t Mefs1AtStart = 0;
  bool AnswersAtStart = false;
};

/// Everything about the board one campaign drives.
struct Board {
  std::unique_ptr<SimPlatform> Sim;
  LineWatch Watch;
  // SMM pool blocks outstanding just before the update; RunAttempt takes its leak count against
  // this.
  size_t PoolBaseline = 0;
  bool InService = false;

  Board(const CampaignOptions &O, const std::vector<uint8_t> &Flash, const std::vector<size_t> &Components)
      : Sim(std::make_unique<SimPlatform>()) {
    Sim->Machine.Log.Keep = false;
    Sim->Machine.Log.Mask = 0x80000042u;  // every level the module prints: the nonce check sees all of it
    // Configure runs before the flash is loaded and before the watch is attached. Attach assigns
    // the log's OnLine, so a line handler set in Configure would be replaced; O.OnLog is the way
    // to receive lines.
    if (O.Configure) O.Configure(*Sim);
    Sim->Flash.Load(Flash, Components);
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
  S.BeforeUpdate = [&](SimPlatform &P) {
    // Taken here and not at power-on, so that blocks the boot itself holds do not count as leaks
    // of the update.
    B.PoolBaseline = P.Machine.SmmPool.OutstandingBlocks();
    A.BootAtStart = BootOf(P);
    A.Mefs1AtStart = P.Me.Firmware.Mefs1();
    A.AnswersAtStart = !P.Me.Firmware.NoFirmware();
    // The caller's hook comes last, after the start state has been noted, so what it arms or
    // changes does not show in that state.
    if (BeforeUpdate) BeforeUpdate(P);
  };
  // After Finish, before the reboot resets the pool and the controller.
  auto Leak = [&](SimPlatform &P) {
    A.Checks.LeakedBlocks = int64_t(P.Machine.SmmPool.OutstandingBlocks()) - int64_t(B.PoolBaseline);
    A.Checks.LastRefusal = P.Flash.Controller.LastRefusal();
  };
  S.Heal = Leak;
  S.OnProgress = OnProgress;
  A.Report = UpdateSession(Sim).Run(NewImage, S);
  // Without a reboot the pool and the controller still stand as the update left them, so the
  // values can be read after Run.
  if (!Reboot) Leak(Sim);
  A.Checks.NonceLogged = B.Watch.NonceLogged;
  A.Checks.NonceLine = B.Watch.NonceLine;
  A.Checks.Refused = A.Report.RefusedOperations;
  A.Checks.OverUnerased = A.Report.ProgramsOverUnerased;
  // The controller's text is read whether or not this attempt was refused anything; without a
  // counted refusal it says nothing about the attempt and is dropped.
  if (A.Checks.Refused == 0) A.Checks.LastRefusal.clear();
  A.FailedRow = B.Watch.FailedRow;
  A.FailedStatus = B.Watch.FailedStatus;
  if (A.FailedRow >= 0) A.FailedStep = StepName(Sim, A.Report.UpdateScope, A.FailedRow);
  return A;
}

void Merge(AttemptChecks &Into, const AttemptChecks &C) {
  // Counts of several attempts add up, but the first nonce line and the last refusal text are
  // kept. Leaks take the maximum: attempts leaving 2 and 3 blocks give 3, not 5.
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

/// After the attempt a cut interrupted has run out: the reboot on what the
/// flash holds, the second attempt and, when that does not reach the new
/// image, further ones while they still change the flash.
CutPoint AfterCut(Board &B, const Attempt &CutRun, const AtCut &Cut, const std::vector<uint8_t> &NewImage,
                  const CampaignOptions &O) {
  CutPoint P;
  SimPlatform &Sim = *B.Sim;
  // The board lost power at the cut: nothing it did afterwards happened,
  // and of it only the CMOS would have kept anything.
  RestoreCmos(Sim, Cut.Cmos);
  // The interrupted attempt ran on after the cut, so its flash counters are replaced by those
  // taken at the cut. The nonce finding and the leak count stay those of the whole run.
  P.CutAttempt = CutRun.Checks;
  P.CutAttempt.Refused = Cut.Refused;
  P.CutAttempt.LastRefusal = Cut.LastRefusal;
  P.CutAttempt.OverUnerased = Cut.OverUnerased;

  // The interrupted update counts as attempt 1, so K = 1 is attempt 2. With FurtherAttempts = 2
  // the loop makes at most three tries, attempts 2 to 4.
  const unsigned MaxAttempts = 1 + O.FurtherAttempts;
  uint64_t Before = HashBytes(Sim.Flash.Chip.Bytes());
  for (unsigned K = 1; K <= MaxAttempts; ++K) {
    Attempt A = RunAttempt(B, NewImage, O, true, "attempt " + std::to_string(K + 1) + " after the cut");
    Merge(P.Retries, A.Checks);
    P.Attempts = K;
    // The state after the cut is what the second attempt finds at its start, before its update
    // begins. Later attempts start from what that one left and must not overwrite these fields.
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
    const uint64_t After = HashBytes(Sim.Flash.Chip.Bytes());
    P.FlashHashAtEnd = After;
    if (A.Report.What == SessionReport::Outcome::Updated) {
      P.ReachedOnAttempt = K + 1;
      break;
    }
    // An attempt that left the flash as it found it is what every further
    // one will do: the ME boots the same, the module runs the same.
    if (Sim.Me.Firmware.NoFirmware() || After == Before) break;
    // The next attempt is measured against what this one left, so the loop goes on only while the
    // flash keeps changing.
    Before = After;
  }
  // Success at K = 1 is attempt 2 and counts as recovered; success at K = 3 is attempt 4 and
  // counts as late. Without success, the state after the last try decides: no ME firmware means
  // bricked, anything else stuck.
  if (P.ReachedOnAttempt == 2) P.Class = CutClass::Recovered;
  else if (P.ReachedOnAttempt > 2) P.Class = CutClass::Late;
  else if (Sim.Me.Firmware.NoFirmware()) P.Class = CutClass::Bricked;
  else P.Class = CutClass::Stuck;
  return P;
}

// --- workers -----------------------------------------------------------------------

/// A cut point's result as a child sends it back.
class Writer {
public:
  // Writes the value in the host's byte order, while Reader puts it together lowest byte first;
  // the two agree on a little-endian host. Strings are sent as their length followed by their
  // bytes.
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
  // Keeps a reference, so the string must outlive the reader.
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
    // Compared with what is left rather than by adding N to At_, since a huge N from a damaged
    // record could wrap the sum.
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
  // The record has no field tags: the order here is the format, and Decode must read in the same
  // order. The Cut field is not sent; the parent fills it from its own list of operations.
  Writer W;
  W.U(uint64_t(P.Class));
  W.U(uint64_t(P.BootAfterCut));
  W.U(P.Mefs1AfterCut);
  W.U(P.MeAnswersAfterCut);
  W.U(uint64_t(P.Second));
  W.S(P.SecondWhy);
  // A row of -1 becomes a large unsigned number here and turns back into -1 in Decode.
  W.U(uint64_t(P.SecondFailedRow));
  W.S(P.SecondFailedStep);
  W.S(P.SecondFailedStatus);
  W.U(P.Attempts);
  W.U(P.ReachedOnAttempt);
  W.U(uint64_t(P.BootAtEnd));
  W.U(P.FlashHashAtEnd);
  W.C(P.CutAttempt);
  W.C(P.Retries);
  W.S(P.WorkerProblem);
  return W.Bytes();
}

void Decode(const std::string &Bytes, CutPoint &P) {
  // Fields are stored as they are read, so a short record throws with the earlier ones already
  // set. The caller then notes the problem in the same point.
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
  P.FlashHashAtEnd = W.U();
  P.CutAttempt = W.C();
  P.Retries = W.C();
  P.WorkerProblem = W.S();
}

/// Child processes, each for one cut point, at most Jobs at a time.
class Workers {
public:
  explicit Workers(unsigned Jobs) : Jobs_(std::max(1u, Jobs)) {}
  ~Workers() {
    // When the campaign ends early through an exception, the children still running are killed and
    // waited for, so that none is left behind as a zombie.
    for (Worker &W : Running_) {
      close(W.Fd);
      kill(W.Pid, SIGKILL);
      waitpid(W.Pid, nullptr, 0);
    }
  }

  /// Called with each finished worker's cut point, record and problem.
  std::function<void(uint64_t Cut, const std::string &Record, const std::string &Problem)> OnDone;

  /// Forks a worker for Cut once fewer than Jobs run. True in the child,
  /// which then writes its record with Finish.
  bool Start(uint64_t Cut) {
    while (Running_.size() >= Jobs_) Collect();
    int Fds[2];
    if (pipe(Fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Buffered output would be copied into the child and could be written twice, so it is flushed
    // before the fork.
    std::fflush(nullptr);
    pid_t Pid = fork();
    if (Pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (Pid == 0) {
      close(Fds[0]);
      // The other workers belong to the parent. The child closes its copies of their pipes and
      // empties the list, or its own destructor would kill its siblings.
      for (Worker &W : Running_) close(W.Fd);
      Running_.clear();
      Out_ = Fds[1];
      return true;
    }
    // The parent must drop its write end at once: read reports the end of the record only when no
    // process holds that end open, and children forked later would inherit it.
    close(Fds[1]);
    Running_.push_back({Pid, Fds[0], Cut, {}});
    return false;
  }

  /// In the child: sends the record and ends the process.
  [[noreturn]] void Finish(const std::string &Record) {
    // write may take only part of a long record, so it is repeated until everything is out. A
    // record cut short ends the process with status 3, which Collect reports as a problem.
    size_t Done = 0;
    while (Done < Record.size()) {
      ssize_t N = write(Out_, Record.data() + Done, Record.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      Done += size_t(N);
    }
    close(Out_);
    // _exit skips the destructors and exit handlers the child inherited from the parent.
    _exit(Done == Record.size() ? 0 : 3);
  }

  void Drain() {
    while (!Running_.empty()) Collect();
  }

private:
  struct Worker {
    pid_t Pid;
    int Fd;
    uint64_t Cut;
    std::string Data;
  };

  /// Reads from the workers until at least one has finished.
  void Collect() {
    for (;;) {
      // Polls is built in the order of Running_, so index K means the same worker in both.
      std::vector<pollfd> Polls;
      for (const Worker &W : Running_) Polls.push_back({W.Fd, POLLIN, 0});
      if (poll(Polls.data(), Polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      bool Finished = false;
      // Counting down keeps the lower indices valid when a finished worker is erased at K.
      for (size_t K = Polls.size(); K-- > 0;) {
        if (Polls[K].revents == 0) continue;
        Worker &W = Running_[K];
        char Buffer[65536];
        // Pipes are emptied while the workers still run. A child whose record is larger than the
        // pipe would otherwise block in write, and waiting for its exit first would hang.
        ssize_t N = read(W.Fd, Buffer, sizeof Buffer);
        if (N < 0 && errno == EINTR) continue;
        if (N > 0) {
          W.Data.append(Buffer, size_t(N));
          continue;
        }
        // A read of 0 or an error other than EINTR ends the record. Only now is the child waited
        // for, which also removes it from the process table.
        close(W.Fd);
        int Status = 0;
        waitpid(W.Pid, &Status, 0);
        std::string Problem;
        if (WIFSIGNALED(Status)) Problem = "worker killed by signal " + std::to_string(WTERMSIG(Status));
        else if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
          Problem = "worker ended with status " + std::to_string(WEXITSTATUS(Status));
        // W refers into Running_, so its contents are moved out before the erase; OnDone then runs
        // with the list already in order.
        Worker Done = std::move(W);
        Running_.erase(Running_.begin() + long(K));
        if (OnDone) OnDone(Done.Cut, Done.Data, Problem);
        Finished = true;
      }
      if (Finished) return;
    }
  }

  unsigned Jobs_;
  std::vector<Worker> Running_;
  int Out_ = -1;
};

CampaignCounts Count(const std::vector<CutPoint> &Points) {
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
  }
  return C;
}

} // namespace

// --- names and texts ---------------------------------------------------------------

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

std::string AttemptChecks::Text() const {
  std::string T;
  // Joins the findings with semicolons; the text is empty when none of the four tests applies.
  auto Add = [&](const std::string &S) { T += (T.empty() ? "" : "; ") + S; };
  if (NonceLogged) Add("the nonce in the debug output: " + NonceLine);
  if (Refused != 0) Add(std::to_string(Refused) + " flash cycles refused (last: " + LastRefusal + ")");
  if (OverUnerased != 0) Add(std::to_string(OverUnerased) + " programs over unerased flash");
  if (LeakedBlocks != 0) Add(std::to_string(LeakedBlocks) + " SMM pool blocks left after Finish");
  return T;
}

std::string CampaignResult::ScopeName() const {
  return Caller.SkipFactoryDefault ? "operational region" : "whole ME region";
}

std::vector<std::string> CampaignResult::Problems() const {
  std::vector<std::string> Out;
  if (!ReferenceChecks.Clean()) Out.push_back("uncut update: " + ReferenceChecks.Text());
  for (const CutPoint &P : Points) {
    // One cut point can add up to three entries: a worker's failure, the interrupted attempt and
    // the attempts after it.
    const std::string At = "cut after operation " + std::to_string(P.Cut.Number) + ": ";
    if (!P.WorkerProblem.empty()) Out.push_back(At + P.WorkerProblem);
    if (!P.CutAttempt.Clean()) Out.push_back(At + "interrupted attempt: " + P.CutAttempt.Text());
    if (!P.Retries.Clean()) Out.push_back(At + "attempts after the cut: " + P.Retries.Text());
  }
  return Out;
}

// --- the campaign ------------------------------------------------------------------

CampaignResult RunPowerLossCampaign(const std::vector<uint8_t> &Current, const std::vector<size_t> &Components,
                                    const std::vector<uint8_t> &NewImage, const CampaignOptions &O) {
  const auto Started = std::chrono::steady_clock::now();
  CampaignResult R;
  R.Caller = O.Caller;
  R.Torn = O.Torn;
  R.Jobs = O.Jobs;
  // Names come from the flash before the update, so an operation is placed by the old partition
  // table even after the update has rewritten it.
  const FlashNames Names(Current);
  // O.Only must be sorted in ascending order because of the binary search; when it is empty, every
  // operation is wanted.
  auto Wanted = [&](uint64_t N) { return O.Only.empty() || std::binary_search(O.Only.begin(), O.Only.end(), N); };

  // The uncut update: every operation it makes is recorded with where the
  // update was; with workers, each wanted operation is also a fork.
  std::unique_ptr<Board> B = std::make_unique<Board>(O, Current, Components);
  std::unique_ptr<Workers> Pool;
  // Workers finish in any order; the map's keys bring the points back into operation order.
  std::map<uint64_t, CutPoint> Done;
  std::string WorkerFailure;
  uint64_t Total = 0;
  if (O.Jobs > 0) {
    Pool = std::make_unique<Workers>(O.Jobs);
    Pool->OnDone = [&](uint64_t Cut, const std::string &Record, const std::string &Problem) {
      // The entry is made before decoding, so a worker that died still leaves a point. One killed
      // before it wrote anything reads: worker killed by signal 9: short record from a campaign
      // worker.
      CutPoint &P = Done[Cut];
      try {
        Decode(Record, P);
      } catch (const std::exception &E) {
        if (P.WorkerProblem.empty()) P.WorkerProblem = E.what();
      }
      if (!Problem.empty()) P.WorkerProblem = Problem + (P.WorkerProblem.empty() ? "" : ": " + P.WorkerProblem);
      // A worker that failed proves no recovery, so its point is counted as stuck.
      if (!P.WorkerProblem.empty()) P.Class = CutClass::Stuck;
      if (O.OnProgress) O.OnProgress(Done.size(), Total);
    };
  }
  if (O.Only.empty()) Total = 0;  // known once the uncut update has run; progress counts up meanwhile
  else Total = O.Only.size();

  // These are set from inside the flash hook, deep in RunAttempt. After a fork the child carries
  // on from that same spot, and InChild is how the code below tells the two processes apart.
  bool InChild = false;
  uint64_t CutAt = 0;
  AtCut Cut;
  uint64_t Refused0 = 0, Over0 = 0;
  SimPlatform &Sim = *B->Sim;
  auto BeforeUpdate = [&](SimPlatform &P) {
    // The chip's counters may already hold something at this point, so the counts at the cut are
    // taken as differences from here.
    Refused0 = P.Flash.Chip.RefusedOperations();
    Over0 = P.Flash.Chip.ProgramsOverUnerased();
    P.Flash.Chip.BeforeOperation = [&](const SpiFlash::Operation &Op) {
      FlashOperation F;
      // The hook is installed just before the update, so the first operation after that gets
      // number 1 and index 0 in R.Operations.
      F.Number = R.Operations.size() + 1;
      F.Erase = Op.Erase;
      F.Offset = Op.Offset;
      F.Length = Op.Length;
      F.ByModule = B->InService;
      if (F.ByModule && Sim.ModuleLoaded()) {
        const QUORVEL_SUPPORT_CONTEXT &C = QV_VAR(Sim, mContext);
        // Row, step and block are filled in only while UpgradeMode is 2; otherwise they keep the
        // defaults of FlashOperation.
        if (C.UpgradeMode == 2) {
          F.Row = int64_t(C.TableIndex);
          F.Step = StepName(Sim, C.UpdateScope, F.Row);
          F.BlockIndex = C.BlockIndex;
        }
      }
      F.Partition = Names.At(Op.Offset);
      R.Operations.push_back(F);
      if (!Pool || !Wanted(F.Number)) return;
      // From here two processes go through the same update: the parent goes on to the next
      // operation, while the child goes on with its power cut armed.
      if (Pool->Start(F.Number)) {
        // The worker: this operation is the last the flash takes.
        InChild = true;
        CutAt = F.Number;
        Cut.Refused = Sim.Flash.Chip.RefusedOperations() - Refused0;
        Cut.OverUnerased = Sim.Flash.Chip.ProgramsOverUnerased() - Over0;
        if (Cut.Refused != 0) Cut.LastRefusal = Sim.Flash.Controller.LastRefusal();
        // The child's run continues after the cut and may still change the CMOS, so AfterCut needs
        // this copy to put it back.
        Cut.Cmos = SaveCmos(Sim);
        Sim.Flash.Chip.BeforeOperation = nullptr;
        Sim.Flash.Chip.CutPowerAfter(1, O.Torn);
      }
    };
  };
  auto OnProgress = [&](const SessionProgress &P) { B->InService = P.InService; };

  Attempt Reference;
  try {
    // No reboot, because the child reboots later in AfterCut and the parent wants the flash and
    // counters as the update left them.
    Reference = RunAttempt(*B, NewImage, O, false, "the uncut update", BeforeUpdate, OnProgress);
  } catch (const std::exception &E) {
    // A child must not let an exception out of here, or it would go on in the caller as a second
    // copy of the program. It reports the text as its worker problem and exits.
    if (!InChild) throw;
    CutPoint P;
    P.WorkerProblem = E.what();
    Pool->Finish(Encode(P));
  }
  if (InChild) {
    CutPoint P;
    try {
      P = AfterCut(*B, Reference, Cut, NewImage, O);
    } catch (const std::exception &E) {
      P.WorkerProblem = E.what();
    }
    Pool->Finish(Encode(P));
  }
  Sim.Flash.Chip.BeforeOperation = nullptr;
  R.Reference = Reference.Report;
  R.ReferenceChecks = Reference.Checks;
  R.ReferenceFlashHash = HashBytes(Sim.Flash.Chip.Bytes());
  // Numbers in O.Only that the update never reached give no point and are left out of the total.
  // With 3 and 900 wanted and 500 operations made, the total is 1.
  if (O.Only.empty()) Total = R.Operations.size();
  else Total = std::count_if(O.Only.begin(), O.Only.end(), [&](uint64_t N) { return N >= 1 && N <= R.Operations.size(); });

  if (Pool) {
    Pool->Drain();
  } else {
    // In this process: every cut point from a fresh board and flash, the
    // update re-run up to the cut.
    B.reset();
    // The reference board is gone by now, so Sim must not be used from here on.
    for (const FlashOperation &F : R.Operations) {
      if (!Wanted(F.Number)) continue;
      // Cutting by number relies on the update making the same operations in the same order each
      // time it starts from the same flash and options.
      Board Fresh(O, Current, Components);
      SimPlatform &S = *Fresh.Sim;
      AtCut C;
      uint64_t Seen = 0, Ref0 = 0, Ov0 = 0;
      auto Arm = [&](SimPlatform &P) {
        Ref0 = P.Flash.Chip.RefusedOperations();
        Ov0 = P.Flash.Chip.ProgramsOverUnerased();
        P.Flash.Chip.BeforeOperation = [&](const SpiFlash::Operation &) {
          // For operation 3 the first two calls return here and the third arms the cut.
          if (++Seen != F.Number) return;
          C.Refused = S.Flash.Chip.RefusedOperations() - Ref0;
          C.OverUnerased = S.Flash.Chip.ProgramsOverUnerased() - Ov0;
          if (C.Refused != 0) C.LastRefusal = S.Flash.Controller.LastRefusal();
          C.Cmos = SaveCmos(S);
          S.Flash.Chip.BeforeOperation = nullptr;
          S.Flash.Chip.CutPowerAfter(1, O.Torn);
        };
      };
      Attempt Interrupted =
        RunAttempt(Fresh, NewImage, O, false, "the update cut after operation " + std::to_string(F.Number), Arm);
      S.Flash.Chip.BeforeOperation = nullptr;
      // An exception in this loop leaves the whole campaign, unlike one in a worker, which only
      // marks its own point.
      CutPoint P = AfterCut(Fresh, Interrupted, C, NewImage, O);
      Done[F.Number] = std::move(P);
      if (O.OnProgress) O.OnProgress(Done.size(), Total);
    }
  }

  for (auto &[Number, P] : Done) {
    // A number without a recorded operation has nothing to index. Number 1 is at index 0, and the
    // entry supplies the Cut field that the worker's record leaves out.
    if (Number == 0 || Number > R.Operations.size()) continue;
    P.Cut = R.Operations[Number - 1];
    R.Points.push_back(std::move(P));
  }
  R.Counts = Count(R.Points);
  R.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  return R;
}

} // namespace sim
