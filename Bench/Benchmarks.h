// Registration of the benchmark groups, and the ratios the run reports.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

struct RunConfig {
  bool Smoke = false;  ///< one short iteration of each benchmark (CI)
};

/// A measured figure over its floor, as the run's closing table shows it.
struct Ratio {
  std::string Label;
  std::string Measured;  ///< benchmark name
  std::string Floor;     ///< benchmark name of the floor
  double Goal = 0;       ///< at most this ratio; 0 when only stated
};

/// Applies the configuration to a registered benchmark (iterations, minimum time).
benchmark::internal::Benchmark *Configure(benchmark::internal::Benchmark *B, const RunConfig &C, double MinTime);

void RegisterUpdateBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios);
void RegisterModuleBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios);
void RegisterLogBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios);

} // namespace bench
