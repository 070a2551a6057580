/*
 * Collects image partitions from ME regions as a first block plus digests, and tells whether given
 * bytes start with one of them. AddRegion and Union fill the set and drop duplicates; Find walks
 * it in order, comparing the head in place and then the body through a Candidate that supplies
 * block digests. The index Find returns also serves IntegrityOf, whose verdict was computed when
 * the image was added.
 */
#include "GenuineImages.h"

#include "ImageBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

using namespace image;

namespace {
int IntegrityOfImage(const uint8_t *Part, size_t Size) {
  if (Size < kManifestHeaderSize || Le32(Part + kIntegrityMarkerOffset) != kIntegrityMarker) return -1;
  const size_t Length = Le32(Part + kIntegrityLengthOffset);
  // Size is at least the header size by now, so the subtraction cannot wrap, and a Length that
  // passes keeps the CRC inside the partition.
  if (Length > Size - kManifestHeaderSize) return -1;
  return GenuineImages::IntegrityValueHolds(Part, Length) ? 1 : 0;
}
} // namespace

bool GenuineImages::IntegrityValueHolds(const uint8_t *Part, size_t Length, Candidate *Blocks) {
  uint8_t Header[kManifestHeaderSize];
  std::memcpy(Header, Part, sizeof Header);
  // The stored value cannot cover itself, so it counts as 0; this is done in a copy because Part
  // is read-only. The header's CRC then seeds the one over the content, which gives a single CRC
  // across both.
  PutLe32(Header + kIntegrityValueOffset, 0);
  const uint32_t Seed = Crc32(Header, sizeof Header);
  const uint32_t Crc = Blocks != nullptr ? Blocks->Crc(kManifestHeaderSize, Length, Seed)
                                         : Crc32(Part + kManifestHeaderSize, Length, Seed);
  return Crc == Le32(Part + kIntegrityValueOffset);
}

size_t GenuineImages::AddRegion(const uint8_t *Me, size_t Size) {
  size_t Added = 0;
  for (const TableEntry &E : ReadTableEntries(Me, Size)) {
    // The sum is taken in 64 bits so that a large offset and length cannot wrap past the check.
    // The minimum length also keeps the two header reads below inside the partition.
    if (!IsImagePartition(E.Name) || E.Length < kManifestHeaderSize || uint64_t(E.Offset) + E.Length > Size) continue;
    const uint8_t *Part = Me + E.Offset;
    // Only what carries a manifest header can be an image at all.
    if (Le16(Part + 0x10) != kManifestVendor || Le32(Part + 0x1C) != kManifestMarker) continue;
    const Kind What = E.Name == Name("FTPR") ? Kind::Recovery : Kind::Operational;
    const size_t Length = E.Length;
    Image I{What, E.Name, Length, std::vector<uint8_t>(Part, Part + std::min(Length, kBlock)), {}, {}, 0};
    // A Length of 0x2800 gives Whole 2: Head holds block 0, Blocks one digest for block 1, and
    // Tail covers the last 0x800 bytes. Up to 0x1000 bytes, Head alone holds the image.
    const size_t Whole = Length / kBlock;
    if (Whole > 1) {
      I.Blocks.resize(Whole - 1);
      BlockDigests(Part + kBlock, Whole - 1, I.Blocks.data());
    }
    if (Length > kBlock && Length % kBlock != 0) I.Tail = Digest128Of(Part + Whole * kBlock, Length % kBlock);
    bool Known = false;
    for (const Image &J : Images_) Known = Known || I == J;
    if (Known) continue;
    // Equality ignores Integrity and From, so the CRC pass can wait until the image proves new,
    // and a duplicate keeps the partition name it was first found under.
    I.Integrity = IntegrityOfImage(Part, Length);
    Images_.push_back(std::move(I));
    ++Added;
  }
  return Added;
}

std::shared_ptr<const GenuineImages> GenuineImages::Union(const GenuineImages *A, const GenuineImages &B) {
  // A's images are copied first and keep their indices; B's new ones follow. A null A counts as an
  // empty set.
  auto Out = std::make_shared<GenuineImages>(A ? *A : GenuineImages{});
  for (const Image &I : B.Images_) {
    bool Known = false;
    for (const Image &J : Out->Images_) Known = Known || I == J;
    if (!Known) Out->Images_.push_back(I);
  }
  return Out;
}

namespace {
/// A candidate's blocks digested from its bytes as Find asks for them, a
/// run at a time (a candidate that differs mostly does early).
class OnTheBytes final : public GenuineImages::Candidate {
public:
  OnTheBytes(const uint8_t *Bytes, size_t Available) : Bytes_(Bytes), Whole_(Available / GenuineImages::kBlock) {}
  Digest128 Block(size_t Block) override {
    if (Block >= Known_.size()) {
      constexpr size_t kRun = 64;
      // Known_ starts with a placeholder for block 0, so asking for block 1 digests blocks 1 to
      // 64, or fewer if the candidate ends sooner. Block must be below Whole_.
      const size_t From = Known_.size(), To = std::min(Whole_, std::max(Block + 1, From + kRun));
      Known_.resize(To);
      BlockDigests(Bytes_ + From * GenuineImages::kBlock, To - From, Known_.data() + From);
    }
    return Known_[Block];
  }
  uint32_t Crc(size_t Offset, size_t Length, uint32_t Seed) override { return Crc32(Bytes_ + Offset, Length, Seed); }

private:
  const uint8_t *Bytes_;
  size_t Whole_;
  std::vector<Digest128> Known_{Digest128{}};  // block 0 is compared whole
};
} // namespace

bool GenuineImages::SameBody(const Image &I, const uint8_t *Bytes, Candidate &Blocks) {
  const size_t Whole = I.Length / kBlock;
  // The tail goes first because it costs less than one block and can spare the walk over the
  // others. It is digested from Bytes even when the caller supplies a Candidate.
  if (I.Length > kBlock && I.Length % kBlock != 0 &&
      Digest128Of(Bytes + Whole * kBlock, I.Length % kBlock) != I.Tail)
    return false;
  for (size_t B = 1; B < Whole; ++B)
    if (Blocks.Block(B) != I.Blocks[B - 1]) return false;
  return true;
}

int GenuineImages::Find(const uint8_t *Bytes, size_t Available, Kind What, size_t *Length, Candidate *Blocks) const {
  // Shared by all images tried in this call, so blocks digested for one are not digested again for
  // the next.
  OnTheBytes Digested(Bytes, Available);
  Candidate &From = Blocks != nullptr ? *Blocks : Digested;
  for (size_t K = 0; K < Images_.size(); ++K) {
    const Image &I = Images_[K];
    // Head is never longer than the image, so this length check also keeps the memcmp below within
    // Available.
    if (I.What != What || I.Length > Available) continue;
    if (std::memcmp(I.Head.data(), Bytes, I.Head.size()) != 0) continue;
    if (!SameBody(I, Bytes, From)) continue;
    if (Length) *Length = I.Length;
    return static_cast<int>(K);
  }
  return -1;
}

bool GenuineImages::Matches(const uint8_t *Bytes, size_t Available, Kind What, size_t *Length) const {
  return Find(Bytes, Available, What, Length) >= 0;
}

std::string GenuineImages::Describe() const {
  std::string Out;
  for (const Image &I : Images_) {
    char Text[48];
    std::snprintf(Text, sizeof Text, "%s 0x%zX bytes", NameText(I.From).c_str(), I.Length);
    Out += (Out.empty() ? "" : ", ") + std::string(Text);
  }
  return Out.empty() ? "none" : Out;
}

} // namespace sim
