// The fault campaign, power loss by default: for every flash operation N
// of an update (every erase and every program the module or the caller
// makes), power is cut after operation N (or, torn, half-way through it),
// the board reboots on what the flash then holds (devices reset, the ME
// boots from the flash, the module is loaded afresh), and a fresh,
// complete update attempt with the same inputs runs. Each cut point is
// classified by how that ends (ClassOf, CampaignClassify.h):
//
//   recovered  the second attempt reaches the new image;
//   late       it does not, but a further attempt with the same inputs does;
//   stuck      the ME still answers, but no attempt reaches the new image
//              (the attempts stop once one leaves the flash as it found it);
//   bricked    the ME finds nothing it can boot and answers nothing.
//
// The uncut update runs once (the reference) and every flash operation it
// makes is recorded, with its bytes and where the update was. Power lost
// after operation N leaves only two things behind: the flash as operation N
// left it (whole, or torn half-way) and the CMOS as it was then; nothing the
// update would have done afterwards happens. So each cut point is that
// flash, rebuilt from the recorded operations (a snapshot, not a re-run),
// and that CMOS on a board that then powers on. Long-lived worker processes
// (Jobs) each take the next cut point not taken yet, following the
// operations in a copy of the flash of their own. With Jobs 0 every cut
// point instead runs in this process from a fresh board, re-running the
// update and cutting its power at operation N; both ways give the same
// classification.
//
// An attempt reaches the new image when the session reports the board
// updated (the ME accepts its region and runs the new operational image)
// and the whole flash is the expected result, computed from the inputs
// alone (ComputeExpectedResult, Verdicts/ExpectedResult.h), not taken from the
// uncut run: a region that verifies with copies of the new recovery image
// in its operational partitions, or board data lost, does not count. The
// uncut update is held to the same expectation; when it misses it, the
// campaign tries no point.
//
// Every attempt is also checked for what must never happen: the nonce in
// the debug output, a flash cycle the controller refused while power was
// on (an ME-region write while the region is closed is one), a program
// over unerased flash, and SMM pool blocks left after Finish; and every
// complete attempt for the update's properties (UpdateProperties.h)
// against the flash the inputs say it must leave (ExpectedResult.h).
//
// Other faults than power loss (Options.Fault): call N of the
// firmware-block service failing, MKHI exchange N going wrong
// (CampaignFaults.h), or a second power cut at operation M of the first
// recovery attempt. A flash error or an ME fault meets the first attempt,
// from power-on, on the worker's board reset to what it was before its
// first power-on (Board::StartAfresh), as it would a fresh board; a double
// cut replays its first cut as above, and the workers count the recovery's
// operations (the second cuts) before they run the points. The board
// reboots and the attempts above follow. With Jobs 0 each point runs on a
// fresh board of its own, the update re-run up to the fault.
// Options.ShardIndex and ShardCount keep every ShardCount-th point of the
// selection, so that shards run apart and add up to the whole campaign.
//
// The pieces: FaultCampaign.cpp runs it (RunFaultCampaign: the uncut
// update, the points, the workers or this process); CampaignUncut.h runs
// and records the uncut update; CampaignPoints.h selects the points and
// runs each (on a worker's board, or a fresh one); CampaignFaults.h injects
// the faults other than power loss; CampaignBoard.h is the board a point
// drives and what is read off it; CampaignAttempt.h runs one attempt
// (whole, or cut at an operation); CampaignClassify.h runs the attempts
// after the fault and classifies the point; CampaignProperties.h holds
// every attempt to the update's properties; CampaignRecord.h carries a
// point's result back from a worker (CampaignWorkers.h); CampaignResults.cpp
// counts and names.
#pragma once

#include "FlashUpdateCaller.h"
#include "PlatformLinks.h"
#include "UpdateProperties.h"
#include "UpdateSession.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class SimPlatform;
class SpiFlash;

enum class CutClass { Recovered, Late, Stuck, Bricked };

/// What each point of a campaign does to the first attempt.
enum class FaultKind {
  PowerLoss,   ///< power cut after flash operation N (the default)
  FlashError,  ///< call N of the firmware-block service fails (and its retries at the same address)
  Me,          ///< MKHI exchange N gets no answer, a refusal or a wrong header
  DoubleCut,   ///< power cut after operation N, then after operation M of the first recovery attempt
};
const char *FaultKindName(FaultKind Kind);  ///< "power-loss", "flash-error", "me", "double-cut"
/// The kind named so; false for an unknown name.
bool ParseFaultKind(const std::string &Name, FaultKind &Kind);
const char *CutClassName(CutClass Class);
const char *MeBootName(MeBoot Boot);

struct CampaignOptions {
  /// Mode, range size and scope: SkipFactoryDefault false makes the first
  /// ME-region range the region's base (whole-region update in mode 2),
  /// true starts above the factory-default area (operational region).
  CallerOptions Caller;
  FaultKind Fault = FaultKind::PowerLoss;
  /// Tear the cut operation half-way instead of letting it complete (power-loss, double-cut).
  bool Torn = false;
  /// The status a failing firmware-block call returns (flash-error).
  EFI_STATUS FlashErrorStatus = EFI_DEVICE_ERROR;
  /// Double-cut: every Nth operation of the first recovery attempt is a second cut point.
  uint64_t SecondEvery = 1;
  /// Run only the points whose index in the selection is ShardIndex modulo
  /// ShardCount: N shards of a campaign are disjoint and together cover it.
  unsigned ShardIndex = 0, ShardCount = 1;
  /// Worker processes; 0 runs every cut point in this process from a fresh
  /// board, re-running the update up to the cut.
  unsigned Jobs = 2;
  /// Points to try (1-based operation, call or exchange numbers, ascending); empty: every one.
  std::vector<uint64_t> Only;
  /// Attempts after the second one, for a cut point whose second attempt
  /// does not reach the new image (telling stuck from late).
  unsigned FurtherAttempts = 2;
  /// Configures every fresh board before its first power-on (policy, ME).
  std::function<void(SimPlatform &)> Configure;
  /// Changes the board or the module in every attempt, right before its
  /// caller runs (after the module's start-up; the module is loaded afresh
  /// at every power-on): Point is the point's number (0: the uncut update),
  /// Attempt 1 the attempt that meets the fault, 2 ... the attempts after it.
  /// For tests: a module broken on purpose, a retry that stops short.
  std::function<void(SimPlatform &, uint64_t Point, unsigned Attempt)> BeforeAttempt;
  /// Sees, and may change, the flash a point's fault left, before the board
  /// powers on again (tests: a flash that loses a partition at a chosen cut;
  /// what a torn cut leaves).
  std::function<void(uint64_t Point, SpiFlash &Flash)> AfterFault;
  /// Called in this process as cut points finish.
  std::function<void(uint64_t Done, uint64_t Total)> OnProgress;
  /// The images the ME of every board trusts; unset: the images of the
  /// current flash and of the new image (GenuineSetOf), taken once.
  GenuineSet Signing;
  /// Sees every line of the debug output of every attempt, and a line
  /// starting with "# " before each attempt (in the worker that runs it:
  /// use Jobs 0 to keep the lines in order).
  std::function<void(const std::string &Line)> OnLog;
};

/// A flash operation of the uncut update and where the update was at it.
struct FlashOperation {
  uint64_t Number = 0;  ///< 1-based, in the order the flash saw them
  bool Erase = false;   ///< a 4 KB erase, else a program
  /// Other faults' points: "read", "erase", "write" (a firmware-block call)
  /// or the MKHI request; empty for a flash operation.
  std::string Op;
  uint64_t Offset = 0;  ///< linear flash offset
  uint64_t Length = 0;
  bool ByModule = false;      ///< inside a protocol call (else the caller's own write)
  int64_t Row = -1;           ///< the module's upgrade-table row (-1: no table runs)
  std::string Step;           ///< that row's step function
  uint64_t BlockIndex = 0;    ///< the step's 4 KB block counter
  std::string Partition;      ///< what the current flash holds there: ME partition or region name
};

struct CutPoint {
  FlashOperation Cut;
  uint64_t SecondCut = 0;     ///< double-cut: the operation M of the first recovery attempt
  FlashOperation SecondOp;    ///< double-cut: that operation (kind, offset, partition)
  unsigned Variant = 0;       ///< me: 0 no answer, 1 a refusal, 2 a wrong header
  std::string Fault;          ///< what was done to the first attempt, in words
  /// Flash-error and me: how the attempt that met the fault ended.
  SessionReport::Outcome Faulted = SessionReport::Outcome::Failed;
  std::string FaultedWhy;
  /// The properties an attempt of this point broke (the first reason each),
  /// and whether one was a success with the wrong flash.
  PropertyVerdict Properties;
  bool FalseSuccess = false;
  CutClass Class = CutClass::Stuck;
  MeBoot BootAfterCut = MeBoot::Nothing;  ///< what the ME booted from the flash the cut left
  uint32_t Mefs1AfterCut = 0;
  bool MeAnswersAfterCut = false;
  SessionReport::Outcome Second = SessionReport::Outcome::Failed;
  std::string SecondWhy;       ///< the second attempt's outcome in one line
  int64_t SecondFailedRow = -1;  ///< the last upgrade-table row that failed in it (-1: none)
  std::string SecondFailedStep;
  std::string SecondFailedStatus;
  unsigned Attempts = 0;       ///< attempts after the cut (1: only the second)
  unsigned ReachedOnAttempt = 0;  ///< 2 = the second attempt; 0: none reached the new image
  MeBoot BootAtEnd = MeBoot::Nothing;
  AttemptChecks CutAttempt;    ///< the attempt the power cut interrupted, up to the cut
  AttemptChecks Retries;       ///< every attempt after it
  std::string WorkerProblem;   ///< a worker that died or threw
};

struct CampaignCounts {
  uint64_t Recovered = 0, Late = 0, Stuck = 0, Bricked = 0;
  uint64_t FalseSuccesses = 0;   ///< points where an attempt was told success with the wrong flash
  uint64_t PropertiesBroken = 0; ///< points where an attempt broke a property
  uint64_t Total() const { return Recovered + Late + Stuck + Bricked; }
  CampaignCounts &operator+=(const CampaignCounts &O);
};
/// The counts of these points.
CampaignCounts CountPoints(const std::vector<struct CutPoint> &Points);

struct CampaignResult {
  CallerOptions Caller;
  FaultKind Fault = FaultKind::PowerLoss;
  bool Torn = false;
  unsigned ShardIndex = 0, ShardCount = 1;
  uint64_t Selected = 0;            ///< points selected before sharding
  unsigned Jobs = 0;
  SessionReport Reference;          ///< the uncut update
  /// The flash the update must leave, computed from the inputs
  /// (ComputeExpectedResult), against the uncut update's flash: a campaign
  /// whose uncut update misses it tries no point. Every attempt reaches the
  /// new image only when it leaves exactly this flash.
  FlashComparison ReferenceAgainstExpected;
  AttemptChecks ReferenceChecks;
  PropertyVerdict ReferenceProperties;
  /// Every flash operation of the uncut update (flash-error: every
  /// firmware-block call; me: every MKHI exchange from power-on).
  std::vector<FlashOperation> Operations;
  /// One per cut point tried, in operation order; none when the uncut
  /// update does not reach the new image.
  std::vector<CutPoint> Points;
  CampaignCounts Counts;
  double WallSeconds = 0;
  /// Neither input holds an image the ME could compare bytes with: every
  /// verdict would be on structure only, so no point is tried (none is
  /// called recovered or bricked).
  bool StructureOnly = false;

  /// "whole ME region" or "operational region" (the caller's starting range).
  std::string ScopeName() const;
  /// Every rule an attempt broke, one line each.
  std::vector<std::string> Problems() const;
  /// "cut after operation 12", "call 40 fails", "exchange 3: no answer", "cuts after 12 and 30".
  static std::string PointName(FaultKind Kind, const CutPoint &P);
};

/// Runs the campaign for an update of the flash Current (Components as the
/// flash has them; empty: one component) with NewImage.
CampaignResult RunFaultCampaign(const std::vector<uint8_t> &Current, const std::vector<size_t> &Components,
                                    const std::vector<uint8_t> &NewImage, const CampaignOptions &Options);

} // namespace sim
