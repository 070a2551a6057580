// The uncut update a campaign runs first: every point it later tries is one
// of its operations (flash operations, firmware-block calls or MKHI
// exchanges), recorded with where the update was at it; and it is held to
// the flash the update must leave before any point is tried.
#pragma once

#include "CampaignFaults.h"
#include "CampaignProperties.h"

#include <cstdint>
#include <vector>

namespace sim::campaign {

/// What a campaign runs on: the board's flash, the new image, the options,
/// and the names of what the flash holds where.
struct CampaignInputs {
  CampaignInputs(const std::vector<uint8_t> &Current, const std::vector<size_t> &Components,
                 const std::vector<uint8_t> &NewImage, const CampaignOptions &O)
      : Current(Current), Components(Components), NewImage(NewImage), O(O), Names(Current) {}
  const std::vector<uint8_t> &Current;
  const std::vector<size_t> &Components;
  const std::vector<uint8_t> &NewImage;
  const CampaignOptions &O;
  const FlashNames Names;
};

/// The uncut update's flash operations as replayed cuts need them: what
/// each program wrote and what the board had kept before each operation.
/// A program that writes the new image's bytes at their own offset (most
/// of an update) is kept as a reference to the image; other bytes are
/// copied into one growing block, not one allocation per program. The
/// board's state before an operation is kept once for a run of operations
/// it does not change in (the CMOS rarely changes during an update).
class OperationLog {
public:
  /// The image a program's bytes are looked for in; it must outlive the log.
  explicit OperationLog(const std::vector<uint8_t> *NewImage = nullptr) : NewImage_(NewImage) {}

  /// Appends the next operation (a program's bytes are read now).
  void Add(bool Erase, uint64_t Offset, const uint8_t *Bytes, size_t Length, AtCut Before);
  size_t Size() const { return Entries_.size(); }
  /// The bytes operation N (from 1) programmed, and how many.
  const uint8_t *Bytes(uint64_t N) const;
  size_t Length(uint64_t N) const { return Entries_[N - 1].Length; }
  /// Refusals, writes over unerased flash and CMOS before operation N.
  const AtCut &Before(uint64_t N) const { return States_[Entries_[N - 1].State]; }

private:
  struct Entry {
    uint64_t From;    ///< offset in the new image, or in Copied_
    uint32_t Length;  ///< bytes programmed (0 for an erase)
    uint32_t State;   ///< index in States_
    bool InImage;
  };
  const std::vector<uint8_t> *NewImage_;
  std::vector<Entry> Entries_;
  std::vector<uint8_t> Copied_;
  std::vector<AtCut> States_;
};

/// What the uncut update leaves for the points.
struct UncutUpdate {
  OperationLog Log;                                  ///< replayed power cuts: one entry per flash operation
  std::vector<MkhiFaultInjector::Exchange> Exchanges;  ///< me: the exchanges a faulted run repeats
  Yardstick Y;                                       ///< what every attempt is held to
};

/// Whether the points are power cuts (a double-cut's first one included)
/// replayed by workers on the uncut
/// update's recorded operations: only then is each operation's data kept.
bool ReplaysRecordedOperations(const CampaignOptions &O);

/// Runs the uncut update on a board of its own (gone when this returns,
/// before any worker starts): R gets its operations, its report held to
/// the expected result, its checks and its properties.
UncutUpdate RunUncutUpdate(const CampaignInputs &In, CampaignResult &R);

} // namespace sim::campaign
