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
struct Board {
  sim::FlashImage Image = sim::ImageBuilder::Build(testlayout::Small(false, kOld, 1));
  sim::FlashImage Other = sim::ImageBuilder::Build(testlayout::Small(false, kNew, 9));
  sim::GenuineSet Genuine;
  sim::SimPlatform Sim;

  Board() {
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

class MeRegionVerdictFollowsTheFlash : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(MeRegionVerdictFollowsTheFlash, AChangedPartitionIsJudgedAgainAndTheRestAsBefore) {
  const ChangeCase &C = GetParam();
  Board B;
  const std::optional<sim::MeRegionVerdict> Before = B.Sim.Flash.Verifier.Inspect();
  ASSERT_TRUE(Before.has_value());
  ASSERT_TRUE(Before->Verified) << Before->Reason;
  C.Change(B);
  const std::optional<sim::MeRegionVerdict> After = B.Sim.Flash.Verifier.Inspect();
  ASSERT_TRUE(After.has_value());
  ExpectSameVerdict(B.Afresh(), *After);
  if (*C.Reason == '\0') {
    EXPECT_TRUE(After->Verified) << After->Reason;
  } else {
    EXPECT_NE(std::string::npos, After->Reason.find(C.Reason)) << After->Reason;
  }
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
