// Registration of the benchmark groups, and the ratios the run reports.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

struct RunConfig {
  bool Smoke = false;  ///< one short iteration of each benchmark (CI)
};

/// What a figure is set against.
enum class Base {
  Floor,      ///< the memory traffic the work needs: the same bytes read, copied or set, nothing else
  Reference,  ///< another implementation of the same work (the C library's), a yardstick, not a bound
};

/// A measured figure over its floor or a reference, as the run's closing table shows it.
struct Ratio {
  std::string Label;
  std::string Measured;  ///< benchmark name
  std::string Against;   ///< benchmark name of the floor or the reference
  Base Kind = Base::Floor;
  double Goal = 0;       ///< at most this ratio; 0 when only stated
};

/// Applies the configuration to a registered benchmark (iterations, minimum time).
benchmark::internal::Benchmark *Configure(benchmark::internal::Benchmark *B, const RunConfig &C, double MinTime);

void RegisterUpdateBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios);
void RegisterModuleBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios);
void RegisterLogBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios);

} // namespace bench
