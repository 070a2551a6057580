// The fuzz targets' board (fuzz::Board) takes the flash chip and the buses
// of the board before it, for their storage: a board that follows one left
// in any state must start as a new one does and run an input the same way.
#include "BrokenModule.h"

#include <FuzzSupport.h>
#include <Library/DebugLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace {

/// What an input shows of the recycled parts, from the load to the end.
struct Seen {
  std::vector<std::string> Lines;  ///< the module's lines, numbers in hex masked (pool addresses vary)
  std::vector<uint8_t> Flash;
  std::vector<uint32_t> Erased, Programmed;  ///< per block
  uint64_t Operations = 0, Refused = 0, OverUnerased = 0, AfterLoss = 0;
  bool PowerLost = false;
  EFI_STATUS SetNewImage = EFI_NOT_STARTED, Finish = EFI_NOT_STARTED;
  size_t BusAccesses = 0;
  uint64_t UnclaimedMmioWrites = 0;
};

void ExpectSame(const Seen &Want, const Seen &Got) {
  EXPECT_EQ(Want.Lines, Got.Lines);
  EXPECT_TRUE(Want.Flash == Got.Flash);
  EXPECT_EQ(Want.Erased, Got.Erased);
  EXPECT_EQ(Want.Programmed, Got.Programmed);
  EXPECT_EQ(Want.Operations, Got.Operations);
  EXPECT_EQ(Want.Refused, Got.Refused);
  EXPECT_EQ(Want.OverUnerased, Got.OverUnerased);
  EXPECT_EQ(Want.AfterLoss, Got.AfterLoss);
  EXPECT_EQ(Want.PowerLost, Got.PowerLost);
  EXPECT_EQ(host::StatusName(Want.SetNewImage), host::StatusName(Got.SetNewImage));
  EXPECT_EQ(host::StatusName(Want.Finish), host::StatusName(Got.Finish));
  EXPECT_EQ(Want.BusAccesses, Got.BusAccesses);
  EXPECT_EQ(Want.UnclaimedMmioWrites, Got.UnclaimedMmioWrites);
}

/// The chip just loaded, as a new chip loaded with the same bytes is.
void ExpectLikeNewChip(const sim::SpiFlash &Chip, const std::vector<uint8_t> &Bytes,
                       const std::vector<size_t> &Components) {
  sim::SpiFlash New;
  New.Load(Bytes, Components);
  EXPECT_TRUE(Chip.Bytes() == New.Bytes());
  EXPECT_EQ(New.Components(), Chip.Components());
  for (size_t B = 0; B < New.BlockCount(); ++B) {
    EXPECT_EQ(0u, Chip.EraseCount(B));
    EXPECT_EQ(0u, Chip.ProgramCount(B));
  }
  EXPECT_EQ(0u, Chip.Operations() + Chip.Erases() + Chip.Programs() + Chip.BytesProgrammed());
  EXPECT_EQ(0u, Chip.ProgramsOverUnerased() + Chip.RefusedOperations() + Chip.OperationsAfterPowerLoss());
  EXPECT_FALSE(Chip.PowerLost());
  EXPECT_FALSE(static_cast<bool>(Chip.BeforeOperation));
  EXPECT_TRUE(Chip.Touched().empty());
  EXPECT_FALSE(Chip.TouchedAll());
}

/// Line with every "0x" number as "0x#".
std::string MaskHex(const std::string &Line) {
  std::string Out;
  for (size_t I = 0; I < Line.size(); ++I) {
    Out += Line[I];
    if (Line[I] == '0' && I + 2 < Line.size() && Line[I + 1] == 'x' && std::isxdigit(uint8_t(Line[I + 2]))) {
      Out += "x#";
      for (I += 2; I + 1 < Line.size() && std::isxdigit(uint8_t(Line[I + 1])); ++I) {
      }
    }
  }
  return Out;
}

const uint8_t kInput[] = {0x51, 0x7A, 0x03};  // seeds the ME's nonce alike in every run

/// One input: the small board with the current image (Dual: of the
/// dual-image layout), a whole mode-2 update to the newer one by the
/// platform's caller.
Seen RunInput(bool Dual) {
  Seen S;
  fuzz::Board B(kInput, sizeof kInput);
  const host::Buses &Bus = B.Sim.Machine.Bus;
  EXPECT_FALSE(Bus.Trace);
  EXPECT_TRUE(Bus.Accesses.empty());
  EXPECT_EQ(0u, Bus.UnclaimedMmioWrites);
  B.LoadFlash(fuzz::CurrentImage(Dual));
  ExpectLikeNewChip(B.Sim.Flash.Chip, fuzz::CurrentImage(Dual).Bytes, fuzz::CurrentImage(Dual).Layout.Components);
  B.Sim.Machine.Log.Keep = true;
  EXPECT_EQ(EFI_SUCCESS, B.Boot());
  const sim::CallerReport R = B.RunCaller(fuzz::NewerImage(Dual).Bytes, fuzz::CallerFor(true));
  B.FlushLog();
  for (const host::LogLine &L : B.Sim.Machine.Log.Lines()) S.Lines.push_back(MaskHex(L.Text));
  const sim::SpiFlash &Chip = B.Sim.Flash.Chip;
  S.Flash = Chip.Bytes();
  for (size_t K = 0; K < Chip.BlockCount(); ++K) {
    S.Erased.push_back(Chip.EraseCount(K));
    S.Programmed.push_back(Chip.ProgramCount(K));
  }
  S.Operations = Chip.Operations();
  S.Refused = Chip.RefusedOperations();
  S.OverUnerased = Chip.ProgramsOverUnerased();
  S.AfterLoss = Chip.OperationsAfterPowerLoss();
  S.PowerLost = Chip.PowerLost();
  S.SetNewImage = R.SetNewImageStatus;
  S.Finish = R.FinishStatus;
  S.BusAccesses = Bus.Accesses.size();
  S.UnclaimedMmioWrites = Bus.UnclaimedMmioWrites;
  return S;
}

TEST(FuzzBoard, FollowsAnyBoardAsANewOne) {
  struct Case {
    const char *Left;  ///< the state the board before was left in
    std::function<void(fuzz::Board &)> Leave;
  };
  const Case Cases[] = {
      {"a power cut armed", [](fuzz::Board &B) { B.Sim.Flash.Chip.CutPowerAfter(3); }},
      {"power lost at a cut",
       [](fuzz::Board &B) {
         B.Sim.Flash.Chip.CutPowerAfter(1);
         B.Sim.Flash.Chip.EraseBlock(0x10000);
         B.Sim.Flash.Chip.EraseBlock(0x11000);
       }},
      {"a hook that cuts power at the next operation",
       [](fuzz::Board &B) {
         sim::SpiFlash &Chip = B.Sim.Flash.Chip;
         Chip.BeforeOperation = [&Chip](const sim::SpiFlash::Operation &) { Chip.CutPowerAfter(1); };
       }},
      {"touched blocks tracked", [](fuzz::Board &B) { B.Sim.Flash.Chip.TrackTouched(true); }},
      {"refused and over-unerased counts",
       [](fuzz::Board &B) {
         B.Sim.Flash.Chip.NoteRefused();
         const uint8_t Ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
         B.Sim.Flash.Chip.Program(0x7F000, Ones, sizeof Ones);
       }},
      {"the bus traced through a boot",
       [](fuzz::Board &B) {
         B.Sim.Machine.Bus.Trace = true;
         B.Boot();
       }},
      {"an unclaimed MMIO write", [](fuzz::Board &B) { B.Sim.Machine.Bus.MmioWrite(0xDEAD0000, 4, 1); }},
      {"the dual-image flash after a whole update",
       [](fuzz::Board &B) {
         B.LoadFlash(fuzz::CurrentImage(true));
         B.Boot();
         B.RunCaller(fuzz::NewerImage(true).Bytes, fuzz::CallerFor(true));
       }},
      {"the current image updated by the caller", [](fuzz::Board &B) {
         B.Boot();
         B.RunCaller(fuzz::NewerImage().Bytes, fuzz::CallerFor(true));
       }},
      {"another flash loaded by its bytes", [](fuzz::Board &B) { B.LoadFlash(fuzz::OlderImage().Bytes); }},
      {"its ME region loaded from an input",
       [](fuzz::Board &B) {
         const sim::ImageLayout &L = fuzz::CurrentImage().Layout;
         const std::vector<uint8_t> Garbage(0x3000, 0x5A);
         B.LoadFlash(fuzz::CurrentImage(), L.MeBase, L.MeSize, Garbage.data(), Garbage.size());
       }},
  };
  const Seen Want[2] = {RunInput(false), RunInput(true)};
  for (const Seen &W : Want) {
    ASSERT_EQ(EFI_SUCCESS, W.Finish);
    ASSERT_FALSE(W.Lines.empty());
  }
  for (const Case &C : Cases) {
    for (bool Dual : {false, true}) {
      SCOPED_TRACE(std::string("the board before left with ") + C.Left + (Dual ? ", then the dual-image board" : ""));
      {
        fuzz::Board Before(kInput, sizeof kInput);
        Before.LoadFlash(fuzz::CurrentImage());
        Before.Sim.Machine.Log.Keep = false;
        C.Leave(Before);
      }
      ExpectSame(Want[Dual], RunInput(Dual));
    }
  }
}

// A load of an image with bytes of an input in place is a load of the
// patched bytes: short, exact and long inputs, padded with 0xFF or not.
TEST(FuzzBoard, APatchedLoadIsALoadOfThePatchedBytes) {
  struct Case {
    size_t At, Length, Size;
    bool Pad;
  };
  const Case Cases[] = {{0, 0x1000, 0x10, true}, {0x1000, 0xC000, 0xC000, true}, {0x1000, 0xC000, 0xD000, true},
                        {0x7E000, 0x2000, 0x123, false}, {0x20000, 0x1000, 0, true}, {0x20000, 0x1000, 0, false}};
  const sim::FlashImage &Image = fuzz::CurrentImage();
  for (const Case &C : Cases) {
    SCOPED_TRACE("at " + std::to_string(C.At) + ", " + std::to_string(C.Size) + " of " + std::to_string(C.Length) +
                 (C.Pad ? " bytes, padded" : " bytes"));
    std::vector<uint8_t> Input(C.Size);
    for (size_t I = 0; I < Input.size(); ++I) Input[I] = uint8_t(I * 7 + 1);
    std::vector<uint8_t> Want = Image.Bytes;
    for (size_t I = 0; I < C.Length; ++I) {
      if (I < C.Size) Want[C.At + I] = Input[I];
      else if (C.Pad) Want[C.At + I] = 0xFF;
    }
    fuzz::Board B(kInput, sizeof kInput);
    B.LoadFlash(Image, C.At, C.Length, Input.data(), Input.size(), C.Pad);
    ExpectLikeNewChip(B.Sim.Flash.Chip, Want, Image.Layout.Components);
  }
}

// The input's hash seeds the ME's nonces: a change of any one byte (in the
// eight-byte steps or among the last bytes), of the length or of bytes
// swapped between steps gives another seed.
TEST(FuzzBoard, EveryByteOfTheInputMovesItsHash) {
  std::vector<uint8_t> Input(53);
  for (size_t I = 0; I < Input.size(); ++I) Input[I] = uint8_t(I * 13 + 5);
  const uint64_t Base = fuzz::InputHash(Input.data(), Input.size());
  for (size_t At : {size_t(0), size_t(7), size_t(8), size_t(31), size_t(47), size_t(48), size_t(52)}) {
    SCOPED_TRACE("byte " + std::to_string(At));
    std::vector<uint8_t> Changed = Input;
    Changed[At] ^= 0x01;
    EXPECT_NE(Base, fuzz::InputHash(Changed.data(), Changed.size()));
  }
  std::vector<uint8_t> Swapped = Input;
  std::swap_ranges(Swapped.begin(), Swapped.begin() + 8, Swapped.begin() + 8);
  EXPECT_NE(Base, fuzz::InputHash(Swapped.data(), Swapped.size()));
  EXPECT_NE(Base, fuzz::InputHash(Input.data(), Input.size() - 1));
  std::vector<uint8_t> Longer = Input;
  Longer.push_back(0);
  EXPECT_NE(Base, fuzz::InputHash(Longer.data(), Longer.size()));
  EXPECT_EQ(Base, fuzz::InputHash(Input.data(), Input.size()));
}

// The image targets choose the dual-image board when "OPR2" stands wholly
// within the first Window bytes of the input.
TEST(FuzzBoard, TheDualBoardIsChosenByOpr2WithinTheWindow) {
  struct Case {
    size_t Size, At;  // the name's first byte at At (At + 4 > Size: cut off)
    size_t Window;
    bool Names;
  };
  const Case Cases[] = {
    {64, 0, 64, true},   {64, 60, 64, true},  {64, 61, 64, false}, {64, 20, 24, true},
    {64, 21, 24, false}, {64, 20, 1000, true}, {4, 0, 4, true},     {3, 0, 64, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE("size " + std::to_string(C.Size) + ", at " + std::to_string(C.At) + ", window " +
                 std::to_string(C.Window));
    // Near misses around it: "OPR" and "OPR3", and a lone 'O' just before.
    std::vector<uint8_t> Input(C.Size + 8, 'O');
    const char Noise[] = "OPR3OPRxOOPRO";
    for (size_t I = 0; I < Input.size(); ++I) Input[I] = uint8_t(Noise[I % (sizeof Noise - 1)]);
    const char Name[] = "OPR2";
    for (size_t I = 0; I < 4 && C.At + I < Input.size(); ++I) Input[C.At + I] = uint8_t(Name[I]);
    EXPECT_EQ(C.Names, fuzz::NamesOpr2(Input.data(), C.Size, C.Window));
  }
  const std::vector<uint8_t> Without(4096, 'O');
  EXPECT_FALSE(fuzz::NamesOpr2(Without.data(), Without.size(), Without.size()));
}

// The board booted with an ME that hands out Nonce.
void BootWithNonce(fuzz::Board &B, UINT64 Nonce) {
  B.LoadFlash(fuzz::CurrentImage());
  B.Sim.Me.Firmware.FixedNonce = Nonce;
  B.Boot();
}

// Line (without its newline) written Times times to the board's log.
void WriteLine(fuzz::Board &B, const std::string &Line, int Times = 1) {
  const std::string Text = Line + "\n";
  for (int I = 0; I < Times; ++I) B.Sim.Machine.Log.Write(DEBUG_INFO, Text.data(), Text.size());
}

// The nonce guard searches a line again once the ME has handed out a nonce
// that it was not searched for, however often the line came before.
TEST(FuzzBoardDeathTest, ALineRepeatedAfterANewNonceIsSearchedAgain) {
  constexpr UINT64 kFirst = 0x1122334455667788ULL, kSecond = 0xCAFEBABEDEADBEEFULL;
  const std::string Line = "[TEST] status DEADBEEF";
  auto Run = [&](bool NewNonce) {
    fuzz::Board B(kInput, sizeof kInput);
    BootWithNonce(B, kFirst);
    host::DebugLog &Log = B.Sim.Machine.Log;
    WriteLine(B, Line, 3);
    if (NewNonce) {
      // The ME boots again with the power-on; the module's lines are kept
      // out, so that the line is the next one the guard sees.
      B.Sim.Me.Firmware.FixedNonce = kSecond;
      Log.PrintEnabled = false;
      B.Boot();
      Log.PrintEnabled = true;
    }
    WriteLine(B, Line);
  };
  Run(false);  // before the ME hands it out, the value is no nonce
  EXPECT_DEATH(Run(true), "the nonce \\(as \"deadbeef\"\\) is in the debug line");
}

// The guard skips only a line equal to one it searched: a line of the same
// length that differs from it in one byte (first, in the middle, last) is
// searched, and the nonce in it is found.
TEST(FuzzBoardDeathTest, ALineOneByteFromASearchedOneIsSearched) {
  constexpr UINT64 kNonce = 0xCAFEBABEDEADBEEFULL;
  struct Case {
    const char *Searched;  // no spelling of the nonce
    const char *Nonced;    // the same line with the one byte that spells it
  };
  const Case Cases[] = {
    {"XEADBEEF status", "DEADBEEF status"},
    {"status DEADXEEF seen", "status DEADBEEF seen"},
    {"status DEADBEEX", "status DEADBEEF"},
  };
  for (const Case &C : Cases) {
    auto Run = [&](bool WithNonced) {
      fuzz::Board B(kInput, sizeof kInput);
      BootWithNonce(B, kNonce);
      WriteLine(B, C.Searched, 3);
      if (WithNonced) WriteLine(B, C.Nonced);
    };
    SCOPED_TRACE(C.Nonced);
    Run(false);  // the searched line holds no nonce
    EXPECT_DEATH(Run(true), "the nonce \\(as \"deadbeef\"\\) is in the debug line");
  }
}

// A whole update told success is judged against the flash it must leave: a
// module that never rewrites FTPR (and still reports success) is a
// violation found by that comparison, the right module is none.
TEST(FuzzBoardDeathTest, ASuccessThatLeftTheWrongFlashIsAViolation) {
  auto Run = [](bool Broken) {
    fuzz::Board B(kInput, sizeof kInput);
    B.LoadFlash(fuzz::CurrentImage());
    B.Boot();
    if (Broken) brokenmodule::FtprNeverRewritten(B.Sim);
    B.RunCheckedUpdate(fuzz::NewerImage().Bytes, fuzz::CallerFor(true));
  };
  Run(false);
  EXPECT_DEATH(Run(true), "an update property does not hold: .*the caller was told success but [0-9]+ blocks");
}

} // namespace
