#include "ProcessMemory.h"

#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>

namespace sim {

void KeepLargeBuffersInTheHeap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);                  // no allocation gets a mapping of its own
  mallopt(M_TRIM_THRESHOLD, 1024 << 20);   // freed memory is given back only past 1 GB
#endif
}

void AdviseHugePages(void *Memory, size_t Size) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t First = (reinterpret_cast<uintptr_t>(Memory) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t End = (reinterpret_cast<uintptr_t>(Memory) + Size) & ~(kHuge - 1);
  if (Memory != nullptr && End > First) madvise(reinterpret_cast<void *>(First), End - First, MADV_HUGEPAGE);
#else
  (void)Memory;
  (void)Size;
#endif
}

} // namespace sim
