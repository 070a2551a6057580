// The host platform: module reload, pool accounting, virtual clock, buses,
// the debug library's switches and the base library's jump.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PchCycleDecodingLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SpsPolicyLib.h>
#include <QuorvelContext.h>
#include <SimPlatform.h>
#include <QuorvelSteps.h>
#include <TenGbeNvm.h>

#include "BrokenModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

TEST(Platform, EveryPowerOnLoadsAFreshModule) {
  sim::SimPlatform Sim;
  // A valid 10GbE region, so that start-up leaves the 10GbE flags as loaded in either build.
  sim::ImageParams P;
  P.ExtraRegions.push_back(sim::TenGbeNvm::Region(0x300000));
  Sim.Flash.Load(sim::ImageBuilder::Build(P));
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  EXPECT_EQ(TRUE, QV_VAR(Sim, mGbeFixPending));
  EXPECT_EQ(TRUE, QV_VAR(Sim, mGbeMacValid));
  QV_VAR(Sim, mGbeFixPending) = FALSE;
  QV_VAR(Sim, mGbeMacValid) = FALSE;
  QV_VAR(Sim, mNewImageSize) = 77;
  QV_VAR(Sim, mContext).Progress = 0x40;
  Sim.Policy.Record.ApWaiting = 1;  // the new boot takes a new snapshot
  ASSERT_EQ(EFI_SUCCESS, Sim.Reboot());
  EXPECT_EQ(TRUE, QV_VAR(Sim, mGbeFixPending));
  EXPECT_EQ(TRUE, QV_VAR(Sim, mGbeMacValid));
  EXPECT_EQ(0u, QV_VAR(Sim, mNewImageSize));
  EXPECT_EQ(0u, QV_VAR(Sim, mContext).Progress);
  EXPECT_EQ(1, QV_FN(Sim, GetApWaiting)());
}

bool AllBytes(const VOID *Block, size_t Size, uint8_t Value) {
  const uint8_t *P = static_cast<const uint8_t *>(Block);
  return std::all_of(P, P + Size, [Value](uint8_t B) { return B == Value; });
}

// An image unloaded and loaded again (kept mapped where the build keeps
// images) starts with every global at its load-time value, initialised
// data (the upgrade table's rows) and zeroed data alike; a second platform
// cannot take the image while the first holds it, and takes it once the
// first unloads it.
TEST(Platform, AModuleLoadedAgainStartsFromItsLoadTimeData) {
  sim::SimPlatform Sim;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  const std::vector<UPGRADE_TABLE_ENTRY> Rows = brokenmodule::Rows(Sim);
  const std::vector<UPGRADE_TABLE_ENTRY> Operational = brokenmodule::Rows(Sim, brokenmodule::kOperational);
  brokenmodule::SkipRows(Sim, {0, Rows.size() - 2});
  brokenmodule::SkipRows(Sim, {0}, brokenmodule::kOperational);
  QV_VAR(Sim, mNewImageSize) = 77;
  QV_VAR(Sim, mMeRegionRewriteStarted) = TRUE;
  Sim.UnloadModule();

  sim::SimPlatform Other;
  Other.StartModuleOnPowerOn = false;
  ASSERT_EQ(EFI_NOT_STARTED, Other.PowerOn());
  ASSERT_EQ(EFI_SUCCESS, Other.StartModule());
  EXPECT_EQ(host::ModuleImage::KeepsImages(), Other.Module()->Reused());
  const std::vector<UPGRADE_TABLE_ENTRY> Again = brokenmodule::Rows(Other);
  ASSERT_EQ(Rows.size(), Again.size());
  // The rows are byte-packed: each step read out of its row first.
  auto StepOf = [](const UPGRADE_TABLE_ENTRY &Row) { return Row.Step; };
  for (size_t I : {size_t(0), Rows.size() - 2}) EXPECT_NE(&brokenmodule::DoNothing, StepOf(Again[I])) << I;
  EXPECT_NE(&brokenmodule::DoNothing, StepOf(brokenmodule::Rows(Other, brokenmodule::kOperational)[0]));
  if (host::ModuleImage::KeepsImages()) {  // the same mapping: the same addresses
    EXPECT_EQ(0, std::memcmp(Rows.data(), Again.data(), Rows.size() * sizeof(UPGRADE_TABLE_ENTRY)));
    const std::vector<UPGRADE_TABLE_ENTRY> OperationalAgain = brokenmodule::Rows(Other, brokenmodule::kOperational);
    ASSERT_EQ(Operational.size(), OperationalAgain.size());
    EXPECT_EQ(0, std::memcmp(Operational.data(), OperationalAgain.data(),
                             Operational.size() * sizeof(UPGRADE_TABLE_ENTRY)));
  }
  EXPECT_EQ(0u, QV_VAR(Other, mNewImageSize));
  EXPECT_EQ(FALSE, QV_VAR(Other, mMeRegionRewriteStarted));

  EXPECT_THROW(Sim.StartModule(), std::runtime_error);
  EXPECT_FALSE(Sim.ModuleLoaded());
  Other.UnloadModule();
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  EXPECT_EQ(host::ModuleImage::KeepsImages(), Sim.Module()->Reused());
}

// A zeroed block is zero whether its memory is fresh or a freed block's
// (which held other bytes); a plain block over the same memory is the pattern again.
TEST(Platform, AZeroedPoolBlockIsZeroOnFreshAndOnUsedMemory) {
  for (size_t Size : {size_t(0x10), size_t(0x100000), size_t(0x300000)}) {
    SCOPED_TRACE(Size);
    host::Pool Pool;
    VOID *A = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Pool.AllocateZeroed(EfiRuntimeServicesData, Size, &A));
    EXPECT_TRUE(AllBytes(A, Size, 0));
    std::memset(A, 0x5A, Size);
    ASSERT_EQ(EFI_SUCCESS, Pool.Free(A));
    VOID *B = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Pool.AllocateZeroed(EfiRuntimeServicesData, Size - 8, &B));
    EXPECT_TRUE(AllBytes(B, Size - 8, 0));
    EXPECT_EQ(Size - 8, Pool.OutstandingBytes());
    std::memset(B, 0x5A, Size - 8);
    ASSERT_EQ(EFI_SUCCESS, Pool.Free(B));
    VOID *C = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Pool.Allocate(EfiRuntimeServicesData, Size - 8, &C));
    EXPECT_TRUE(AllBytes(C, Size - 8, 0xAF));
    ASSERT_EQ(EFI_SUCCESS, Pool.Free(C));
    EXPECT_EQ(0u, Pool.OutstandingBlocks());
  }
}

// The module's AllocateZeroPool takes its block from the machine's pool:
// counted, failed on request like every allocation, and zero even where a
// freed block of the module's left other bytes.
TEST(Platform, TheModulesZeroPoolIsTheMachinesPoolZeroed) {
  sim::SimPlatform Sim;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  Sim.Machine.MakeCurrent();
  host::Pool &Pool = Sim.Machine.SmmPool;
  constexpr UINTN Size = 0x200000;
  auto *Used = static_cast<UINT8 *>(QV_FN(Sim, AllocatePool)(Size));
  ASSERT_NE(nullptr, Used);
  std::memset(Used, 0x5A, Size);
  QV_FN(Sim, FreePool)(Used);
  const size_t Blocks = Pool.OutstandingBlocks();
  const uint64_t Count = Pool.AllocationCount();
  VOID *Zeroed = QV_FN(Sim, AllocateZeroPool)(Size);
  ASSERT_NE(nullptr, Zeroed);
  EXPECT_TRUE(AllBytes(Zeroed, Size, 0));
  EXPECT_EQ(Blocks + 1, Pool.OutstandingBlocks());
  EXPECT_EQ(Count + 1, Pool.AllocationCount());
  QV_FN(Sim, FreePool)(Zeroed);
  EXPECT_EQ(Blocks, Pool.OutstandingBlocks());
  Pool.FailAllocation(1);
  EXPECT_EQ(nullptr, QV_FN(Sim, AllocateZeroPool)(16));
  Pool.FailAllocationsOfAtLeast(Size);
  EXPECT_EQ(nullptr, QV_FN(Sim, AllocateZeroPool)(Size));
  EXPECT_EQ(Blocks, Pool.OutstandingBlocks());
}

TEST(Platform, ProtocolPointerIsAlignedForItsFunctionPointers) {
  sim::SimPlatform Sim;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  auto *Protocol = Sim.QuorvelProtocol();
  ASSERT_NE(nullptr, Protocol);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(Protocol) % 8);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(&QV_VAR(Sim, mContext)) + 81, reinterpret_cast<UINT8 *>(Protocol));
}

TEST(Platform, PoolCountsAndFailsOnRequest) {
  host::Pool Pool;
  VOID *A = nullptr, *B = nullptr, *C = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Pool.Allocate(EfiRuntimeServicesData, 100, &A));
  Pool.FailAllocation(2);
  ASSERT_EQ(EFI_SUCCESS, Pool.Allocate(EfiRuntimeServicesData, 10, &B));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Pool.Allocate(EfiRuntimeServicesData, 10, &C));
  EXPECT_EQ(nullptr, C);
  EXPECT_EQ(2u, Pool.OutstandingBlocks());
  EXPECT_EQ(110u, Pool.OutstandingBytes());
  EXPECT_EQ(EFI_SUCCESS, Pool.Free(A));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Pool.Free(A));  // double free is caught
  EXPECT_EQ(1u, Pool.BadFrees());
  ASSERT_EQ(1u, Pool.Report().size());
  EXPECT_EQ("pool block of 10 bytes (type 6) not freed", Pool.Report()[0]);
}

TEST(Platform, ClockRunsDeadlinesInOrderWithoutSleeping) {
  host::VirtualClock Clock;
  std::vector<int> Order;
  Clock.At(5000, [&] { Order.push_back(2); });
  Clock.At(1000, [&] { Order.push_back(1); });
  auto Cancelled = Clock.At(3000, [&] { Order.push_back(99); });
  Clock.Cancel(Cancelled);
  Clock.AdvanceUs(4);
  EXPECT_EQ(std::vector<int>{1}, Order);
  Clock.AdvanceUs(5'000'000);  // five virtual seconds
  EXPECT_EQ((std::vector<int>{1, 2}), Order);
  EXPECT_EQ(5'000'004u, Clock.NowUs());
}

// Waits that reach no deadline skip the timers; every other wait must still
// run each timer it reaches, whatever was set, run or cancelled before it.
TEST(Platform, EveryWaitThatReachesADeadlineRunsIt) {
  host::VirtualClock Clock;
  std::vector<uint64_t> Ran;  // the time each timer saw when it ran
  auto Note = [&] { Ran.push_back(Clock.NowNs()); };
  Clock.At(1000, Note);
  Clock.AdvanceNs(999);
  EXPECT_TRUE(Ran.empty()) << "a wait that ends before the deadline";
  Clock.AdvanceNs(1);
  EXPECT_EQ(std::vector<uint64_t>{1000}, Ran) << "a wait that ends exactly at it";

  // A later timer first, then an earlier one: the earlier one is due first.
  Clock.At(9000, Note);
  Clock.At(2000, Note);
  Clock.AdvanceNs(1500);  // to 2500
  EXPECT_EQ((std::vector<uint64_t>{1000, 2000}), Ran);

  // The earliest cancelled: the next one is still run on time, not before.
  const uint64_t Early = Clock.At(3000, Note);
  Clock.Cancel(Early);
  Clock.AdvanceNs(6499);  // to 8999
  EXPECT_EQ((std::vector<uint64_t>{1000, 2000}), Ran);
  Clock.AdvanceNs(1);
  EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 9000}), Ran);

  // A deadline already past runs at the next wait, even one of no time.
  Clock.At(100, Note);
  Clock.AdvanceNs(0);
  EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 9000, 9000}), Ran);

  // A timer set by a running one, due within the same wait, runs in it.
  Clock.At(10'000, [&] {
    Note();
    Clock.At(10'500, Note);
  });
  Clock.AdvanceNs(2000);  // to 11000
  EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 9000, 9000, 10'000, 10'500}), Ran);

  // After a reset nothing is due.
  Clock.At(20'000, Note);
  Clock.Reset();
  Clock.AdvanceNs(50'000);
  EXPECT_EQ(6u, Ran.size());
  EXPECT_EQ(50'000u, Clock.NowNs());
}

/// A register whose reads are counted.
class CountedRegister : public host::MmioDevice {
public:
  static constexpr UINT64 kAddress = 0xFED10040;
  bool Claims(UINT64 Address) const override { return Address == kAddress; }
  UINT32 Read(UINT64, unsigned) override {
    ++Reads;
    return 0xC0DE;
  }
  void Write(UINT64, unsigned, UINT32) override {}
  unsigned Reads = 0;
};

UINTN gStatusCalls = 0;
EFI_STATUS CountedFailure() {
  ++gStatusCalls;
  return EFI_DEVICE_ERROR;
}

// DEBUG, ASSERT and ASSERT_EFI_ERROR ask whether they are on before they
// evaluate anything: a masked message reads no register, a disabled
// assertion runs no expression.
TEST(Platform, DebugAndAssertTestTheirSwitchesBeforeTheirArguments) {
  struct Case {
    const char *Name;
    UINTN Mask;
    bool PrintEnabled;
    bool AssertEnabled;
    unsigned Reads;                  // register reads of the three statements
    std::vector<std::string> Lines;  // what they print
    size_t Asserts;
    UINTN StatusCalls;               // evaluations of the status: its test, then the message
  };
  const std::string Line = "[TEST] register 0xC0DE";
  const std::string EfiLine = "ASSERT_EFI_ERROR (Status = Device Error)";
  const Case Cases[] = {
    {"everything on", 0x80000042u, true, true, 2, {Line, "", EfiLine}, 2, 2},
    {"info masked", 0x80000000u, true, true, 1, {"", EfiLine}, 2, 2},
    {"printing off", 0x80000042u, false, true, 1, {}, 2, 1},
    {"assertions off", 0x80000042u, true, false, 1, {Line}, 0, 0},
    {"all off", 0x80000042u, false, false, 0, {}, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    host::HostMachine Machine;
    Machine.MakeCurrent();
    CountedRegister Register;
    Machine.Bus.AttachMmio(&Register);
    Machine.Log.Mask = C.Mask;
    Machine.Log.PrintEnabled = C.PrintEnabled;
    Machine.Log.AssertEnabled = C.AssertEnabled;
    gStatusCalls = 0;

    DEBUG ((DEBUG_INFO, "[TEST] register 0x%X\n", MmioRead32 (CountedRegister::kAddress)));
    ASSERT (MmioRead32 (CountedRegister::kAddress) == 0);
    ASSERT_EFI_ERROR (CountedFailure ());

    EXPECT_EQ(C.Reads, Register.Reads);
    std::vector<std::string> Texts;
    for (const auto &L : Machine.Log.Lines()) {
      if (L.Text.rfind("ASSERT [", 0) != 0) Texts.push_back(L.Text);
    }
    EXPECT_EQ(C.Lines, Texts);
    EXPECT_EQ(C.Asserts, Machine.Asserts.size());
    EXPECT_EQ(C.StatusCalls, gStatusCalls);
  }
}

// SetJump returns 0, then the value of each LongJump made from deeper
// frames, with the registers the caller keeps as they were.
TEST(Platform, LongJumpReturnsToSetJumpWithItsValue) {
  static BASE_LIBRARY_JUMP_BUFFER Buffer;
  static volatile int Depth;
  static void (*volatile Next)(int, UINTN);
  struct Deep {
    static void Down(int Left, UINTN Value) {
      Depth = Depth + 1;
      if (Left == 0) LongJump(&Buffer, Value);
      Next(Left - 1, Value);  // through a pointer: a real call per frame
      Depth = -1000;          // never reached
    }
  };
  Next = Deep::Down;
  host::HostMachine Machine;
  Machine.MakeCurrent();
  volatile UINTN Kept = 0x5A5A;
  static std::vector<UINTN> Returns;  // static: kept in memory across the jumps
  Returns.clear();
  volatile int Round = 0;
  UINTN Value = SetJump(&Buffer);
  Returns.push_back(Value);
  if (Round < 3) {
    Round = Round + 1;
    Depth = 0;
    Deep::Down(Round * 10, static_cast<UINTN>(Round) * 0x100);
  }
  EXPECT_EQ((std::vector<UINTN>{0, 0x100, 0x200, 0x300}), Returns);
  EXPECT_EQ(31, Depth);
  EXPECT_EQ(0x5A5Au, Kept);
  EXPECT_TRUE(Machine.Asserts.empty());
}

TEST(Platform, UnclaimedAccessesReadAllOnes) {
  sim::SimPlatform Sim;
  Sim.PowerOn();
  EXPECT_EQ(0xFFFFFFFFu, Sim.Machine.Bus.MmioRead(0x12345000, 4));
  EXPECT_EQ(0xFFFFu, Sim.Machine.Bus.PciRead((UINT64(3) << 20 | UINT64(7) << 15), 2, 'C'));
  EXPECT_EQ(0xFF, Sim.Machine.Bus.IoRead8(0x80));
}

// A window of memory space whose bounds, decoding and value the test sets.
struct Window : host::MmioDevice {
  explicit Window(UINT32 V) : Value(V) {}
  void Bounds(UINT64 First, UINT64 Last) { DecodeWithin(First, Last); }
  void Exactly(UINT64 First, UINT64 Last) { DecodeExactly(First, Last); }
  bool Claims(UINT64 Address) const override { return On && MayClaim(Address); }
  UINT32 Read(UINT64, unsigned) override { return Value; }
  void Write(UINT64, unsigned, UINT32) override {}
  UINT32 Value;
  bool On = true;
};

// The bus goes straight to the device that answered an address last time;
// every change that could hand the address to another device (or to none)
// shows at the very next read: the first device attached still wins.
TEST(Platform, AnMmioReadFindsTheDeviceThatDecodesItNowAfterEveryChange) {
  constexpr UINT64 kAt = 0xFED40010;
  host::HostMachine Machine;
  Machine.MakeCurrent();
  Window First(0x1111), Second(0x2222);
  First.Bounds(0xFEE00000, 0xFEE00FFF);
  Second.Bounds(0xFED40000, 0xFED40FFF);
  Machine.Bus.AttachMmio(&First);
  Machine.Bus.AttachMmio(&Second);
  const struct {
    const char *Name;
    std::function<void()> Change;
    UINT32 Expected;
  } Steps[] = {
    {"the second device's window", [] {}, 0x2222},
    {"read again", [] {}, 0x2222},
    {"the first device's bounds moved over it", [&] { First.Bounds(0xFED40000, 0xFED40FFF); }, 0x1111},
    {"the first device stops decoding, its bounds kept", [&] { First.On = false; }, 0x2222},
    {"the second one stops too", [&] { Second.On = false; }, 0xFFFFFFFF},
    {"the second one decodes again", [&] { Second.On = true; }, 0x2222},
    {"the first one decodes again within the same bounds", [&] { First.On = true; }, 0x1111},
    {"the first one moved away", [&] { First.Bounds(0xFEE00000, 0xFEE00FFF); }, 0x2222},
    {"the second one moved away", [&] { Second.Bounds(0xFED50000, 0xFED50FFF); }, 0xFFFFFFFF},
    {"the second one decodes exactly its old window", [&] { Second.Exactly(0xFED40000, 0xFED40FFF); }, 0x2222},
    {"the second one's exact window moved", [&] { Second.Exactly(0xFED41000, 0xFED41FFF); }, 0xFFFFFFFF},
    {"the second one decodes exactly its old window again", [&] { Second.Exactly(0xFED40000, 0xFED40FFF); }, 0x2222},
    {"the same bounds, no longer all decoded, and it stops",
     [&] {
       Second.Bounds(0xFED40000, 0xFED40FFF);
       Second.On = false;
     },
     0xFFFFFFFF},
    {"it decodes again within those bounds", [&] { Second.On = true; }, 0x2222},
    {"it stops again, its bounds kept", [&] { Second.On = false; }, 0xFFFFFFFF},
  };
  for (const auto &S : Steps) {
    S.Change();
    EXPECT_EQ(S.Expected, MmioRead32(kAt)) << S.Name;
  }
  // Traced reads are recorded, the remembered ones too.
  Second.On = true;
  Second.Exactly(0xFED40000, 0xFED40FFF);
  EXPECT_EQ(0x2222u, MmioRead32(kAt));
  Machine.Bus.Trace = true;
  EXPECT_EQ(0x2222u, MmioRead32(kAt));
  ASSERT_EQ(1u, Machine.Bus.Accesses.size());
  EXPECT_EQ(0x2222u, Machine.Bus.Accesses[0].Value);
  // Detached devices answer no more.
  Machine.Bus.Trace = false;
  Machine.Bus.DetachAll();
  EXPECT_EQ(0xFFFFFFFFu, MmioRead32(kAt));
}

// Buses moved elsewhere (the fuzz boards swap them) take their devices,
// functions and trace along; the ones left behind decode nothing.
TEST(Platform, MovedBusesKeepTheirFunctionsAndLeaveNoneBehind) {
  struct Fixed : host::PciFunction {
    UINT32 ConfigRead(UINT32 Register, unsigned) override { return 0xC0DE0000u | Register; }
    void ConfigWrite(UINT32, unsigned, UINT32) override {}
  } Function;
  Window Memory(0x3333);
  Memory.Exactly(0xFED40000, 0xFED40FFF);
  constexpr UINT64 kConfig = (UINT64(0) << 20) | (UINT64(5) << 15) | (UINT64(1) << 12) | 0x40;
  host::Buses From;
  From.AttachPci(0, 5, 1, &Function);
  From.AttachMmio(&Memory);
  ASSERT_EQ(0x3333u, From.MmioRead(0xFED40010, 4));
  From.Trace = true;
  ASSERT_EQ(0xC0DE0040u, From.PciRead(kConfig, 4, 'C'));
  host::Buses To(std::move(From));
  EXPECT_EQ(0xC0DE0040u, To.PciRead(kConfig, 4, 'C'));
  EXPECT_EQ(0x3333u, To.MmioRead(0xFED40010, 4));
  EXPECT_EQ(3u, To.Accesses.size());
  EXPECT_EQ(0xFFFFFFFFu, From.PciRead(kConfig, 4, 'C'));
  EXPECT_EQ(0xFFFFFFFFu, From.MmioRead(0xFED40010, 4));
  std::swap(From, To);
  EXPECT_EQ(0xC0DE0040u, From.PciRead(kConfig, 4, 'C'));
  EXPECT_EQ(0xFFFFFFFFu, To.PciRead(kConfig, 4, 'C'));
  From.DetachAll();
  EXPECT_EQ(0xFFFFFFFFu, From.PciRead(kConfig, 4, 'C'));
}

// A reboot attaches the functions afresh: one absent now reads all ones,
// wherever it was before.
TEST(Platform, AFunctionAbsentAfterARebootReadsAllOnes) {
  constexpr UINTN kPmcVendor = PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0);
  sim::SimPlatform Sim;
  Sim.StartModuleOnPowerOn = false;
  Sim.PowerOn();
  EXPECT_EQ(Sim.Me.Pmc.VendorId, PciExpressRead16(kPmcVendor));
  Sim.Me.Pmc.Present = false;
  Sim.PowerOn();
  EXPECT_EQ(0xFFFFu, PciExpressRead16(kPmcVendor));
  UINT32 Base = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, PchPwrmBaseGet(&Base));
  Sim.Me.Pmc.Present = true;
  Sim.PowerOn();
  EXPECT_EQ(EFI_SUCCESS, PchPwrmBaseGet(&Base));
  EXPECT_EQ(Sim.Me.Pmc.PwrmBase, Base);
}

} // namespace
