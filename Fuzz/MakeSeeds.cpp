// Writes the seed corpora of the fuzz targets, built with the image builder
// from the small layouts of FuzzSupport: quorvel_fuzz_seeds [DIR] writes
// DIR/<target>/<seed> (DIR defaults to the source tree's Fuzz/corpus).
// Files already in a corpus (regression cases) are left alone.
#include "FuzzSupport.h"

#include <TenGbeNvm.h>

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

sim::FlashImage Build(bool Dual, SPS_ME_FW_VERSION Version, uint32_t Seed) {
  return sim::ImageBuilder::Build(fuzz::SmallParams(Dual, Version, Seed));
}

void NewImageSeeds() {
  const sim::FlashImage &Single = fuzz::NewerImage(false);
  const sim::FlashImage &Dual = fuzz::NewerImage(true);
  const sim::FlashImage Older = Build(false, sim::MeVersion(4, 0, 0, 1), 5);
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

} // namespace

int main(int Argc, char **Argv) {
  gRoot = Argc > 1 ? fs::path(Argv[1]) : fs::path(QUORVEL_FUZZ_CORPUS_DIR);
  NewImageSeeds();
  CurrentMeRegionSeeds();
  DescriptorSeeds();
  TenGbeSeeds();
  MkhiSeeds();
  RasSeeds();
  std::printf("%u seeds written under %s\n", gWritten, gRoot.c_str());
  return 0;
}
