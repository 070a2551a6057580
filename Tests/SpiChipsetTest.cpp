// The SPI controller as the module reads it: descriptor records, ROM base,
// flash regions, BIOS master permissions, the protect-map scan and the
// protected ranges, against the controller model loaded from the flash.
#include <ImageBuilder.h>
#include <Library/DebugLib.h>
#include <Library/SpsChipsetLib.h>
#include <Library/SpsUpdateLib.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using sim::image::PutLe32;

/// A layout small enough for a 512 KB flash.
sim::ImageParams SmallLayout(std::vector<size_t> Components) {
  // The ME region (0x40000) and the BIOS region (0x20000) together take 384 KB, which leaves room
  // for the descriptor in 512 KB. The five partition sizes add up to 0x2A000 and so fit inside the
  // ME region; a larger value here has to respect both sums.
  sim::ImageParams P;
  P.Components = std::move(Components);
  P.MeSize = 0x40000;
  P.FtprSize = 0x10000;
  P.MfsSize = 0x8000;
  P.MfsbSize = 0x1000;
  P.ScaSize = 0x1000;
  P.Opr1Size = 0x10000;
  P.BiosSize = 0x20000;
  return P;
}

// Tests that need one flash call Boot and use Sim; tests that walk a table of flashes build a
// fresh SimPlatform per case instead, so that no register value or log line carries over from one
// case to the next.
class SpiChipsetTest : public ::testing::Test {
protected:
  /// Boots a flash built from P, with Patch applied to its bytes first.
  void Boot(const sim::ImageParams &P, std::function<void(std::vector<uint8_t> &)> Patch = nullptr) {
    sim::FlashImage Image = sim::ImageBuilder::Build(P);
    // The patch works on the finished image, so it can make descriptor records that contradict the
    // layout. It has to come before Load, which hands the image to the simulated flash.
    if (Patch) Patch(Image.Bytes);
    Sim.Flash.Load(Image);
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    // Image ends with this call, so the layout is copied for tests that compare addresses
    // afterwards.
    Layout = Image.Layout;
  }
  // Index of the next log line. Taken just before a call and handed to LinesFrom, it cuts off what
  // start-up and earlier calls have logged.
  size_t Mark() const { return Sim.Machine.Log.Lines().size(); }
  std::vector<std::string> LinesFrom(size_t First) const {
    std::vector<std::string> Out;
    for (size_t I = First; I < Sim.Machine.Log.Lines().size(); ++I) Out.push_back(Sim.Machine.Log.Lines()[I].Text);
    return Out;
  }
  uint32_t Bar() const { return Sim.Flash.Controller.Bar(); }
  /// MMIO writes to the controller since tracing began.
  std::vector<host::BusAccess> RegisterWrites() const {
    std::vector<host::BusAccess> Out;
    // Only memory writes inside the 4 KB window at the BAR count. Configuration space accesses and
    // register reads are left out, so an empty result means that no register was changed, not that
    // the controller was left untouched.
    for (const auto &A : Sim.Machine.Bus.Accesses)
      if (A.Kind == 'M' && A.Write && A.Address >= Bar() && A.Address < Bar() + 0x1000u) Out.push_back(A);
    return Out;
  }
  // The five protected range registers lie 4 bytes apart from offset 0x84, so N runs from 0 (0x84)
  // to 4 (0x94).
  uint32_t Pr(unsigned N) const { return Sim.Flash.Controller.Register(0x84 + 4 * N); }
  void SetPr(unsigned N, uint32_t Value) { Sim.Machine.Bus.MmioWrite(Bar() + 0x84 + 4 * N, 4, Value); }

  sim::SimPlatform Sim;
  sim::ImageLayout Layout;
};

// The flash is mapped so that its last byte lies just below 4 GB, so the base follows from the sum
// of the component sizes.
TEST_F(SpiChipsetTest, RomBaseIsFourGigabytesMinusTheComponents) {
  struct Case {
    std::vector<size_t> Components;
    uint64_t RomBase;
    std::string ComponentsLine;
  };
  // With 32 MB and 16 MB the sum is 0x3000000 and the base 0xFD000000; two parts of 64 MB give
  // 0xF8000000. The unequal pair shows that each component counts with its own size.
  const Case Cases[] = {
      {{0x1000000}, 0xFF000000ull, "[SPS ME CHIPSET LIB] INFO: Number Of Components : 1"},
      {{0x2000000, 0x1000000}, 0x100000000ull - 0x2000000 - 0x1000000, "[SPS ME CHIPSET LIB] INFO: Number Of Components : 2"},
      {{0x80000}, 0xFFF80000ull, "[SPS ME CHIPSET LIB] INFO: Number Of Components : 1"},
      {{0x4000000, 0x4000000}, 0xF8000000ull, "[SPS ME CHIPSET LIB] INFO: Number Of Components : 2"},
  };
  for (const Case &C : Cases) {
    sim::SimPlatform S;
    // The default layout has an ME region that ends at 0x200FFF, too large for the 512 KB part, so
    // only that case takes the small layout.
    sim::ImageParams P = C.Components[0] < 0x1000000 ? SmallLayout(C.Components) : sim::ImageParams{};
    P.Components = C.Components;
    S.Flash.Load(sim::ImageBuilder::Build(P));
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    // Taken after PowerOn, so that the messages of start-up do not count towards the five lines
    // expected below.
    const size_t At = S.Machine.Log.Lines().size();
    UINT64 RomBase = 0;
    ASSERT_EQ(EFI_SUCCESS, QV_FN(S, GetFlashRomBase)(&RomBase));
    EXPECT_EQ(C.RomBase, RomBase);
    EXPECT_EQ(S.Flash.RomBase(), RomBase);
    std::vector<std::string> Lines;
    for (size_t I = At; I < S.Machine.Log.Lines().size(); ++I) Lines.push_back(S.Machine.Log.Lines()[I].Text);
    // Fatal on a mismatch, because the checks below index the vector up to Lines[4].
    ASSERT_EQ(5u, Lines.size());
    EXPECT_EQ("[SPS ME CHIPSET LIB] INFO: Flash Valid Signature Register : 0x0ff0a55a", Lines[0]);
    EXPECT_EQ(C.ComponentsLine, Lines[2]);
    // The cast to 32 bits loses nothing, since a base below 4 GB fits.
    EXPECT_EQ("[SPS ME CHIPSET LIB] INFO: ROM Base Address : " + host::FormatPrint("0x%08x", unsigned(C.RomBase)), Lines[4]);
    // The update library's wrapper has to hand through the same value as the chipset function.
    UINT64 Wrapped = 0;
    EXPECT_EQ(EFI_SUCCESS, QV_FN(S, QuorvelGetRomBaseAddress)(&Wrapped));
    EXPECT_EQ(C.RomBase, Wrapped);
  }
}

TEST_F(SpiChipsetTest, DescriptorRecordsTheChipsetCannotUseAreRefused) {
  struct Case {
    const char *What;
    std::vector<size_t> Components;
    std::function<void(std::vector<uint8_t> &)> Patch;
    EFI_STATUS Status;
    // These are compared with the lines directly before the wrapper's closing message. Anything
    // logged earlier in the call is not checked.
    std::vector<std::string> Lines;  // from the first error line on
  };
  // Each patch damages one record. Offset 0x10 holds the signature, the low two bits of 0x15 the
  // component count less one (2 means three parts), and 0x30 the densities, low nibble for
  // component 0 and high nibble for component 1. So 0xF8 fails on component 0, while 0x85 has a
  // usable code 5 there and fails on component 1.
  const std::vector<Case> Cases = {
      {"not in descriptor mode", {0x1000000}, [](std::vector<uint8_t> &B) { PutLe32(&B[0x10], 0xFFFFFFFFu); },
       EFI_NOT_FOUND,
       {"[SPS ME CHIPSET LIB] INFO: Flash Valid Signature Register : 0xffffffff",
        "[SPS ME CHIPSET LIB] ERROR: Not config in descriptor mode, unsupported!"}},
      {"three components", {0x1000000}, [](std::vector<uint8_t> &B) { B[0x15] = static_cast<uint8_t>((B[0x15] & ~3) | 2); },
       EFI_NOT_FOUND, {"[SPS ME CHIPSET LIB] ERROR: Could not recognize the # of flash components!"}},
      {"density code 8 for component 0", {0x1000000}, [](std::vector<uint8_t> &B) { B[0x30] = 0xF8; }, EFI_UNSUPPORTED,
       {"[SPS ME CHIPSET LIB] ERROR: Could not recognize the density of flash component 0, unsupported!",
        "[SPS ME CHIPSET LIB] ERROR: Flash Components Record Register : 0x36cc00f8"}},
      {"density code 8 for component 1", {0x1000000, 0x1000000}, [](std::vector<uint8_t> &B) { B[0x30] = 0x85; },
       EFI_UNSUPPORTED,
       {"[SPS ME CHIPSET LIB] ERROR: Could not recognize the density of flash component 1, unsupported!",
        "[SPS ME CHIPSET LIB] ERROR: Flash Components Record Register : 0x36cc0085"}},
  };
  for (const Case &C : Cases) {
    sim::SimPlatform S;
    sim::ImageParams P;
    P.Components = C.Components;
    sim::FlashImage Image = sim::ImageBuilder::Build(P);
    C.Patch(Image.Bytes);
    S.Flash.Load(Image);
    // The status is not asserted here, unlike in Boot, because the module already starts on a
    // damaged descriptor.
    S.PowerOn();
    S.Machine.Bus.Trace = true;
    const size_t At = S.Machine.Log.Lines().size();
    // A recognisable value, to show that a failed call leaves the caller's output as it was.
    UINT64 RomBase = 0x1234;
    EXPECT_EQ(C.Status, QV_FN(S, QuorvelGetRomBaseAddress)(&RomBase)) << C.What;
    EXPECT_EQ(0x1234u, RomBase) << C.What;
    std::vector<std::string> Lines;
    for (size_t I = At; I < S.Machine.Log.Lines().size(); ++I) Lines.push_back(S.Machine.Log.Lines()[I].Text);
    const std::string Wrapper = "[SPS UPDATE LIB] ERROR: Get Rom Base Address => (" + host::StatusName(C.Status) + ")";
    // One more than the expected lines, for the wrapper's message. It must be fatal: with too few
    // lines the iterator arithmetic below would step before the start of the vector.
    ASSERT_GE(Lines.size(), C.Lines.size() + 1) << C.What;
    EXPECT_EQ(Wrapper, Lines.back()) << C.What;
    // With two expected lines and five logged ones, this compares indexes 2 and 3; index 4 is the
    // wrapper's message.
    EXPECT_EQ(C.Lines, std::vector<std::string>(Lines.end() - 1 - C.Lines.size(), Lines.end() - 1)) << C.What;
    EXPECT_EQ(DEBUG_ERROR, S.Machine.Log.Lines().back().Level);
    // The status alone cannot pick this case, as three components also give EFI_NOT_FOUND.
    if (C.Status == EFI_NOT_FOUND && std::string(C.What) == "not in descriptor mode") {
      // Flash map 0 is never selected.
      for (const auto &A : S.Machine.Bus.Accesses) {
        if (A.Kind == 'M' && A.Write && A.Address == S.Flash.Controller.Bar() + 0xB4) {
          // The mask keeps bits 2 to 14, which select the descriptor record. They are all zero for
          // the signature, so a nonzero value would mean that another record was asked for after
          // the signature had failed.
          EXPECT_EQ(0u, A.Value & 0x7FFC);
        }
      }
    }
  }

  // With one component the second density is not looked at.
  Boot({}, [](std::vector<uint8_t> &B) { B[0x30] = 0xF5; });
  UINT64 RomBase = 0;
  // In 0xF5 the low nibble 5 is the 16 MB part and the high nibble F would be refused if it were
  // decoded. Success with 4 GB less 16 MB shows that the count is looked at first.
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, GetFlashRomBase)(&RomBase));
  EXPECT_EQ(0xFF000000ull, RomBase);
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, GetFlashRomBase)(nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetRomBaseAddress)(nullptr));
}

// A region register holds the first 4 KB block in its low half and the last block in its high
// half. The decoded limit is inclusive, so it ends in 0xFFF.
TEST_F(SpiChipsetTest, RegionsDecodeFromTheirRegisters) {
  Boot({});
  sim::SpiController &C = Sim.Flash.Controller;
  C.ForceRegister(0x64, 0x07FF0003u);  // region 4: base field 3, limit field 0x7FF
  C.ForceRegister(0x68, 0x00007FFFu);  // region 5: base above limit
  // Region 12 does not follow the spacing of regions 4 and 5: continuing from 0x64 in steps of 4
  // would lead to 0x84, which is the first protected range register. Its fields 0x11 and 0x12
  // decode to 0x11000 and 0x12FFF.
  C.ForceRegister(0xE0, 0x00120011u);  // region 12
  Sim.Machine.Bus.Trace = true;

  UINT64 Base = 0, Limit = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetSpiRegion)(4, &Base, &Limit));
  EXPECT_EQ(3u * 4096, Base);
  EXPECT_EQ(0x7FFu * 4096 + 0xFFF, Limit);
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetSpiRegion)(5, &Base, &Limit));
  // A region that is not in use is still reported with success: base 0x7FFF000, limit 0xFFF.
  // Callers have to compare the two themselves.
  EXPECT_GT(Base, Limit);
  // Emptied so that the first recorded access below belongs to the call for region 12.
  Sim.Machine.Bus.Accesses.clear();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, GetSpiRegion)(12, &Base, &Limit));
  EXPECT_EQ(0x11000u, Base);
  EXPECT_EQ(0x12FFFu, Limit);
  bool ReadE0 = false;
  for (const auto &A : Sim.Machine.Bus.Accesses) ReadE0 |= A.Kind == 'M' && !A.Write && A.Address == Bar() + 0xE0;
  EXPECT_TRUE(ReadE0);
  // The BAR is read through PCI Express configuration space before the access.
  ASSERT_FALSE(Sim.Machine.Bus.Accesses.empty());
  EXPECT_EQ('E', Sim.Machine.Bus.Accesses.front().Kind);
  // Bus 0, device 31, function 5, register 0x10, with the device at bit 15 and the function at bit
  // 12, which gives 0xFD010.
  EXPECT_EQ((31u << 15) | (5u << 12) | 0x10u, Sim.Machine.Bus.Accesses.front().Address);

  const size_t At = Mark();
  // Both outputs get a marker value, to see that a refused region number does not write to them.
  Base = Limit = 0x55;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, GetSpiRegion)(16, &Base, &Limit));
  EXPECT_EQ(std::vector<std::string>{"[SPS UPDATE LIB] ERROR: Get SPI region => (Invalid Parameter)"}, LinesFrom(At));
  EXPECT_EQ(0x55u, Base);
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, GetSpiRegion)(1, nullptr, &Limit));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, GetFlashRegion)(1, &Base, nullptr));

  // The ME region, as the initialisation reads it.
  const size_t MeAt = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetMeRegion)(&Base, &Limit));
  EXPECT_EQ(Layout.MeBase, Base);
  // The limit is the last byte of the region: 0x1000 + 0x200000 - 1 is 0x200FFF, as in the log
  // line below.
  EXPECT_EQ(Layout.MeBase + Layout.MeSize - 1, Limit);
  EXPECT_EQ((std::vector<std::string>{"[SPS ME CHIPSET LIB] INFO: ME Region Base  : 0x00001000",
                                      "[SPS ME CHIPSET LIB] INFO: ME Region Limit : 0x00200fff"}),
            LinesFrom(MeAt));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetMeRegion)(&Base, nullptr));
}

TEST_F(SpiChipsetTest, PermissionsComeFromTheDescriptorsMasterSection) {
  sim::ImageParams P;
  // Bit N stands for region N. Bit 0, the descriptor, is set for reading and clear for writing, so
  // the two queries below must differ. Bits above 7 are set in both masks, so a result cut to 8
  // bits would be noticed.
  P.BiosRead = 0xC803;
  P.BiosWrite = 0x4002;
  Boot(P);
  UINT32 Read = 0, Write = 0;
  const size_t At = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetBiosMasterAccess)(&Read, &Write));
  EXPECT_EQ(0xC803u, Read);
  EXPECT_EQ(0x4002u, Write);
  EXPECT_EQ(std::vector<std::string>{"[SPS ME CHIPSET LIB] INFO: BIOS master access permission: Read = 0xc803; Write = 0x4002"},
            LinesFrom(At));
  EXPECT_TRUE(QV_FN(Sim, IsDescriptorBiosReadable)());
  EXPECT_FALSE(QV_FN(Sim, IsDescriptorBiosWritable)());
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetBiosMasterAccess)(nullptr, &Write));
}

// The descriptor and the ME region lack the write bit here as well, but are not expected in the
// map; they have protection calls of their own. Entries carry absolute addresses, that is the ROM
// base plus the flash offset, with an inclusive limit.
TEST_F(SpiChipsetTest, ProtectMapListsTheRegionsTheBiosMayNotWrite) {
  sim::ImageParams P;
  P.ExtraRegions = {{3, 0x201000, 0x1000, nullptr}, {4, 0x202000, 0x2000, nullptr}, {11, 0x300000, 0x20000, nullptr}};
  P.BiosWrite = 0x000A;  // regions 1 and 3
  Boot(P);
  const uint64_t Rom = Sim.Flash.RomBase();
  SPI_PROTECT_MAP_ENTRY Map[20];
  // The fill makes entries that the call did not write recognisable.
  std::memset(Map, 0xEE, sizeof Map);
  UINT8 Count = 2;  // appends after what the caller has
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelBuildProtectRomMap)(Map, &Count));
  std::vector<std::pair<uint64_t, uint64_t>> Got;
  // Count goes in as the number of entries present and comes back as the new total, so the new
  // ones start at index 2.
  for (UINT8 I = 2; I < Count; ++I) {
    // The unary plus yields a plain value, so that gtest's reference parameters do not bind to the
    // struct member itself, which a packed member would not allow.
    EXPECT_EQ(0u, +Map[I].Attribute);
    Got.emplace_back(+Map[I].Base, +Map[I].Limit);
  }
  // Region 4 starts at 0x202000 and is 0x2000 long, so its last byte is 0x203FFF. Region 3 is
  // missing because its write bit is set.
  std::vector<std::pair<uint64_t, uint64_t>> Want = {{Rom + 0x202000, Rom + 0x203FFF}};
#if !QUORVEL_10GBE_SUPPORT
  Want.push_back({Rom + 0x300000, Rom + 0x31FFFF});  // like any other region
#endif
  EXPECT_EQ(Want, Got);
  EXPECT_EQ(0xEEEEEEEEu, +Map[1].Attribute);  // earlier entries untouched

  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelBuildProtectRomMap)(nullptr, &Count));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelBuildProtectRomMap)(Map, nullptr));

  // Without a ROM base nothing is appended.
  sim::FlashImage Broken = sim::ImageBuilder::Build(P);
  // Clearing the signature makes the ROM base lookup fail with EFI_NOT_FOUND, which the map
  // builder passes on.
  PutLe32(&Broken.Bytes[0x10], 0);
  Sim.Flash.Load(Broken);
  Sim.Reboot();
  Count = 0;
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, QuorvelBuildProtectRomMap)(Map, &Count));
  EXPECT_EQ(0u, Count);
}

TEST_F(SpiChipsetTest, DescriptorProtectionTakesTheFirstFreeRange) {
  sim::ImageParams P;
  // Three blocks instead of one give the range a limit field other than zero, so a wrong limit
  // shows up. The ME region has to move up to 0x3000 to make room.
  P.DescriptorSize = 0x3000;
  P.MeBase = 0x3000;
  // Bit 31 is the write protection, the limit field starts at bit 16 and the base field at bit 0.
  // The last block of 0 ... 0x2FFF is 2, hence 0x00020000 plus the top bit.
  const uint32_t V = 0x80020000u;  // region 0 (0 ... 0x2FFF), write-protected
  struct Case {
    const char *What;
    std::vector<uint32_t> Before;
    EFI_STATUS Status;
    std::vector<uint32_t> After;
    bool Writes;
  };
  // A register counts as free only when it is zero: the values 1 to 5 protect nothing against
  // writing, yet are not overwritten. An equal value in a later register also ends the search, so
  // repeated calls do not use up ranges.
  const Case Cases[] = {
      {"all free", {0, 0, 0, 0, 0}, EFI_SUCCESS, {V, 0, 0, 0, 0}, true},
      {"first taken", {0x81000100u, 0, 0, 0, 0}, EFI_SUCCESS, {0x81000100u, V, 0, 0, 0}, true},
      {"already there", {0x81000100u, V, 0, 0, 0}, EFI_SUCCESS, {0x81000100u, V, 0, 0, 0}, false},
      {"all taken", {1, 2, 3, 4, 5}, EFI_NOT_FOUND, {1, 2, 3, 4, 5}, false},
  };
  for (const Case &C : Cases) {
    sim::SimPlatform S;
    S.Flash.Load(sim::ImageBuilder::Build(P));
    ASSERT_EQ(EFI_SUCCESS, S.PowerOn());
    const uint32_t B = S.Flash.Controller.Bar();
    for (unsigned N = 0; N < 5; ++N) S.Machine.Bus.MmioWrite(B + 0x84 + 4 * N, 4, C.Before[N]);
    // Switched on after the registers are prepared, so that those writes do not count as the
    // module's.
    S.Machine.Bus.Trace = true;
    const size_t At = S.Machine.Log.Lines().size();
    EXPECT_EQ(C.Status, QV_FN(S, QuorvelProtectDescriptorRegion)()) << C.What;
    for (unsigned N = 0; N < 5; ++N) EXPECT_EQ(C.After[N], S.Flash.Controller.Register(0x84 + 4 * N)) << C.What << N;
    bool Wrote = false;
    // The upper bound 0x98 is 0x84 plus five registers of 4 bytes.
    for (const auto &A : S.Machine.Bus.Accesses) Wrote |= A.Kind == 'M' && A.Write && A.Address >= B + 0x84 && A.Address < B + 0x98;
    EXPECT_EQ(C.Writes, Wrote) << C.What;
    if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ("[SPS UPDATE LIB] ERROR: Protect Descriptor region => (Not Found)", S.Machine.Log.Lines().back().Text);
    } else {
      EXPECT_EQ(At, S.Machine.Log.Lines().size()) << C.What;
    }
  }

  // A descriptor the BIOS may read and write is left alone.
  P.BiosRead |= 1;
  P.BiosWrite |= 1;
  Boot(P);
  Sim.Machine.Bus.Trace = true;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpiProtectDescriptorRegion)());
  EXPECT_TRUE(RegisterWrites().empty());
  for (unsigned N = 0; N < 5; ++N) EXPECT_EQ(0u, Pr(N));
}

TEST_F(SpiChipsetTest, MeProtectionCoversTheFactoryDefaultAreaUntilTheLock) {
  sim::ImageParams P;
  P.DescriptorSize = 0x3000;
  // With the region at block 3, the base field in the register differs from the block number of
  // the offset alone, so a forgotten region base would be noticed.
  P.MeBase = 0x3000;  // region 2 base field 3
  Boot(P);
  const size_t At = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelProtectMeRegion)(0x1800, 0x1000));
  EXPECT_EQ(0x80040004u, Pr(0));  // base field 4, limit field 4, write-protected
  EXPECT_EQ(std::vector<std::string>{"[SPS ME CHIPSET LIB] INFO: SPS ME Spi Protect ME Region"}, LinesFrom(At));
  // The same range again: found, nothing new.
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, SpiProtectMeRegion)(0x1800, 0x1000));
  EXPECT_EQ(0u, Pr(1));

  const size_t ZeroAt = Mark();
  EXPECT_EQ(EFI_UNSUPPORTED, QV_FN(Sim, QuorvelProtectMeRegion)(0, 0));
  EXPECT_EQ((std::vector<std::string>{"[SPS ME CHIPSET LIB] ERROR: ME region size is 0, unsupported!",
                                      "[SPS UPDATE LIB] ERROR: Protect ME region => (Unsupported)"}),
            LinesFrom(ZeroAt));

  // Locked: refused before anything else, whatever the size.
  Sim.Machine.Bus.MmioWrite(Bar() + 0x04, 4, 0x8000);
  ASSERT_TRUE(Sim.Flash.Controller.Locked());
  Sim.Machine.Bus.Trace = true;
  // Size 0 alone would give EFI_UNSUPPORTED, so getting EFI_ACCESS_DENIED for it proves that the
  // lock is checked before the size.
  for (UINT32 Size : {0u, 0x1000u}) {
    const size_t LockAt = Mark();
    EXPECT_EQ(EFI_ACCESS_DENIED, QV_FN(Sim, QuorvelProtectMeRegion)(0x8000, Size));
    EXPECT_EQ((std::vector<std::string>{"[SPS ME CHIPSET LIB] ERROR: SPI has been locked - Access Denied!",
                                        "[SPS UPDATE LIB] ERROR: Protect ME region => (Access Denied)"}),
              LinesFrom(LockAt));
  }
  EXPECT_TRUE(RegisterWrites().empty());
  EXPECT_EQ(0u, Pr(1));
}

// The ME region of the default layout runs from block 1 to block 0x200. A
// range the register cannot hold, or one that leaves the region, is refused
// with nothing written; the last block of the region is still accepted.
TEST_F(SpiChipsetTest, MeProtectionRefusesARangeOutsideTheMeRegion) {
  Boot({});
  // The offsets and sizes below are chosen for exactly this region, so a changed default layout
  // must stop the test here.
  ASSERT_EQ(0x1000u, Layout.MeBase);
  ASSERT_EQ(0x200000u, Layout.MeSize);
  struct Case {
    const char *What;
    UINT32 Offset, Size;
  };
  // Offset 0x08000000 is block 0x8000, which needs 16 bits. Offset 0x07FFE000 plus the region base
  // is block 0x7FFF, the largest the field can hold, but far past block 0x200. Size 0xFFFFFFFF
  // added to base 0x1000 exceeds 32 bits, so an end computed in 32 bits would look small. The last
  // two cases both end at 0x200001, one byte too far.
  const Case Refused[] = {
      {"base beyond 15 bits", 0x08000000, 0x1000},
      {"base in 15 bits, past the region", 0x07FFE000, 0x1000},
      {"end wraps", 0, 0xFFFFFFFF},
      {"one byte past the region", 0, 0x200001},
      {"from the last block on, past the region", 0x1FF000, 0x1001},
  };
  Sim.Machine.Bus.Trace = true;
  for (const Case &C : Refused) {
    SCOPED_TRACE(C.What);
    const size_t At = Mark();
    EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelProtectMeRegion)(C.Offset, C.Size));
    EXPECT_EQ((std::vector<std::string>{
                  host::FormatPrint("[SPS ME CHIPSET LIB] ERROR: Protect range (offset 0x%x, size 0x%x) lies outside "
                                    "the ME region, unsupported!",
                                    C.Offset, C.Size),
                  "[SPS UPDATE LIB] ERROR: Protect ME region => (Invalid Parameter)"}),
              LinesFrom(At));
  }
  EXPECT_TRUE(RegisterWrites().empty());
  for (unsigned N = 0; N < 5; ++N) EXPECT_EQ(0u, Pr(N));

  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelProtectMeRegion)(0, 0x200000));  // the whole region
  // Base field 1 and limit field 0x200, that is 0x1000 ... 0x200FFF.
  EXPECT_EQ(0x82000001u, Pr(0));
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelProtectMeRegion)(0x1FF000, 0x1000));  // its last block
  // This block is already covered by range 0 but still takes range 1: the search looks for an
  // equal register value, not for coverage.
  EXPECT_EQ(0x82000200u, Pr(1));
  for (unsigned N = 0; N < 5; ++N) EXPECT_EQ(0u, Pr(N) & 0x8000u) << N;  // never read-protected
}

// A region-2 register whose base lies above its limit holds no ME region:
// there is nothing to protect.
TEST_F(SpiChipsetTest, MeProtectionWithoutAnMeRegionIsRefused) {
  Boot({}, [](std::vector<uint8_t> &B) { PutLe32(B.data() + 0x40 + 4 * 2, 0x00010005u); });
  // The patched record has base field 5 and limit field 1, so the region would run from 0x5000 to
  // 0x1FFF. The requested offset and size would be fine in the default region.
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelProtectMeRegion)(0, 0x1000));
  for (unsigned N = 0; N < 5; ++N) EXPECT_EQ(0u, Pr(N));
}

// The descriptor call does not refuse a locked controller up front as the ME call does. It finds
// range 0 free, and the failure shows in the register not holding the value afterwards. That value
// is 0x80000000, since the default descriptor is block 0 alone and both fields are zero.
TEST_F(SpiChipsetTest, DescriptorProtectionOnALockedControllerIsNotReportedAsDone) {
  Boot({});
  Sim.Machine.Bus.MmioWrite(Bar() + 0x04, 4, 0x8000);
  const size_t At = Mark();
  EXPECT_EQ(EFI_ACCESS_DENIED, QV_FN(Sim, QuorvelProtectDescriptorRegion)());
  EXPECT_EQ(0u, Pr(0));
  EXPECT_EQ((std::vector<std::string>{"[SPS ME CHIPSET LIB] ERROR: Protected Range 0 did not take 0x80000000 - Access Denied!",
                                      "[SPS UPDATE LIB] ERROR: Protect Descriptor region => (Access Denied)"}),
            LinesFrom(At));
}

} // namespace
