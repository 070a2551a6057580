#include "MeRegionVerifier.h"

#include "ImageBuilder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace sim {

using namespace image;

namespace {
constexpr uint32_t kMaxEntries = 64;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}
/// Memory for a few layouts' partitions; a fuzzed table that moves them
/// at every boot starts afresh past it.
constexpr size_t kMaxRemembered = 64;

} // namespace

class MeRegionVerifier::Checks {
public:
  /// Every check made on the bytes.
  Checks() = default;
  /// Checks of the region at Base of Flash, kept in Memo while their blocks
  /// do not change, on what Blocks holds of the bytes of single blocks.
  Checks(const SpiFlash &Flash, uint64_t Base, std::vector<Remembered> &Memo,
         std::vector<std::array<BlockFacts, 2>> &Blocks)
      : Flash_(&Flash), Base_(Base), Memo_(&Memo), Blocks_(&Blocks) {
    if (Blocks.size() != Flash.BlockCount()) Blocks.clear();  // made at the first fact kept
  }

  bool CheckManifest(const uint8_t *Region, uint64_t Offset, size_t Size, uint32_t Partition,
                     const GenuineImages *Signing, Manifest &Found, std::string &Why) {
    if (Memo_ == nullptr) return ManifestValid(Region + Offset, Size, Partition, Signing, Found, Why);
    if (const Remembered *R = Find(false, Offset, Size, Partition)) {
      Found = R->Found;
      Why = R->Why;
      return R->Valid;
    }
    Remembered &R = Keep(false, Offset, Size, Partition);
    if (Aligned(Offset)) {
      KnownBlocks Blocks(*this, static_cast<size_t>((Base_ + Offset) / SpiFlash::kBlockSize), Region + Offset);
      R.Valid = ManifestValid(Region + Offset, Size, Partition, Signing, R.Found, R.Why, &Blocks);
    } else {
      R.Valid = ManifestValid(Region + Offset, Size, Partition, Signing, R.Found, R.Why);
    }
    Found = R.Found;
    Why = R.Why;
    return R.Valid;
  }

  uint32_t CrcOf(const uint8_t *Region, uint64_t Offset, size_t Length) {
    if (Memo_ == nullptr) return Crc32(Region + Offset, Length);
    if (const Remembered *R = Find(true, Offset, Length, 0)) return R->Crc;
    Remembered &R = Keep(true, Offset, Length, 0);
    R.Crc = Aligned(Offset) ? CrcOfRange(static_cast<size_t>((Base_ + Offset) / kBlock), Region + Offset, 0, Length, 0)
                            : Crc32(Region + Offset, Length);
    return R.Crc;
  }

private:
  static constexpr size_t kBlock = SpiFlash::kBlockSize;
  static_assert(kBlock == GenuineImages::kBlock, "the set's blocks are the flash's");
  bool Aligned(uint64_t Offset) const { return (Base_ + Offset) % kBlock == 0; }

  /// The facts kept of the bytes flash block Block holds now; for bytes
  /// that came from another flash (SpiFlash::LoadFrom) and have none yet,
  /// new ones in place of the older of the two. Nothing for bytes written
  /// here: a board reset to the flash it follows (the one place where a
  /// block gets bytes back that were checked before) gets its bytes from
  /// there, under their names there.
  BlockFacts *FactsOf(size_t Block) {
    const uint64_t Content = Flash_->BlockContent(Block);
    if (!Blocks_->empty()) {
      std::array<BlockFacts, 2> &Two = (*Blocks_)[Block];
      if (Two[0].Content == Content) return &Two[0];
      if (Two[1].Content == Content) {
        std::swap(Two[0], Two[1]);
        return &Two[0];
      }
    }
    if (Content == Flash_->BlockVersion(Block)) return nullptr;
    if (Blocks_->empty()) Blocks_->assign(Flash_->BlockCount(), {});
    std::array<BlockFacts, 2> &Two = (*Blocks_)[Block];
    Two[1] = Two[0];
    Two[0] = BlockFacts{};
    Two[0].Content = Content;
    return &Two[0];
  }
  /// A partition's blocks from flash block First on, at Bytes.
  class KnownBlocks final : public GenuineImages::Candidate {
  public:
    KnownBlocks(Checks &C, size_t First, const uint8_t *Bytes) : C_(C), First_(First), Bytes_(Bytes) {}
    Digest128 Block(size_t Block) override {
      BlockFacts *F = C_.FactsOf(First_ + Block);
      if (F != nullptr && F->HasDigest) return F->Digest;
      Digest128 D;
      BlockDigests(Bytes_ + Block * kBlock, 1, &D);
      if (F != nullptr) {
        F->Digest = D;
        F->HasDigest = true;
      }
      return D;
    }
    uint32_t Crc(size_t Offset, size_t Length, uint32_t Seed) override {
      return C_.CrcOfRange(First_, Bytes_, Offset, Length, Seed);
    }

  private:
    Checks &C_;
    size_t First_;
    const uint8_t *Bytes_;
  };
  /// Crc32 of the Length bytes from Offset on of a partition at Bytes, flash
  /// block First on, after Seed: of its whole blocks from what is kept of
  /// them, of the parts of blocks at either end from the bytes.
  uint32_t CrcOfRange(size_t First, const uint8_t *Bytes, size_t Offset, size_t Length, uint32_t Seed) {
    uint32_t Crc = Seed;
    const size_t End = Offset + Length;
    for (size_t At = Offset; At < End;) {
      const size_t Next = std::min(End, (At / kBlock + 1) * kBlock);
      if (At % kBlock == 0 && Next == At + kBlock) {
        BlockFacts *F = FactsOf(First + At / kBlock);
        uint32_t Of = F != nullptr && F->HasCrc ? F->Crc : Crc32(Bytes + At, kBlock);
        if (F != nullptr && !F->HasCrc) {
          F->Crc = Of;
          F->HasCrc = true;
        }
        Crc = Crc32ThenBlock(Crc, Of);
      } else {
        Crc = Crc32(Bytes + At, Next - At, Crc);
      }
      At = Next;
    }
    return Crc;
  }

  /// What was found at this place before, if none of its blocks changed since.
  const Remembered *Find(bool IsCrc, uint64_t Offset, uint64_t Length, uint32_t Partition) const {
    const uint64_t At = Base_ + Offset;
    for (const Remembered &R : *Memo_) {
      if (R.IsCrc != IsCrc || R.At != At || R.Length != Length || R.Partition != Partition) continue;
      return Unchanged(R) ? &R : nullptr;
    }
    return nullptr;
  }
  bool Unchanged(const Remembered &R) const {
    if (!Flash_->InRange(R.At, R.Length)) return false;
    const size_t End = static_cast<size_t>((R.At + R.Length + SpiFlash::kBlockSize - 1) / SpiFlash::kBlockSize);
    for (size_t B = static_cast<size_t>(R.At / SpiFlash::kBlockSize); B < End; ++B)
      if (Flash_->BlockVersion(B) > R.Version) return false;
    return true;
  }
  /// The entry for this place, made anew at the flash's version now.
  Remembered &Keep(bool IsCrc, uint64_t Offset, uint64_t Length, uint32_t Partition) {
    const uint64_t At = Base_ + Offset;
    auto Same = [&](const Remembered &R) {
      return R.IsCrc == IsCrc && R.At == At && R.Length == Length && R.Partition == Partition;
    };
    auto It = std::find_if(Memo_->begin(), Memo_->end(), Same);
    if (It == Memo_->end()) {
      if (Memo_->size() >= kMaxRemembered) Memo_->clear();
      It = Memo_->insert(Memo_->end(), Remembered{});
    }
    *It = Remembered{};
    It->IsCrc = IsCrc;
    It->At = At;
    It->Length = Length;
    It->Partition = Partition;
    It->Version = Flash_->ContentsVersion();
    return *It;
  }

  const SpiFlash *Flash_ = nullptr;
  uint64_t Base_ = 0;
  std::vector<Remembered> *Memo_ = nullptr;
  std::vector<std::array<BlockFacts, 2>> *Blocks_ = nullptr;
};

bool MeRegionVerifier::ManifestValid(const uint8_t *Part, size_t Size, uint32_t Partition,
                                     const GenuineImages *Signing, Manifest &Found, std::string &Why,
                                     GenuineImages::Candidate *Blocks) {
  if (Size < kManifestHeaderSize) {
    Why = "too small for a manifest";
    return false;
  }
  if (Le16(Part + 0x10) != kManifestVendor) {
    Why = "manifest vendor is not 0x8086";
    return false;
  }
  if (Le32(Part + 0x1C) != kManifestMarker) {
    Why = "no $MN2 manifest";
    return false;
  }
  // Which genuine image the bytes are, if any: FTPR holds a recovery
  // image, an operational partition an operational image or a copy of one.
  using K = GenuineImages::Kind;
  const bool Genuine = Signing != nullptr && !Signing->Empty();
  const bool InFtpr = Partition == Name("FTPR");
  int Matched = -1;
  bool MatchedRecovery = false;
  auto Match = [&] {
    Matched = Signing->Find(Part, Size, K::Recovery, nullptr, Blocks);
    MatchedRecovery = Matched >= 0;
    if (!MatchedRecovery && !InFtpr) Matched = Signing->Find(Part, Size, K::Operational, nullptr, Blocks);
  };
  // The builder's integrity record: an extra check where it is present.
  if (Le32(Part + kIntegrityMarkerOffset) == kIntegrityMarker) {
    uint32_t Length = Le32(Part + kIntegrityLengthOffset);
    if (Length > Size - kManifestHeaderSize) {
      Why = "integrity record covers more than the partition";
      return false;
    }
    if (Genuine) Match();
    // Bytes equal to a genuine image have that image's verdict (the same
    // header, so the same record over the same bytes).
    const int Known = Matched >= 0 ? Signing->IntegrityOf(Matched) : -1;
    if (Known >= 0 ? Known == 0 : !GenuineImages::IntegrityValueHolds(Part, Length, Blocks)) {
      Why = "integrity value does not match the image";
      return false;
    }
    Found.Integrity = true;
  } else if (Genuine) {
    Match();
  }
  Found.Version = MeVersion(Le16(Part + 0x24), Le16(Part + 0x26), Le16(Part + 0x28), Le16(Part + 0x2A));
  if (Genuine) {
    Found.Recovery = MatchedRecovery;
    if (Matched < 0) {
      Why = InFtpr ? "not a genuine recovery image (torn, mixed or foreign bytes)"
                   : "not a genuine operational image nor a copy of a recovery image (torn, mixed or foreign bytes)";
      return false;
    }
    Found.Integrity = true;
    return true;
  }
  // On structure only: FTPR holds the recovery image; in an operational
  // partition only the builder's name tells a copy of one.
  Found.Recovery = Partition == Name("FTPR") || Le32(Part + kManifestPartitionOffset) == Name("FTPR");
  return true;
}

bool MeRegionVerifier::ScanForImage(const uint8_t *Region, size_t Size, const GenuineImages *Signing, uint32_t &Offset,
                                    SPS_ME_FW_VERSION &Version) {
  Checks OnTheBytes;
  return ScanForImage(Region, Size, Signing, OnTheBytes, Offset, Version);
}

bool MeRegionVerifier::ScanForImage(const uint8_t *Region, size_t Size, const GenuineImages *Signing, Checks &C,
                                    uint32_t &Offset, SPS_ME_FW_VERSION &Version) {
  for (size_t At = 0; At + kManifestHeaderSize <= Size; At += 0x1000) {
    const uint8_t *Part = Region + At;
    if (Le16(Part + 0x10) != kManifestVendor || Le32(Part + 0x1C) != kManifestMarker) continue;
    std::string Why;
    Manifest Found;
    // Without a table the ME looks for its boot-loader: a recovery image.
    if (C.CheckManifest(Region, At, Size - At, Name("OPR1"), Signing, Found, Why) && Found.Recovery) {
      Offset = static_cast<uint32_t>(At);
      Version = Found.Version;
      return true;
    }
  }
  return false;
}

MeRegionVerdict MeRegionVerifier::InspectRegion(const uint8_t *Region, size_t Size, const GenuineImages *Signing) {
  Checks OnTheBytes;
  return InspectRegion(Region, Size, Signing, OnTheBytes);
}

MeRegionVerdict MeRegionVerifier::InspectRegion(const uint8_t *Region, size_t Size, const GenuineImages *Signing,
                                                Checks &C) {
  if (Signing != nullptr && Signing->Empty()) Signing = nullptr;
  MeRegionVerdict V = InspectTable(Region, Size, Signing, C);
  if (V.TableBad && ScanForImage(Region, Size, Signing, C, V.BootOffset, V.BootVersion)) V.Boot = MeBoot::Scanned;
  V.OnStructureOnly = Signing == nullptr;
  return V;
}

MeRegionVerdict MeRegionVerifier::InspectTable(const uint8_t *Region, size_t Size, const GenuineImages *Signing,
                                               Checks &C) {
  MeRegionVerdict V;
  V.TableBad = true;  // until the table has passed its checks
  auto Fail = [&](std::string Why) {
    if (V.Reason.empty()) V.Reason = std::move(Why);
  };

  if (Size < kFptHeaderSize + kFptEntrySize || Le32(Region + 0x10) != kFptMarker) {
    Fail("no $FPT at the start of the ME region");
    return V;
  }
  uint32_t Count = Le32(Region + 0x14);
  uint64_t TableEnd = kFptHeaderSize + uint64_t(kFptEntrySize) * Count;
  if (Count == 0 || Count > kMaxEntries || TableEnd > Size) {
    Fail("$FPT entry count " + std::to_string(Count) + " not sane");
    return V;
  }

  struct Entry {
    uint32_t Name;
    uint64_t Offset;
    uint64_t Length;
  };
  std::vector<Entry> Entries;
  std::map<uint32_t, Entry> ByName;
  for (uint32_t K = 0; K < Count; ++K) {
    const uint8_t *E = Region + kFptHeaderSize + kFptEntrySize * K;
    Entry Item{Le32(E), Le32(E + 0x08), Le32(E + 0x0C)};
    std::string Label = "partition " + NameText(Item.Name);
    if (Item.Length == 0) return Fail(Label + " is empty"), V;
    if (Item.Offset % 0x1000 != 0) return Fail(Label + " not on a 4 KB boundary"), V;
    if (Item.Offset < TableEnd) return Fail(Label + " overlaps the table"), V;
    if (Item.Offset + Item.Length > Size) return Fail(Label + " ends past the ME region (" + Hex(Item.Offset + Item.Length) + ")"), V;
    for (const Entry &Other : Entries) {
      if (Other.Name == Item.Name) return Fail(Label + " listed twice"), V;
      if (Item.Offset < Other.Offset + Other.Length && Other.Offset < Item.Offset + Item.Length)
        return Fail(Label + " overlaps " + NameText(Other.Name)), V;
    }
    Entries.push_back(Item);
    ByName[Item.Name] = Item;
  }
  for (const char *Required : {"FTPR", "MFS", "OPR1"}) {
    if (ByName.count(Name(Required)) == 0) return Fail(std::string("no ") + Required + " partition"), V;
  }
  V.TableBad = false;

  // The images: manifest, and integrity where the manifest carries it.
  std::map<uint32_t, Manifest> Images;
  auto Check = [&](const char *PartName, SPS_ME_FW_VERSION &Version) {
    auto It = ByName.find(Name(PartName));
    if (It == ByName.end()) return false;
    std::string Why;
    Manifest Found;
    if (!C.CheckManifest(Region, It->second.Offset, static_cast<size_t>(It->second.Length), It->first, Signing, Found,
                         Why)) {
      Fail(std::string(PartName) + ": " + Why);
      Version = SPS_ME_FW_VERSION{};
      return false;
    }
    Version = Found.Version;
    Images[Name(PartName)] = Found;
    return true;
  };
  bool Recovery = Check("FTPR", V.Recovery);
  bool Opr1 = Check("OPR1", V.OperationImage1);
  bool HasOpr2 = ByName.count(Name("OPR2")) != 0;
  bool Opr2 = HasOpr2 && Check("OPR2", V.OperationImage2);

  // The table and every other partition it lists, against the table's
  // integrity record where there is one.
  bool DataIntact = true;
  std::map<uint32_t, uint32_t> Recorded;
  bool TableRecord = false;
  if (TableEnd + kTableIntegrityHeaderSize <= Size && Le32(Region + TableEnd) == kTableIntegrityMarker) {
    const uint32_t K = Le32(Region + TableEnd + 4);
    if (K > kMaxEntries || TableEnd + kTableIntegrityHeaderSize + uint64_t(kTableIntegrityEntrySize) * K > Size) {
      Fail("$FPT: integrity record does not fit the region");
      DataIntact = false;
    } else if (Crc32(Region, static_cast<size_t>(TableEnd)) != Le32(Region + TableEnd + 8)) {
      Fail("$FPT: integrity value does not match the table");
      DataIntact = false;
      V.TableMismatch = true;
    } else {
      TableRecord = true;
      for (uint32_t I = 0; I < K; ++I) {
        const uint8_t *E = Region + TableEnd + kTableIntegrityHeaderSize + kTableIntegrityEntrySize * I;
        Recorded[Le32(E)] = Le32(E + 4);
      }
    }
  }
  if (!TableRecord) V.StructureOnly.push_back("$FPT");
  for (const Entry &E : Entries) {
    auto Image = Images.find(E.Name);
    if (Image != Images.end()) {
      if (!Image->second.Integrity) V.StructureOnly.push_back(NameText(E.Name));
      continue;
    }
    if (E.Name == Name("FTPR") || E.Name == Name("OPR1") || E.Name == Name("OPR2")) continue;  // failed above
    auto It = Recorded.find(E.Name);
    if (It == Recorded.end()) {
      V.StructureOnly.push_back(NameText(E.Name));
    } else if (C.CrcOf(Region, E.Offset, static_cast<size_t>(E.Length)) != It->second) {
      Fail(NameText(E.Name) + ": content does not match the table's integrity record");
      DataIntact = false;
      V.TableMismatch = true;
    }
  }

  V.RecoveryBootable = Recovery;
  V.OperationalBootable = Opr1 || Opr2;
  V.DualImage = Opr2;
  V.Verified = Recovery && Opr1 && (!HasOpr2 || Opr2) && DataIntact;

  uint64_t OperationalStart = ByName[Name("OPR1")].Offset;
  if (HasOpr2) OperationalStart = std::min(OperationalStart, ByName[Name("OPR2")].Offset);
  V.FactoryDefaultBase = 0;
  V.FactoryDefaultLimit = static_cast<UINT32>(OperationalStart);

  // The boot-loader comes from FTPR, else from the copy of the recovery
  // image at the start of an operational partition (a manifest built for
  // FTPR, not an operational image); the ME then runs an operational image
  // when it has one, else the recovery image it loaded.
  auto BootFrom = [&](MeBoot Kind, const char *PartName, const SPS_ME_FW_VERSION &Version) {
    V.Boot = Kind;
    V.BootOffset = static_cast<uint32_t>(ByName[Name(PartName)].Offset);
    V.BootVersion = Version;
  };
  const char *Operational = Opr1 ? "OPR1" : "OPR2";
  const SPS_ME_FW_VERSION &OperationalVersion = Opr1 ? V.OperationImage1 : V.OperationImage2;
  auto HoldsRecoveryCopy = [&](const char *PartName) {
    auto It = Images.find(Name(PartName));
    return It != Images.end() && It->second.Recovery;
  };
  if (Recovery && V.OperationalBootable) {
    BootFrom(MeBoot::Operational, Operational, OperationalVersion);
  } else if (Recovery) {
    BootFrom(MeBoot::Recovery, "FTPR", V.Recovery);
  } else if (HoldsRecoveryCopy("OPR1") || HoldsRecoveryCopy("OPR2")) {
    V.RecoveryLoadFault = true;
    const char *Copy = HoldsRecoveryCopy("OPR1") ? "OPR1" : "OPR2";
    BootFrom(MeBoot::RecoveryCopy, Copy, Images[Name(Copy)].Version);
  } else if (V.OperationalBootable) {
    // FTPR unusable and no copy of the recovery image: no boot-loader to
    // load the operational image with.
    V.RecoveryLoadFault = true;
    Fail("FTPR unusable and no copy of the recovery image in an operational partition");
  }
  return V;
}

std::optional<MeRegionVerdict> MeRegionVerifier::Inspect() const {
  if (!Flash_.Loaded()) return std::nullopt;
  SpiController::Region Me = Controller_.FlashRegion(2);
  if (!Controller_.DescriptorMode() || !Me.InUse || !Flash_.InRange(Me.Base, Me.Limit - Me.Base + 1)) {
    MeRegionVerdict V;
    V.TableBad = true;
    V.Reason = "no ME region in the flash descriptor";
    return V;
  }
  if (Last_ && Last_->ContentsVersion == Flash_.ContentsVersion() && Last_->Base == Me.Base &&
      Last_->Limit == Me.Limit)
    return Last_->Verdict;
  Checks Kept(Flash_, Me.Base, Remembered_, Blocks_);
  MeRegionVerdict V = InspectRegion(Flash_.Bytes().data() + Me.Base, static_cast<size_t>(Me.Limit - Me.Base + 1),
                                    Signing_.get(), Kept);
  Last_ = Cached{Flash_.ContentsVersion(), Me.Base, Me.Limit, V};
  return V;
}

} // namespace sim
