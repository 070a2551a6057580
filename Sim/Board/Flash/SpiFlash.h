// SPI NOR flash: one or two components, each a power of two from 512 KB to
// 64 MB, seen as one linear array. Erased bytes read 0xFF, programming can
// only clear bits, erase works on 4 KB blocks.
//
// An erase only marks its block blank; the block's 0xFF bytes are written
// when something first reads them or programs part of the block (a program
// of the whole block into a blank one is a plain copy). Every way to the
// bytes (Bytes, Read, ReadBytes, LoadFrom) writes the blank blocks it covers
// first, so nothing outside sees the difference. (Those const reads may so
// write: a flash is read by one thread at a time.)
//
// The model counts what a test wants to assert on: erases and programs per
// block, every change operation in order (for power-cut injection), programs
// that asked to turn a 0 bit back into 1 (a write over unerased flash), and
// operations the controller refused.
#pragma once

#include "SimDevice.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

/// Programs Length bytes at Cell: each becomes old AND new. True when a
/// byte asked for a 0 bit to become 1. ProgramCells takes the widest path
/// the processor has; the portable one is the reference it is tested on.
bool ProgramCells(uint8_t *Cell, const uint8_t *Bytes, size_t Length);
bool ProgramCellsPortable(uint8_t *Cell, const uint8_t *Bytes, size_t Length);

class SpiFlash : public SimDevice {
public:
  static constexpr size_t kBlockSize = 0x1000;
  static constexpr size_t kMinComponent = 0x80000;
  static constexpr size_t kMaxComponent = 0x4000000;

  /// Throws std::invalid_argument unless Sizes holds one or two valid component sizes.
  static void CheckComponents(const std::vector<size_t> &Sizes);

  /// New contents; counters and power-cut state are reset. Components empty
  /// means one component of Image.size() bytes.
  void Load(const std::vector<uint8_t> &Image, std::vector<size_t> Components = {});
  /// The same, taking Image's bytes over instead of copying them.
  void Load(std::vector<uint8_t> &&Image, std::vector<size_t> Components = {});
  /// Load(Source.Bytes(), Source.Components()), copying only the blocks that
  /// changed in either flash since this one last loaded from Source (all of
  /// them the first time): a board reset to a flash it follows. Of those,
  /// a block Same(Block) says both flashes hold the same bytes of is left
  /// as it is (version and all): for a caller that knows it exactly (both
  /// found to match one expectation at their current versions).
  void LoadFrom(const SpiFlash &Source, const std::function<bool(size_t Block)> &Same = {});
  bool Loaded() const { return !Data_.empty(); }
  size_t Size() const { return Data_.size(); }
  const std::vector<size_t> &Components() const { return Components_; }

  /// Power-on: power is back; a cut that already happened is over.
  void PowerOn(host::HostMachine &Machine) override;

  // --- raw view (no counting; for the models and for tests) ----------------
  /// The whole flash. Valid until the next change operation or load: an
  /// erase after it leaves what it shows as it was.
  const std::vector<uint8_t> &Bytes() const {
    if (!BlankList_.empty()) WriteBlanks();
    return Data_;
  }
  /// The bytes of [Offset, Offset + Length) in place (no copy), valid as
  /// Bytes() is. Throws std::out_of_range outside the flash.
  const uint8_t *Read(size_t Offset, size_t Length) const;
  std::vector<uint8_t> ReadBytes(size_t Offset, size_t Length) const;
  /// Overwrites bytes without NOR rules or counting (test set-up only).
  void Poke(size_t Offset, const std::vector<uint8_t> &Bytes);
  /// Changes whenever the contents may have changed (load, poke, program,
  /// erase); never repeats in the process (one counter for every flash), so
  /// a model may keep what it computed from the contents until it moves.
  uint64_t ContentsVersion() const { return ContentsVersion_; }
  /// The ContentsVersion() at which 4 KB block Block last may have changed:
  /// a check that remembers a block's version re-examines only the blocks
  /// whose version moved.
  uint64_t BlockVersion(size_t Block) const { return BlockVersion_[Block]; }
  /// Names the bytes block Block holds: the version of the change that
  /// wrote them, which a block LoadFrom copies (or is told holds the same
  /// bytes) takes over from its source block. Blocks of any flash with the
  /// same name hold the same bytes, so what was found of one holds for the
  /// other.
  uint64_t BlockContent(size_t Block) const { return BlockContent_[Block]; }
  size_t BlockCount() const { return BlockVersion_.size(); }
  bool InRange(uint64_t Offset, uint64_t Length) const {
    return Offset <= Data_.size() && Length <= Data_.size() - Offset;
  }

  // --- operations (each is one counted change operation) -------------------
  /// Programs bytes inside one 4 KB block: each byte becomes old AND new.
  /// False when power is lost (nothing changes, or half when torn).
  bool Program(size_t Offset, const uint8_t *Bytes, size_t Length);
  /// Erases the 4 KB block at a 4 KB-aligned Offset. False when power is lost.
  bool EraseBlock(size_t Offset);

  /// A change operation the flash is about to make.
  struct Operation {
    bool Erase;     ///< a 4 KB erase, else a program
    size_t Offset;
    size_t Length;
    const uint8_t *Bytes;  ///< what a program writes (nullptr for an erase)
  };
  /// Called right before each change operation that finds the power on. It
  /// may arm a power cut that this very operation ends with (CutPowerAfter(1)).
  std::function<void(const Operation &)> BeforeOperation;
  /// Called after each program that changed bytes (a torn one too), with
  /// its 4 KB block, while those bytes are still at hand; Copied is where
  /// the block's 4 KB were copied from when the program wrote the whole of a
  /// blank block (it then holds exactly those bytes), else nullptr. (Not
  /// after an erase: a program mostly follows it.)
  std::function<void(size_t Block, const uint8_t *Copied)> AfterProgram;

  // --- counters ------------------------------------------------------------
  uint64_t Operations() const { return Operations_; }
  uint64_t Erases() const { return Erases_; }
  uint64_t Programs() const { return Programs_; }
  uint64_t BytesProgrammed() const { return BytesProgrammed_; }
  uint32_t EraseCount(size_t Block) const { return Block < EraseCount_.size() ? EraseCount_[Block] : 0; }
  uint32_t ProgramCount(size_t Block) const { return Block < ProgramCount_.size() ? ProgramCount_[Block] : 0; }
  /// Program operations that asked for a 0 bit to become 1.
  uint64_t ProgramsOverUnerased() const { return OverUnerased_; }
  /// Cycles the controller refused while the flash had power (a correct
  /// flow has none); those refused for a lost power count as
  /// OperationsAfterPowerLoss.
  uint64_t RefusedOperations() const { return Refused_; }
  void NoteRefused() { ++Refused_; }
  void ResetCounters();
  /// While on, every counted erase and program notes its block, so that
  /// work can be attributed as it happens instead of by scanning every
  /// block's counters. Turning it on or off forgets the notes.
  void TrackTouched(bool On) {
    Tracking_ = On;
    ClearTouched();
  }
  /// The blocks whose counters moved since ClearTouched (repeats possible).
  const std::vector<uint32_t> &Touched() const { return Touched_; }
  /// A load or counter reset moved every block's counters since ClearTouched.
  bool TouchedAll() const { return TouchedAll_; }
  void ClearTouched() {
    Touched_.clear();
    TouchedAll_ = false;
  }

  // --- power cut -------------------------------------------------------------
  /// After N more change operations the flash accepts no change until the
  /// next power-on. With Tear, the Nth is done only half-way.
  void CutPowerAfter(uint64_t N, bool Tear = false);
  void CancelPowerCut() { CutArmed_ = false; }
  bool PowerLost() const { return PowerLost_; }
  /// Operations refused because power was lost: changes at the chip, and
  /// every cycle (read, erase, program) the controller refused for it.
  uint64_t OperationsAfterPowerLoss() const { return AfterLoss_; }
  void NoteRefusedWithoutPower() { ++AfterLoss_; }

private:
  /// Throws unless Components (one of Size bytes when empty) can hold an image of Size bytes.
  static void CheckImage(size_t Size, std::vector<size_t> &Components);
  /// Counters, versions and power state for the contents just loaded.
  void StartContents(std::vector<size_t> Components);
  /// Counts the operation; false when it must not happen at all. Torn set
  /// when it may only be done half-way.
  bool BeginOperation(bool &Torn);
  /// Writes the 0xFF bytes of the blank blocks among [FirstBlock, EndBlock),
  /// or of every blank block.
  void WriteBlanks(size_t FirstBlock, size_t EndBlock) const;
  void WriteBlanks() const;
  /// Marks Block blank: erased, its bytes not written yet.
  void MarkBlank(size_t Block) const;

  /// The bytes; those of a blank block are stale until WriteBlanks.
  mutable std::vector<uint8_t> Data_;
  /// Per block: kBlank (erased, its bytes not written: they read 0xFF),
  /// kListed (written since, still in BlankList_) or 0.
  mutable std::vector<uint8_t> Blank_;
  static constexpr uint8_t kBlank = 1, kListed = 2;
  /// The blocks marked blank since the last WriteBlanks(), once each.
  mutable std::vector<uint32_t> BlankList_;
  std::vector<size_t> Components_;
  std::vector<uint32_t> EraseCount_;
  std::vector<uint32_t> ProgramCount_;
  std::vector<uint64_t> BlockVersion_;
  std::vector<uint64_t> BlockContent_;
  uint64_t ContentsVersion_ = 0;
  bool Tracking_ = false, TouchedAll_ = false;
  std::vector<uint32_t> Touched_;
  /// A new contents version: its block and the flash's (MarkChanged).
  void MarkChanged(size_t FirstBlock, size_t EndBlock);
  /// What LoadFrom last loaded from, and the versions of both then.
  const SpiFlash *SyncedWith_ = nullptr;
  uint64_t SyncedSourceVersion_ = 0, SyncedVersion_ = 0;
  uint64_t Operations_ = 0;
  uint64_t Erases_ = 0;
  uint64_t Programs_ = 0;
  uint64_t BytesProgrammed_ = 0;
  uint64_t OverUnerased_ = 0;
  uint64_t Refused_ = 0;
  uint64_t AfterLoss_ = 0;
  bool CutArmed_ = false;
  bool CutTear_ = false;
  uint64_t CutAt_ = 0;
  bool PowerLost_ = false;
};

} // namespace sim
