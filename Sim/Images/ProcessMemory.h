// How a program of the simulator holds its large buffers. Flash images of
// 16 or 32 MB are made and dropped at every boot, attempt and cut point;
// the C library would map each one afresh and unmap it at its free, and the
// kernel would clear every page of it again at its first touch.
#pragma once

namespace sim {

/// Keeps every allocation in the program's heap and the heap's freed
/// memory with the program, so that a buffer the size of a flash reuses the
/// pages of one freed before. Call once, early in main (the command and the
/// benchmarks do); a no-op where the allocator is not the C library's.
void KeepLargeBuffersInTheHeap();

} // namespace sim
