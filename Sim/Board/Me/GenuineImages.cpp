#include "GenuineImages.h"

#include "ImageBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

using namespace image;

size_t GenuineImages::AddRegion(const uint8_t *Me, size_t Size) {
  size_t Added = 0;
  for (const TableEntry &E : ReadTableEntries(Me, Size)) {
    if (!IsImagePartition(E.Name) || E.Length < kManifestHeaderSize || uint64_t(E.Offset) + E.Length > Size) continue;
    const uint8_t *Part = Me + E.Offset;
    // Only what carries a manifest header can be an image at all.
    if (Le16(Part + 0x10) != kManifestVendor || Le32(Part + 0x1C) != kManifestMarker) continue;
    const Kind What = E.Name == Name("FTPR") ? Kind::Recovery : Kind::Operational;
    const size_t Length = E.Length;
    Image I{What, E.Name, Length, std::vector<uint8_t>(Part, Part + std::min(Length, kHead)), Digest128Of(Part, Length)};
    bool Known = false;
    for (const Image &J : Images_) Known = Known || I == J;
    if (Known) continue;
    Images_.push_back(std::move(I));
    ++Added;
  }
  return Added;
}

std::shared_ptr<const GenuineImages> GenuineImages::Union(const GenuineImages *A, const GenuineImages &B) {
  auto Out = std::make_shared<GenuineImages>(A ? *A : GenuineImages{});
  for (const Image &I : B.Images_) {
    bool Known = false;
    for (const Image &J : Out->Images_) Known = Known || I == J;
    if (!Known) Out->Images_.push_back(I);
  }
  return Out;
}

bool GenuineImages::Matches(const uint8_t *Bytes, size_t Available, Kind What, size_t *Length) const {
  // Digests of the candidate, by length, as the check needs them.
  std::vector<std::pair<size_t, Digest128>> Digested;
  for (const Image &I : Images_) {
    if (I.What != What || I.Length > Available) continue;
    if (std::memcmp(I.Head.data(), Bytes, I.Head.size()) != 0) continue;
    auto It = std::find_if(Digested.begin(), Digested.end(), [&](const auto &D) { return D.first == I.Length; });
    if (It == Digested.end()) It = Digested.insert(Digested.end(), {I.Length, Digest128Of(Bytes, I.Length)});
    if (It->second != I.Whole) continue;
    if (Length) *Length = I.Length;
    return true;
  }
  return false;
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
