// The 10GbE region on the simulated board: the bank restore and the
// board-data protect ranges at start-up, the header and checksum repair at
// Finish, a whole update through the platform's flash-update caller, and a
// module built without 10GbE support.
#include <FlashUpdateCaller.h>
#include <ImageBuilder.h>
#include <Library/Sps10GbeLib.h>
#include <Quorvel10Gbe.h>
#include <QuorvelContext.h>
#include <SimPlatform.h>
#include <TenGbeNvm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sim::FirmwareBlockService;
using sim::TenGbeNvm;
using sim::TenGbeParams;

#define SKIP_WITHOUT_10GBE()                                                   \
  do {                                                                         \
    if (!QUORVEL_10GBE_SUPPORT) GTEST_SKIP() << "built without 10GbE support"; \
  } while (0)

constexpr uint32_t kGbeBase = 0x300000;
constexpr uint32_t kBank = 0x10000;
constexpr const char *kWholeRegionLine =
    "[SMM QUORVEL] ERROR: 10 GBE board data not found, the whole 10 GBE region is protected.";

/// An 8 MB board: descriptor, ME region, region 11 at 3 MB, 1 MB BIOS region.
sim::ImageParams Board(const TenGbeParams &Nvm, uint32_t Seed = 1) {
  sim::ImageParams P;
  P.Components = {0x800000};
  P.BiosSize = 0x100000;
  P.ContentSeed = Seed;
  P.ExtraRegions.push_back(TenGbeNvm::Region(kGbeBase, Nvm));
  return P;
}

class TenGbeRegion : public ::testing::Test {
protected:
  std::unique_ptr<sim::SimPlatform> Owner;
  sim::SimPlatform *Sim = nullptr;
  TenGbeParams Nvm;
  sim::FlashImage Current;

  /// A fresh platform with the image of P in its flash, powered on.
  void Boot(const sim::ImageParams &P, const std::function<void(sim::SimPlatform &)> &BeforePowerOn = {}) {
    Owner.reset();
    Owner = std::make_unique<sim::SimPlatform>();
    Sim = Owner.get();
    Current = sim::ImageBuilder::Build(P);
    Sim->Flash.Load(Current);
    if (BeforePowerOn) BeforePowerOn(*Sim);
    ASSERT_EQ(EFI_SUCCESS, Sim->PowerOn());
  }
  void Boot() { Boot(Board(Nvm)); }

  SMM_QUORVEL_SUPPORT_PROTOCOL *Service() { return Sim->QuorvelProtocol(); }
  uint64_t GbeAddress() { return Sim->Flash.RomBase() + kGbeBase; }
  const uint8_t *Flash(uint32_t Offset) { return Sim->Flash.Chip.Bytes().data() + Offset; }
  const uint8_t *Bank(int N) { return Flash(kGbeBase + N * kBank); }
  std::vector<uint8_t> BoardData(int N = 0) { return TenGbeNvm::Extract(Bank(N), TenGbeNvm::BoardRanges(Nvm)); }

  std::vector<SPI_PROTECT_MAP_ENTRY> Map() {
    UINT64 Count = 0;
    EXPECT_EQ(EFI_SUCCESS, Service()->GetProtectMap(Service(), nullptr, &Count));
    std::vector<SPI_PROTECT_MAP_ENTRY> M(Count);
    if (Count != 0) {
      EXPECT_EQ(EFI_SUCCESS, Service()->GetProtectMap(Service(), M.data(), &Count));
    }
    return M;
  }
  /// Entries of the map inside region 11.
  std::vector<std::pair<uint64_t, uint64_t>> GbeEntries() {
    std::vector<std::pair<uint64_t, uint64_t>> Out;
    for (const SPI_PROTECT_MAP_ENTRY &E : Map()) {
      const uint64_t Base = E.Base, Limit = E.Limit;
      if (Base >= GbeAddress() && Limit < GbeAddress() + Nvm.RegionSize) Out.emplace_back(Base, Limit);
    }
    return Out;
  }
  std::vector<std::pair<uint64_t, uint64_t>> WholeRegionEntry() {
    return {{GbeAddress(), GbeAddress() + Nvm.RegionSize - 1}};
  }
  /// The board ranges of the first bank, then the same ranges in the second
  /// (the fixture's second bank is a copy of the first).
  std::vector<std::pair<uint64_t, uint64_t>> WantedBoardEntries() {
    std::vector<std::pair<uint64_t, uint64_t>> Out;
    for (uint64_t At : {GbeAddress(), GbeAddress() + kBank})
      for (const sim::TenGbeRange &R : TenGbeNvm::BoardRanges(Nvm)) Out.emplace_back(At + R.Offset, At + R.Offset + R.Length - 1);
    return Out;
  }
  /// Firmware-block service calls inside region 11 since power-on, per member.
  uint64_t GbeCalls(FirmwareBlockService::Op Member) {
    uint64_t N = 0;
    for (const auto &C : Sim->Flash.Service.History())
      if (C.Member == Member && C.Address >= GbeAddress() && C.Address < GbeAddress() + Nvm.RegionSize) ++N;
    return N;
  }
  uint64_t GbeChanges() { return GbeCalls(FirmwareBlockService::Op::Erase) + GbeCalls(FirmwareBlockService::Op::Write); }
  uint32_t Erases(uint32_t Offset) { return Sim->Flash.Chip.EraseCount((kGbeBase + Offset) / 0x1000); }
  uint32_t Programs(uint32_t Offset) { return Sim->Flash.Chip.ProgramCount((kGbeBase + Offset) / 0x1000); }
  bool Logged(const std::string &Line) { return Sim->Machine.Log.Count(Line) != 0; }
};

TEST_F(TenGbeRegion, ValidFirstBankIsLeftAloneAndItsBoardDataProtected) {
  SKIP_WITHOUT_10GBE();
  Boot();
  EXPECT_EQ(0xFFFF0249u, TenGbeNvm::Header(Bank(0)));
  EXPECT_EQ(0u, GbeChanges());
  EXPECT_EQ(GbeAddress(), QV_VAR(*Sim, mGbeRegionBase));
  EXPECT_EQ(GbeAddress() + Nvm.RegionSize - 1, QV_VAR(*Sim, mGbeRegionLimit));
  EXPECT_EQ(TRUE, QV_VAR(*Sim, mGbeMacValid));
  EXPECT_EQ(TRUE, QV_VAR(*Sim, mGbeFixPending));

  // The twelve board ranges of each bank, after the region entries and before the factory-default entry.
  const std::vector<SPI_PROTECT_MAP_ENTRY> M = Map();
  ASSERT_EQ(25u, M.size());
  EXPECT_EQ(WantedBoardEntries(), GbeEntries());
  for (size_t I = 0; I < 24; ++I) EXPECT_EQ(0u, +M[I].Attribute);
  EXPECT_EQ(1u, +M[24].Attribute);
  EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: Number of temp protect rom map = 0x18"));
  EXPECT_FALSE(Sim->Machine.Log.Contains("10 GBE MAC address failed"));
}

TEST_F(TenGbeRegion, BoardRangesFollowTheBoardData) {
  SKIP_WITHOUT_10GBE();
  Nvm.Areas = {0x0800, 0x1C00, 0x5000, 0x9000, 0xC000, 0xF000};
  Nvm.PciePointer = 0x0300;
  Nvm.BoardPointer = 0x0090;
  Boot();
  EXPECT_EQ(WantedBoardEntries(), GbeEntries());
}

// The second bank's board data are protected too, found from its own words;
// a second bank that is no X722 image gets the first bank's ranges.
TEST_F(TenGbeRegion, SecondBankBoardDataAreProtectedFromItsOwnWordsOrTheFirstBanks) {
  SKIP_WITHOUT_10GBE();
  TenGbeParams Moved, OtherDevice;
  Moved.Areas = {0x0800, 0x1C00, 0x5000, 0x9000, 0xC000, 0xF000};
  Moved.PciePointer = 0x0300;
  Moved.BoardPointer = 0x0090;
  OtherDevice.DeviceId = 0x1572;
  struct Case {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> SecondBank;  ///< changes the second bank's 64 KB
    std::vector<sim::TenGbeRange> Want;                      ///< its ranges, as offsets in the bank
    bool FromFirst;
  };
  auto From = [](const TenGbeParams &P) {
    return [P](std::vector<uint8_t> &B) {
      const std::vector<uint8_t> Other = TenGbeNvm::Build(P);
      std::copy_n(Other.begin() + kBank, kBank, B.begin());
    };
  };
  const Case Cases[] = {
      {"a copy of the first bank", [](std::vector<uint8_t> &) {}, TenGbeNvm::BoardRanges(Nvm), false},
      {"its own layout", From(Moved), TenGbeNvm::BoardRanges(Moved), false},
      {"no X722 image", From(OtherDevice), TenGbeNvm::BoardRanges(Nvm), true},
      {"first block erased", [](std::vector<uint8_t> &B) { std::fill_n(B.begin(), 0x1000, 0xFF); },
       TenGbeNvm::BoardRanges(Nvm), true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Nvm = {};
    sim::ImageParams P = Board(Nvm);
    std::vector<uint8_t> Region = TenGbeNvm::Build(Nvm), Second(Region.begin() + kBank, Region.begin() + 2 * kBank);
    C.SecondBank(Second);
    std::copy(Second.begin(), Second.end(), Region.begin() + kBank);
    P.ExtraRegions.back().Fill = [Region](uint8_t *Out, size_t Size) { std::copy_n(Region.begin(), std::min(Size, Region.size()), Out); };
    Boot(P);
    std::vector<std::pair<uint64_t, uint64_t>> Want;
    for (const sim::TenGbeRange &R : TenGbeNvm::BoardRanges(Nvm))
      Want.emplace_back(GbeAddress() + R.Offset, GbeAddress() + R.Offset + R.Length - 1);
    for (const sim::TenGbeRange &R : C.Want)
      Want.emplace_back(GbeAddress() + kBank + R.Offset, GbeAddress() + kBank + R.Offset + R.Length - 1);
    EXPECT_EQ(Want, GbeEntries());
    EXPECT_EQ(C.FromFirst, Logged("[SMM QUORVEL] INFO: No board data found in the second 64KB of 10 GBE region, the first 64KB's ranges are protected there."));
    EXPECT_EQ(TRUE, QV_VAR(*Sim, mGbeMacValid));
    EXPECT_EQ(TRUE, QV_VAR(*Sim, mGbeFixPending));
    EXPECT_EQ(0u, GbeChanges());
  }
}

// A first bank that lost its header is rebuilt from the second, block by
// block; the next boot finds it valid and writes nothing.
TEST_F(TenGbeRegion, FirstBankWithoutHeaderIsRestoredFromTheSecond) {
  SKIP_WITHOUT_10GBE();
  for (bool WholeBankErased : {false, true}) {
    SCOPED_TRACE(WholeBankErased ? "first bank erased" : "header erased");
    Nvm = {};
    Nvm.FirstBankHeader = 0xFFFFFFFF;
    Nvm.EraseFirstBank = WholeBankErased;
    Boot();
    EXPECT_EQ(0, std::memcmp(Bank(0), Bank(1), kBank));
    EXPECT_EQ(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Bank(0)));

    // 16 erase/write pairs of 4 KB, in order, over the first bank only.
    std::vector<std::pair<FirmwareBlockService::Op, uint64_t>> Got, Want;
    for (const auto &C : Sim->Flash.Service.History())
      if (C.Member != FirmwareBlockService::Op::Read) Got.emplace_back(C.Member, C.Address);
    for (uint64_t B = 0; B < 16; ++B) {
      Want.emplace_back(FirmwareBlockService::Op::Erase, GbeAddress() + B * 0x1000);
      Want.emplace_back(FirmwareBlockService::Op::Write, GbeAddress() + B * 0x1000);
    }
    EXPECT_EQ(Want, Got);
    for (uint32_t B = 0; B < 32; ++B) {
      EXPECT_EQ(B < 16 ? 1u : 0u, Erases(B * 0x1000)) << B;
      EXPECT_EQ(B < 16 ? 1u : 0u, Programs(B * 0x1000)) << B;
    }
    EXPECT_EQ(0u, Sim->Flash.Chip.ProgramsOverUnerased());
    EXPECT_EQ(WantedBoardEntries(), GbeEntries());

    ASSERT_EQ(EFI_SUCCESS, Sim->Reboot());
    EXPECT_EQ(0u, GbeChanges());
  }
}

// Nothing valid to restore from: the first bank is kept as it is, and the
// region is protected whole.
TEST_F(TenGbeRegion, InvalidSecondBankIsNotCopiedOverTheFirst) {
  SKIP_WITHOUT_10GBE();
  Nvm.FirstBankHeader = 0xFFFFFFFF;
  Nvm.SecondBankHeader = 0xFFFFFFFF;
  Boot();
  EXPECT_EQ(0, std::memcmp(Current.Bytes.data() + kGbeBase, Bank(0), 2 * kBank));
  EXPECT_EQ(0u, GbeChanges());
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: The second 64KB of 10 GBE region is not valid either, nothing restored."));
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Sync the second 64KB to the first 64KB failed!"));
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Get 10 GBE MAC address failed. (Volume Corrupt)"));
  EXPECT_EQ(1u, Sim->Machine.Log.Count(kWholeRegionLine));
  EXPECT_EQ(WholeRegionEntry(), GbeEntries());
  EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeMacValid));
  EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeFixPending));
}

// A region the BIOS may not read or write is one protect-map entry and is
// never touched, neither at start-up nor at Finish.
TEST_F(TenGbeRegion, RegionTheBiosCannotHandleIsProtectedWholeAndNeverTouched) {
  SKIP_WITHOUT_10GBE();
  struct Case {
    const char *What;
    uint16_t Read, Write;
  };
  for (const Case &C : {Case{"no write access", 0x081B, 0x001A}, Case{"no read access", 0x001B, 0x081A}}) {
    SCOPED_TRACE(C.What);
    Nvm.FirstBankHeader = 0xFFFFFFFF;  // would be restored if the region were touched
    sim::ImageParams P = Board(Nvm);
    P.BiosRead = C.Read;
    P.BiosWrite = C.Write;
    Boot(P);
    EXPECT_EQ(WholeRegionEntry(), GbeEntries());
    EXPECT_EQ(2u, Map().size());  // and the factory-default entry
    EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Get 10 GBE MAC address failed. (Access Denied)"));
    EXPECT_FALSE(Logged(kWholeRegionLine));  // the BIOS's permissions are the reason here
    EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeFixPending));

    ASSERT_EQ(EFI_SUCCESS, Service()->Finish(Service()));
    EXPECT_EQ(0u, GbeCalls(FirmwareBlockService::Op::Read));
    EXPECT_EQ(0u, GbeChanges());
    EXPECT_EQ(0u, Sim->Flash.Chip.RefusedOperations());
    EXPECT_EQ(0, std::memcmp(Current.Bytes.data() + kGbeBase, Bank(0), Nvm.RegionSize));
  }
}

// A region 11 that shares blocks with another region (the descriptor's
// table says both own them) is protected whole and never touched: the bank
// restore would erase and rewrite blocks of the other region.
TEST_F(TenGbeRegion, RegionInsideAnotherRegionIsProtectedWholeAndNeverTouched) {
  SKIP_WITHOUT_10GBE();
  struct Case {
    const char *What;
    uint32_t Register, Value;  ///< the other region's register, made to cover region 11
    const char *Line;
  } Cases[] = {
      {"inside the BIOS region", 0x58, (0x7FFu << 16) | 0x200u,
       "[SMM QUORVEL] ERROR: 10 GBE region overlaps flash region 1, the whole 10 GBE region is protected and left as it is."},
      {"over the first block of region 4", 0x64, (0x310u << 16) | 0x310u,
       "[SMM QUORVEL] ERROR: 10 GBE region overlaps flash region 4, the whole 10 GBE region is protected and left as it is."},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Nvm = {};
    Nvm.FirstBankHeader = 0xFFFFFFFF;  // would be restored if the region were touched
    Owner = std::make_unique<sim::SimPlatform>();
    Sim = Owner.get();
    Current = sim::ImageBuilder::Build(Board(Nvm));
    Sim->Flash.Load(Current);
    Sim->StartModuleOnPowerOn = false;
    Sim->PowerOn();
    Sim->Flash.Controller.ForceRegister(C.Register, C.Value);
    ASSERT_EQ(EFI_SUCCESS, Sim->StartModule());
    EXPECT_EQ(WholeRegionEntry(), GbeEntries());
    EXPECT_EQ(1u, Sim->Machine.Log.Count(C.Line));
    EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeFixPending));
    EXPECT_EQ(0u, GbeChanges());

    Service()->Finish(Service());
    EXPECT_EQ(0u, GbeChanges());
    EXPECT_EQ(0u, Sim->Flash.Chip.Erases());
    EXPECT_EQ(0, std::memcmp(Current.Bytes.data() + kGbeBase, Bank(0), Nvm.RegionSize));
  }
}

// Whatever stands in the way of finding the board data, the region is one
// protect-map entry and neither start-up nor Finish changes it.
TEST_F(TenGbeRegion, RegionWhoseBoardDataCannotBeFoundIsProtectedWhole) {
  SKIP_WITHOUT_10GBE();
  struct Case {
    const char *What;
    TenGbeParams Nvm;
    std::function<void(sim::SimPlatform &)> BeforePowerOn;
    const char *Line;
  };
  TenGbeParams OtherDevice, BadPcie, BadBoard, Small, NoBank, Lost, PastEnd2, PastEnd3, PastEnd1, OverHeader, OverChecksum;
  OtherDevice.DeviceId = 0x1572;
  BadPcie.FirstBankWords = {{0x48, 0x7FF9}};
  BadBoard.FirstBankWords = {{0x07, 0xF000}};
  // Areas that start inside the bank and run past its end (J = 0x200, P = 0x120).
  PastEnd2.FirstBankWords = {{0x200 + 11, 0x7FFC}, {0x200 + 12, 0}};  // 16 bytes at 0xFFF8
  PastEnd3.FirstBankWords = {{0x200 + 13, 0x7FFC}, {0x200 + 14, 0}};  // 2 bytes at 0xFFF8, 0xFFFC, 0x10000, 0x10004
  PastEnd1.FirstBankWords = {{0x120 + 0x18, uint16_t(0x7FF8 - 1 - (0x120 + 0x18))}};  // 6 bytes at 0xFFF0 ... 0x10008
  // Areas over the words Finish rewrites: the header words, the checksum word (0x7E).
  OverHeader.FirstBankWords = {{0x200 + 11, 0}, {0x200 + 12, 0}};      // area 2: 16 bytes at 0
  OverChecksum.FirstBankWords = {{0x200 + 13, 0x3B}, {0x200 + 14, 0}};  // area 3: 0x76, 0x7A, 0x7E, 0x82
  Small.RegionSize = 0x10000;
  NoBank.FirstBankHeader = NoBank.SecondBankHeader = 0xFFFFFFFF;
  Lost.FirstBankHeader = 0xFFFFFFFF;
  auto FailReads = [](sim::SimPlatform &S) { S.Flash.Service.FailNext(FirmwareBlockService::Op::Read, 100); };
  auto FailErases = [](sim::SimPlatform &S) { S.Flash.Service.FailNext(FirmwareBlockService::Op::Erase, 100); };
  const Case Cases[] = {
      {"other device", OtherDevice, {}, "[SMM QUORVEL] ERROR: Get 10 GBE MAC address failed. (Unsupported)"},
      {"device pointer outside the bank", BadPcie, {}, "[SMM QUORVEL] ERROR: Get 10 GBE MAC failed! (Volume Corrupt)"},
      {"board pointer outside the bank", BadBoard, {}, "[SPS UPDATE LIB] ERROR: 10 GBE word index 0xf00b is outside the first 64KB"},
      {"area 2 past the bank end", PastEnd2, {}, "[SPS UPDATE LIB] ERROR: 10 GBE board data at 0xfff8 (0x10 bytes) run past the first 64KB"},
      {"area 3 past the bank end", PastEnd3, {}, "[SPS UPDATE LIB] ERROR: 10 GBE board data at 0xfff8 (0xe bytes) run past the first 64KB"},
      {"area 1 past the bank end", PastEnd1, {}, "[SPS UPDATE LIB] ERROR: 10 GBE board data at 0xfff0 (0x1e bytes) run past the first 64KB"},
      {"area 2 over the header words", OverHeader, {}, "[SPS UPDATE LIB] ERROR: 10 GBE board data at 0x0 (0x10 bytes) cover the header or the checksum word"},
      {"area 3 over the checksum word", OverChecksum, {}, "[SPS UPDATE LIB] ERROR: 10 GBE board data at 0x76 (0xe bytes) cover the header or the checksum word"},
      {"one bank only", Small, {}, "[SMM QUORVEL] ERROR: 10 GBE region is smaller than two 64KB banks (0x10000 bytes)"},
      {"no bank to restore from", NoBank, {}, "[SMM QUORVEL] ERROR: Sync the second 64KB to the first 64KB failed!"},
      {"read failure", Nvm, FailReads, "[SMM QUORVEL] ERROR: Read 10 GBE region failed. (Device Error)"},
      {"erase failure in the restore", Lost, FailErases, "[SMM QUORVEL] ERROR: Erase 10 GBE region failed. (Device Error)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Nvm = C.Nvm;
    Boot(Board(Nvm), C.BeforePowerOn);
    EXPECT_TRUE(Logged(C.Line));
    EXPECT_EQ(1u, Sim->Machine.Log.Count(kWholeRegionLine));
    EXPECT_EQ(WholeRegionEntry(), GbeEntries());
    EXPECT_EQ(2u, Map().size());  // and the factory-default entry
    EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeMacValid));
    EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeFixPending));
    EXPECT_EQ(0u, GbeCalls(FirmwareBlockService::Op::Write));
    Sim->Flash.Service.ClearHistory();
    ASSERT_EQ(EFI_SUCCESS, Service()->Finish(Service()));
    EXPECT_EQ(0u, GbeChanges());
    EXPECT_EQ(0, std::memcmp(Current.Bytes.data() + kGbeBase, Bank(0), Nvm.RegionSize));
  }

  // No region 11 at all: nothing to protect.
  Nvm = {};
  sim::ImageParams P = Board(Nvm);
  P.ExtraRegions.clear();
  Boot(P);
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Get 10 GBE MAC address failed. (Not Found)"));
  EXPECT_FALSE(Logged(kWholeRegionLine));
  EXPECT_EQ(1u, Map().size());
  EXPECT_EQ(0u, QV_VAR(*Sim, mGbeRegionBase));
  EXPECT_EQ(0u, QV_VAR(*Sim, mGbeRegionLimit));
  ASSERT_EQ(EFI_SUCCESS, Service()->Finish(Service()));
  EXPECT_EQ(0u, Sim->Flash.Chip.Erases());
}

TEST_F(TenGbeRegion, FlashFailureAtStartUpIsReportedAndLeavesTheRestOfTheMap) {
  SKIP_WITHOUT_10GBE();
  Nvm.FirstBankHeader = 0xFFFFFFFF;
  Boot(Board(Nvm), [](sim::SimPlatform &S) { S.Flash.Service.FailNext(FirmwareBlockService::Op::Erase, 100); });
  EXPECT_EQ(100u, Sim->Flash.Service.Calls(FirmwareBlockService::Op::Erase));
  EXPECT_EQ(0u, Sim->Flash.Service.Calls(FirmwareBlockService::Op::Write));
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Erase 10 GBE region failed. (Device Error)"));
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Get 10 GBE MAC address failed. (Device Error)"));
  EXPECT_EQ(WholeRegionEntry(), GbeEntries());
  EXPECT_EQ(2u, Map().size());
}

// Finish puts back what the caller's writes broke: the header words and the
// checksum over the board data as they now are.
TEST_F(TenGbeRegion, FinishRestoresHeaderAndChecksum) {
  SKIP_WITHOUT_10GBE();
  struct Case {
    const char *What;
    bool LoseHeader;
    bool ChangeBoardData;
    uint32_t FirstBlockErases;
  };
  const Case Cases[] = {
      {"header lost", true, false, 2},  // once for the header, once for the checksum
      {"board data changed", false, true, 1},
      {"both", true, true, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Nvm = {};
    Boot();
    if (C.LoseHeader) Sim->Flash.Chip.Poke(kGbeBase, {0xFF, 0xFF, 0xFF, 0xFF});
    if (C.ChangeBoardData) Sim->Flash.Chip.Poke(kGbeBase + Nvm.Areas[0], {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    const std::vector<uint8_t> Board = BoardData();
    ASSERT_NE(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Bank(0)));
    Sim->Flash.Chip.ResetCounters();

    ASSERT_EQ(EFI_SUCCESS, Service()->Finish(Service()));
    EXPECT_EQ(0xFFFF0249u, TenGbeNvm::Header(Bank(0)));
    EXPECT_EQ(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Bank(0)));
    EXPECT_EQ(Board, BoardData());
    EXPECT_EQ(C.FirstBlockErases, Erases(0));
    EXPECT_EQ(C.FirstBlockErases, Sim->Flash.Chip.Erases());  // nothing beyond the first block
    EXPECT_EQ(0u, Sim->Flash.Chip.ProgramsOverUnerased());
    EXPECT_FALSE(Sim->Machine.Log.Contains("failed!"));
  }
}

// A consistent region still has its checksum block erased and written once
// (the header is left alone); the bytes come out as they were.
TEST_F(TenGbeRegion, FinishRewritesTheChecksumBlockOfAConsistentRegion) {
  SKIP_WITHOUT_10GBE();
  Boot();
  Sim->Flash.Service.ClearHistory();
  Sim->Flash.Chip.ResetCounters();
  ASSERT_EQ(EFI_SUCCESS, Service()->Finish(Service()));
  std::vector<std::pair<FirmwareBlockService::Op, uint64_t>> Got;
  for (const auto &C : Sim->Flash.Service.History())
    if (C.Address >= GbeAddress() && C.Address < GbeAddress() + Nvm.RegionSize) Got.emplace_back(C.Member, C.Address);
  const std::vector<std::pair<FirmwareBlockService::Op, uint64_t>> Want = {
      {FirmwareBlockService::Op::Read, GbeAddress()},   // the header block
      {FirmwareBlockService::Op::Read, GbeAddress()},   // the first bank
      {FirmwareBlockService::Op::Erase, GbeAddress()},  // the checksum block
      {FirmwareBlockService::Op::Write, GbeAddress()}};
  EXPECT_EQ(Want, Got);
  EXPECT_EQ(1u, Erases(0));
  EXPECT_EQ(1u, Programs(0));
  EXPECT_EQ(1u, Sim->Flash.Chip.Erases());
  EXPECT_FALSE(Sim->Machine.Log.Contains("up to date"));
  EXPECT_EQ(0, std::memcmp(Current.Bytes.data() + kGbeBase, Bank(0), Nvm.RegionSize));
}

// The repairs are best effort: their failures are logged and the ME is still
// reset, but Finish reports them. A checksum is never computed from a first
// block that a failed header repair may have left erased.
TEST_F(TenGbeRegion, FinishReportsRepairFailuresAndStillResetsTheMe) {
  SKIP_WITHOUT_10GBE();
  using Op = FirmwareBlockService::Op;
  const char *OverrideFailed = "[SMM QUORVEL] ERROR: Override NVM control word1 and RO command version failed!";
  const char *ChecksumFailed = "[SMM QUORVEL] INFO: Calculate 10GBE software checksum failed!";
  struct Case {
    const char *What;
    bool LoseHeader;
    Op Member;
    unsigned After;  ///< good calls of the member before it fails
    const char *Line;
    bool ChecksumRuns;
    uint32_t FirstBlockErases;
  };
  const Case Cases[] = {
      {"header repair: erase fails", true, Op::Erase, 0, "[SMM QUORVEL] ERROR: Erase 10 GBE region failed. (Device Error)", false, 0},
      {"header repair: write fails after the erase", true, Op::Write, 0,
       "[SMM QUORVEL] ERROR: Write 10 GBE region failed. (Device Error)", false, 1},
      {"header repair: read fails", true, Op::Read, 0, "[SMM QUORVEL] ERROR: Read 10 GBE region failed. (Device Error)", false, 0},
      {"checksum: bank read fails", false, Op::Read, 1, "[SMM QUORVEL] ERROR: Read 10 GBE region failed. (Device Error)", true, 0},
      {"checksum: erase fails", false, Op::Erase, 0,
       "[SMM QUORVEL] ERROR: Erase the first 4KB of 10 GBE region failed. (Device Error)", true, 0},
      {"checksum: write fails after the erase", false, Op::Write, 0,
       "[SMM QUORVEL] ERROR: Write buffer to the first 4KB of 10 GBE region failed. (Device Error)", true, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Nvm = {};
    Boot();
    if (C.LoseHeader) Sim->Flash.Chip.Poke(kGbeBase, {0xFF, 0xFF, 0xFF, 0xFF});
    Sim->Flash.Chip.ResetCounters();
    Sim->Flash.Service.FailNext(C.Member, 1000, EFI_DEVICE_ERROR, C.After);
    Sim->Machine.Log.Clear();
    EXPECT_EQ(EFI_DEVICE_ERROR, Service()->Finish(Service()));
    EXPECT_TRUE(Logged(C.Line)) << C.Line;
    EXPECT_EQ(C.LoseHeader, Logged(OverrideFailed));
    EXPECT_EQ(C.ChecksumRuns, Logged(ChecksumFailed));
    EXPECT_EQ(C.FirstBlockErases, Erases(0));
    EXPECT_EQ(C.FirstBlockErases, Sim->Flash.Chip.Erases());
    EXPECT_EQ(1u, Sim->Me.Firmware.Count(sim::MkhiCommand::HmrfpoMeReset));
    EXPECT_TRUE(Logged("[SMM QUORVEL] INFO: SPS ME HMRFPO_MERESET Status => (Success)"));
    EXPECT_EQ(0u, Sim->Flash.Chip.ProgramsOverUnerased());
  }
}

TEST_F(TenGbeRegion, RepairBuffersAreReleasedAlsoWhenAllocationFails) {
  SKIP_WITHOUT_10GBE();
  Boot();
  auto &Pool = Sim->Machine.SmmPool;
  const size_t Before = Pool.OutstandingBlocks();
  Pool.FailAllocation(2);  // the 4 KB block after the 64 KB bank
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, QV_FN(*Sim, QuorvelUpdate10GbeChecksum)());
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Allocate Buffer failed!"));
  Pool.FailAllocation(1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, QV_FN(*Sim, QuorvelUpdate10GbeChecksum)());
  EXPECT_TRUE(Logged("[SMM QUORVEL] ERROR: Allocate Buffer for the first 64KB of 10 GBE region failed!"));
  Pool.FailAllocation(1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, QV_FN(*Sim, QuorvelOverride10GbeControlWord)());
  EXPECT_EQ(EFI_SUCCESS, QV_FN(*Sim, QuorvelOverride10GbeControlWord)());
  EXPECT_EQ(EFI_SUCCESS, QV_FN(*Sim, QuorvelUpdate10GbeChecksum)());
  EXPECT_EQ(Before, Pool.OutstandingBlocks());
  EXPECT_EQ(2u, GbeChanges());  // the checksum block, once
}

// Update re-arms the Finish repair for a range over the region, but only
// while the board data could be read at start-up.
TEST_F(TenGbeRegion, UpdateOverTheRegionArmsTheRepairOnlyWithValidData) {
  SKIP_WITHOUT_10GBE();
  Boot();
  BOOLEAN &Pending = QV_VAR(*Sim, mGbeFixPending);
  Pending = FALSE;
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), GbeAddress() - 0x1000, 0x1000));  // ends just before
  EXPECT_EQ(FALSE, Pending);
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), GbeAddress() + Nvm.RegionSize - 1, 0x1000));
  EXPECT_EQ(TRUE, Pending);

  Nvm.DeviceId = 0x1572;
  Boot();
  EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeFixPending));
  EXPECT_EQ(EFI_SUCCESS, Service()->Update(Service(), GbeAddress(), 0x1000));
  EXPECT_EQ(FALSE, QV_VAR(*Sim, mGbeFixPending));
}

// A whole update through the platform's caller, 4 KB at a time: the caller
// writes the new image's region 11 except the blocks that hold board data;
// Finish makes the mix consistent again.
TEST_F(TenGbeRegion, UpdateThroughTheCallerKeepsTheBoardData) {
  SKIP_WITHOUT_10GBE();
  for (bool NewHeaderLost : {false, true}) {
    SCOPED_TRACE(NewHeaderLost ? "new image without header" : "new image valid");
    Nvm = {};
    Boot();
    const std::vector<uint8_t> OldBoard = BoardData();

    TenGbeParams NewNvm;
    NewNvm.BoardSeed = 2;
    NewNvm.ContentSeed = 2;
    if (NewHeaderLost) NewNvm.FirstBankHeader = 0xFFFFFFFF;
    sim::ImageParams NewParams = Board(NewNvm, 77);
    NewParams.RecoveryVersion = NewParams.Opr1Version = NewParams.Opr2Version = sim::MeVersion(4, 2, 0, 100);
    const sim::FlashImage New = sim::ImageBuilder::Build(NewParams);
    const uint8_t *NewBank0 = New.Bytes.data() + kGbeBase;

    // The mix the caller leaves behind does not add up by itself.
    std::vector<uint8_t> Mix(NewBank0, NewBank0 + kBank);
    for (const sim::TenGbeRange &R : TenGbeNvm::BoardRanges(Nvm))
      std::memcpy(Mix.data() + R.Offset, Bank(0) + R.Offset, R.Length);
    ASSERT_NE(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Mix.data()));

    sim::CallerOptions O;
    O.BlockSize = 0x1000;
    O.Mode = 2;
    sim::CallerReport R = sim::FlashUpdateCaller(*Sim).Run(New.Bytes, O);
    ASSERT_TRUE(R.Completed()) << R.FailureWhat;
    EXPECT_EQ(EFI_SUCCESS, R.FinishStatus);
    EXPECT_NE(0u, R.RangesWriteProtected);  // the module wrote and verified the ME region

    // Board data as before, header and checksum right.
    EXPECT_EQ(OldBoard, BoardData());
    EXPECT_EQ(0xFFFF0249u, TenGbeNvm::Header(Bank(0)));
    EXPECT_EQ(std::optional<uint16_t>(0xBABA), TenGbeNvm::CoveredSum(Bank(0)));

    // The blocks with board data were skipped, all others came from the new image.
    std::vector<uint32_t> Skipped;
    for (const sim::CallerRange &C : R.Ranges)
      if (C.What == sim::CallerRange::Action::SkippedProtected && C.Address >= GbeAddress() &&
          C.Address < GbeAddress() + Nvm.RegionSize)
        Skipped.push_back(static_cast<uint32_t>(C.Address - GbeAddress()));
    EXPECT_EQ((std::vector<uint32_t>{0x2000, 0x3000, 0x12000, 0x13000}), Skipped);
    EXPECT_EQ(OldBoard, BoardData(1));
    for (uint32_t Block = 0; Block < Nvm.RegionSize; Block += 0x1000) {
      const bool Kept = (Block & 0xFFFF) == 0x2000 || (Block & 0xFFFF) == 0x3000;
      const uint8_t *Want = (Kept ? Current.Bytes.data() : New.Bytes.data()) + kGbeBase + Block;
      std::vector<uint8_t> Got(Flash(kGbeBase + Block), Flash(kGbeBase + Block) + 0x1000);
      std::vector<uint8_t> Expected(Want, Want + 0x1000);
      if (Block == 0) {  // the header and the checksum are the module's
        std::copy_n(Got.begin(), 4, Expected.begin());
        std::copy_n(Got.begin() + 0x7E, 2, Expected.begin() + 0x7E);
      }
      EXPECT_EQ(Expected, Got) << "block 0x" << std::hex << Block;
    }
    EXPECT_EQ(0u, Sim->Flash.Chip.ProgramsOverUnerased());
    EXPECT_EQ(0u, Sim->Flash.Chip.RefusedOperations());

    // The next boot finds a valid first bank and the same board ranges.
    ASSERT_EQ(EFI_SUCCESS, Sim->Reboot());
    EXPECT_EQ(0u, GbeChanges());
    EXPECT_EQ(WantedBoardEntries(), GbeEntries());
  }
}

// The same update over a region whose board data cannot be found: the caller
// skips region 11 whole and it comes out as it was, byte for byte.
TEST_F(TenGbeRegion, UpdateThroughTheCallerLeavesARegionWithoutFoundBoardDataAsItWas) {
  SKIP_WITHOUT_10GBE();
  TenGbeParams NoBank, BadBoard;
  NoBank.FirstBankHeader = NoBank.SecondBankHeader = 0xFFFFFFFF;
  BadBoard.FirstBankWords = {{0x07, 0xF000}};
  for (const auto &[What, Params] : {std::pair{"both headers lost", NoBank}, std::pair{"board pointer out of range", BadBoard}}) {
    SCOPED_TRACE(What);
    Nvm = Params;
    Boot();
    TenGbeParams NewNvm;
    NewNvm.BoardSeed = 2;
    NewNvm.ContentSeed = 2;
    sim::ImageParams NewParams = Board(NewNvm, 77);
    NewParams.RecoveryVersion = NewParams.Opr1Version = NewParams.Opr2Version = sim::MeVersion(4, 2, 0, 100);
    const sim::FlashImage New = sim::ImageBuilder::Build(NewParams);
    ASSERT_NE(0, std::memcmp(New.Bytes.data() + kGbeBase, Current.Bytes.data() + kGbeBase, Nvm.RegionSize));

    sim::CallerOptions O;
    O.BlockSize = 0x1000;
    O.Mode = 2;
    sim::CallerReport R = sim::FlashUpdateCaller(*Sim).Run(New.Bytes, O);
    ASSERT_TRUE(R.Completed()) << R.FailureWhat;
    EXPECT_EQ(EFI_SUCCESS, R.FinishStatus);
    uint64_t Skipped = 0;
    for (const sim::CallerRange &C : R.Ranges)
      if (C.Address >= GbeAddress() && C.Address < GbeAddress() + Nvm.RegionSize) {
        EXPECT_EQ(sim::CallerRange::Action::SkippedProtected, C.What);
        ++Skipped;
      }
    EXPECT_EQ(Nvm.RegionSize / 0x1000, Skipped);
    EXPECT_EQ(0u, GbeChanges());
    EXPECT_EQ(0, std::memcmp(Current.Bytes.data() + kGbeBase, Bank(0), Nvm.RegionSize));
  }
}

// Built without 10GbE support, region 11 is a region like any other and
// nothing of the 10GbE handling runs.
TEST_F(TenGbeRegion, WithoutSupportRegion11GoesThroughTheOrdinaryScan) {
  if (QUORVEL_10GBE_SUPPORT) GTEST_SKIP() << "built with 10GbE support";
  Nvm.FirstBankHeader = 0xFFFFFFFF;
  Boot();
  EXPECT_TRUE(GbeEntries().empty());  // the BIOS may write it
  EXPECT_EQ(1u, Map().size());
  EXPECT_THROW(Sim->Symbol("QuorvelInit10GbeRegion"), std::logic_error);
  EXPECT_THROW(Sim->Symbol("QuorvelCalc10GbeChecksum"), std::logic_error);
  ASSERT_EQ(EFI_SUCCESS, Service()->Finish(Service()));
  EXPECT_EQ(0u, GbeCalls(FirmwareBlockService::Op::Read));
  EXPECT_EQ(0u, GbeChanges());
  EXPECT_FALSE(Sim->Machine.Log.Contains("10 GBE"));
  EXPECT_FALSE(Sim->Machine.Log.Contains("10GBE"));

  sim::ImageParams P = Board(Nvm);
  P.BiosWrite = 0x000A;
  Boot(P);
  const std::vector<std::pair<uint64_t, uint64_t>> Whole = {{GbeAddress(), GbeAddress() + Nvm.RegionSize - 1}};
  EXPECT_EQ(Whole, GbeEntries());
  EXPECT_EQ(0u, GbeCalls(FirmwareBlockService::Op::Read));
}

} // namespace
