// How a program of the simulator holds its large buffers. Flash images of
// 16 or 32 MB are made and dropped at every boot, attempt and cut point;
// the C library would map each one afresh and unmap it at its free, and the
// kernel would clear every page of it again at its first touch.
#pragma once

#include <cstddef>

namespace sim {

/// Keeps every allocation in the program's heap and the heap's freed
/// memory with the program, so that a buffer the size of a flash reuses the
/// pages of one freed before. Call once, early in main (the command and the
/// benchmarks do); a no-op where the allocator is not the C library's.
void KeepLargeBuffersInTheHeap();

/// Asks the kernel to back the 2 MB-aligned pages of a buffer of Size
/// bytes with huge pages, before the buffer is first written: a 16 MB
/// image then costs 8 page faults instead of 4096 (each fault also charges,
/// maps and clears its page). Advice only: where the kernel keeps huge
/// pages off, or the buffer is small, nothing changes.
void AdviseHugePages(void *Memory, size_t Size);

} // namespace sim
