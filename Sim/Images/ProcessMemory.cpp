#include "ProcessMemory.h"

#include <malloc.h>

namespace sim {

void KeepLargeBuffersInTheHeap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);                  // no allocation gets a mapping of its own
  mallopt(M_TRIM_THRESHOLD, 1024 << 20);   // freed memory is given back only past 1 GB
#endif
}

} // namespace sim
