#include "GenuineImages.h"

#include "ImageBuilder.h"

#include <cstdio>
#include <cstring>

namespace sim {

using namespace image;

namespace {
int IntegrityOfImage(const std::vector<uint8_t> &Bytes) {
  if (Bytes.size() < kManifestHeaderSize || Le32(Bytes.data() + kIntegrityMarkerOffset) != kIntegrityMarker) return -1;
  const size_t Length = Le32(Bytes.data() + kIntegrityLengthOffset);
  if (Length > Bytes.size() - kManifestHeaderSize) return -1;
  return GenuineImages::IntegrityValueHolds(Bytes.data(), Length) ? 1 : 0;
}
} // namespace

bool GenuineImages::IntegrityValueHolds(const uint8_t *Part, size_t Length) {
  uint8_t Header[kManifestHeaderSize];
  std::memcpy(Header, Part, sizeof Header);
  PutLe32(Header + kIntegrityValueOffset, 0);
  const uint32_t Crc = Crc32(Part + kManifestHeaderSize, Length, Crc32(Header, sizeof Header));
  return Crc == Le32(Part + kIntegrityValueOffset);
}

size_t GenuineImages::AddRegion(const uint8_t *Me, size_t Size) {
  size_t Added = 0;
  for (const TableEntry &E : ReadTableEntries(Me, Size)) {
    if (!IsImagePartition(E.Name) || E.Length < kManifestHeaderSize || uint64_t(E.Offset) + E.Length > Size) continue;
    const uint8_t *Part = Me + E.Offset;
    // Only what carries a manifest header can be an image at all.
    if (Le16(Part + 0x10) != kManifestVendor || Le32(Part + 0x1C) != kManifestMarker) continue;
    const Kind What = E.Name == Name("FTPR") ? Kind::Recovery : Kind::Operational;
    bool Known = false;
    for (const Image &I : Images_)
      Known = Known || (I.What == What && I.Bytes.size() == E.Length && std::memcmp(I.Bytes.data(), Part, E.Length) == 0);
    if (Known) continue;
    std::vector<uint8_t> Bytes(Part, Part + E.Length);
    const int Integrity = IntegrityOfImage(Bytes);
    Images_.push_back({What, E.Name, std::move(Bytes), Integrity});
    ++Added;
  }
  return Added;
}

std::shared_ptr<const GenuineImages> GenuineImages::Union(const GenuineImages *A, const GenuineImages &B) {
  auto Out = std::make_shared<GenuineImages>(A ? *A : GenuineImages{});
  for (const Image &I : B.Images_) {
    bool Known = false;
    for (const Image &J : Out->Images_) Known = Known || (I.What == J.What && I.Bytes == J.Bytes);
    if (!Known) Out->Images_.push_back(I);
  }
  return Out;
}

int GenuineImages::Find(const uint8_t *Bytes, size_t Available, Kind What) const {
  for (size_t K = 0; K < Images_.size(); ++K) {
    const Image &I = Images_[K];
    if (I.What != What || I.Bytes.size() > Available) continue;
    if (std::memcmp(I.Bytes.data(), Bytes, I.Bytes.size()) == 0) return static_cast<int>(K);
  }
  return -1;
}

bool GenuineImages::Matches(const uint8_t *Bytes, size_t Available, Kind What, size_t *Length) const {
  const int K = Find(Bytes, Available, What);
  if (K < 0) return false;
  if (Length) *Length = Images_[static_cast<size_t>(K)].Bytes.size();
  return true;
}

std::string GenuineImages::Describe() const {
  std::string Out;
  for (const Image &I : Images_) {
    char Text[48];
    std::snprintf(Text, sizeof Text, "%s 0x%zX bytes", NameText(I.From).c_str(), I.Bytes.size());
    Out += (Out.empty() ? "" : ", ") + std::string(Text);
  }
  return Out.empty() ? "none" : Out;
}

} // namespace sim
