// The ME's verdict on its region follows the flash: what the verifier
// remembers of a partition holds only while none of the partition's blocks
// changes, whatever changed them (an erase or program, one torn by a power
// cut, a test's poke, a board reset from another flash). After each change
// the board's verdict must be the one made afresh on the bytes.
#include "SmallLayout.h"

#include <FaultCampaign.h>
#include <GenuineImages.h>
#include <ImageBuilder.h>
#include <ImageViews.h>
#include <MeRegionVerifier.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);

/// A board with the small layout's old image, trusting it and a newer one.
/// With Markers false its images carry no integrity values: only the
/// genuine set tells their bytes.
sim::ImageParams SmallParams(SPS_ME_FW_VERSION Version, uint32_t Seed, bool Markers) {
  sim::ImageParams P = testlayout::Small(false, Version, Seed);
  P.Markers = Markers;
  return P;
}

struct Board {
  sim::FlashImage Image;
  sim::FlashImage Other;
  sim::GenuineSet Genuine;
  sim::SimPlatform Sim;

  explicit Board(bool Markers = true)
      : Image(sim::ImageBuilder::Build(SmallParams(kOld, 1, Markers))),
        Other(sim::ImageBuilder::Build(SmallParams(kNew, 9, Markers))) {
    auto Set = std::make_shared<sim::GenuineImages>();
    Set->AddRegion(Image.Bytes.data() + Image.Layout.MeBase, Image.Layout.MeSize);
    Set->AddRegion(Other.Bytes.data() + Other.Layout.MeBase, Other.Layout.MeSize);
    Genuine = Set;
    Sim.Flash.Load(Image);
    Sim.Flash.Verifier.Trust(Genuine);
    Sim.PowerOn();
  }
  /// Flash offset of a partition's first byte.
  size_t At(const char *Name) const { return Image.Layout.MeBase + Image.Layout.Find(sim::image::Name(Name))->Offset; }
  size_t SizeOf(const char *Name) const { return Image.Layout.Find(sim::image::Name(Name))->Size; }
  sim::SpiFlash &Chip() { return Sim.Flash.Chip; }

  /// The verdict made now on the flash's bytes, remembering nothing.
  sim::MeRegionVerdict Afresh() const {
    return sim::MeRegionVerifier::InspectRegion(Sim.Flash.Chip.Bytes().data() + Image.Layout.MeBase,
                                                Image.Layout.MeSize, Genuine.get());
  }
};

void ExpectSameVerdict(const sim::MeRegionVerdict &Want, const sim::MeRegionVerdict &Got) {
  EXPECT_EQ(Want.Verified, Got.Verified);
  EXPECT_EQ(Want.Reason, Got.Reason);
  EXPECT_EQ(sim::MeBootName(Want.Boot), std::string(sim::MeBootName(Got.Boot)));
  EXPECT_EQ(Want.TableBad, Got.TableBad);
  EXPECT_EQ(Want.TableMismatch, Got.TableMismatch);
  EXPECT_EQ(Want.RecoveryLoadFault, Got.RecoveryLoadFault);
  EXPECT_EQ(Want.StructureOnly, Got.StructureOnly);
  EXPECT_EQ(Want.BootOffset, Got.BootOffset);
  EXPECT_EQ(sim::VersionText(Want.Recovery), sim::VersionText(Got.Recovery));
  EXPECT_EQ(sim::VersionText(Want.OperationImage1), sim::VersionText(Got.OperationImage1));
  EXPECT_EQ(sim::VersionText(Want.BootVersion), sim::VersionText(Got.BootVersion));
}

struct ChangeCase {
  const char *Name;
  std::function<void(Board &)> Change;
  const char *Reason;  ///< a part of the reason the changed region gives ("" verified)
};
void PrintTo(const ChangeCase &C, std::ostream *Os) { *Os << C.Name; }

/// Inspects B (verified), makes C's change and inspects again: the verdict
/// must be the one made afresh on the bytes, with C's reason. After receives it.
void JudgeTheChange(Board &B, const ChangeCase &C, std::optional<sim::MeRegionVerdict> &After) {
  const std::optional<sim::MeRegionVerdict> Before = B.Sim.Flash.Verifier.Inspect();
  ASSERT_TRUE(Before.has_value());
  ASSERT_TRUE(Before->Verified) << Before->Reason;
  C.Change(B);
  After = B.Sim.Flash.Verifier.Inspect();
  ASSERT_TRUE(After.has_value());
  ExpectSameVerdict(B.Afresh(), *After);
  if (*C.Reason == '\0') {
    EXPECT_TRUE(After->Verified) << After->Reason;
  } else {
    EXPECT_NE(std::string::npos, After->Reason.find(C.Reason)) << After->Reason;
  }
}

class MeRegionVerdictFollowsTheFlash : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(MeRegionVerdictFollowsTheFlash, AChangedPartitionIsJudgedAgainAndTheRestAsBefore) {
  Board B;
  std::optional<sim::MeRegionVerdict> After;
  ASSERT_NO_FATAL_FAILURE(JudgeTheChange(B, GetParam(), After));
  // The ME booting on it sees the same (its boot asks the verifier too).
  B.Sim.Me.Firmware.Restart();
  ASSERT_TRUE(B.Sim.Me.Firmware.BootedFrom().has_value());
  const sim::MeBoot Want = After->Verified ? sim::MeBoot::Operational : After->Boot;
  EXPECT_EQ(sim::MeBootName(Want), std::string(sim::MeBootName(*B.Sim.Me.Firmware.BootedFrom())));
}

std::vector<uint8_t> Zeros(size_t N) { return std::vector<uint8_t>(N, 0x00); }

INSTANTIATE_TEST_SUITE_P(
  Changes, MeRegionVerdictFollowsTheFlash,
  ::testing::Values(
    ChangeCase{"EraseInOperationalImage",
               [](Board &B) { B.Chip().EraseBlock(B.At("OPR1") + 0x2000); },
               "OPR1: integrity value does not match the image"},
    ChangeCase{"ProgramTornByAPowerCutInRecoveryImage",
               [](Board &B) {
                 B.Chip().CutPowerAfter(1, true);
                 const std::vector<uint8_t> Bytes = Zeros(0x100);
                 B.Chip().Program(B.At("FTPR") + B.SizeOf("FTPR") - 0x1000, Bytes.data(), Bytes.size());
               },
               "FTPR: integrity value does not match the image"},
    ChangeCase{"EraseTornByAPowerCutInTheFirstBlockOfMfs",
               [](Board &B) {
                 B.Chip().CutPowerAfter(1, true);
                 B.Chip().EraseBlock(B.At("MFS"));
               },
               "MFS: content does not match the table's integrity record"},
    ChangeCase{"PokeOneByteOfSca",
               [](Board &B) { B.Chip().Poke(B.At("SCA") + 0x10, {0x5A}); },
               "SCA: content does not match the table's integrity record"},
    ChangeCase{"ResetFromAFlashWhoseMfsbDiffers",
               [](Board &B) {
                 sim::SpiFlash Source;
                 Source.Load(B.Image.Bytes);
                 B.Chip().LoadFrom(Source);  // the first load from it copies all
                 ASSERT_TRUE(B.Sim.Flash.Verifier.Inspect()->Verified);
                 Source.Poke(B.At("MFSB") + 0x20, {0x00});
                 B.Chip().LoadFrom(Source);  // only the blocks that moved
               },
               "MFSB: content does not match the table's integrity record"},
    ChangeCase{"OperationalImageReplacedByTheNewOne",
               [](Board &B) {
                 const size_t Opr1 = B.At("OPR1");
                 B.Chip().Poke(Opr1, std::vector<uint8_t>(B.Other.Bytes.begin() + Opr1,
                                                          B.Other.Bytes.begin() + Opr1 + B.SizeOf("OPR1")));
               },
               ""},
    ChangeCase{"OperationalImageFromABuildNotTrusted",
               [](Board &B) {
                 // Its integrity value holds (made of the blocks' CRCs and
                 // the parts at either end), its bytes are no genuine image.
                 const sim::FlashImage Foreign = sim::ImageBuilder::Build(SmallParams(kNew, 5, true));
                 const size_t Opr1 = B.At("OPR1");
                 B.Chip().Poke(Opr1, std::vector<uint8_t>(Foreign.Bytes.begin() + Opr1,
                                                          Foreign.Bytes.begin() + Opr1 + B.SizeOf("OPR1")));
               },
               "OPR1: not a genuine operational image"},
    ChangeCase{"BrokenThenRestored",
               [](Board &B) {
                 B.Chip().EraseBlock(B.At("FTPR"));
                 ASSERT_FALSE(B.Sim.Flash.Verifier.Inspect()->Verified);
                 const size_t Ftpr = B.At("FTPR");
                 B.Chip().Poke(Ftpr, std::vector<uint8_t>(B.Image.Bytes.begin() + Ftpr, B.Image.Bytes.begin() + Ftpr + 0x1000));
               },
               ""},
    ChangeCase{"TableEntryChangedSoOpr1StartsElsewhere",
               [](Board &B) {
                 // The OPR1 entry's offset one block further: the partition
                 // is another range now, its old result no answer for it.
                 const size_t MeBase = B.Image.Layout.MeBase;
                 const uint8_t *Me = B.Image.Bytes.data() + MeBase;
                 std::vector<sim::image::TableEntry> Entries = sim::image::ReadTableEntries(Me, B.Image.Layout.MeSize);
                 for (size_t K = 0; K < Entries.size(); ++K) {
                   if (Entries[K].Name != sim::image::Name("OPR1")) continue;
                   std::vector<uint8_t> Field(4);
                   sim::image::PutLe32(Field.data(), Entries[K].Offset + 0x1000);
                   B.Chip().Poke(MeBase + sim::image::kFptHeaderSize + sim::image::kFptEntrySize * K + 0x08, Field);
                 }
               },
               "OPR1: manifest vendor is not 0x8086"}),
  [](const ::testing::TestParamInfo<ChangeCase> &I) { return std::string(I.param.Name); });

// Without integrity values only the genuine set tells an image from other
// bytes, and the board's verifier answers from digests it keeps per block
// (by the name of the bytes each block holds): one byte changed anywhere in
// an image, whatever changed it and whenever, is still not genuine, and
// bytes that equal a genuine image again are genuine again.
class GenuineVerdictFollowsTheFlash : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(GenuineVerdictFollowsTheFlash, OneByteAnywhereIsNotGenuineAndTheSameBytesAre) {
  Board B(false);
  ASSERT_FALSE(B.Sim.Flash.Verifier.Inspect()->OnStructureOnly);
  std::optional<sim::MeRegionVerdict> After;
  ASSERT_NO_FATAL_FAILURE(JudgeTheChange(B, GetParam(), After));
}

/// Flips one byte Into bytes into partition Name (from its end when negative).
void FlipByte(Board &B, const char *Name, long Into) {
  const size_t At = B.At(Name) + (Into >= 0 ? size_t(Into) : B.SizeOf(Name) - size_t(-Into));
  B.Chip().Poke(At, {static_cast<uint8_t>(B.Chip().Bytes()[At] ^ 0x01)});
}
/// A copy of the board's flash as a source to reset it from.
std::unique_ptr<sim::SpiFlash> SourceOf(Board &B) {
  auto Source = std::make_unique<sim::SpiFlash>();
  Source->Load(B.Chip().Bytes(), B.Chip().Components());
  return Source;
}

/// OPR1's table entry one block further (into the free space after it),
/// its image copied there, with one byte changed when Flip: the same image
/// at another place is genuine.
void MoveOpr1(Board &B, bool Flip) {
  const size_t MeBase = B.Image.Layout.MeBase, Opr1 = B.At("OPR1"), Size = B.SizeOf("OPR1");
  const uint8_t *Me = B.Image.Bytes.data() + MeBase;
  std::vector<sim::image::TableEntry> Entries = sim::image::ReadTableEntries(Me, B.Image.Layout.MeSize);
  for (const sim::image::TableEntry &E : Entries)
    ASSERT_TRUE(E.Offset + E.Length <= Opr1 - MeBase + Size) << "OPR1 is the last partition";
  ASSERT_LE(Opr1 - MeBase + Size + 0x1000, B.Image.Layout.MeSize);
  std::vector<uint8_t> Moved(B.Image.Bytes.begin() + Opr1, B.Image.Bytes.begin() + Opr1 + Size);
  if (Flip) Moved[Size / 2] ^= 0x04;
  B.Chip().Poke(Opr1 + 0x1000, Moved);
  for (size_t K = 0; K < Entries.size(); ++K) {
    if (Entries[K].Name != sim::image::Name("OPR1")) continue;
    std::vector<uint8_t> Field(4);
    sim::image::PutLe32(Field.data(), Entries[K].Offset + 0x1000);
    B.Chip().Poke(MeBase + sim::image::kFptHeaderSize + sim::image::kFptEntrySize * K + 0x08, Field);
  }
}

constexpr const char *kNotRecovery = "FTPR: not a genuine recovery image";
constexpr const char *kNotOperational = "OPR1: not a genuine operational image";

INSTANTIATE_TEST_SUITE_P(
  Changes, GenuineVerdictFollowsTheFlash,
  ::testing::Values(
    ChangeCase{"FtprFirstByteAfterTheManifest", [](Board &B) { FlipByte(B, "FTPR", 0x400); }, kNotRecovery},
    ChangeCase{"FtprMiddle", [](Board &B) { FlipByte(B, "FTPR", long(B.SizeOf("FTPR") / 2 + 0x123)); },
                kNotRecovery},
    ChangeCase{"FtprLastByte", [](Board &B) { FlipByte(B, "FTPR", -1); }, kNotRecovery},
    ChangeCase{"Opr1SecondBlockFirstByte", [](Board &B) { FlipByte(B, "OPR1", 0x1000); }, kNotOperational},
    ChangeCase{"Opr1LastByte", [](Board &B) { FlipByte(B, "OPR1", -1); }, kNotOperational},
    ChangeCase{"ChangedAfterACachedAnswerThenRestored",
                [](Board &B) {
                  FlipByte(B, "OPR1", 0x5000);
                  ASSERT_FALSE(B.Sim.Flash.Verifier.Inspect()->Verified);
                  FlipByte(B, "OPR1", 0x5000);  // the same bytes as before, under a new name
                },
                ""},
    ChangeCase{"TornProgramInTheMiddle",
                [](Board &B) {
                  const size_t At = B.At("OPR1") + 0x8000;
                  B.Chip().EraseBlock(At);
                  B.Chip().CutPowerAfter(1, true);
                  B.Chip().Program(At, B.Image.Bytes.data() + At, 0x1000);
                  B.Sim.PowerOn();
                },
                kNotOperational},
    ChangeCase{"ResetFromASourceThatDiffersInOneByte",
                [](Board &B) {
                  std::unique_ptr<sim::SpiFlash> Source = SourceOf(B);
                  B.Chip().LoadFrom(*Source);  // the first load from it copies all, names too
                  ASSERT_TRUE(B.Sim.Flash.Verifier.Inspect()->Verified);
                  const size_t At = B.At("FTPR") + 0x3000;
                  Source->Poke(At, {static_cast<uint8_t>(Source->Bytes()[At] ^ 0x80)});
                  B.Chip().LoadFrom(*Source);  // only the block that moved
                },
                kNotRecovery},
    ChangeCase{"ResetBackAndForthBetweenTwoSources",
                [](Board &B) {
                  // The board alternates between a genuine flash and one
                  // with a byte changed, as a campaign's board between its
                  // reset and its update: each time the verdict of the bytes.
                  std::unique_ptr<sim::SpiFlash> Good = SourceOf(B), Bad = SourceOf(B);
                  const size_t At = B.At("OPR1") + 0x2000;
                  Bad->Poke(At, {static_cast<uint8_t>(Bad->Bytes()[At] ^ 0x10)});
                  for (int Round = 0; Round < 2; ++Round) {
                    B.Chip().LoadFrom(*Bad);
                    ASSERT_FALSE(B.Sim.Flash.Verifier.Inspect()->Verified) << Round;
                    B.Chip().LoadFrom(*Good);
                    ASSERT_TRUE(B.Sim.Flash.Verifier.Inspect()->Verified) << Round;
                  }
                  B.Chip().LoadFrom(*Bad);
                },
                kNotOperational},
    ChangeCase{"Opr1MovedWithItsBytes", [](Board &B) { MoveOpr1(B, false); }, ""},
    ChangeCase{"Opr1MovedWithOneByteChanged", [](Board &B) { MoveOpr1(B, true); }, kNotOperational}),
  [](const ::testing::TestParamInfo<ChangeCase> &I) { return std::string(I.param.Name); });

// A data partition whose length is no whole number of blocks: its CRC is
// made of its blocks' and the last part's, and a byte changed in that part
// is caught, one past the partition's end is none of its business.
TEST(MeRegionVerdictFollowsTheFlashCrc, APartitionEndingInsideABlockIsCheckedToItsLastByte) {
  Board B;
  namespace im = sim::image;
  const size_t MeBase = B.Image.Layout.MeBase;
  const uint8_t *Me = B.Chip().Bytes().data() + MeBase;
  const std::vector<im::TableEntry> Entries = im::ReadTableEntries(Me, B.Image.Layout.MeSize);
  const size_t TableEnd = im::kFptHeaderSize + im::kFptEntrySize * Entries.size();
  ASSERT_EQ(im::kTableIntegrityMarker, im::Le32(Me + TableEnd));
  const size_t Length = B.SizeOf("SCA") - 0x1000 + 0x123;
  for (size_t K = 0; K < Entries.size(); ++K) {
    if (Entries[K].Name != im::Name("SCA")) continue;
    std::vector<uint8_t> Field(4);
    im::PutLe32(Field.data(), uint32_t(Length));
    B.Chip().Poke(MeBase + im::kFptHeaderSize + im::kFptEntrySize * K + 0x0C, Field);
  }
  const uint32_t Records = im::Le32(Me + TableEnd + 4);
  for (uint32_t I = 0; I < Records; ++I) {
    const size_t Record = TableEnd + im::kTableIntegrityHeaderSize + im::kTableIntegrityEntrySize * I;
    if (im::Le32(Me + Record) != im::Name("SCA")) continue;
    std::vector<uint8_t> Field(4);
    im::PutLe32(Field.data(), im::Crc32(Me + (B.At("SCA") - MeBase), Length));
    B.Chip().Poke(MeBase + Record + 4, Field);
  }
  std::vector<uint8_t> TableCrc(4);
  im::PutLe32(TableCrc.data(), im::Crc32(B.Chip().Bytes().data() + MeBase, TableEnd));
  B.Chip().Poke(MeBase + TableEnd + 8, TableCrc);

  const struct {
    size_t Into;
    bool Verified;
  } Cases[] = {{0, true}, {Length - 1, false}, {Length - 0x123, false}, {Length, true}, {0x800, false}};
  for (const auto &C : Cases) {
    const size_t At = B.At("SCA") + C.Into;
    const uint8_t Was = B.Chip().Bytes()[At];
    if (C.Into != 0) B.Chip().Poke(At, {static_cast<uint8_t>(Was ^ 0x20)});
    const std::optional<sim::MeRegionVerdict> V = B.Sim.Flash.Verifier.Inspect();
    ASSERT_TRUE(V.has_value());
    ExpectSameVerdict(B.Afresh(), *V);
    EXPECT_EQ(C.Verified, V->Verified) << "byte " << C.Into << ": " << V->Reason;
    if (C.Into != 0) B.Chip().Poke(At, {Was});
  }
}

// Bytes equal to a genuine image take that image's own integrity verdict:
// a set built from a region whose recovery image carries a wrong value
// still fails that image on its value, on the board as afresh.
TEST(MeRegionVerdictGenuine, AGenuineImageWithAWrongIntegrityValueStillFailsOnIt) {
  sim::FlashImage Image = sim::ImageBuilder::Build(testlayout::Small(false, kOld, 1));
  const size_t Ftpr = Image.Layout.MeBase + Image.Layout.Find(sim::image::Name("FTPR"))->Offset;
  Image.Bytes[Ftpr + sim::image::kIntegrityValueOffset] ^= 0x01;
  auto Set = std::make_shared<sim::GenuineImages>();
  Set->AddRegion(Image.Bytes.data() + Image.Layout.MeBase, Image.Layout.MeSize);
  ASSERT_EQ(0, Set->IntegrityOf(Set->Find(Image.Bytes.data() + Ftpr, Image.Layout.Find(sim::image::Name("FTPR"))->Size,
                                          sim::GenuineImages::Kind::Recovery)));
  sim::SimPlatform Sim;
  Sim.Flash.Load(Image);
  Sim.Flash.Verifier.Trust(Set);
  Sim.PowerOn();
  const std::optional<sim::MeRegionVerdict> V = Sim.Flash.Verifier.Inspect();
  ASSERT_TRUE(V.has_value());
  EXPECT_FALSE(V->Verified);
  EXPECT_EQ("FTPR: integrity value does not match the image", V->Reason);
  EXPECT_EQ(V->Reason, sim::MeRegionVerifier::InspectRegion(Image.Bytes.data() + Image.Layout.MeBase,
                                                           Image.Layout.MeSize, Set.get())
                         .Reason);
}

} // namespace
