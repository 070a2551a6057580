// Whole updates through the platform's flash-update caller, the attempt
// after a power cut, and their floors.
#include "Benchmarks.h"
#include "Scenario.h"

#include <chrono>
#include <cstring>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point A, Clock::time_point B) { return std::chrono::duration<double>(B - A).count(); }

/// 4 KB blocks outside the protect map whose flash contents differ from the new image.
size_t BlocksDifferent(const sim::SimPlatform &Sim, const sim::CallerReport &R) {
  const std::vector<uint8_t> &Flash = Sim.Flash.Chip.Bytes();
  const std::vector<uint8_t> &New = NewImage().Bytes;
  // The protect map holds memory addresses and the loop counts flash offsets. The flash is taken
  // to end at 4 GB, so 32 MB starts at 0xFE000000 and offset 0x1000 is address 0xFE001000.
  const uint64_t Rom = 0x100000000ULL - Flash.size();
  size_t Different = 0;
  // Each pass compares a full block in both buffers, so the flash size must be a multiple of the
  // block size and the new image at least as long as the flash.
  for (size_t At = 0; At < Flash.size(); At += sim::SpiFlash::kBlockSize) {
    bool Protected = false;
    // Base and Limit are both inclusive, hence the - 1 on the block's end. Any overlap exempts the
    // whole block: with the flash at 0xFE000000, an entry from 0xFE001800 to 0xFE001FFF takes out
    // all of the block at offset 0x1000.
    for (const SPI_PROTECT_MAP_ENTRY &E : R.ProtectMap)
      if (Rom + At <= E.Limit && Rom + At + sim::SpiFlash::kBlockSize - 1 >= E.Base) Protected = true;
    if (!Protected && std::memcmp(Flash.data() + At, New.data() + At, sim::SpiFlash::kBlockSize) != 0) ++Different;
  }
  return Different;
}

/// Fails the benchmark unless the caller's run went through and left the new image.
bool Check(benchmark::State &S, const sim::SimPlatform &Sim, const sim::CallerReport &R) {
  // Completion, Finish and SetNewImage are tested separately, and before the flash comparison, so
  // that a run that stopped is reported with the caller's own reason and not as a content
  // mismatch.
  if (!R.Completed() || R.FinishStatus != EFI_SUCCESS || R.SetNewImageStatus != EFI_SUCCESS) {
    S.SkipWithError(("the caller's run did not complete: " + R.FailureWhat).c_str());
    return false;
  }
  if (BlocksDifferent(Sim, R) != 0) {
    S.SkipWithError("the flash does not hold the new image");
    return false;
  }
  return true;
}

// The figures come from the floor's plan, not from the iterations just timed, so they describe the
// checked run the plan was made from. A megabyte here is 2^20 bytes.
void SetWorkCounters(benchmark::State &S, const FloorPlan &Plan) {
  S.counters["erases"] = double(Plan.Work.Erases);
  S.counters["programs"] = double(Plan.Work.Programs);
  S.counters["MB_moved"] = double(Plan.BytesMoved()) / double(1 << 20);
}

} // namespace

/// The measured part of an update: the caller's whole run, from the protect
/// map and SetNewImage to Finish. Out of line, so that a profiler can
/// collect this function alone (valgrind --toggle-collect=bench::MeasuredUpdate*).
[[gnu::noinline]] sim::CallerReport MeasuredUpdate(sim::SimPlatform &Sim, std::vector<uint8_t> Image, Scope What) {
  return sim::FlashUpdateCaller(Sim).Run(std::move(Image), CallerFor(What));
}

/// The measured part of the power-loss cut point: the reboot and a full attempt.
[[gnu::noinline]] sim::CallerReport MeasuredCutPoint(sim::SimPlatform &Sim, std::vector<uint8_t> Image,
                                                     EFI_STATUS &Entry) {
  // The reboot has to come first because the board arrives powered off. Its status is only handed
  // back: the attempt runs whatever it is, and CutPoint judges it once the clock has stopped.
  Entry = Sim.Reboot();
  return sim::FlashUpdateCaller(Sim).Run(std::move(Image), CallerFor(Scope::WholeRegion));
}

namespace {

void Update(benchmark::State &S, Scope What, LogMode Log) {
  // The first request for a scope's floor runs a whole checked session, so it is fetched before
  // the loop and not inside an iteration.
  const FloorPlan &Plan = UpdateFloor(What);
  for (auto _ : S) {
    // An update leaves the new image in the flash, so every iteration needs its own board that
    // still holds the current one.
    auto Sim = BootedBoard();
    ApplyLog(*Sim, Log);
    // The image is copied before T0 and then moved into the call, which keeps this copy out of the
    // measured time.
    std::vector<uint8_t> Image = NewImage().Bytes;
    const Clock::time_point T0 = Clock::now();
    sim::CallerReport R = MeasuredUpdate(*Sim, std::move(Image), What);
    const Clock::time_point T1 = Clock::now();
    // Only the span from T0 to T1 counts. Booting the board, copying the image and checking the
    // flash stay outside it.
    S.SetIterationTime(Seconds(T0, T1));
    // SkipWithError does not leave a range-based loop by itself, so a failed check has to break.
    if (!Check(S, *Sim, R)) break;
    // Assigned anew on each pass, so the report shows the count of the last one.
    S.counters["log_lines"] = double(Sim->Machine.Log.Lines().size());
  }
  SetWorkCounters(S, Plan);
}

/// Reboot after a power cut part-way through the module's rewrite of the ME region, then a full attempt.
void CutPoint(benchmark::State &S) {
  const FloorPlan &Plan = CutPointFloor();
  for (auto _ : S) {
    auto Sim = InterruptedBoard();
    ApplyLog(*Sim, LogMode::Masked);
    std::vector<uint8_t> Image = NewImage().Bytes;
    const Clock::time_point T0 = Clock::now();
    EFI_STATUS Entry = EFI_NOT_STARTED;
    sim::CallerReport R = MeasuredCutPoint(*Sim, std::move(Image), Entry);
    const Clock::time_point T1 = Clock::now();
    S.SetIterationTime(Seconds(T0, T1));
    // Tested before Check, so that a module that failed to start is named as the cause instead of
    // the caller's failure that may follow from it.
    if (Entry != EFI_SUCCESS) {
      S.SkipWithError("the module did not start after the power cut");
      break;
    }
    if (!Check(S, *Sim, R)) break;
  }
  SetWorkCounters(S, Plan);
  S.counters["cut_after_ops"] = double(CutOperation());
}

/// One cut point of the power-loss campaign library, run in this process.
void CampaignOneCut(benchmark::State &S) {
  const FloorPlan &Plan = OneCutCampaignFloor();
  const sim::CampaignOptions Options = OneCutCampaign();
  const sim::FlashImage &Current = CurrentImage();
  for (auto _ : S) {
    // No iteration time is set here: the library's own clock measures the whole loop body,
    // including the test of the result.
    sim::CampaignResult R = sim::RunFaultCampaign(Current.Bytes, Current.Layout.Components, NewImage().Bytes, Options);
    // The size test comes first because Points[0] may only be read when there is a point.
    if (R.Points.size() != 1 || R.Points[0].Class != sim::CutClass::Recovered || !R.Problems().empty()) {
      S.SkipWithError("the campaign's cut point did not recover cleanly");
      break;
    }
  }
  SetWorkCounters(S, Plan);
  S.counters["cut_after_ops"] = double(CutOperation());
}

void Floor(benchmark::State &S, const FloorPlan &Plan) {
  // Allocated once and reused, so the iterations time the copies and fills and not the setting up
  // of the buffers.
  FloorBuffers B;
  for (auto _ : S) {
    RunFloor(Plan, B);
    // Nothing reads the buffers afterwards. These calls make their contents count as used, so the
    // compiler cannot drop the writes being timed.
    benchmark::DoNotOptimize(B.Flash.data());
    benchmark::DoNotOptimize(B.Copy.data());
    benchmark::ClobberMemory();
  }
  // The total over all iterations, from which the library derives a rate: 10 iterations of a plan
  // that moves 32 MB give 320 MB.
  S.SetBytesProcessed(int64_t(S.iterations()) * int64_t(Plan.BytesMoved()));
  SetWorkCounters(S, Plan);
}

} // namespace

void RegisterUpdateBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios) {
  // For the benchmarks that call SetIterationTime. One that does not call it must be registered
  // without this helper, or it would report no time.
  auto Manual = [&](benchmark::internal::Benchmark *B) { Configure(B, C, 2.0)->UseManualTime(); };
  // The arguments after the function are passed on to Update as its scope and log mode.
  Manual(benchmark::RegisterBenchmark("Update/WholeRegion/LogCaptured", Update, Scope::WholeRegion, LogMode::Captured));
  Manual(benchmark::RegisterBenchmark("Update/WholeRegion/InfoMasked", Update, Scope::WholeRegion, LogMode::Masked));
  Manual(benchmark::RegisterBenchmark("Update/Operational/LogCaptured", Update, Scope::Operational, LogMode::Captured));
  Manual(benchmark::RegisterBenchmark("Update/Operational/InfoMasked", Update, Scope::Operational, LogMode::Masked));
  Manual(benchmark::RegisterBenchmark("PowerLoss/CutPoint", CutPoint));
  Configure(benchmark::RegisterBenchmark("PowerLoss/CampaignOneCut", CampaignOneCut), C, 2.0);
  // The lambda puts off UpdateFloor until the benchmark runs, so registration alone, or a run that
  // filters this one out, does not pay for a checked session.
  Configure(benchmark::RegisterBenchmark("Floor/WholeRegion", [](benchmark::State &S) {
              Floor(S, UpdateFloor(Scope::WholeRegion));
            }),
            C, 1.0);
  Configure(benchmark::RegisterBenchmark("Floor/Operational", [](benchmark::State &S) {
              Floor(S, UpdateFloor(Scope::Operational));
            }),
            C, 1.0);
  Configure(benchmark::RegisterBenchmark("Floor/CutPoint", [](benchmark::State &S) { Floor(S, CutPointFloor()); }), C,
            1.0);
  Configure(benchmark::RegisterBenchmark("Floor/CampaignOneCut",
                                         [](benchmark::State &S) { Floor(S, OneCutCampaignFloor()); }),
            C, 1.0);

  // The second and third strings repeat names registered above, so a renamed benchmark must be
  // renamed here too. Both log modes of a scope share that scope's floor.
  Ratios.push_back({"whole-region update, information masked off", "Update/WholeRegion/InfoMasked",
                    "Floor/WholeRegion", Base::Floor, 3.0});
  Ratios.push_back({"whole-region update, log captured", "Update/WholeRegion/LogCaptured", "Floor/WholeRegion",
                    Base::Floor, 0});
  Ratios.push_back({"operational-region update, information masked off", "Update/Operational/InfoMasked",
                    "Floor/Operational", Base::Floor, 0});
  Ratios.push_back({"operational-region update, log captured", "Update/Operational/LogCaptured", "Floor/Operational",
                    Base::Floor, 0});
  Ratios.push_back({"power-loss cut point: reboot and a full attempt", "PowerLoss/CutPoint", "Floor/CutPoint",
                    Base::Floor, 0});
  Ratios.push_back({"campaign library, one cut point (uncut update, cut, retry)", "PowerLoss/CampaignOneCut",
                    "Floor/CampaignOneCut", Base::Floor, 0});
}

} // namespace bench
