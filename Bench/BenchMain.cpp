// The benchmark run: every group registered, Google Benchmark's console
// report, then a table of each figure over its floor.
//
//   quorvel_bench [--smoke] [Google Benchmark flags]
//   --smoke   one iteration of each benchmark (a check that each still runs)
#include "Benchmarks.h"

#include <ProcessMemory.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

// In a smoke run the count is fixed at one and MinTime is ignored, since Google Benchmark does not
// accept an iteration count and a minimum time on one benchmark.
benchmark::internal::Benchmark *Configure(benchmark::internal::Benchmark *B, const RunConfig &C, double MinTime) {
  if (C.Smoke) return B->Iterations(1);
  return B->MinTime(MinTime);
}

namespace {

/// The console report, and each benchmark's time per iteration kept for the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Colour is asked for only when stdout is a terminal, so a redirected report stays plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  struct Result {
    double Seconds = 0;  ///< real time per iteration (the median when repeated)
    bool Median = false;
    bool Failed = false;
    std::string Error;
  };
  std::map<std::string, Result> Results;

  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      // The name as registered, which Ratio::Measured and Ratio::Against hold. The full run name
      // also carries suffixes such as /iterations:1 and would not match them.
      const std::string &Name = R.run_name.function_name;
      Result &Out = Results[Name];
      // One failed repetition marks the benchmark failed for good: nothing clears the flag, even
      // when other repetitions supply a time.
      if (R.error_occurred) {
        Out.Failed = true;
        Out.Error = R.error_message;
        continue;
      }
      const bool IsMedian = R.run_type == Run::RT_Aggregate && R.aggregate_name == "median";
      // With repetitions, single runs and aggregates both arrive here. Aggregates other than the
      // median are dropped, and a single run cannot replace a stored median. Without a median, the
      // last run reported stays.
      if (R.run_type == Run::RT_Aggregate && !IsMedian) continue;
      if (Out.Median && !IsMedian) continue;
      // The adjusted time is in the run's own unit: 2.5 in a run shown in ms is divided by 1000
      // and kept as 0.0025, so benchmarks with different units can be compared.
      Out.Seconds = R.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(R.time_unit);
      Out.Median = IsMedian;
    }
  }
};

std::string Time(double Seconds) {
  char Text[32];
  if (Seconds >= 1) std::snprintf(Text, sizeof Text, "%.3f s", Seconds);
  else if (Seconds >= 1e-3) std::snprintf(Text, sizeof Text, "%.3f ms", Seconds * 1e3);
  else if (Seconds >= 1e-6) std::snprintf(Text, sizeof Text, "%.3f us", Seconds * 1e6);
  else std::snprintf(Text, sizeof Text, "%.1f ns", Seconds * 1e9);
  return Text;
}

void PrintRatios(const std::vector<Ratio> &Ratios, const RatioReporter &Rep, bool Smoke) {
  std::printf("\nratios to the floor (the memory traffic of the work) or to a reference implementation%s\n",
              Smoke ? " (smoke run: one iteration each, not a measurement)" : "");
  std::printf("%-66s %12s %-10s %12s %8s  %s\n", "figure", "measured", "against", "", "ratio", "goal");
  for (const Ratio &R : Ratios) {
    auto M = Rep.Results.find(R.Measured), A = Rep.Results.find(R.Against);
    if (M == Rep.Results.end() || A == Rep.Results.end()) continue;  // filtered out
    const char *Kind = R.Kind == Base::Floor ? "floor" : "reference";
    // A time of zero on the right would make the division below meaningless, so such a row is
    // shown as failed too.
    if (M->second.Failed || A->second.Failed || A->second.Seconds <= 0) {
      std::printf("%-66s %12s %-10s %12s %8s\n", R.Label.c_str(), "failed", Kind, "", "");
      continue;
    }
    const double X = M->second.Seconds / A->second.Seconds;
    std::string Goal = "stated";
    // X is compared unrounded: against a goal of 4.0, 3.17 is met, while 4.004 prints as 4.00 and
    // is MISSED. A missed goal changes this text only, not the exit status.
    if (R.Goal > 0) {
      char Text[48];
      // One iteration says nothing about a goal: the smoke run only shows it.
      std::snprintf(Text, sizeof Text, "<= %.2f %s", R.Goal, Smoke ? "(not judged)" : X <= R.Goal ? "met" : "MISSED");
      Goal = Text;
    }
    std::printf("%-66s %12s %-10s %12s %8.2f  %s\n", R.Label.c_str(), Time(M->second.Seconds).c_str(), Kind,
                Time(A->second.Seconds).c_str(), X, Goal.c_str());
  }
}

} // namespace

} // namespace bench

int main(int Argc, char **Argv) {
  sim::KeepLargeBuffersInTheHeap();
  bench::RunConfig Config;
  std::vector<char *> Args;
  // --smoke is taken out before Google Benchmark sees the arguments, or it would be reported as
  // unrecognized and end the run with status 2.
  for (int I = 0; I < Argc; ++I) {
    if (std::strcmp(Argv[I], "--smoke") == 0) Config.Smoke = true;
    else Args.push_back(Argv[I]);
  }
  int Count = static_cast<int>(Args.size());
  benchmark::Initialize(&Count, Args.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Args.data())) return 2;

  std::vector<bench::Ratio> Ratios;
  bench::RegisterUpdateBenchmarks(Config, Ratios);
  bench::RegisterModuleBenchmarks(Config, Ratios);
  bench::RegisterLogBenchmarks(Config, Ratios);

  bench::RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  bench::PrintRatios(Ratios, Reporter, Config.Smoke);

  int Failed = 0;
  for (const auto &[Name, R] : Reporter.Results) {
    if (!R.Failed) continue;
    std::fprintf(stderr, "quorvel_bench: %s failed: %s\n", Name.c_str(), R.Error.c_str());
    ++Failed;
  }
  // Status 1 means that at least one benchmark reported an error.
  return Failed == 0 ? 0 : 1;
}
