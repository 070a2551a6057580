// Flash access through the firmware-block service: the locate, the 100
// attempts, the log lines, and what the service leaves in *Size.
#include <FirmwareBlockService.h>
#include <ImageBuilder.h>
#include <Library/DebugLib.h>
#include <QuorvelSpiAccess.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Op = sim::FirmwareBlockService::Op;

// The tests compare whole log lines for equality, so these two strings must match the module's
// output to the last character, including the status text in brackets.
const char kLocated[] = "[SMM QUORVEL] INFO: Locate Protocol Smm Fw Block Service Protocol => (Success)!";
const char kNotLocated[] = "[SMM QUORVEL] INFO: Locate Protocol Smm Fw Block Service Protocol => (Not Found)!";

// Gives each test a freshly built simulator, so the cached service pointer, the log and the flash
// carry nothing over from one test to the next. A test sets Sim.Flash.Service.Installed before
// calling Boot and uses Layout and Free only after it.
class SpiAccessTest : public ::testing::Test {
protected:
  void Boot() {
    ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
    Layout = sim::ImageBuilder::Default().Layout;
    // A block of erased BIOS-region flash, which the BIOS may write.
    Free = Sim.Flash.RomBase() + Layout.BiosBase + 0x10000;
  }
  // The index the next log line will get. Taken before a call and handed to LinesFrom after it, it
  // isolates the lines that call wrote.
  size_t Mark() const { return Sim.Machine.Log.Lines().size(); }
  // Copies only the texts. A test that checks the level indexes the log itself with the same mark.
  std::vector<std::string> LinesFrom(size_t First) const {
    std::vector<std::string> Out;
    for (size_t I = First; I < Sim.Machine.Log.Lines().size(); ++I) Out.push_back(Sim.Machine.Log.Lines()[I].Text);
    return Out;
  }
  // Keeps the low 32 bits, as the cast to unsigned drops the rest: a host pointer 0x7ffd12345678
  // is expected in the log as 0x12345678.
  std::string Hex8(uint64_t V) const { return host::FormatPrint("0x%08x", static_cast<unsigned>(V)); }
  /// Runs one operation of the module on the 4 KB block at Address.
  EFI_STATUS Run(Op Member, uint64_t Address, UINT64 &Size, std::vector<uint8_t> &Buffer) {
    // Size goes in by reference, so what the service leaves there reaches the caller. Read uses
    // offset 0, and Erase, the default case, ignores Buffer.
    switch (Member) {
    case Op::Read:
      return QV_FN(Sim, QuorvelSpiRead)(Address, 0, &Size, Buffer.data());
    case Op::Write:
      return QV_FN(Sim, QuorvelSpiWrite)(Address, &Size, Buffer.data());
    default:
      return QV_FN(Sim, QuorvelSpiErase)(Address, &Size);
    }
  }

  sim::SimPlatform Sim;
  sim::ImageLayout Layout;
  uint64_t Free = 0;
};

TEST_F(SpiAccessTest, ReadLocatesTheServiceOnceAndLogsItsArguments) {
  Boot();
  // Still null after power-on, so the locate line expected below has to come from the first read.
  ASSERT_EQ(nullptr, QV_VAR(Sim, mSmmFwBlockService));
  const uint64_t Address = Sim.Flash.RomBase() + Layout.BiosBase;
  // 0x10 bytes longer than the read and filled with zeros, so that a write past Size would show at
  // index 0x40.
  std::vector<uint8_t> Buffer(0x50, 0);
  UINT64 Size = 0x40;
  size_t At = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiRead)(Address, 0x10, &Size, Buffer.data()));
  EXPECT_EQ((std::vector<std::string>{kLocated, "[SMM QUORVEL] INFO: QuorvelSpiRead...Start!", "   Address = " + Hex8(Address),
                                      "   Offset  = 0x00000010", "   Size    = 0x00000040",
                                      "   Buffer  = " + Hex8(reinterpret_cast<uintptr_t>(Buffer.data())),
                                      "[SMM QUORVEL] INFO: QuorvelSpiRead...End! => (Success)"}),
            LinesFrom(At));
  for (size_t I = At; I < Sim.Machine.Log.Lines().size(); ++I) EXPECT_EQ(DEBUG_INFO, Sim.Machine.Log.Lines()[I].Level);
  EXPECT_EQ(Sim.Flash.Service.Protocol(), QV_VAR(Sim, mSmmFwBlockService));
  // Address plus Offset, Size bytes.
  const auto &Flash = Sim.Flash.Chip.Bytes();
  // The chip's bytes are indexed from the start of the flash, so RomBase drops out of the address
  // and the Offset of 0x10 is added.
  EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 0x40, Flash.begin() + Layout.BiosBase + 0x10));
  EXPECT_EQ(0u, Buffer[0x40]);

  // Later operations use the located service without another locate.
  At = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiRead)(Address, 0, &Size, Buffer.data()));
  EXPECT_EQ("[SMM QUORVEL] INFO: QuorvelSpiRead...Start!", LinesFrom(At).front());
}

TEST_F(SpiAccessTest, EraseAndWriteLogTheirArgumentsAndChangeTheFlash) {
  Boot();
  UINT64 Size = 0x1000;
  size_t At = Mark();
  // The erase comes first so that the write below programs erased cells, which the
  // ProgramsOverUnerased count confirms. As the first operation after Boot it also carries the
  // locate line, which the write's list no longer has.
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiErase)(Free, &Size));
  EXPECT_EQ((std::vector<std::string>{kLocated, "[SMM QUORVEL] INFO: QuorvelSpiErase...Start!", "   Address = " + Hex8(Free),
                                      "   Size    = 0x00001000", "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (Success)"}),
            LinesFrom(At));
  std::vector<uint8_t> Data(0x1000);
  // Steps by 7 modulo 256: 3, 10, 17 and so on. As 7 is odd, no value repeats within 256 bytes, so
  // shifted data would not compare equal.
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 7 + 3);
  At = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiWrite)(Free, &Size, Data.data()));
  EXPECT_EQ((std::vector<std::string>{"[SMM QUORVEL] INFO: QuorvelSpiWrite...Start!", "   Address = " + Hex8(Free),
                                      "   Size    = 0x00001000",
                                      "   Buffer  = " + Hex8(reinterpret_cast<uintptr_t>(Data.data())),
                                      "[SMM QUORVEL] INFO: QuorvelSpiWrite...End! => (Success)"}),
            LinesFrom(At));
  const size_t Offset = Free - Sim.Flash.RomBase();
  EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Sim.Flash.Chip.Bytes().begin() + Offset));
  EXPECT_EQ(0u, Sim.Flash.Chip.ProgramsOverUnerased());

  // The service reports the bytes it covered: a partial block erases the whole block.
  Size = 1;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiErase)(Free, &Size));
  EXPECT_EQ(0x1000u, Size);
  // The pattern left 0xFC in this last byte (4095 * 7 + 3 = 28668, modulo 256 = 252), so 0xFF here
  // shows that the one-byte request erased the block to its end.
  EXPECT_EQ(0xFF, Sim.Flash.Chip.Bytes()[Offset + 0xFFF]);
}

TEST_F(SpiAccessTest, FailedCallsAreRepeatedUpToOneHundredTimes) {
  Boot();
  std::vector<uint8_t> Buffer(0x1000, 0xFF);
  struct Case {
    Op Member;
    const char *Name;
  };
  for (const Case &C : {Case{Op::Read, "QuorvelSpiRead"}, Case{Op::Write, "QuorvelSpiWrite"}, Case{Op::Erase, "QuorvelSpiErase"}}) {
    // Twice failing, then working: one Start and one End line.
    Sim.Flash.Service.ClearHistory();
    // Two failures and the success that follows make the three calls expected below.
    Sim.Flash.Service.FailNext(C.Member, 2);
    UINT64 Size = 0x1000;
    size_t At = Mark();
    EXPECT_EQ(EFI_SUCCESS, Run(C.Member, Free, Size, Buffer)) << C.Name;
    EXPECT_EQ(3u, Sim.Flash.Service.Calls(C.Member)) << C.Name;
    const auto Lines = LinesFrom(At);
    // The Start line is counted over the whole operation, so logging it once per attempt would
    // give 3 here.
    EXPECT_EQ(1, std::count(Lines.begin(), Lines.end(), std::string("[SMM QUORVEL] INFO: ") + C.Name + "...Start!")) << C.Name;
    EXPECT_EQ(std::string("[SMM QUORVEL] INFO: ") + C.Name + "...End! => (Success)", Lines.back()) << C.Name;

    // Always failing: exactly 100 calls, the last status returned.
    Sim.Flash.Service.ClearHistory();
    Sim.Flash.Service.FailAlways(C.Member, EFI_DEVICE_ERROR);
    At = Mark();
    EXPECT_EQ(EFI_DEVICE_ERROR, Run(C.Member, Free, Size, Buffer)) << C.Name;
    EXPECT_EQ(100u, Sim.Flash.Service.Calls(C.Member)) << C.Name;
    EXPECT_EQ(std::string("[SMM QUORVEL] INFO: ") + C.Name + "...End! => (Device Error)", LinesFrom(At).back()) << C.Name;
    // FailAlways stays in force until cleared and would otherwise reach into the warning step.
    Sim.Flash.Service.ClearFaults();

    // A warning is not an error: no retry.
    Sim.Flash.Service.ClearHistory();
    // Five warnings are queued but one call is expected; a retry on warnings would raise the
    // count. The ClearFaults below drops the unused ones before the next operation's turn.
    Sim.Flash.Service.FailNext(C.Member, 5, EFI_WARN_STALE_DATA);
    EXPECT_EQ(EFI_WARN_STALE_DATA, Run(C.Member, Free, Size, Buffer)) << C.Name;
    EXPECT_EQ(1u, Sim.Flash.Service.Calls(C.Member)) << C.Name;
    Sim.Flash.Service.ClearFaults();
  }
  // Refusals by the hardware are retried like any failure, and change nothing.
  const auto Before = Sim.Flash.Chip.Bytes();
  UINT64 Size = 0x1000;
  // The first block of the flash, outside the BIOS region that Free lies in. No fault is injected
  // here: the access-denied status comes from the simulated flash itself.
  const uint64_t Descriptor = Sim.Flash.RomBase();
  Sim.Flash.Service.ClearHistory();
  EXPECT_EQ(EFI_ACCESS_DENIED, QV_FN(Sim, QuorvelSpiErase)(Descriptor, &Size));
  EXPECT_EQ(100u, Sim.Flash.Service.Calls(Op::Erase));
  EXPECT_EQ(Before, Sim.Flash.Chip.Bytes());
}

TEST_F(SpiAccessTest, WithoutTheServiceEveryOperationTriesTheLocateAgain) {
  Sim.Flash.Service.Installed = false;
  Boot();
  std::vector<uint8_t> Buffer(0x1000, 0xFF);
  for (Op Member : {Op::Read, Op::Write, Op::Erase}) {
    UINT64 Size = 0x1000;
    // Counted anew for each operation, since each failed locate adds one assert to the same list.
    const size_t Asserts = Sim.Machine.Asserts.size();
    const size_t At = Mark();
    EXPECT_EQ(EFI_NOT_FOUND, Run(Member, Free, Size, Buffer));
    const auto Lines = LinesFrom(At);
    ASSERT_GE(Lines.size(), 3u);
    EXPECT_EQ(kNotLocated, Lines[0]);
    EXPECT_EQ("", Lines[1]);
    EXPECT_EQ("ASSERT_EFI_ERROR (Status = Not Found)", Lines[2]);
    EXPECT_EQ(DEBUG_ERROR, Sim.Machine.Log.Lines()[At + 2].Level);
    EXPECT_EQ(Asserts + 1, Sim.Machine.Asserts.size());
    EXPECT_EQ("!EFI_ERROR (Status)", Sim.Machine.Asserts.back().Text);
    EXPECT_EQ("QuorvelSmm", Sim.Machine.Asserts.back().File);  // the module's name, not a source file
    for (const auto &L : Lines) EXPECT_EQ(std::string::npos, L.find("...Start!"));
    // The pointer stays null after a failure, which is what makes the next operation locate again.
    EXPECT_EQ(nullptr, QV_VAR(Sim, mSmmFwBlockService));
  }

  // Installed later: the next operation finds it.
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid = SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
  ASSERT_EQ(EFI_SUCCESS, Sim.Machine.SmmProtocols.Install(&Handle, Guid, Sim.Flash.Service.Protocol()));
  UINT64 Size = 0x1000;
  const size_t At = Mark();
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiErase)(Free, &Size));
  EXPECT_EQ(kLocated, LinesFrom(At).front());
  EXPECT_EQ(Sim.Flash.Service.Protocol(), QV_VAR(Sim, mSmmFwBlockService));
}

TEST_F(SpiAccessTest, MissingArgumentsAreRefusedBeforeTheLocate) {
  // With no service, an attempted locate would leave a log line and an assert. The unchanged mark
  // and the empty assert list at the end therefore show that the arguments are checked first.
  Sim.Flash.Service.Installed = false;
  Boot();
  UINT64 Size = 0x1000;
  // One byte is enough as a buffer despite the Size of 0x1000, because each call is refused before
  // any data moves.
  uint8_t Byte = 0;
  const size_t At = Mark();
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelSpiErase)(Free, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelSpiRead)(Free, 0, nullptr, &Byte));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelSpiRead)(Free, 0, &Size, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelSpiWrite)(Free, nullptr, &Byte));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelSpiWrite)(Free, &Size, nullptr));
  EXPECT_EQ(At, Mark());
  EXPECT_TRUE(Sim.Machine.Asserts.empty());
}

} // namespace
