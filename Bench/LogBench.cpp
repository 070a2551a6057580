// The debug log's formatter against the C library's snprintf on the lines
// an update prints most (same text out of both), and DebugPrint's whole
// path into a kept log and into a streamed one a nonce watch reads.
#include "Benchmarks.h"
#include "Scenario.h"

#include <HostMachine.h>
#include <Library/DebugLib.h>
#include <NonceSpelling.h>

#include <link.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr EFI_STATUS kDeviceError = EFI_DEVICE_ERROR;

void Edk(std::string &Out, const char *Format, ...) {
  Out.clear();
  va_list Args;
  va_start(Args, Format);
  host::FormatPrintV(Out, Format, Args);
  va_end(Args);
}

size_t Libc(char *Out, size_t Size, const char *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  int N = std::vsnprintf(Out, Size, Format, Args);
  va_end(Args);
  return N < 0 ? 0 : size_t(N);
}

/// The lines of one erase-and-write step as the module prints them, with
/// the table row's result, a firmware status and a failed erase.
template <typename Sink> void EdkLines(std::string &Out, Sink &&Take) {
  Edk(Out, "[SMM QUORVEL] INFO: UpgradeTable[%d] => (%r)\n", 37, EFI_SUCCESS), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: Erase (%a)\n", "OPR1"), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: QuorvelSpiErase...Start!\n"), Take(Out);
  Edk(Out, "   Address = 0x%08x\n", 0xFE382000u), Take(Out);
  Edk(Out, "   Size    = 0x%08x\n", 0x1000u), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (%r)\n", EFI_SUCCESS), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: Erase next address => (0x%08x)\n", 0xFE383000u), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: QuorvelSpiWrite...Start!\n"), Take(Out);
  Edk(Out, "   Address = 0x%08x\n", 0xFE382000u), Take(Out);
  Edk(Out, "   Size    = 0x%08x\n", 0x1000u), Take(Out);
  Edk(Out, "   Buffer  = 0x%08x\n", 0x5A3C1000u), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: QuorvelSpiWrite...End! => (%r)\n", EFI_SUCCESS), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: Write next address => (0x%08x)\n", 0xFE383000u), Take(Out);
  Edk(Out, "[SPS ME LIB] INFO: ME Firmware Status : 0x%x\n", 0x000F0255u), Take(Out);
  Edk(Out, "  FactoryDefaultLimit : 0x%lx\n", UINT64(0x382000)), Take(Out);
  Edk(Out, "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (%r)\n", kDeviceError), Take(Out);
}

template <typename Sink> void LibcLines(char *Out, size_t Size, Sink &&Take) {
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: UpgradeTable[%d] => (%s)\n", 37, "Success"));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: Erase (%s)\n", "OPR1"));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: QuorvelSpiErase...Start!\n"));
  Take(Libc(Out, Size, "   Address = 0x%08x\n", 0xFE382000u));
  Take(Libc(Out, Size, "   Size    = 0x%08x\n", 0x1000u));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (%s)\n", "Success"));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: Erase next address => (0x%08x)\n", 0xFE383000u));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: QuorvelSpiWrite...Start!\n"));
  Take(Libc(Out, Size, "   Address = 0x%08x\n", 0xFE382000u));
  Take(Libc(Out, Size, "   Size    = 0x%08x\n", 0x1000u));
  Take(Libc(Out, Size, "   Buffer  = 0x%08x\n", 0x5A3C1000u));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: QuorvelSpiWrite...End! => (%s)\n", "Success"));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: Write next address => (0x%08x)\n", 0xFE383000u));
  Take(Libc(Out, Size, "[SPS ME LIB] INFO: ME Firmware Status : 0x%x\n", 0x000F0255u));
  Take(Libc(Out, Size, "  FactoryDefaultLimit : 0x%lx\n", 0x382000ul));
  Take(Libc(Out, Size, "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (%s)\n", "Device Error"));
}

/// True when both formatters make the same text, line for line.
bool SameText() {
  std::vector<std::string> A, B;
  std::string Out;
  EdkLines(Out, [&](const std::string &L) { A.push_back(L); });
  char Buffer[256];
  LibcLines(Buffer, sizeof Buffer, [&](size_t N) { B.emplace_back(Buffer, N); });
  return A == B;
}

void FormatLines(benchmark::State &S) {
  if (!SameText()) {
    S.SkipWithError("the formatter and snprintf make different text");
    return;
  }
  std::string Out;
  Out.reserve(256);
  size_t Bytes = 0;
  for (auto _ : S) {
    EdkLines(Out, [&](const std::string &L) {
      benchmark::DoNotOptimize(L.data());
      Bytes += L.size();
    });
  }
  S.SetBytesProcessed(int64_t(Bytes));
}

void SnprintfLines(benchmark::State &S) {
  if (!SameText()) {
    S.SkipWithError("the formatter and snprintf make different text");
    return;
  }
  char Buffer[256];
  size_t Bytes = 0;
  for (auto _ : S) {
    LibcLines(Buffer, sizeof Buffer, [&](size_t N) {
      benchmark::DoNotOptimize(Buffer);
      Bytes += N;
    });
  }
  S.SetBytesProcessed(int64_t(Bytes));
}

/// The lines of EdkLines through DebugPrint.
void PrintLines() {
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: UpgradeTable[%d] => (%r)\n", 37, EFI_SUCCESS);
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: Erase (%a)\n", "OPR1");
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiErase...Start!\n");
  DebugPrint(DEBUG_INFO, "   Address = 0x%08x\n", 0xFE382000u);
  DebugPrint(DEBUG_INFO, "   Size    = 0x%08x\n", 0x1000u);
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (%r)\n", EFI_SUCCESS);
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: Erase next address => (0x%08x)\n", 0xFE383000u);
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiWrite...Start!\n");
  DebugPrint(DEBUG_INFO, "   Address = 0x%08x\n", 0xFE382000u);
  DebugPrint(DEBUG_INFO, "   Size    = 0x%08x\n", 0x1000u);
  DebugPrint(DEBUG_INFO, "   Buffer  = 0x%08x\n", 0x5A3C1000u);
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiWrite...End! => (%r)\n", EFI_SUCCESS);
  DebugPrint(DEBUG_INFO, "[SMM QUORVEL] INFO: Write next address => (0x%08x)\n", 0xFE383000u);
  DebugPrint(DEBUG_INFO, "[SPS ME LIB] INFO: ME Firmware Status : 0x%x\n", 0x000F0255u);
  DebugPrint(DEBUG_INFO, "  FactoryDefaultLimit : 0x%lx\n", UINT64(0x382000));
  DebugPrint(DEBUG_ERROR, "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (%r)\n", kDeviceError);
}
constexpr int64_t kPrintedLines = 16;

/// DebugPrint of the same lines into a log that keeps them (emptied now and then).
void DebugPrintLines(benchmark::State &S) {
  host::HostMachine Machine;
  Machine.MakeCurrent();
  Machine.Log.Keep = true;
  uint64_t Rounds = 0;
  for (auto _ : S) {
    PrintLines();
    if (++Rounds % 256 == 0) Machine.Log.Clear();
  }
  if (Machine.Log.Lines().size() != (Rounds % 256) * 16) S.SkipWithError("the log did not keep every line");
  S.SetItemsProcessed(int64_t(Rounds) * kPrintedLines);
}

/// While alive, this program's read-only segments count as fixed text, as a
/// loaded module's do: the formats above then print as the module's.
class ProgramTextFixed {
public:
  ProgramTextFixed() {
    dl_iterate_phdr(
      [](struct dl_phdr_info *Info, size_t, void *Data) {
        auto &Segments = *static_cast<std::vector<const void *> *>(Data);
        for (ElfW(Half) I = 0; I < Info->dlpi_phnum; ++I) {
          const ElfW(Phdr) &P = Info->dlpi_phdr[I];
          if (P.p_type != PT_LOAD || (P.p_flags & PF_W) != 0) continue;
          const void *Begin = reinterpret_cast<const void *>(Info->dlpi_addr + P.p_vaddr);
          host::AddConstantText(Begin, P.p_memsz);
          Segments.push_back(Begin);
        }
        return 1;  // the first object is the program
      },
      &Segments_);
  }
  ~ProgramTextFixed() {
    for (const void *Begin : Segments_) host::RemoveConstantText(Begin);
  }

private:
  std::vector<const void *> Segments_;
};

/// The campaign's nonce watch over a streamed log: each line searched for
/// the spellings of a learnt nonce (one with a short spelling, too).
class NonceWatch final : public host::LogListener {
public:
  sim::NonceSpellingSearch Nonces;
  uint64_t Lines = 0, Found = 0;
  void OnLine(const host::LineView &Line, const host::LogFields &Fields) override {
    ++Lines;
    if (Nonces.FindAround(Line.Text.data(), Line.Text.size(), Fields) != nullptr) ++Found;
  }
};

/// DebugPrint of the same lines into a streamed log the nonce watch reads,
/// as a campaign's board prints them.
void DebugPrintWatched(benchmark::State &S) {
  host::HostMachine Machine;
  Machine.MakeCurrent();
  Machine.Log.Keep = false;
  ProgramTextFixed Fixed;
  NonceWatch Watch;
  Watch.Nonces.Learn(0x89ABCDEF01234567ull);
  Machine.Log.Listener = &Watch;
  for (auto _ : S) PrintLines();
  Machine.Log.Listener = nullptr;
  if (Watch.Found != 0) S.SkipWithError("the watch found the nonce where none was printed");
  S.SetItemsProcessed(int64_t(Watch.Lines));
}

} // namespace

void RegisterLogBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios) {
  Configure(benchmark::RegisterBenchmark("Log/FormatPrint", FormatLines), C, 0.5);
  Configure(benchmark::RegisterBenchmark("Log/snprintf", SnprintfLines), C, 0.5);
  Configure(benchmark::RegisterBenchmark("Log/DebugPrintKept", DebugPrintLines), C, 0.5);
  Configure(benchmark::RegisterBenchmark("Log/DebugPrintWatched", DebugPrintWatched), C, 0.5);
  // snprintf does the same formatting its own way: a reference, not a bound.
  Ratios.push_back({"log formatting (16 lines of an update), snprintf as reference", "Log/FormatPrint", "Log/snprintf",
                    Base::Reference, 1.0});
  Ratios.push_back({"DebugPrint into the kept log, snprintf as reference", "Log/DebugPrintKept", "Log/snprintf",
                    Base::Reference, 0});
}

} // namespace bench
