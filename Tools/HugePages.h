// Huge pages for the command's flash-size buffers.
//
// A 16 MB buffer touched for the first time costs the kernel 4096 page
// faults of 4 KB each (get a page, charge it, clear it, map it), and as many
// again to take them back when it is freed: on the 16 MB pair of an update
// those faults were a third of the command's time. Where the kernel backs
// memory with transparent huge pages on request ("madvise", the common
// default, or "always"), advising a fresh buffer before its first touch
// makes that 8 faults of 2 MB each; elsewhere the advice is refused and
// nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace quorvel {

/// The size of a huge page on x86-64 (a page-middle-directory entry's span).
constexpr size_t kHugePage = size_t(1) << 21;

/// An address range [Begin, End); empty when Begin == End.
struct AddressSpan {
  uintptr_t Begin = 0, End = 0;
};

/// The whole huge pages inside [Data, Data + Size): the advice must not
/// reach memory beside the buffer (another allocation's, or the allocator's
/// own header), so the start rounds up and the end down.
inline AddressSpan HugePageSpan(const void *Data, size_t Size) {
  const uintptr_t Start = reinterpret_cast<uintptr_t>(Data);
  if (Size < kHugePage || Start > UINTPTR_MAX - Size) return {};
  const uintptr_t Begin = (Start + (kHugePage - 1)) & ~uintptr_t(kHugePage - 1);
  const uintptr_t End = (Start + Size) & ~uintptr_t(kHugePage - 1);
  return Begin < End ? AddressSpan{Begin, End} : AddressSpan{};
}

/// Asks for huge pages under the untouched buffer [Data, Data + Size)
/// (where they fit whole; see HugePageSpan). Advice refused is no error:
/// the buffer works the same either way.
inline void AdviseHugePages(const void *Data, size_t Size) {
#if defined(MADV_HUGEPAGE)
  const AddressSpan S = HugePageSpan(Data, Size);
  if (S.Begin != S.End) (void)madvise(reinterpret_cast<void *>(S.Begin), S.End - S.Begin, MADV_HUGEPAGE);
#else
  (void)Data;
  (void)Size;
#endif
}

} // namespace quorvel
