// Tells whether bytes may have been written since a moment, without reading
// them all: the whole memory pages among them are made read-only, and the
// first write into one of them (a fault this process's handler takes) marks
// the watch and makes the pages writable again, so that the write goes ahead
// as it would have. The bytes before the first whole page and after the last
// share their pages with other data: the watch keeps a copy of them and
// compares it. Watches may share pages (two expectations of one image): a
// write is found by each, and a watch that ends or is found written marks
// the others that share its pages, which may then be written unnoticed.
//
// Only writes by this process's code are let through: the kernel does not
// write into watched pages (a read(2) into them fails with EFAULT), so the
// bytes must not be filled from a file while watched.
//
// The comparison with the expected result uses it on the new image it shares
// with every attempt's caller: a module that writes into the caller's buffer
// must be caught, and reading 16 MB per attempt to tell is most of a cut
// point's verdict.
//
//   sim::WriteWatch W(Image.data(), Image.size());
//   ...                                          // the update runs
//   if (W.MayHaveChanged()) { /* digest again */ W.Rearm(); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class WriteWatch {
public:
  /// Watches Data[0, Size) from now on; the bytes must stay allocated while
  /// the watch lives.
  WriteWatch(const uint8_t *Data, size_t Size);
  ~WriteWatch();
  WriteWatch(const WriteWatch &) = delete;
  WriteWatch &operator=(const WriteWatch &) = delete;

  /// False only when no byte can have changed since the watch began or was
  /// last rearmed; true after a write into a watched page, when the bytes
  /// beside the pages differ, or when the pages could not be watched.
  bool MayHaveChanged() const;
  /// Watches again from the bytes as they are now.
  void Rearm();

  const uint8_t *Data() const { return Data_; }
  size_t Size() const { return Size_; }

private:
  void Arm();
  void Disarm();

  const uint8_t *Data_;
  size_t Size_;
  uintptr_t First_ = 0, Last_ = 0;  ///< the whole pages watched: [First_, Last_)
  int Slot_ = -1;                   ///< in the handler's table; -1: pages not watched
  std::vector<uint8_t> Head_, Tail_;  ///< copies of the bytes beside the pages
};

} // namespace sim
