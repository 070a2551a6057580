// Coverage of the module in the libFuzzer build. The module is mapped afresh
// for every input and unmapped after it, so its edge counters cannot be
// handed to libFuzzer directly: the module's start-up registration is routed
// here instead (the module is linked with
// --wrap=__sanitizer_cov_8bit_counters_init), and the harness folds the
// counters of the mapped image into libFuzzer's extra counters before the
// image goes away.
#pragma once

#include <cstdint>

extern "C" {
/// The counters of the module image mapped last (both NULL before any).
void QuorvelFuzzModuleCounters(uint8_t **Start, uint8_t **Stop);
}
