// Fault campaigns other than power loss on the small board, with sampled
// points: a failing firmware-block call, an MKHI exchange that goes wrong, a
// second power cut during the recovery. Every point must recover with no
// false success; the faults must really be injected; shards must split a
// campaign into disjoint parts that add up to it; and the properties must
// hold where this turn's faults broke them (an absent-partition skip taken
// on a flash error, the 10GbE board data).
#include "SmallLayout.h"

#include <CampaignFaults.h>
#include <Library/SpsPolicyLib.h>
#include <FaultCampaign.h>
#include <SimPlatform.h>
#include <TenGbeNvm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);

struct Images {
  sim::FlashImage Current, New;
};
/// Markers false: images without the builder's own records.
Images Pair(bool Dual, bool Markers = true) {
  sim::ImageParams C = testlayout::Small(Dual, kOld, 1), N = testlayout::Small(Dual, kNew, 9);
  C.Markers = N.Markers = Markers;
  return {sim::ImageBuilder::Build(C), sim::ImageBuilder::Build(N)};
}

/// The pair with a 10GbE region each, the new image's carrying other board data.
Images TenGbePair() {
  sim::ImageParams Cp = testlayout::Small(true, kOld, 1), Np = testlayout::Small(true, kNew, 9);
  sim::TenGbeParams Board, Other;
  Other.BoardSeed = 7;
  Other.ContentSeed = 7;
  Cp.ExtraRegions.push_back(sim::TenGbeNvm::Region(0x140000, Board));
  Np.ExtraRegions.push_back(sim::TenGbeNvm::Region(0x140000, Other));
  return {sim::ImageBuilder::Build(Cp), sim::ImageBuilder::Build(Np)};
}

sim::CampaignOptions Options(sim::FaultKind Kind, uint64_t Mode, bool Whole, unsigned Jobs = 2) {
  sim::CampaignOptions O;
  O.Fault = Kind;
  O.Caller.Mode = Mode;
  O.Caller.BlockSize = 0x1000;
  O.Caller.SkipFactoryDefault = !Whole;
  O.Jobs = Jobs;
  return O;
}

std::vector<uint64_t> EveryNth(uint64_t N, uint64_t Last, uint64_t First = 1) {
  std::vector<uint64_t> Out;
  for (uint64_t K = First; K <= Last; K += N) Out.push_back(K);
  return Out;
}

sim::CampaignResult Campaign(const Images &I, const sim::CampaignOptions &O) {
  return sim::RunFaultCampaign(I.Current.Bytes, I.Current.Layout.Components, I.New.Bytes, O);
}


struct Scenario {
  const char *Name;
  sim::FaultKind Kind;
  uint64_t Mode;
  bool Whole;
  bool Dual;
  uint64_t Every;
  /// A caller that rewrites the whole region itself (mode 0) leaves no copy
  /// of the recovery image: a fault while it rewrites $FPT or FTPR, with
  /// no intact operational image to stand in, leaves nothing to boot
  /// (Docs/me-model.md). Bricked points are allowed there only.
  bool BricksInRecoveryImage = false;
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Scenario &C, std::ostream *Os) { *Os << C.Name; }

/// Where the fault left the flash: the second cut's operation for a double cut.
const sim::FlashOperation &LastFault(const sim::CutPoint &P) { return P.SecondCut != 0 ? P.SecondOp : P.Cut; }

class FaultCampaigns : public ::testing::TestWithParam<std::tuple<Scenario, bool>> {};

// On images with and without the builder's markers alike.
TEST_P(FaultCampaigns, EveryPointRecoversWithoutAFalseSuccess) {
  const Scenario &S = std::get<0>(GetParam());
  Images I = Pair(S.Dual, std::get<1>(GetParam()));
  sim::CampaignOptions O = Options(S.Kind, S.Mode, S.Whole);
  O.Only = EveryNth(S.Every, 4000);
  O.SecondEvery = 97;
  sim::CampaignResult R = Campaign(I, O);
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, R.Reference.What) << R.Reference.Why;
  EXPECT_TRUE(R.ReferenceProperties.AllHold()) << R.ReferenceProperties.Text();
  ASSERT_GT(R.Points.size(), 5u);
  EXPECT_EQ(R.Points.size(), R.Counts.Total());
  if (!S.BricksInRecoveryImage) {
    EXPECT_EQ(0u, R.Counts.Bricked);
  }
  EXPECT_EQ(0u, R.Counts.FalseSuccesses);
  for (const sim::CutPoint &P : R.Points) {
    const std::string At = sim::CampaignResult::PointName(S.Kind, P);
    if (P.Class == sim::CutClass::Bricked && S.BricksInRecoveryImage) {
      const sim::FlashOperation &F = LastFault(P);
      EXPECT_TRUE(F.Partition == "FTPR" || F.Partition == "$FPT") << At << " in " << F.Partition;
      EXPECT_FALSE(F.ByModule) << At;
      EXPECT_EQ(1u, P.Properties.Failures.size()) << At << ": " << P.Properties.Text();
      EXPECT_FALSE(P.Properties.Holds(sim::Property::NothingLost)) << At;
      continue;
    }
    EXPECT_EQ(sim::CutClass::Recovered, P.Class) << At << ": " << P.SecondWhy;
    EXPECT_FALSE(P.FalseSuccess) << At;
    EXPECT_FALSE(P.Fault.empty()) << At;
    // An HMRFPO_ENABLE whose first request is lost or refused included:
    // the module opens the region only once the ME reports recovery.
    EXPECT_TRUE(P.Properties.AllHold()) << At << ": " << P.Properties.Text();
    if (S.Kind == sim::FaultKind::DoubleCut) {
      EXPECT_GT(P.SecondCut, 0u) << At;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
  Campaign, FaultCampaigns,
  ::testing::Combine(::testing::Values(Scenario{"FlashErrorMode2WholeDual", sim::FaultKind::FlashError, 2, true, true, 11},
                    Scenario{"FlashErrorMode2OperationalSingle", sim::FaultKind::FlashError, 2, false, false, 7},
                    Scenario{"FlashErrorMode0WholeDual", sim::FaultKind::FlashError, 0, true, true, 13, true},
                    Scenario{"FlashErrorMode0OperationalDual", sim::FaultKind::FlashError, 0, false, true, 13},
                    Scenario{"MeMode2WholeDual", sim::FaultKind::Me, 2, true, true, 1},
                    Scenario{"MeMode0OperationalSingle", sim::FaultKind::Me, 0, false, false, 1},
                    Scenario{"DoubleCutMode2WholeDual", sim::FaultKind::DoubleCut, 2, true, true, 151},
                    Scenario{"DoubleCutMode0WholeSingle", sim::FaultKind::DoubleCut, 0, true, false, 173, true}),
                    ::testing::Bool()),
  [](const ::testing::TestParamInfo<std::tuple<Scenario, bool>> &I) {
    return std::string(std::get<0>(I.param).Name) + (std::get<1>(I.param) ? "Marked" : "WithoutMarkers");
  });

/// A line without the last of three arguments of a call the module quotes
/// as "(0x..., 0x..., 0x...)": a buffer's heap address, which moves with
/// every allocation.
std::string WithoutBuffer(std::string Line) {
  for (size_t At = Line.find("(0x"); At != std::string::npos; At = Line.find("(0x", At + 1)) {
    const size_t Close = Line.find(')', At);
    if (Close == std::string::npos) break;
    if (std::count(Line.begin() + long(At), Line.begin() + long(Close), ',') != 2) continue;
    const size_t Last = Line.rfind(", 0x", Close);
    Line.replace(Last + 2, Close - Last - 2, "buffer");
  }
  return Line;
}

/// What a point came to, in one text: everything the campaign reports of
/// it but the buffers' addresses in the lines it quotes.
std::string Outcome(const sim::CutPoint &P) {
  std::ostringstream S;
  S << P.Cut.Number << "/" << P.SecondCut << "/" << P.Variant << " " << P.Fault << " | "
    << sim::OutcomeName(P.Faulted) << " " << WithoutBuffer(P.FaultedWhy) << " | " << sim::CutClassName(P.Class)
    << " boot " << sim::MeBootName(P.BootAfterCut) << " " << std::hex << P.Mefs1AfterCut << std::dec << " "
    << P.MeAnswersAfterCut << " | " << sim::OutcomeName(P.Second) << " " << WithoutBuffer(P.SecondWhy) << " row "
    << P.SecondFailedRow << " " << P.SecondFailedStep << " " << P.SecondFailedStatus << " | attempts " << P.Attempts
    << " reached " << P.ReachedOnAttempt << " end " << sim::MeBootName(P.BootAtEnd) << " | "
    << P.Properties.Text() << " false " << P.FalseSuccess << " | " << P.CutAttempt.Text() << " | "
    << P.Retries.Text() << " | second " << P.SecondOp.Offset << " " << P.SecondOp.Erase << " " << P.SecondOp.Partition
    << " | " << P.WorkerProblem;
  return S.str();
}

struct Reuse {
  const char *Name;
  sim::FaultKind Kind;
  uint64_t Mode;
  bool Whole;
  uint64_t Every;
};
void PrintTo(const Reuse &C, std::ostream *Os) { *Os << C.Name; }

class BoardReuse : public ::testing::TestWithParam<Reuse> {};

// A worker runs every point it takes on one board: each point must come out
// as it does from a fresh board, though the point before left that board
// updated (flash and CMOS) or with a fault armed. With one worker every
// point follows another on the same board; with none each has a fresh board.
TEST_P(BoardReuse, APointOnTheWorkersBoardIsAPointOnAFreshBoard) {
  const Reuse &C = GetParam();
  Images I = Pair(true);
  sim::CampaignOptions O = Options(C.Kind, C.Mode, C.Whole, 0);
  O.Only = EveryNth(C.Every, 4000, 3);
  O.SecondEvery = 211;
  O.Torn = C.Kind == sim::FaultKind::DoubleCut;
  // The second point's retries meet flash writes that keep failing, a fault
  // the session clears only when it reboots: the point after it must not.
  // Nor may a point's first attempt find the upgraded flag in the CMOS,
  // which only a point before it can have left there (failing writes mark it).
  const uint64_t Broken = O.Only[1];
  O.BeforeAttempt = [&](sim::SimPlatform &Sim, uint64_t Point, unsigned Attempt) {
    const bool Flagged = Sim.Cmos.Byte(Sim.Policy.Record.CmosOffset) == SPS_ME_UPGRADED_FLAG;
    if ((Point == Broken && Attempt == 2) || (Attempt == 1 && Flagged))
      Sim.Flash.Service.FailAlways(sim::FirmwareBlockService::Op::Write);
  };
  // The flash each fault leaves, point by point as the fresh boards leave
  // it; on the worker's board one that differs is marked by a changed
  // descriptor byte, which no attempt mends (the point is then stuck).
  std::vector<size_t> Left;
  auto Digest = [](const sim::SpiFlash &Flash) {
    return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char *>(Flash.Bytes().data()), Flash.Bytes().size()));
  };
  O.AfterFault = [&](uint64_t, sim::SpiFlash &Flash) { Left.push_back(Digest(Flash)); };
  const sim::CampaignResult Fresh = Campaign(I, O);
  size_t Seen = 0;
  O.AfterFault = [&](uint64_t, sim::SpiFlash &Flash) {
    if (Seen >= Left.size() || Left[Seen++] != Digest(Flash)) Flash.Poke(0xFF0, {0x00});
  };
  O.Jobs = 1;
  const sim::CampaignResult Kept = Campaign(I, O);
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, Fresh.Reference.What) << Fresh.Reference.Why;
  ASSERT_GT(Fresh.Points.size(), 3u);
  ASSERT_EQ(Fresh.Points.size(), Kept.Points.size());
  for (size_t K = 0; K < Fresh.Points.size(); ++K) EXPECT_EQ(Outcome(Fresh.Points[K]), Outcome(Kept.Points[K]));
}

INSTANTIATE_TEST_SUITE_P(Campaign, BoardReuse,
                         ::testing::Values(Reuse{"FlashErrorMode2Whole", sim::FaultKind::FlashError, 2, true, 97},
                                           Reuse{"FlashErrorMode0Operational", sim::FaultKind::FlashError, 0, false, 89},
                                           Reuse{"MeMode2Whole", sim::FaultKind::Me, 2, true, 4},
                                           Reuse{"DoubleCutMode2WholeTorn", sim::FaultKind::DoubleCut, 2, true, 431}),
                         [](const ::testing::TestParamInfo<Reuse> &I) { return std::string(I.param.Name); });

// The faults are real: a module erase whose call keeps failing makes that
// attempt fail (the caller is told so); an HMRFPO_LOCK of the final
// verification that gets no answer fails it too; and the next attempt, on
// the rebooted board, reaches the new image.
TEST(FaultCampaign, TheFaultedAttemptFailsAndTheNextOneRecovers) {
  Images I = Pair(true);
  sim::CampaignOptions O = Options(sim::FaultKind::FlashError, 2, true, 0);
  O.Only = {1};
  sim::CampaignResult Calls = Campaign(I, O);
  ASSERT_FALSE(Calls.Operations.empty());
  std::vector<uint64_t> Erases;
  for (const sim::FlashOperation &F : Calls.Operations)
    if (F.Op == "erase" && F.Step == "QuorvelEraseFtpr") Erases.push_back(F.Number);
  ASSERT_FALSE(Erases.empty());
  EXPECT_EQ("FTPR", Calls.Operations[Erases.front() - 1].Partition);
  O.Only = {Erases.front(), Erases.back()};
  sim::CampaignResult R = Campaign(I, O);
  ASSERT_EQ(2u, R.Points.size());
  for (const sim::CutPoint &P : R.Points) {
    EXPECT_EQ(sim::SessionReport::Outcome::Failed, P.Faulted) << P.FaultedWhy;
    EXPECT_NE(std::string::npos, P.FaultedWhy.find("Device Error")) << P.FaultedWhy;
    EXPECT_NE(std::string::npos, P.Fault.find("fails with Device Error")) << P.Fault;
    EXPECT_EQ(sim::CutClass::Recovered, P.Class);
    EXPECT_EQ(2u, P.ReachedOnAttempt);
    EXPECT_EQ(15, P.Cut.Row);
  }

}

// The ME's fault lands on exchange N and on no other: the start-up's
// HMRFPO_LOCK goes unanswered, is refused, or is answered with the
// request's own header; the exchanges before it are answered as always.
TEST(FaultCampaign, TheMeFaultHitsExchangeNOnly) {
  Images I = Pair(false);
  std::vector<sim::MkhiFaultInjector::Exchange> Run;
  {
    sim::SimPlatform Sim;
    Sim.Flash.Load(I.Current);
    sim::MkhiFaultInjector Count;
    Count.OnSeen = [&](uint64_t, const sim::MkhiFaultInjector::Exchange &E) { Run.push_back(E); };
    Count.Attach(Sim);
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    Count.Detach(Sim);
  }
  const auto Lock = std::find_if(Run.begin(), Run.end(), [](const sim::MkhiFaultInjector::Exchange &E) {
    return E.Command == sim::MkhiCommand::HmrfpoLock;
  });
  ASSERT_NE(Run.end(), Lock);
  const uint64_t N = uint64_t(Lock - Run.begin()) + 1;
  ASSERT_GT(N, 1u);
  const char *Lines[] = {"HMRFPO_LOCK ignored (fault)", "HMRFPO_LOCK refused (fault)", nullptr};
  for (unsigned V = 0; V < sim::MkhiFaultInjector::kVariants; ++V) {
    SCOPED_TRACE(sim::MkhiFaultInjector::VariantName(V));
    sim::SimPlatform Sim;
    Sim.Flash.Load(I.Current);
    sim::MkhiFaultInjector F;
    F.Attach(Sim, N, V, Run);
    Sim.PowerOn();
    EXPECT_GT(F.Exchanges(), N);
    const auto &History = Sim.Me.Firmware.History();
    auto Has = [&](const std::string &Text) {
      return std::any_of(History.begin(), History.end(),
                         [&](const std::string &H) { return H.find(Text) != std::string::npos; });
    };
    if (Lines[V] != nullptr) {
      EXPECT_TRUE(Has(Lines[V]));
    }
    EXPECT_FALSE(Has("GET_FW_VERSION ignored (fault)"));
    const auto &Replies = Sim.Me.Firmware.Replies();
    if (V == 2) {
      ASSERT_GE(Replies.size(), N);
      EXPECT_EQ(Lock->Header, Replies[N - 1].Header());
    }
    // The module met the fault and tried again (once, without a fault).
    EXPECT_GE(Sim.Me.Firmware.Count(sim::MkhiCommand::HmrfpoLock), 2u);
    F.Detach(Sim);
  }
}

// A flash error that reads like an absent partition (EFI_NOT_FOUND from the
// erase of SCA) must not be skipped as one: the attempt fails, it is not a
// success with the old SCA, and nothing is programmed over unerased flash.
TEST(FaultCampaign, NotFoundFromAnEraseIsAFailureNotASkip) {
  Images I = Pair(true);
  sim::CampaignOptions O = Options(sim::FaultKind::FlashError, 2, true, 2);
  O.FlashErrorStatus = EFI_NOT_FOUND;
  O.Only = {1};
  sim::CampaignResult Calls = Campaign(I, O);
  for (const sim::FlashOperation &F : Calls.Operations)
    if ((F.Op == "erase" || F.Op == "write") && F.Partition == "SCA" && F.ByModule) O.Only.push_back(F.Number);
  std::sort(O.Only.begin(), O.Only.end());
  ASSERT_GT(O.Only.size(), 4u);
  sim::CampaignResult R = Campaign(I, O);
  EXPECT_EQ(0u, R.Counts.FalseSuccesses);
  EXPECT_EQ(0u, R.Counts.PropertiesBroken);
  for (const sim::CutPoint &P : R.Points) {
    if (P.Cut.Number == 1) continue;
    EXPECT_EQ(sim::SessionReport::Outcome::Failed, P.Faulted) << sim::CampaignResult::PointName(O.Fault, P);
    EXPECT_TRUE(P.Properties.AllHold()) << P.Properties.Text();
    EXPECT_EQ(sim::CutClass::Recovered, P.Class);
  }
}

// Shards are disjoint, cover the selection, and their counts add up to
// the unsharded run's.
TEST(FaultCampaign, ShardsSplitTheCampaignIntoDisjointParts) {
  Images I = Pair(false);
  sim::CampaignOptions O = Options(sim::FaultKind::Me, 2, true);
  sim::CampaignResult Whole = Campaign(I, O);
  ASSERT_GT(Whole.Points.size(), 8u);
  std::set<std::tuple<uint64_t, unsigned>> Seen;
  sim::CampaignCounts Sum;
  for (unsigned K = 0; K < 4; ++K) {
    O.ShardIndex = K;
    O.ShardCount = 4;
    sim::CampaignResult Part = Campaign(I, O);
    EXPECT_EQ(Whole.Points.size(), Part.Selected);
    EXPECT_LE(Part.Points.size(), (Whole.Points.size() + 3) / 4);
    for (const sim::CutPoint &P : Part.Points) EXPECT_TRUE(Seen.insert({P.Cut.Number, P.Variant}).second);
    Sum += Part.Counts;
  }
  EXPECT_EQ(Whole.Points.size(), Seen.size());
  EXPECT_EQ(Whole.Counts.Total(), Sum.Total());
  EXPECT_EQ(Whole.Counts.Recovered, Sum.Recovered);
  EXPECT_EQ(Whole.Counts.PropertiesBroken, Sum.PropertiesBroken);
}

// The board's 10GbE data survive every failing flash call of an update
// whose image carries other board data; every other property holds too,
// but where the start-up's read of the region fails.
TEST(FaultCampaign, TenGbeBoardDataSurviveEveryFlashError) {
  if (!QUORVEL_10GBE_SUPPORT) GTEST_SKIP() << "built without 10GbE support";
  const Images I = TenGbePair();
  sim::CampaignOptions O = Options(sim::FaultKind::FlashError, 2, true);
  O.Only = EveryNth(29, 4000);
  sim::CampaignResult R = Campaign(I, O);
  ASSERT_EQ(sim::SessionReport::Outcome::Updated, R.Reference.What) << R.Reference.Why;
  EXPECT_TRUE(R.ReferenceProperties.AllHold()) << R.ReferenceProperties.Text();
  ASSERT_GT(R.Points.size(), 10u);
  for (const sim::CutPoint &P : R.Points) {
    const std::string At = sim::CampaignResult::PointName(O.Fault, P) + " (" + P.Cut.Partition + ", " + P.Cut.Step + ")";
    EXPECT_TRUE(P.Properties.Holds(sim::Property::BoardDataKept)) << At << ": " << P.Properties.Text();
    if (P.Cut.Op == "read" && P.Cut.Step == "start-up" && P.Cut.Partition == "10GbE region") {
      // The module cannot find the board data and protects the whole
      // region: the caller leaves all of it as it was (the campaign doc).
      EXPECT_EQ(1u, P.Properties.Failures.size()) << At << ": " << P.Properties.Text();
      EXPECT_NE(std::string::npos, P.Properties.Text().find("in the 10GbE region")) << P.Properties.Text();
      continue;
    }
    EXPECT_TRUE(P.Properties.AllHold()) << At << ": " << P.Properties.Text();
  }
}

// A 10GbE repair at Finish that fails (its reads, its erase or its write of
// the region's first 4 KB, the failing call repeated by every retry) is no
// success: Finish reports it, and the next attempt repairs the region.
TEST(FaultCampaign, TenGbeRepairFailingAtFinishIsNoSuccess) {
  if (!QUORVEL_10GBE_SUPPORT) GTEST_SKIP() << "built without 10GbE support";
  const Images I = TenGbePair();
  sim::CampaignOptions O = Options(sim::FaultKind::FlashError, 2, true);
  O.Only = {1};
  const sim::CampaignResult Calls = Campaign(I, O);
  O.Only.clear();
  for (const sim::FlashOperation &F : Calls.Operations)
    if (F.ByModule && F.Partition == "10GbE region" && F.Step != "start-up") O.Only.push_back(F.Number);
  // The header block's read, the bank's read, the erase, the write. A write
  // that keeps failing leaves the first bank without its header: the next
  // start-up restores it from the second bank, whose board data the caller
  // kept.
  ASSERT_EQ(4u, O.Only.size());
  const sim::CampaignResult R = Campaign(I, O);
  ASSERT_EQ(O.Only.size(), R.Points.size());
  for (const sim::CutPoint &P : R.Points) {
    const std::string At = sim::CampaignResult::PointName(O.Fault, P) + " (" + P.Cut.Op + ")";
    EXPECT_EQ(sim::CutClass::Recovered, P.Class) << At << ": " << P.SecondWhy;
    EXPECT_FALSE(P.FalseSuccess) << At;
    EXPECT_TRUE(P.Properties.AllHold()) << At << ": " << P.Properties.Text();
  }
}

} // namespace
