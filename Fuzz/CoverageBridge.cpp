#include "CoverageBridge.h"

namespace {
uint8_t *gStart = nullptr;
uint8_t *gStop = nullptr;
} // namespace

extern "C" {

// Called by the module's coverage constructor each time an image is mapped.
void __wrap___sanitizer_cov_8bit_counters_init(uint8_t *Start, uint8_t *Stop) {
  gStart = Start;
  gStop = Stop;
}

void QuorvelFuzzModuleCounters(uint8_t **Start, uint8_t **Stop) {
  *Start = gStart;
  *Stop = gStop;
}

} // extern "C"
