// The flash an update must leave, computed from its inputs alone: the
// board's flash before the update, the new image, the caller's options
// (mode, scope, range size), the policy and what the ME reports. Nothing
// runs: no module, no board. The rules are the design's:
//
//  - the caller walks the regions the new image's descriptor declares in
//    ranges of CallerOptions::BlockSize and writes every range the protect
//    map does not touch (the factory-default entry counts only when the
//    caller skips it); a range that touches the map is skipped whole;
//  - the protect map is built here from the board's flash as the module
//    builds it: every region other than the descriptor and the ME region
//    that the BIOS master may not write, the 10GbE board data (with 10GbE
//    support: the region whole when the BIOS cannot reach it or the data
//    cannot be found), and the ME's factory-default area;
//  - in mode 2 the caller writes nothing in the ME region; the module
//    rewrites it: over the whole ME region every partition ($FPT, MFSB, SCA,
//    FTPR, MFS, OPR1, OPR2) is erased over its extent in the flash and
//    written with the new image's partition of the same name; over the
//    operational region only the inactive operational partition (the one
//    the factory-default limit names, else OPR1) is erased and receives the
//    new OPR1; bytes of the ME region outside the partitions stay;
//  - a mode-2 update of an image older than what the ME reports is refused
//    (unless the policy allows downgrades): the caller stops at its first
//    ME-region range and nothing after it is written;
//  - with 10GbE support the first NVM bank is restored from the second at
//    start-up when its header is gone, and Finish rewrites its header words
//    and checksum.
//
// CompareWithExpected then tells, per partition and region, which 4 KB
// blocks of a flash differ from the expectation and what they hold instead
// ("FTPR: 112 of 112 blocks hold the old image").
//
// The expectation holds no copy of the flash: it shares the new image, and
// keeps of the board only the bytes that must stay and a 128-bit digest of
// each block (to tell a block that holds the old image); the bytes the
// update makes (erased partitions, 10GbE repairs) are described, not stored.
// A board whose bytes outlive the expectation (UpdateInputs::KeptBoard) is
// referred to instead: neither copied nor digested until a difference needs it.
//
//   sim::UpdateInputs In;
//   In.Board = CurrentFlash;                          // read during the call only
//   In.NewImage = sim::BorrowBytes(New);              // or ShareBytes(std::move(New))
//   In.Caller = Options.Caller;
//   sim::ExpectedFlash E = sim::ComputeExpectedResult(In);
//   sim::FlashComparison C = sim::CompareWithExpected(E, Result.data(), Result.size());
//   if (!C.Equal()) std::puts(C.Summary().c_str());
#pragma once

#include "FlashUpdateCaller.h"
#include "SpiFlash.h"

#include <SpsMeFwVersion.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

/// What the ME reports at the module's start-up that shapes the update.
struct MeReport {
  uint32_t FactoryDefaultBase = 0;   ///< offsets in the ME region
  uint32_t FactoryDefaultLimit = 0;  ///< exclusive; 0: no factory-default area
  bool DualImage = false;            ///< a second operational image runs
  SPS_ME_FW_VERSION Operational1{}, Recovery{}, Operational2{};  ///< all zero: none reported
};

/// Bytes read where they are, not copied: valid while their owner lives
/// and leaves them unchanged. Made from a vector that outlives the view (a
/// temporary one is refused).
struct ByteView {
  const uint8_t *Data = nullptr;
  size_t Size = 0;
  ByteView() = default;
  ByteView(const uint8_t *Bytes, size_t Length) : Data(Bytes), Size(Length) {}
  ByteView(const std::vector<uint8_t> &Bytes) : Data(Bytes.data()), Size(Bytes.size()) {}
  ByteView(const std::vector<uint8_t> &&) = delete;
};

/// An image an expectation keeps for as long as it lives.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;
/// Bytes moved in (no copy); the expectation owns them with whoever else shares them.
SharedBytes ShareBytes(std::vector<uint8_t> &&Bytes);
/// Bytes the caller owns (no copy): they must outlive every expectation made
/// from them and stay unchanged.
SharedBytes BorrowBytes(const std::vector<uint8_t> &Bytes);
SharedBytes BorrowBytes(const std::vector<uint8_t> &&) = delete;

/// The inputs of one update.
struct UpdateInputs {
  /// The board's flash before the update: read by ComputeExpectedResult
  /// only (the expectation keeps what it needs of it), so it must stay
  /// unchanged until that returns and not after.
  ByteView Board;
  /// The image the caller hands over (the flash's size): shared with the
  /// expectation, which reads it again when it is compared.
  SharedBytes NewImage;
  CallerOptions Caller;           ///< mode, scope (SkipFactoryDefault), range size, SkipDescriptor
  bool AllowDowngrade = false;    ///< the policy's AllowDowngrade
  bool TenGbeSupport = QUORVEL_10GBE_SUPPORT != 0;  ///< the module built with Pcd10GbeSupport
  /// What the ME reports; unset: what the ME model reports on the board's
  /// flash (MeRegionVerifier: factory-default limit at the first
  /// operational partition, the versions of the intact images).
  std::optional<MeReport> Me;
  /// The bytes Board views, when they stay unchanged for as long as the
  /// expectation lives: it then reads the board's bytes that must stay
  /// there instead of copying them, and digests the board's blocks (to tell
  /// a block that holds the old image) only when a comparison first finds a
  /// differing block, not up front. Ignored unless it holds Board's bytes.
  SharedBytes KeptBoard;
  /// Watch the new image's pages from its digest on (WriteWatch), so that
  /// the first comparison need not digest the same bytes again; only for a
  /// caller whose image is not filled by the kernel (read(2)) from now on.
  bool WatchNewImage = false;
};

/// Where an area's expected bytes come from.
enum class ExpectedSource {
  NewImage,  ///< every byte from the new image
  Board,     ///< every byte is the board's own and must survive
  Mixed,     ///< some of each, or bytes the update makes (erased, 10GbE repairs)
};
const char *ExpectedSourceName(ExpectedSource Source);

/// One named piece of the flash: an ME partition (by the board's table,
/// where the module writes), the ME region outside its partitions, another
/// region, or bytes outside every region. The areas cover the flash once.
struct ExpectedArea {
  std::string Name;  ///< "FTPR", "$FPT", "ME region outside its partitions", "BIOS region", ...
  uint64_t Offset = 0;  ///< linear flash offset
  uint64_t Size = 0;
  ExpectedSource Source = ExpectedSource::Board;
};

/// A protect-map entry as the design builds it on the board, and why.
struct KeptRange {
  uint64_t Offset = 0;  ///< linear flash offset
  uint64_t Size = 0;
  bool FactoryDefault = false;  ///< the protect map's attribute-1 entry
  std::string What;             ///< "GbE region (BIOS may not write it)", "10GbE board data", ...
};

struct FlashComparison;
struct ExpectedFlash;
class FollowedComparison;
// (declared again with their descriptions below)
ExpectedFlash ComputeExpectedResult(const UpdateInputs &In);
FlashComparison CompareWithExpected(const ExpectedFlash &Expected, const uint8_t *Flash, size_t Size);

/// The flash an update must leave, described piece by piece: bytes kept
/// (the board's that must stay, and the few the update makes), bytes of the
/// new image (shared, not copied) and erased bytes.
struct ExpectedFlash {
  /// The flash's size (0: nothing computed).
  uint64_t Size() const { return Size_; }
  /// The expected bytes of [Offset, Offset + Length) into Out.
  void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const;
  /// The whole flash the update must leave, as one copy.
  std::vector<uint8_t> Bytes() const;
  /// Whether Flash[0, Length) holds the expected bytes of [Offset, Offset + Length).
  bool Matches(uint64_t Offset, const uint8_t *Flash, uint64_t Length) const;
  /// Whether Bytes is where the expectation reads all of [Offset, Offset +
  /// Length) from (the new image's or the held bytes themselves, not a copy):
  /// then they match without being read.
  bool ReadsFrom(uint64_t Offset, const uint8_t *Bytes, uint64_t Length) const;
  /// An expectation that the flash holds Bytes, as they are when compared
  /// (no areas, no protect map): for checks handed the expected flash itself.
  static ExpectedFlash Exactly(SharedBytes Bytes);

  std::vector<ExpectedArea> Areas;   ///< in flash order, covering the flash
  std::vector<KeptRange> ProtectMap;  ///< the map the caller is handed
  /// The scope the first ME-region range selects: "whole ME region",
  /// "operational region", or "none" (the caller writes no ME-region range).
  std::string Scope = "none";
  bool DowngradeRefused = false;  ///< mode 2 refuses the image: the ME region stays
  std::vector<std::string> Notes;  ///< what the computation could not follow (odd layouts)

  /// A run of expected bytes and where they come from.
  struct Span {
    enum class Kind : uint8_t { Held, NewImage, Erased, Board };
    uint64_t Offset = 0, Length = 0;
    uint64_t From = 0;  ///< Held: offset in Held_; NewImage: in the new image; Board: in the kept board
    Kind What = Kind::Held;
  };
  struct Digest {
    uint64_t Low = 0, High = 0;
    bool operator==(const Digest &O) const { return Low == O.Low && High == O.High; }
  };

private:
  friend ExpectedFlash ComputeExpectedResult(const UpdateInputs &In);
  friend FlashComparison CompareWithExpected(const ExpectedFlash &Expected, const uint8_t *Flash, size_t Size);
  friend class FollowedComparison;
  /// The span that holds Offset (Offset < Size_).
  size_t SpanAt(uint64_t Offset) const;
  /// Where the expected bytes of [Offset, Offset + Length) are read from,
  /// when one span of held or new-image bytes holds them all; else nullptr.
  const uint8_t *SourceOf(uint64_t Offset, uint64_t Length) const;
  /// Where a span's bytes are read from (nullptr: erased).
  const uint8_t *BytesOf(const Span &S) const;

  uint64_t Size_ = 0;
  std::vector<Span> Spans_;   ///< in flash order, covering the flash once
  std::vector<uint8_t> Held_;  ///< the bytes of the Held spans
  SharedBytes New_;
  /// The new image's digest when the expectation was computed: the image is
  /// shared with the caller, so a module that writes into the caller's buffer
  /// would move the expectation with it; the comparison tells.
  bool NewDigestKept_ = false;
  Digest NewDigest_;
  /// Whether the new image's bytes differ from NewDigest_: digested at the
  /// first comparison and again only after something may have written into
  /// the image, whose pages are watched in between (WriteWatch; shared by
  /// the copies of this expectation, which read the same image).
  bool NewImageChanged() const;
  /// Watches the image from the digest just taken (UpdateInputs::WatchNewImage).
  void WatchNewImageFromDigest();
  /// Moves whenever the new image may have been written since the last
  /// digest (and so whatever was found matching its bytes may be stale).
  uint64_t NewImageGeneration() const;
  struct NewImageWatch;
  mutable std::shared_ptr<NewImageWatch> NewWatch_;
  /// The board's bytes before the update, one digest per piece of an area
  /// within a 4 KB block, in the order CompareWithExpected walks them:
  /// taken up front, or from KeptBoard_ at the first call.
  const std::vector<Digest> &BoardPieces() const;
  mutable std::vector<Digest> BoardPieces_;
  SharedBytes KeptBoard_;  ///< UpdateInputs::KeptBoard: the Board spans' bytes, and the pieces' once needed
};

/// The flash the update described by In must leave. Throws
/// std::invalid_argument when the new image is not the board flash's size.
ExpectedFlash ComputeExpectedResult(const UpdateInputs &In);

/// The blocks of one area that differ from the expectation, by what they hold.
struct AreaDifference {
  std::string Name;
  uint64_t Offset = 0, Size = 0;
  uint64_t Blocks = 0;      ///< 4 KB blocks the area touches
  uint64_t Different = 0;   ///< of those, blocks that differ from the expectation
  uint64_t OldImage = 0;    ///< differing blocks that hold the board's bytes from before
  uint64_t NewImage = 0;    ///< differing blocks that hold the new image's bytes
  uint64_t Erased = 0;      ///< differing blocks that are erased (all 0xFF)
  uint64_t Other = 0;       ///< differing blocks that hold anything else
  /// "FTPR: 112 of 112 blocks hold the old image",
  /// "MFS: 3 of 64 blocks differ (2 the old image, 1 erased)".
  std::string Text() const;
};

struct FlashComparison {
  std::vector<AreaDifference> Areas;  ///< only areas with differing blocks, in flash order
  uint64_t BlocksDifferent = 0;       ///< 4 KB blocks of the flash that differ
  uint64_t FirstDifferentBlock = 0;   ///< the lowest of them (when there is one)
  bool SizeMismatch = false;          ///< the flash is not the expectation's size
  bool NewImageChanged = false;       ///< the new image's bytes changed since the expectation was computed
  bool Equal() const { return BlocksDifferent == 0 && !SizeMismatch && !NewImageChanged; }
  /// The first Max areas' texts joined with "; " (and "and N more areas").
  std::string Summary(size_t Max = 3) const;
};

/// Compares a whole flash with the expectation, 4 KB block by block. A
/// differing block "holds the old image" when its digest is the board's.
FlashComparison CompareWithExpected(const ExpectedFlash &Expected, const uint8_t *Flash, size_t Size);

/// CompareWithExpected of a flash model, again after each attempt on it:
/// remembers per 4 KB block whether it matched the expectation at the
/// block's version, and examines again only the blocks whose version moved
/// (a cut point's attempts touch a few thousand of them), or every block
/// once the new image may have been written. The expectation must outlive it.
class FollowedComparison {
public:
  explicit FollowedComparison(const ExpectedFlash &Expected) : X_(&Expected) {}
  FlashComparison Compare(const SpiFlash &Flash);
  const ExpectedFlash &Expected() const { return *X_; }
  /// Follows Flash from now on without reading it: Examine then examines
  /// the blocks it is told of, and the next comparison every other block.
  void Start(const SpiFlash &Flash) { Restart(Flash); }

  /// Board.LoadFrom(Source) for the board this follows, Source followed by
  /// SourceSide (against the same expectation): a block both are known to
  /// match the expectation in is the same in both and is not copied, and of
  /// a block copied this takes over what SourceSide knows, so that it is not
  /// examined again until it changes.
  void LoadFollowing(SpiFlash &Board, FollowedComparison &SourceSide, const SpiFlash &Source);
  /// Examines Block of Flash now, as the next comparison would: for a flash
  /// model that reports each program (SpiFlash::AfterProgram) while the
  /// block's bytes are at hand. A block copied whole from the very bytes the
  /// expectation reads there matches without reading them. Nothing for a
  /// flash not followed yet.
  void Examine(const SpiFlash &Flash, size_t Block, const uint8_t *Copied = nullptr) {
    if (Flash_ == &Flash && Block < Seen_.size() && Seen_.size() == Flash.BlockCount())
      ExamineBlock(Flash, Block, Copied);
  }

private:
  void ExamineBlock(const SpiFlash &Flash, size_t Block, const uint8_t *Copied = nullptr);
  /// Examines the blocks of Flash whose version moved since they were last
  /// examined (all of them for another flash, or after the new image may
  /// have been written).
  void Follow(const SpiFlash &Flash);
  /// Follows Flash from scratch when it is not the flash followed, or the
  /// new image may have been written since the blocks were examined.
  void Restart(const SpiFlash &Flash);
  bool KnownToMatch(const SpiFlash &Flash, size_t Block) const {
    return Seen_[Block] == Flash.BlockVersion(Block) && Matched_[Block] != 0;
  }

  const ExpectedFlash *X_;
  const SpiFlash *Flash_ = nullptr;
  uint64_t Generation_ = 0;       ///< the new image's generation the blocks were examined in
  std::vector<uint64_t> Seen_;    ///< per block: its version when last examined (0: never)
  std::vector<uint8_t> Matched_;  ///< per block: it matched then
};

} // namespace sim
