// The host platform: module reload, pool accounting, virtual clock, buses.
#include <Library/SpsPolicyLib.h>
#include <QuorvelContext.h>
#include <SimPlatform.h>
#include <TenGbeNvm.h>

#include <gtest/gtest.h>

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

TEST(Platform, UnclaimedAccessesReadAllOnes) {
  sim::SimPlatform Sim;
  Sim.PowerOn();
  EXPECT_EQ(0xFFFFFFFFu, Sim.Machine.Bus.MmioRead(0x12345000, 4));
  EXPECT_EQ(0xFFFFu, Sim.Machine.Bus.PciRead((UINT64(3) << 20 | UINT64(7) << 15), 2, 'C'));
  EXPECT_EQ(0xFF, Sim.Machine.Bus.IoRead8(0x80));
}

} // namespace
