// What the firmware-block service refuses, seen through the module's flash
// access: the ME region until the ME opens it, regions the descriptor does
// not let the BIOS write, protected ranges, addresses outside the flash.
#include <FirmwareBlockService.h>
#include <ImageBuilder.h>
#include <Library/SpsChipsetLib.h>
#include <QuorvelContext.h>
#include <QuorvelHmrfpo.h>
#include <QuorvelSpiAccess.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Op = sim::FirmwareBlockService::Op;
using sim::image::Name;

// Addresses handed to the module are absolute, ROM base plus flash offset, while the chip model
// counts from 0. Boot sets Rom and Image, so it has to run before the address helpers are used.
class SpiServiceTest : public ::testing::Test {
protected:
  void Boot(const sim::ImageParams &P = {}) {
    Image = sim::ImageBuilder::Build(P);
    Sim.Flash.Load(Image);
    Sim.Me.Firmware.EnableDelayUs = 0;
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    Rom = Sim.Flash.RomBase();
  }
  uint64_t PartitionAddress(const char *Part) const {
    // Partition offsets count from the start of the ME region. Part must exist in the built
    // layout, because the result of Find is dereferenced at once.
    return Rom + Image.Layout.MeBase + Image.Layout.Find(Name(Part))->Offset;
  }
  /// Erases and writes one 4 KB block through the module; the first error, or success.
  EFI_STATUS Rewrite(uint64_t Address, const std::vector<uint8_t> &Data) {
    UINT64 Size = 0x1000;
    EFI_STATUS Status = QV_FN(Sim, QuorvelSpiErase)(Address, &Size);
    // After a failed erase no write is tried, so refusals counted for such a call all come from
    // the erase.
    if (EFI_ERROR(Status)) return Status;
    std::vector<uint8_t> Copy = Data;
    Size = Copy.size();
    return QV_FN(Sim, QuorvelSpiWrite)(Address, &Size, Copy.data());
  }
  std::vector<uint8_t> FlashAt(uint64_t Address, size_t Length) const {
    return Sim.Flash.Chip.ReadBytes(Address - Rom, Length);
  }
  EFI_STATUS OpenMeRegion() {
    NONCE_INFO Out{};
    EFI_STATUS Status = QV_FN(Sim, QuorvelHmrfpoEnable)(QV_VAR(Sim, mNonceInfo).Nonce, &Out);
    // Two things can go wrong: the exchange itself, reported in Status, and the ME's own answer in
    // Out.Result. A nonzero result becomes EFI_ACCESS_DENIED, so callers need only one check.
    return EFI_ERROR(Status) ? Status : (Out.Result == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED);
  }

  sim::SimPlatform Sim;
  sim::FlashImage Image;
  uint64_t Rom = 0;
  std::vector<uint8_t> Pattern = std::vector<uint8_t>(0x1000, 0x3C);
};

TEST_F(SpiServiceTest, MeRegionIsWritableOnlyWhileTheMeHoldsItOpen) {
  Boot();
  // Checks that the callback is set at all; the next line calls it for the present state.
  ASSERT_TRUE(Sim.Links.MeRegionOpenForHost);
  ASSERT_FALSE(Sim.Links.MeRegionOpenForHost());  // locked at start-up
  const uint64_t Opr1 = PartitionAddress("OPR1");
  const auto Before = Sim.Flash.Chip.Bytes();

  EXPECT_EQ(EFI_ACCESS_DENIED, Rewrite(Opr1, Pattern));
  EXPECT_EQ(Before, Sim.Flash.Chip.Bytes());
  // The module repeats a refused erase, 100 attempts in all, before it gives up.
  EXPECT_EQ(100u, Sim.Flash.Chip.RefusedOperations());
  EXPECT_NE(std::string::npos, Sim.Flash.Controller.LastRefusal().find("region 2"));
  std::vector<uint8_t> Buffer(0x50);
  UINT64 Size = Buffer.size();
  EXPECT_EQ(EFI_ACCESS_DENIED, QV_FN(Sim, QuorvelSpiRead)(Opr1, 0, &Size, Buffer.data()));  // nor readable

  ASSERT_EQ(EFI_SUCCESS, OpenMeRegion());
  ASSERT_TRUE(Sim.Links.MeRegionOpenForHost());
  // Drops the 100 refusals from above, so that the counts below cover the opened region only.
  Sim.Flash.Chip.ResetCounters();
  EXPECT_EQ(EFI_SUCCESS, Rewrite(Opr1, Pattern));
  EXPECT_EQ(Pattern, FlashAt(Opr1, 0x1000));
  EXPECT_EQ(0u, Sim.Flash.Chip.RefusedOperations());
  // No byte was programmed without an erase before it, which together with a single erase of the
  // block confirms the order in Rewrite.
  EXPECT_EQ(0u, Sim.Flash.Chip.ProgramsOverUnerased());
  EXPECT_EQ(1u, Sim.Flash.Chip.EraseCount((Opr1 - Rom) / 0x1000));
  Size = Buffer.size();
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiRead)(Opr1, 0, &Size, Buffer.data()));
  EXPECT_EQ(std::vector<uint8_t>(0x50, 0x3C), Buffer);
}

TEST_F(SpiServiceTest, RegionsTheDescriptorDeniesAreRefusedAndLeftAlone) {
  sim::ImageParams P;
  P.ExtraRegions = {{3, 0x201000, 0x1000, nullptr}, {4, 0x202000, 0x1000, nullptr}};
  P.BiosWrite = 0x000A;  // BIOS and GbE regions only
  Boot(P);
  // Opened first, so that no refusal below can come from a closed ME region.
  ASSERT_EQ(EFI_SUCCESS, OpenMeRegion());
  struct Case {
    const char *What;
    uint64_t Address;
    EFI_STATUS Status;
  };
  // Mask 0x000A has bit 2 clear, so the ME region succeeds through the ME's opening and not
  // through the descriptor. An address below the window is not flash at all and gets a different
  // status from one that is flash but belongs to no region.
  const Case Cases[] = {
      {"descriptor region", Rom + 0x0000, EFI_ACCESS_DENIED},
      {"platform data region without write permission", Rom + 0x202000, EFI_ACCESS_DENIED},
      {"outside every region", Rom + 0x300000, EFI_ACCESS_DENIED},
      {"below the flash window", Rom - 0x1000, EFI_INVALID_PARAMETER},
      {"GbE region", Rom + 0x201000, EFI_SUCCESS},
      {"BIOS region", Rom + Image.Layout.BiosBase, EFI_SUCCESS},
      {"ME region, opened", PartitionAddress("MFS"), EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    // Taken anew for each case, since the successful ones change the chip.
    const auto Before = Sim.Flash.Chip.Bytes();
    EXPECT_EQ(C.Status, Rewrite(C.Address, Pattern)) << C.What;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Pattern, FlashAt(C.Address, 0x1000)) << C.What;
    } else {
      EXPECT_EQ(Before, Sim.Flash.Chip.Bytes()) << C.What;
    }
  }
}

TEST_F(SpiServiceTest, ProtectedRangesHoldEvenInAnOpenedMeRegion) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS, OpenMeRegion());
  // The factory-default area, as the start-up protection puts it in place.
  const UINT32 Limit = Image.Layout.FactoryDefaultLimit;
  // The limit serves as the size of a range that starts at offset 0 of the region, so the last
  // protected block begins at Limit - 0x1000.
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, SpiProtectMeRegion)(0, Limit));
  const auto Before = Sim.Flash.Chip.Bytes();
  // The status differs from the EFI_ACCESS_DENIED of a closed region, which tells the two causes
  // apart.
  EXPECT_EQ(EFI_WRITE_PROTECTED, Rewrite(PartitionAddress("FTPR"), Pattern));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Rewrite(Rom + Image.Layout.MeBase + Limit - 0x1000, Pattern));
  EXPECT_EQ(Before, Sim.Flash.Chip.Bytes());
  EXPECT_EQ(EFI_SUCCESS, Rewrite(PartitionAddress("OPR1"), Pattern));  // first block past the area
  // Reads are not protected by a write-protected range.
  std::vector<uint8_t> Buffer(0x10);
  UINT64 Size = Buffer.size();
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiRead)(PartitionAddress("FTPR"), 0, &Size, Buffer.data()));
}

TEST_F(SpiServiceTest, AfterAPowerCutTheServiceFailsUntilTheReboot) {
  Boot();
  const uint64_t Bios = Rom + Image.Layout.BiosBase + 0x10000;
  // The first operation is torn and nothing after it reaches the chip. The module still makes 100
  // erase calls, of which the chip sees one.
  Sim.Flash.Chip.CutPowerAfter(1, true);
  UINT64 Size = 0x1000;
  EXPECT_EQ(EFI_DEVICE_ERROR, QV_FN(Sim, QuorvelSpiErase)(Bios, &Size));  // torn, then no power
  EXPECT_EQ(1u, Sim.Flash.Chip.Operations());
  EXPECT_EQ(100u, Sim.Flash.Service.Calls(Op::Erase));
  Sim.Reboot();
  Size = 0x1000;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiErase)(Bios, &Size));
}

TEST_F(SpiServiceTest, WithoutAHistoryCallsAreStillCountedAndFaultsStillApply) {
  Boot();
  const uint64_t Bios = Rom + Image.Layout.BiosBase + 0x10000;
  for (bool Keep : {true, false}) {
    SCOPED_TRACE(Keep ? "history kept" : "no history");
    // This has to reset the call counts too, as the second pass expects the same totals as the
    // first.
    Sim.Flash.Service.ClearHistory();
    Sim.Flash.Service.KeepHistory = Keep;
    Sim.Flash.Service.FailNext(Op::Erase, 1);  // the module repeats the erase
    EXPECT_EQ(EFI_SUCCESS, Rewrite(Bios, Pattern));
    EXPECT_EQ(Pattern, FlashAt(Bios, 0x1000));
    EXPECT_EQ(2u, Sim.Flash.Service.Calls(Op::Erase));
    EXPECT_EQ(1u, Sim.Flash.Service.Calls(Op::Write));
    // Three entries: the failed erase, its repetition and the write.
    EXPECT_EQ(Keep ? 3u : 0u, Sim.Flash.Service.History().size());
  }
  // What was recorded before the history was turned off stays as it was.
  Sim.Flash.Service.KeepHistory = true;
  EXPECT_EQ(EFI_SUCCESS, Rewrite(Bios, Pattern));
  // Only the erase and write just made: calls from the pass without history are not added later.
  ASSERT_EQ(2u, Sim.Flash.Service.History().size());
  Sim.Flash.Service.KeepHistory = false;
  Sim.Flash.Service.FailAlways(Op::Erase);
  EXPECT_EQ(EFI_DEVICE_ERROR, Rewrite(Bios, Pattern));
  ASSERT_EQ(2u, Sim.Flash.Service.History().size());
  // The last entry is still the successful write, although the failing erases came after it.
  EXPECT_EQ(EFI_SUCCESS, Sim.Flash.Service.History().back().Status);
}

} // namespace
