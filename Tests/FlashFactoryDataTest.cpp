// Backup of the factory-default area and discovery of the current Flash
// Partition Table, on the default board with the ME opening its region.
#include <FirmwareBlockService.h>
#include <ImageBuilder.h>
#include <QuorvelContext.h>
#include <QuorvelFactoryData.h>
#include <QuorvelHmrfpo.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Op = sim::FirmwareBlockService::Op;
using sim::image::PutLe32;

// Runs the module's backup and table lookup on a simulated board and judges them by status, log
// text, flash reads and pool blocks left behind. SetUp powers the board on with the ME region
// locked, so a test calls Open before it expects Backup or the lookup to succeed. Backup fills the
// module's mFactoryData, which the lookup tries first; without a usable table there, the lookup
// reads the flash. Tests take a Mark before a call and compare only the lines logged after it. The
// module's variables keep their values between calls within a test, so the order of the steps
// matters.
class FlashFactoryDataTest : public ::testing::Test {
protected:
  void SetUp() override {
    Sim.Me.Firmware.EnableDelayUs = 0;
    Sim.Me.Firmware.LockDelayUs = 0;
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    Layout = sim::ImageBuilder::Default().Layout;
    MeOffset = Layout.MeBase;
  }
  // The nonce comes from the module's own mNonceInfo, so this works only after PowerOn. A failed
  // ASSERT leaves this helper but not the calling test.
  void Open() {
    NONCE_INFO Out{};
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(QV_VAR(Sim, mNonceInfo).Nonce, &Out));
  }
  void Lock() {
    NONCE_INFO Out{};
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoLock)(&Out));
  }
  // Only FactoryDefaultLimit is set; the rest of Info stays zero. Limit is the size in bytes of
  // the area to copy, counted from the start of the ME region.
  EFI_STATUS Backup(UINT32 Limit) {
    NONCE_INFO Info{};
    Info.FactoryDefaultLimit = Limit;
    return QV_FN(Sim, QuorvelBackupFactoryData)(&Info);
  }
  // Writes a little-endian 32-bit value at an offset from the start of the ME region, straight
  // into the chip and past the module, so it also works while the region is locked.
  void PokeMe(size_t Offset, uint32_t Value) {
    std::vector<uint8_t> B(4);
    PutLe32(B.data(), Value);
    Sim.Flash.Chip.Poke(MeOffset + Offset, B);
  }
  std::vector<uint8_t> MeBytes(size_t Length) const { return Sim.Flash.Chip.ReadBytes(MeOffset, Length); }
  // The log only grows between a Mark and its check, so the line count serves as the index of the
  // next line.
  size_t Mark() const { return Sim.Machine.Log.Lines().size(); }
  std::vector<std::string> LinesFrom(size_t First) const {
    std::vector<std::string> Out;
    for (size_t I = First; I < Sim.Machine.Log.Lines().size(); ++I) Out.push_back(Sim.Machine.Log.Lines()[I].Text);
    return Out;
  }
  bool Logged(size_t From, const std::string &Line) const {
    auto L = LinesFrom(From);
    return std::find(L.begin(), L.end(), Line) != L.end();
  }
  std::string Summary(const void *Buffer) const {
    // The pointer is cut to its low 32 bits to match the eight digits expected in the log, even
    // where host addresses are longer.
    return "  Flash Partition Table address : " + host::FormatPrint("0x%08x", unsigned(reinterpret_cast<uintptr_t>(Buffer)));
  }
  // Returns a reference to the module's pointer, so each call sees the present copy, and a test
  // can change the bytes behind it.
  UINT8 *&FactoryData() { return QV_VAR(Sim, mFactoryData); }

  sim::SimPlatform Sim;
  sim::ImageLayout Layout;
  size_t MeOffset = 0;
};

TEST_F(FlashFactoryDataTest, TheTableIsTakenFromTheFactoryDefaultCopyWithoutReadingTheFlash) {
  Open();
  size_t At = Mark();
  ASSERT_EQ(EFI_SUCCESS, Backup(0x7000));
  EXPECT_TRUE(Logged(At, "[SMM QUORVEL] INFO: SPS ME Factory Data Size = 0x00007000"));
  ASSERT_NE(nullptr, FactoryData());
  EXPECT_EQ(0x7000u, QV_VAR(Sim, mFactoryDataSize));
  EXPECT_EQ(MeBytes(0x7000), std::vector<uint8_t>(FactoryData(), FactoryData() + 0x7000));

  // The backup itself read the flash; clearing the history leaves only the lookup's reads to be
  // counted.
  Sim.Flash.Service.ClearHistory();
  VOID *Fpt = nullptr;
  UINT64 Size = 0;
  At = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetCurrentFpt)(&Fpt, &Size));
  // The lookup hands out the module's own copy here, not a new buffer, and Size is that of the
  // whole copy (0x7000), not of the table alone.
  EXPECT_EQ(FactoryData(), Fpt);
  EXPECT_EQ(0x7000u, Size);
  EXPECT_EQ(0u, Sim.Flash.Service.Calls(Op::Read));
  const auto Lines = LinesFrom(At);
  // Guards the step back of four lines from the end below.
  ASSERT_GE(Lines.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{"[SMM QUORVEL] INFO: Flash Partition Table Found in Factory Default data", Summary(Fpt),
                                      "  Flash Partition Table size    : 0x00007000", "  Number of Entries             : 0x5"}),
            std::vector<std::string>(Lines.end() - 4, Lines.end()));
}

TEST_F(FlashFactoryDataTest, TheCopyIsReusedOnlyWhenItIsLargeEnough) {
  Open();
  ASSERT_EQ(EFI_SUCCESS, Backup(0x2000));
  ASSERT_EQ(EFI_SUCCESS, Backup(0x7000));  // a larger area: a larger copy
  EXPECT_EQ(0x7000u, QV_VAR(Sim, mFactoryDataAllocatedSize));
  EXPECT_EQ(MeBytes(0x7000), std::vector<uint8_t>(FactoryData(), FactoryData() + 0x7000));
  UINT8 *Large = FactoryData();
  // The buffer stays 0x7000 bytes long while mFactoryDataSize falls to 0x1000, so the allocated
  // size and the valid size are separate values.
  ASSERT_EQ(EFI_SUCCESS, Backup(0x1000));  // smaller: the same copy
  EXPECT_EQ(Large, FactoryData());
  EXPECT_EQ(0x1000u, QV_VAR(Sim, mFactoryDataSize));

  // A zero area drops the copy.
  const size_t At = Mark();
  EXPECT_EQ(EFI_NOT_FOUND, Backup(0));
  EXPECT_EQ("[SMM QUORVEL] ERROR: SPS ME Factory Default Size is zero!", LinesFrom(At).back());
  EXPECT_EQ(nullptr, FactoryData());
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelBackupFactoryData)(nullptr));
}

TEST_F(FlashFactoryDataTest, AFailedBackupLeavesNoCopy) {
  Open();
  const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
  Sim.Flash.Service.FailAlways(Op::Read);
  size_t At = Mark();
  EXPECT_EQ(EFI_DEVICE_ERROR, Backup(0x7000));
  EXPECT_EQ("[SMM QUORVEL] ERROR: Read SPS ME Factory Data(0x00000000ff001000) failed => (Device Error)", LinesFrom(At).back());
  EXPECT_EQ(nullptr, FactoryData());
  // The same count as before the call shows that the buffer meant for the failed read was given
  // back.
  EXPECT_EQ(Blocks, Sim.Machine.SmmPool.OutstandingBlocks());
  Sim.Flash.Service.ClearFaults();

  // The threshold equals the size asked for, so this allocation is the one that fails.
  Sim.Machine.SmmPool.FailAllocationsOfAtLeast(0x7000);
  At = Mark();
  EXPECT_EQ(EFI_NOT_FOUND, Backup(0x7000));
  EXPECT_EQ("[SMM QUORVEL] ERROR: Allocate buffer for SPS ME Factory Data buffer failed!", LinesFrom(At).back());
  EXPECT_EQ(nullptr, FactoryData());
}

TEST_F(FlashFactoryDataTest, AnAreaLargerThanTheMeRegionIsNeitherAllocatedNorRead) {
  Open();
  const UINT64 MeSize = +QV_VAR(Sim, mCurrentRegionInfo).MeRegionSize;
  ASSERT_EQ(EFI_SUCCESS, Backup(static_cast<UINT32>(MeSize)));  // the whole region is still an area
  ASSERT_NE(nullptr, FactoryData());
  const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
  const UINT64 Allocations = Sim.Machine.SmmPool.AllocationCount();
  Sim.Flash.Service.ClearHistory();
  // One byte past the region tests the exact bound, which the backup above met with success; the
  // second value is far beyond it.
  for (UINT32 Limit : {static_cast<UINT32>(MeSize + 1), 0xCB000000u}) {
    SCOPED_TRACE(Limit);
    const size_t At = Mark();
    EXPECT_EQ(EFI_NOT_FOUND, Backup(Limit));
    char Line[96];
    std::snprintf(Line, sizeof Line, "[SMM QUORVEL] ERROR: SPS ME Factory Default Size exceeds the ME region (0x%08x)",
                  static_cast<unsigned>(MeSize));
    EXPECT_EQ(Line, LinesFrom(At).back());
    EXPECT_EQ(nullptr, FactoryData());
  }
  // Blocks was counted with the full-region copy in place. The first refused limit drops it and
  // the second finds none left, so the count falls by one, not two.
  EXPECT_EQ(Blocks - 1, Sim.Machine.SmmPool.OutstandingBlocks());  // the earlier copy went
  EXPECT_EQ(Allocations, Sim.Machine.SmmPool.AllocationCount());
  EXPECT_EQ(0u, Sim.Flash.Service.Calls(Op::Read));
}

TEST_F(FlashFactoryDataTest, WithoutTheMeRegionBaseNothingIsRead) {
  Open();
  QV_VAR(Sim, mCurrentRegionInfo).MeRegionBase = 0;
  Sim.Flash.Service.ClearHistory();
  size_t At = Mark();
  EXPECT_EQ(EFI_NOT_FOUND, Backup(0x7000));
  EXPECT_EQ("[SMM QUORVEL] ERROR: SPS ME region Base invalid (0x00000000)", LinesFrom(At).back());
  VOID *Fpt = nullptr;
  UINT64 Size = 0;
  At = Mark();
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, QuorvelGetCurrentFpt)(&Fpt, &Size));
  EXPECT_EQ("[SMM QUORVEL] ERROR: SPS ME region Base address unknown", LinesFrom(At).back());
  EXPECT_EQ(0u, Sim.Flash.Service.Calls(Op::Read));
  // The base is still zero here, so this status also shows that the pointers are checked before
  // the region base.
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetCurrentFpt)(nullptr, &Size));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetCurrentFpt)(&Fpt, nullptr));
}

TEST_F(FlashFactoryDataTest, ALockedMeRegionIsNotReadEvenWithACopy) {
  VOID *Fpt = nullptr;
  UINT64 Size = 0;
  size_t At = Mark();
  EXPECT_EQ(EFI_ACCESS_DENIED, QV_FN(Sim, QuorvelGetCurrentFpt)(&Fpt, &Size));  // locked at start-up
  EXPECT_EQ("[SMM QUORVEL] ERROR: SPS ME HMRFPO not enable! Can not access to ME (Result : 1)", LinesFrom(At).back());
  Open();
  ASSERT_EQ(EFI_SUCCESS, Backup(0x7000));
  // The copy made above is still in memory, yet the lookup below is refused: the lock is checked
  // before the copy is used.
  Lock();
  At = Mark();
  EXPECT_EQ(EFI_ACCESS_DENIED, QV_FN(Sim, QuorvelGetCurrentFpt)(&Fpt, &Size));
  EXPECT_EQ("[SMM QUORVEL] ERROR: SPS ME HMRFPO not enable! Can not access to ME (Result : 1)", LinesFrom(At).back());
  EXPECT_EQ(nullptr, Fpt);
}

TEST_F(FlashFactoryDataTest, WithoutAUsableCopyTheWholeTableIsReadFromTheFlash) {
  PokeMe(0x14, 0x10);  // sixteen entries
  Open();
  struct Case {
    const char *What;
    bool Copy;
  };
  // The case without a copy must run first, because nothing in the loop drops the copy that the
  // second case makes.
  for (const Case &C : {Case{"no copy", false}, Case{"copy without the table", true}}) {
    if (C.Copy) {
      ASSERT_EQ(EFI_SUCCESS, Backup(0x3000));
      // Spoils the table's marker in the copy only. The flash still holds it, so the lookup passes
      // over the copy and finds the table there.
      FactoryData()[0x10] = 0;
    }
    // Counted after the backup, so that only the buffer returned by the lookup can add to it.
    const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
    Sim.Flash.Service.ClearHistory();
    VOID *Fpt = nullptr;
    UINT64 Size = 0;
    const size_t At = Mark();
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetCurrentFpt)(&Fpt, &Size)) << C.What;
    EXPECT_EQ(0x250u, Size) << C.What;
    EXPECT_NE(FactoryData(), Fpt) << C.What;
    EXPECT_EQ(MeBytes(0x250), std::vector<uint8_t>(static_cast<uint8_t *>(Fpt), static_cast<uint8_t *>(Fpt) + 0x250));
    // The first read takes 0x50 bytes to learn the entry count, the second the whole table: 0x50 +
    // 0x10 entries * 0x20 = 0x250.
    ASSERT_EQ(2u, Sim.Flash.Service.History().size()) << C.What;
    EXPECT_EQ(0x50u, Sim.Flash.Service.History()[0].Size);
    EXPECT_EQ(0x250u, Sim.Flash.Service.History()[1].Size);
    for (const char *Line : {"[SMM QUORVEL] INFO: SPS ME Factory Default data not exist.",
                             "[SMM QUORVEL] INFO: Try Get Flash Partition Table in SPI ME region.",
                             "[SMM QUORVEL] INFO: Flash Partition Table Found",
                             "[SMM QUORVEL] INFO: Number of Flash Partition Table Entries : 0x10",
                             "[SMM QUORVEL] INFO: Entire Flash Partition Table Size : 0x250",
                             "[SMM QUORVEL] INFO: Flash Partition Table is SPI ME region", "  Number of Entries             : 0x10"})
      EXPECT_TRUE(Logged(At, Line)) << C.What << ": " << Line;
    EXPECT_TRUE(Logged(At, Summary(Fpt))) << C.What;
    // The caller owns the buffer.
    EXPECT_EQ(Blocks + 1, Sim.Machine.SmmPool.OutstandingBlocks());
    // Given back so that the next case starts without this buffer.
    EXPECT_EQ(EFI_SUCCESS, Sim.Machine.SmmPool.Free(Fpt));
  }
}

TEST_F(FlashFactoryDataTest, TablesThatCannotBeReadWholeAreRefused) {
  Open();
  struct Case {
    const char *What;
    uint32_t Marker;
    uint32_t Entries;
    // Runs after the marker and count are poked and just before the lookup; null means that the
    // poked values alone cause the failure.
    std::function<void()> Break;
    EFI_STATUS Status;
    std::string Line;
  };
  const uint32_t Bar = Sim.Flash.Controller.Bar();
  // The size is 0x50 + Entries * 0x20. For 0x7FFFFFFF entries that is 0x1000000030, which 32 bits
  // would cut to a harmless-looking 0x30. With 0x100 entries it is 0x2050, so the first read of
  // 0x50 bytes stays in the table's first block and succeeds, and only the whole read meets the
  // protected one. In the last case the threshold is exactly the table's size, 0x250.
  const std::vector<Case> Cases = {
      {"no marker", 0, 5, nullptr, EFI_NOT_FOUND, "[SMM QUORVEL] ERROR: Flash Partition Table Not Found"},
      {"huge entry count", 0x54504624u, 0x7FFFFFFF, nullptr, EFI_VOLUME_CORRUPTED,
       "[SMM QUORVEL] ERROR: Flash Partition Table size (0x1000000030) exceeds the ME region size (0x200000)"},
      {"first read fails", 0x54504624u, 5, [&] { Sim.Flash.Service.FailAlways(Op::Read); }, EFI_DEVICE_ERROR,
       "[SMM QUORVEL] ERROR: Read Flash Partition Table(0x00000000ff001000) failed => (Device Error)"},
      {"whole read fails", 0x54504624u, 0x100,
       [&] { Sim.Machine.Bus.MmioWrite(Bar + 0x84, 4, 0x00028002u); },  // read-protects the table's second block
       EFI_NOT_FOUND, "[SMM QUORVEL] ERROR: Read entire Flash Partition Table(0x00000000ff001000) failed => (Write Protected)"},
      {"no memory", 0x54504624u, 0x10, [&] { Sim.Machine.SmmPool.FailAllocationsOfAtLeast(0x250); }, EFI_OUT_OF_RESOURCES,
       "[SMM QUORVEL] ERROR: Allocate buffer for entire Flash Partition Table Entries failed!"},
  };
  const auto Original = Sim.Flash.Chip.Bytes();
  for (const Case &C : Cases) {
    // Puts the whole flash back first, since the pokes of the case before would otherwise remain.
    Sim.Flash.Chip.Poke(0, Original);
    PokeMe(0x10, C.Marker);
    PokeMe(0x14, C.Entries);
    if (C.Break) C.Break();
    const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
    VOID *Fpt = nullptr;
    UINT64 Size = 0;
    const size_t At = Mark();
    EXPECT_EQ(C.Status, QV_FN(Sim, QuorvelGetCurrentFpt)(&Fpt, &Size)) << C.What;
    EXPECT_EQ(C.Line, LinesFrom(At).back()) << C.What;
    // A refused lookup must leave no buffer behind, at whichever step it stopped.
    EXPECT_EQ(Blocks, Sim.Machine.SmmPool.OutstandingBlocks()) << C.What;
    // The cases share one board, so the read fault, the protection and the allocation limit are
    // all lifted, whichever was set, before the next case.
    Sim.Flash.Service.ClearFaults();
    Sim.Machine.Bus.MmioWrite(Bar + 0x84, 4, 0);
    Sim.Machine.SmmPool.FailAllocationsOfAtLeast(0);
  }
}

} // namespace
