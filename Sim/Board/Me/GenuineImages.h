// The images the ME trusts: what a real ME proves with the signature over
// a manifest and its body, the model proves by comparing bytes. The set is
// every image partition (FTPR, OPR1, OPR2; manifest and body over the
// table's extent) of the ME regions it was given: the board's flash before
// the update and the new image as the board received it. A recovery image
// is a genuine FTPR image, wherever it lies (FTPR, or a copy at the start
// of an OPR); an operational image is a genuine OPR1 or OPR2 image. Bytes
// that equal no image of the set (torn, mixed, or foreign) are no image.
//
// A set is built once (per update or per campaign) and shared by every
// board that checks against it. It holds no copy of an image (those of a
// 16 MB flash are megabytes): of each it keeps the length, the first 4 KB
// and a digest of each further 4 KB block (BlockDigests; of the last
// partial one, Digest128Of). A candidate is compared with the first 4 KB in
// place (most mismatches end there), then block by block up to the first
// block that differs: a check reads the candidate partition once at most,
// and not at all where the digests of its blocks are known (a flash's
// checks remember them per block, see Candidate).
#pragma once

#include "Digest.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class GenuineImages {
public:
  enum class Kind : uint8_t { Recovery, Operational };

  /// Adds the image partitions of the ME region of Size bytes at Me (read
  /// through its $FPT; partitions without a manifest header or outside the
  /// region are left out). Returns how many images it added (equal images
  /// are kept once).
  size_t AddRegion(const uint8_t *Me, size_t Size);
  /// The images of both, as one set.
  static std::shared_ptr<const GenuineImages> Union(const GenuineImages *A, const GenuineImages &B);

  static constexpr size_t kBlock = 4096;
  /// Where Find takes the BlockDigests of a candidate's 4 KB blocks from: a
  /// flash's checks that remember them per block. Without one Find digests
  /// the bytes.
  class Candidate {
  public:
    virtual ~Candidate() = default;
    /// The digest of the candidate's whole 4 KB block Block (Block >= 1).
    virtual Digest128 Block(size_t Block) = 0;
    /// Crc32 of the candidate's Length bytes from Offset on, after Seed (the
    /// CRC-32 of what comes before them).
    virtual uint32_t Crc(size_t Offset, size_t Length, uint32_t Seed) = 0;
  };

  /// Whether Bytes (Available bytes from the start of a partition) start
  /// with a genuine image of Kind; Length receives the image's length.
  bool Matches(const uint8_t *Bytes, size_t Available, Kind What, size_t *Length = nullptr) const;
  /// The first image of Kind that Bytes start with (as Matches), or -1.
  /// Blocks, when given, has the digests of the blocks of those bytes.
  int Find(const uint8_t *Bytes, size_t Available, Kind What, size_t *Length = nullptr,
           Candidate *Blocks = nullptr) const;
  /// The verdict of image Index's own integrity record (the builder's, in
  /// its manifest header), taken when the image is added: 1 its value
  /// holds, 0 it does not, -1 no record or one reaching past the image.
  /// Bytes that equal the image get the same verdict without a CRC pass.
  int IntegrityOf(int Index) const { return Images_[static_cast<size_t>(Index)].Integrity; }

  /// Whether the integrity value of the manifest header at Part holds: the
  /// CRC-32 over the header (the value taken as 0) and the Length content
  /// bytes after it is the value the header holds. Blocks, when given, has
  /// the CRC-32 of the content (Part's bytes as a Candidate).
  static bool IntegrityValueHolds(const uint8_t *Part, size_t Length, Candidate *Blocks = nullptr);

  size_t Count() const { return Images_.size(); }
  bool Empty() const { return Images_.empty(); }
  /// "FTPR 0x70000 bytes, OPR1 0x80000 bytes, ..." (for logs and reports).
  std::string Describe() const;

private:
  struct Image {
    Kind What;
    uint32_t From;  ///< the partition name it was taken from
    size_t Length;
    std::vector<uint8_t> Head;       ///< the first kBlock bytes (all when shorter)
    std::vector<Digest128> Blocks;   ///< BlockDigests of the whole blocks after the first
    Digest128 Tail;                  ///< Digest128Of the bytes after the whole blocks (none: zero)
    int Integrity;                   ///< IntegrityOf
    bool operator==(const Image &O) const {
      return What == O.What && Length == O.Length && Head == O.Head && Blocks == O.Blocks && Tail == O.Tail;
    }
  };
  /// Whether the candidate's bytes after its first block are I's.
  static bool SameBody(const Image &I, const uint8_t *Bytes, Candidate &Blocks);
  std::vector<Image> Images_;
};

using GenuineSet = std::shared_ptr<const GenuineImages>;

} // namespace sim
