// Writes the seed corpora of the fuzz targets, built with the image builder
// from the small layouts of FuzzSupport: quorvel_fuzz_seeds [DIR] writes
// DIR/<target>/<seed> (DIR defaults to the source tree's Fuzz/corpus).
// Files already in a corpus (regression cases) are left alone.
#include "FuzzSupport.h"

#include <TenGbeNvm.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path gRoot;
unsigned gWritten = 0;

void Put(const std::string &Target, const std::string &Name, const Bytes &Data) {
  fs::path Dir = gRoot / Target;
  fs::create_directories(Dir);
  std::ofstream Out(Dir / ("seed-" + Name), std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  ++gWritten;
}

Bytes Slice(const Bytes &B, size_t From, size_t Length) {
  return Bytes(B.begin() + static_cast<long>(From), B.begin() + static_cast<long>(From + Length));
}
/// Descriptor and ME region: what SetNewImage and the update need of an image.
Bytes UpToMeEnd(const sim::FlashImage &I) { return Slice(I.Bytes, 0, I.Layout.MeBase + I.Layout.MeSize); }
Bytes MeRegion(const sim::FlashImage &I) { return Slice(I.Bytes, I.Layout.MeBase, I.Layout.MeSize); }
Bytes Descriptor(const sim::FlashImage &I) { return Slice(I.Bytes, 0, 0x1000); }
Bytes Concat(Bytes A, const Bytes &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
Bytes U32(uint32_t V) { return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; }
Bytes WithFirst(Bytes B, uint8_t First) {
  if (!B.empty()) B[0] = First;
  return B;
}
Bytes WithFirstTwo(Bytes B, uint8_t First, uint8_t Second) {
  B = WithFirst(B, First);
  if (B.size() > 1) B[1] = Second;
  return B;
}

void NewImageSeeds() {
  const sim::FlashImage &Single = fuzz::NewerImage(false);
  const sim::FlashImage &Dual = fuzz::NewerImage(true);
  const sim::FlashImage &Older = fuzz::OlderImage();
  Bytes Broken = UpToMeEnd(Single);
  const auto *Opr1 = Single.Layout.Find(sim::image::Name("OPR1"));
  Broken[Single.Layout.MeBase + Opr1->Offset + 0x100] ^= 0x5A;  // fails the ME's integrity check

  for (const char *Target : {"SetNewImage", "Update"}) {
    Put(Target, "newer-single", UpToMeEnd(Single));
    Put(Target, "newer-dual", UpToMeEnd(Dual));
    Put(Target, "older-single", UpToMeEnd(Older));
    Put(Target, "newer-single-opr1-corrupt", Broken);
  }
  Put("Update", "same-version", UpToMeEnd(fuzz::CurrentImage(false)));
  // Byte 0: bit 0 whole-region table, bit 1 an ME that accepts any region,
  // bit 2 clear allows downgrades, bit 3 clear ApWaiting; byte 1 a failing
  // flash operation of the module.
  Put("Update", "newer-single-checked", WithFirst(UpToMeEnd(Single), 0xFD));
  Put("Update", "newer-dual-operational-checked", WithFirst(UpToMeEnd(Dual), 0xFC));
  Put("Update", "newer-single-operational", WithFirst(UpToMeEnd(Single), 0xFE));
  Put("Update", "newer-single-opr1-corrupt-checked", WithFirst(Broken, 0xFD));
  Put("Update", "older-single-downgrade-allowed", WithFirst(UpToMeEnd(Older), 0xFB));
  Put("Update", "newer-single-ap-waiting", WithFirst(UpToMeEnd(Single), 0xF7));
  Put("Update", "newer-single-failing-flash", WithFirstTwo(UpToMeEnd(Single), 0xFF, 20));
  Put("Update", "newer-dual-operational-failing-flash", WithFirstTwo(UpToMeEnd(Dual), 0xFE, 5));
  Put("SetNewImage", "me-region-without-descriptor", MeRegion(Single));
  Put("SetNewImage", "descriptor-only", Descriptor(Single));
  Put("SetNewImage", "fpt-header-only", Slice(Single.Bytes, 0, Single.Layout.MeBase + 0x100));
}

void CurrentMeRegionSeeds() {
  Put("CurrentMeRegion", "single", MeRegion(fuzz::CurrentImage(false)));
  Put("CurrentMeRegion", "dual", MeRegion(fuzz::CurrentImage(true)));
  Put("CurrentMeRegion", "table-only", Slice(MeRegion(fuzz::CurrentImage(false)), 0, 0x1000));
  Put("CurrentMeRegion", "erased", Bytes{});
  // Byte 0: bit 0 operational-region table, bit 1 the ME's own region check,
  // bit 2 downgrades allowed, bit 3 ApWaiting; byte 1 a failing flash
  // operation of the module (plus one).
  Put("CurrentMeRegion", "single-checked", WithFirst(MeRegion(fuzz::CurrentImage(false)), 0x02));
  Put("CurrentMeRegion", "dual-operational", WithFirst(MeRegion(fuzz::CurrentImage(true)), 0x01));
  Put("CurrentMeRegion", "single-ap-waiting", WithFirst(MeRegion(fuzz::CurrentImage(false)), 0x08));
  Put("CurrentMeRegion", "single-failing-flash", WithFirstTwo(MeRegion(fuzz::CurrentImage(false)), 0x00, 11));
  Put("CurrentMeRegion", "dual-operational-failing-flash", WithFirstTwo(MeRegion(fuzz::CurrentImage(true)), 0x01, 4));
}

void DescriptorSeeds() {
  const Bytes D = Descriptor(fuzz::CurrentImage(false));
  Put("SpiDescriptor", "single", D);
  Put("SpiDescriptor", "protect-descriptor", Concat(D, {1}));
  Put("SpiDescriptor", "protect-factory-default", Concat(D, {2}));
  Put("SpiDescriptor", "protect-both", Concat(D, {3}));
  Put("SpiDescriptor", "mode-0", Concat(D, {4}));
  Put("SpiDescriptor", "operational", Concat(D, {8}));
  Put("SpiDescriptor", "accepting", Concat(D, {16}));

  sim::ImageParams Two = fuzz::SmallParams(false, fuzz::CurrentVersion(), 1);
  Two.Components = {0x80000, 0x80000};
  Put("SpiDescriptor", "two-components", Descriptor(sim::ImageBuilder::Build(Two)));

  sim::ImageParams Extra = fuzz::SmallParams(false, fuzz::CurrentVersion(), 1);
  Extra.ExtraRegions.push_back({4, 0x20000, 0x10000, nullptr});  // platform data, read-only for the BIOS
  Extra.BiosRead = 0x0813;
  Extra.BiosWrite = 0x0802;
  Put("SpiDescriptor", "read-only-region", Concat(Descriptor(sim::ImageBuilder::Build(Extra)), {3}));
}

void TenGbeSeeds() {
  const Bytes Valid = sim::TenGbeNvm::Build(sim::TenGbeParams{});
  Put("TenGbeNvm", "unchanged", Bytes{});
  Put("TenGbeNvm", "header-words", Slice(Valid, 0, 0x100));
  Put("TenGbeNvm", "first-4k", Slice(Valid, 0, 0x1000));
  Bytes Gone = Slice(Valid, 0, 0x100);
  for (int I = 0; I < 4; ++I) Gone[I] = 0xFF;
  Put("TenGbeNvm", "header-gone", Gone);
  sim::TenGbeParams Other;
  Other.DeviceId = 0x1572;
  Put("TenGbeNvm", "not-x722", Slice(sim::TenGbeNvm::Build(Other), 0, 0x300));
  sim::TenGbeParams Bad;
  Bad.ChecksumError = 0x1234;
  Put("TenGbeNvm", "checksum-off", Slice(sim::TenGbeNvm::Build(Bad), 0, 0x100));
  // Checksum ranges that end before they start, and a P that points at the bank's end.
  Bytes Wrap = Slice(Valid, 0, 0x100);
  sim::image::PutLe16(&Wrap[2 * 0x2F], 0x7F00);
  sim::image::PutLe16(&Wrap[2 * 0x3E], 0x0010);
  sim::image::PutLe16(&Wrap[2 * 0x48], 0x7FFC);
  Put("TenGbeNvm", "pointers-out-of-bank", Wrap);
}

void MkhiSeeds() {
  Put("Mkhi", "mode-2", {0x00});
  Put("Mkhi", "mode-0", {0x01});
  Put("Mkhi", "ap-waiting", {0x02});
  Put("Mkhi", "dual", {0x04});
  Put("Mkhi", "recovery-boot", {0x10});
  Put("Mkhi", "operational", {0x20});
  Put("Mkhi", "heci1-hidden", {0x40});
  Put("Mkhi", "heci1-not-msi", {0x80});
  Put("Mkhi", "mefs1-normal", Concat({0x08}, U32(0x000F0245)));
  Put("Mkhi", "first-answer-dropped", {0x00, 0x03});
  Put("Mkhi", "first-receive-fails", {0x00, 0x08});
  // Get Firmware Version answered with a second operational image.
  Bytes Versions = {0x00, 0x02, 28, 0xFF, 0x82, 0x00, 0x00};
  for (int I = 0; I < 3; ++I) Versions = Concat(Versions, {1, 0, 4, 0, 0x53, 0x01, 4, 0});
  Put("Mkhi", "dual-versions", Versions);
  // Answers patched one after the other: status "locked", then results 1.
  Put("Mkhi", "patched", {0x00, 0x00, 0x01, 4, 1, 0x01, 20, 1, 0x01, 12, 1, 0x01, 4, 1});
}

void RasSeeds() {
  Put("Ras", "three-notifications", Concat(Concat({0x00}, U32(1)), Concat(U32(2), U32(0x1FF))));
  Put("Ras", "invalid-nonce-status", Concat({0x01, 0x01}, U32(3)));
  Put("Ras", "rejected-status", Concat({0x01, 0x02}, U32(3)));
  Put("Ras", "wrong-echo", Concat(Concat({0x02}, U32(0x10)), Concat(U32(0), U32(3))));
  Put("Ras", "short-answer", Concat({0x04, 13}, U32(3)));
  Put("Ras", "failing-request", Concat(Concat({0x08, 0, 1, 0}, U32(3)), U32(4)));
  Put("Ras", "no-nonce", Concat({0x10}, U32(3)));
  Put("Ras", "no-heci3", Concat({0x20}, U32(3)));
}

/// An input of the Sequence target (the format is at the top of
/// Fuzz/FuzzSequence.cpp).
class Seq {
public:
  enum Image : uint8_t { Current, Newer, Older, Mutated };
  explicit Seq(uint8_t Flags) : Flags_(Flags) {}
  /// Fills Length bytes of the mutated image at Offset with Value.
  Seq &Patch(uint32_t Offset, uint16_t Length, uint8_t Value) {
    Patches_ = Concat(Patches_, Concat(U32(Offset), {uint8_t(Length), uint8_t(Length >> 8), Value}));
    ++PatchCount_;
    return *this;
  }
  Seq &SetNewImage(Image Which) { return Op(uint8_t(0 | Which << 3)); }
  Seq &SetNewImageSizeZero(Image Which) { return Op(uint8_t(0 | Which << 3 | 3 << 5), {0}); }
  Seq &SetUpgradeMode(uint8_t Mode) { return Op(uint8_t(1 | Mode << 3)); }
  /// Calls Update(ME region block Block, 4 KB) Calls times; Walk moves on as the caller does.
  Seq &Update(uint8_t Block, unsigned Calls, bool Walk = false) {
    for (; Calls > 0; Calls -= std::min(Calls, 256u))
      Op(uint8_t(2 | (Walk ? 0x80 : 0)), {Block, uint8_t(std::min(Calls, 256u) - 1)});
    return *this;
  }
  /// Update(the block below the ME region, Length), once.
  Seq &UpdateBelowMe(uint64_t Length) { return Op(uint8_t(2 | 3 << 3 | 2 << 5), Concat(Concat(U32(uint32_t(Length)), U32(uint32_t(Length >> 32))), {0})); }
  Seq &Finish() { return Op(3); }
  Seq &GetProtectMap() { return Op(4); }
  Seq &CutPowerAfter(uint16_t Operations, bool Torn = false) {
    const uint16_t N = uint16_t(Operations - 1);
    return Op(uint8_t(5 | (Torn ? 8 : 0)), {uint8_t(N), uint8_t(N >> 8)});
  }
  /// A reboot; PoolFailure: the start-up's allocation of that number fails.
  Seq &Reboot(uint8_t PoolFailure = 0) { return PoolFailure ? Op(6 | 8, {uint8_t(PoolFailure - 1)}) : Op(6); }
  Seq &CallerRun(Image Which, uint8_t Mode, bool Whole) { return Op(uint8_t(7 | Which << 3 | Mode << 5 | (Whole ? 0x80 : 0))); }
  Bytes Build(const Bytes &AfterFlags = {}) const {
    return Concat(Concat(Concat({Flags_}, AfterFlags), Concat({PatchCount_}, Patches_)), Events_);
  }

private:
  Seq &Op(uint8_t Code, const Bytes &Args = {}) {
    Events_ = Concat(Concat(Events_, {Code}), Args);
    return *this;
  }
  uint8_t Flags_;
  uint8_t PatchCount_ = 0;
  Bytes Patches_, Events_;
};

void SequenceSeeds() {
  // Flags: bit 0 downgrades allowed, bit 1 ApWaiting, bit 2 an ME that
  // accepts any region, bit 3 a pool allocation of start-up fails.
  constexpr uint8_t ApWaiting = 2, PoolFails = 8;
  const sim::ImageLayout &L = fuzz::NewerImage().Layout;
  auto At = [&](const char *Name, uint32_t Offset) { return L.MeBase + L.Find(sim::image::Name(Name))->Offset + Offset; };
  const uint8_t MeBlocks = uint8_t(L.MeSize / 0x1000);
  using S = Seq;

  Put("Sequence", "caller-newer-whole", S(0).CallerRun(S::Newer, 2, true).Build());
  Put("Sequence", "caller-newer-operational", S(0).CallerRun(S::Newer, 2, false).Build());
  Put("Sequence", "caller-newer-mode-0", S(ApWaiting).CallerRun(S::Newer, 0, true).Build());
  Put("Sequence", "caller-older-refused", S(0).CallerRun(S::Older, 2, true).Build());
  Put("Sequence", "caller-twice", S(0).CallerRun(S::Newer, 2, true).Reboot().CallerRun(S::Current, 2, false).Build());
  Put("Sequence", "caller-cut-then-again",
      S(0).CutPowerAfter(9).CallerRun(S::Newer, 2, true).CallerRun(S::Newer, 2, true).Build());
  Put("Sequence", "walk-mode-2", S(0).SetNewImage(S::Newer).SetUpgradeMode(2).GetProtectMap().Update(0, 64, true).Finish().Build());
  // A second image half-way through a mode-2 whole-region run (24 calls:
  // the first half of FTPR written, OPR1 holding the copy of the newer
  // recovery image), its first rows (OPR1 erased), then a cut.
  Put("Sequence", "second-image-then-cut",
      S(ApWaiting).SetNewImage(S::Newer).SetUpgradeMode(2).Update(0, 24).SetNewImage(S::Current)
          .SetUpgradeMode(2).Update(0, 6).CutPowerAfter(1).Update(0, 40).Build());
  Put("Sequence", "second-image-no-cut",
      S(ApWaiting).SetNewImage(S::Newer).SetUpgradeMode(2).Update(0, 24).SetNewImage(S::Current)
          .SetUpgradeMode(2).Update(0, 64, true).Finish().Build());
  // Rows 0-3 with the newer image, then one whose FTPR and OPR1 manifests do not read.
  Put("Sequence", "stale-versions",
      S(ApWaiting).Patch(At("FTPR", 0x1C), 1, 0).Patch(At("OPR1", 0x1C), 1, 0).SetNewImage(S::Newer)
          .SetUpgradeMode(2).Update(0, 4).SetNewImage(S::Mutated).SetUpgradeMode(2).Update(0, 64, true).Finish().Build());
  // The new table says one entry more than it has (the next one erased).
  Put("Sequence", "table-count-plus-one",
      S(0).Patch(L.MeBase + 0x14, 1, uint8_t(L.Partitions.size() + 1)).CallerRun(S::Mutated, 2, true).Build());
  // One MFS byte changed: the ME refuses the image at the lock.
  Put("Sequence", "mfs-byte-mode-0", S(0).Patch(At("MFS", 0x10), 1, 0x5A).CallerRun(S::Mutated, 0, true).Build());
  // The protect map cannot be built at start-up.
  Put("Sequence", "protect-map-pool-fails", S(PoolFails).CallerRun(S::Newer, 2, false).Build({0}));
  Put("Sequence", "protect-map-pool-fails-reboot", S(0).Reboot(1).CallerRun(S::Newer, 2, false).Build());
  // A new image whose table block is erased, then the ME region walked in mode 0.
  Put("Sequence", "no-table-mode-0",
      S(0).Patch(L.MeBase, 0x1000, 0xFF).SetNewImage(S::Mutated).SetUpgradeMode(0).Update(0, MeBlocks, true).Finish().Build());
  Put("Sequence", "no-table-mode-2",
      S(0).Patch(L.MeBase, 0x1000, 0xFF).SetNewImage(S::Mutated).SetUpgradeMode(2).Update(0, 64, true).Finish().Build());
  // A range whose end wraps the 64-bit address space.
  Put("Sequence", "wrapping-range", S(0).SetNewImage(S::Newer).SetUpgradeMode(2).UpdateBelowMe(0xFFFFFFFFFFFFF800ULL).Finish().Build());
  Put("Sequence", "size-zero-keeps-image",
      S(0).SetNewImage(S::Newer).SetUpgradeMode(2).SetNewImageSizeZero(S::Older).Update(0, 64, true).Finish().Build());
  Put("Sequence", "finish-twice", S(0).SetNewImage(S::Newer).SetUpgradeMode(2).Update(0, 64, true).Finish().Finish().Build());
}

} // namespace

int main(int Argc, char **Argv) {
  gRoot = Argc > 1 ? fs::path(Argv[1]) : fs::path(QUORVEL_FUZZ_CORPUS_DIR);
  NewImageSeeds();
  CurrentMeRegionSeeds();
  DescriptorSeeds();
  TenGbeSeeds();
  MkhiSeeds();
  RasSeeds();
  SequenceSeeds();
  std::printf("%u seeds written under %s\n", gWritten, gRoot.c_str());
  return 0;
}
