// The module's own functions on large and wide inputs: the table search
// over a 64 MB buffer whose marker is at its very end, and the region info
// built from a table of 64 entries; each beside what plain C does.
#include "Benchmarks.h"
#include "Scenario.h"

#include <Library/SpsUpdateLib.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace bench {

namespace {

constexpr size_t kSearchBytes = 64u << 20;
constexpr size_t kMarkerAt = 0x10;  // the marker's offset in a table
constexpr uint32_t kEntries = 64;
constexpr uint32_t kPartitionSize = 0x10000;
// Goals of the table search against reading the buffer once that held, with
// room, in each of 23 repeated runs on a shared machine (load 15 to 54 on 15
// cores; the worst ratios 3.17 and 2.02): random bytes cost a second look at
// every '$' (one in 256 bytes), erased flash only the first compare.
constexpr double kSearchRandomGoal = 4.0;
constexpr double kSearchErasedGoal = 3.0;

/// A 64 MB buffer, random bytes or erased flash, with one table at its end.
std::vector<uint8_t> SearchBuffer(bool Random) {
  std::vector<uint8_t> B(kSearchBytes, 0xFF);
  if (Random) {
    std::mt19937_64 Gen(7);
    for (size_t I = 0; I + 8 <= B.size(); I += 8) {
      uint64_t V = Gen();
      std::memcpy(B.data() + I, &V, 8);
    }
    // No marker but the last one.
    for (size_t I = 0; I + 4 <= B.size(); ++I)
      if (std::memcmp(B.data() + I, "$FPT", 4) == 0) B[I] = 0;
  }
  std::memcpy(B.data() + B.size() - 4, "$FPT", 4);
  return B;
}

const std::vector<uint8_t> &Buffer(bool Random) {
  static const std::vector<uint8_t> R = SearchBuffer(true), E = SearchBuffer(false);
  return Random ? R : E;
}

/// The lowest table position, byte by byte: the module's contract.
const uint8_t *ByteScan(const uint8_t *B, size_t Length) {
  for (size_t P = 0; Length >= kMarkerAt + 4 && P <= Length - kMarkerAt - 4; ++P)
    if (B[P + kMarkerAt] == '$' && B[P + kMarkerAt + 1] == 'F' && B[P + kMarkerAt + 2] == 'P' &&
        B[P + kMarkerAt + 3] == 'T')
      return B + P;
  return nullptr;
}

/// The same answer from the C library's memchr and a compare at each '$'.
const uint8_t *MemchrScan(const uint8_t *B, size_t Length) {
  if (Length < kMarkerAt + 4) return nullptr;
  const uint8_t *P = B + kMarkerAt;
  const uint8_t *Last = B + Length - 4;  // the last place a marker can begin
  while (P <= Last) {
    P = static_cast<const uint8_t *>(std::memchr(P, '$', size_t(Last - P) + 1));
    if (P == nullptr) return nullptr;
    if (std::memcmp(P, "$FPT", 4) == 0) return P - kMarkerAt;
    ++P;
  }
  return nullptr;
}

struct ModuleBoard {
  std::unique_ptr<sim::SimPlatform> Sim = BootedBoard();
};

void Search(benchmark::State &S, bool Random) {
  const std::vector<uint8_t> &B = Buffer(Random);
  ModuleBoard Board;
  auto *Fn = QV_FN(*Board.Sim, QuorvelSearchFpt);
  static const uint8_t *const ExpectedRandom = ByteScan(Buffer(true).data(), kSearchBytes);
  static const uint8_t *const ExpectedErased = ByteScan(Buffer(false).data(), kSearchBytes);
  const uint8_t *Expected = Random ? ExpectedRandom : ExpectedErased;
  for (auto _ : S) {
    VOID *Found = nullptr;
    EFI_STATUS Status = Fn(const_cast<uint8_t *>(B.data()), B.size(), &Found);
    benchmark::DoNotOptimize(Found);
    if (Status != EFI_SUCCESS || Found != Expected) {
      S.SkipWithError("QuorvelSearchFpt does not find the lowest table");
      break;
    }
  }
  S.SetBytesProcessed(int64_t(S.iterations()) * int64_t(B.size()));
}

void SearchWith(benchmark::State &S, bool Random, const uint8_t *(*Scan)(const uint8_t *, size_t)) {
  const std::vector<uint8_t> &B = Buffer(Random);
  const uint8_t *Expected = B.data() + B.size() - 4 - kMarkerAt;
  for (auto _ : S) {
    const uint8_t *Found = Scan(B.data(), B.size());
    benchmark::DoNotOptimize(Found);
    if (Found != Expected) {
      S.SkipWithError("the scan does not find the table");
      break;
    }
  }
  S.SetBytesProcessed(int64_t(S.iterations()) * int64_t(B.size()));
}

/// The memory traffic of a search: every byte of the buffer read once, in
/// the widest words the processor loads (32 bytes with AVX2, 16 without),
/// four at a time, folded into one value so that no read is left out.
/// Nothing is compared. The C library's memchr reads as wide.
typedef uint64_t Word16 __attribute__((vector_size(16), may_alias));
typedef uint64_t Word32 __attribute__((vector_size(32), may_alias));

__attribute__((target("avx2"))) uint64_t ReadAllWide(const uint8_t *B, size_t Size) {
  const Word32 *P = reinterpret_cast<const Word32 *>(B);
  const size_t Words = Size / sizeof(Word32);
  Word32 A{}, C{}, D{}, E{};
  for (size_t I = 0; I + 4 <= Words; I += 4) {
    A |= P[I];
    C |= P[I + 1];
    D |= P[I + 2];
    E |= P[I + 3];
  }
  const Word32 All = A | C | D | E;
  return All[0] | All[1] | All[2] | All[3];
}

uint64_t ReadAllNarrow(const uint8_t *B, size_t Size) {
  const Word16 *P = reinterpret_cast<const Word16 *>(B);
  const size_t Words = Size / sizeof(Word16);
  Word16 A{}, C{}, D{}, E{};
  for (size_t I = 0; I + 4 <= Words; I += 4) {
    A |= P[I];
    C |= P[I + 1];
    D |= P[I + 2];
    E |= P[I + 3];
  }
  const Word16 All = A | C | D | E;
  return All[0] | All[1];
}

void ReadFloor(benchmark::State &S, bool Random) {
  const std::vector<uint8_t> &B = Buffer(Random);
  static const bool Wide = __builtin_cpu_supports("avx2");
  for (auto _ : S) {
    uint64_t All = Wide ? ReadAllWide(B.data(), B.size()) : ReadAllNarrow(B.data(), B.size());
    benchmark::DoNotOptimize(All);
  }
  S.SetBytesProcessed(int64_t(S.iterations()) * int64_t(B.size()));
}

/// A table of kEntries partitions of 64 KB after a 4 KB table area, in a buffer that holds them all.
std::vector<uint8_t> WideTable() {
  std::vector<uint8_t> B(0x1000 + size_t(kEntries) * kPartitionSize, 0xFF);
  FPT_HEADER H{};
  H.Signature = FPT_SIGNATURE;
  H.NumberOfEntries = kEntries;
  std::memcpy(B.data(), &H, sizeof H);
  for (uint32_t I = 0; I < kEntries; ++I) {
    FPT_ENTRY E{};
    E.Name = SIGNATURE_32('P', '0' + I / 10, '0' + I % 10, 0);
    E.Offset = 0x1000 + I * kPartitionSize;
    E.Length = kPartitionSize;
    std::memcpy(B.data() + sizeof H + I * sizeof E, &E, sizeof E);
  }
  return B;
}

constexpr size_t kTableBytes = sizeof(FPT_HEADER) + size_t(kEntries) * sizeof(FPT_ENTRY);
constexpr size_t kRecordBytes = size_t(kEntries + 1) * sizeof(SPS_ME_SUB_REGION);

void CreateRegionInfo(benchmark::State &S, LogMode Log) {
  std::vector<uint8_t> Table = WideTable();
  ModuleBoard Board;
  sim::SimPlatform &Sim = *Board.Sim;
  ApplyLog(Sim, Log);
  auto *Fn = QV_FN(Sim, QuorvelCreateRegionInfo);
  host::Pool &Pool = Sim.Machine.SmmPool;
  uint64_t Calls = 0;
  for (auto _ : S) {
    SPS_ME_REGION_INFO Info{};
    Info.MeRegionBase = 0xFE001000;
    EFI_STATUS Status = Fn(Table.data(), Table.size(), &Info);
    if (Status != EFI_SUCCESS || Info.NumberOfSubRegion != kEntries + 1) {
      S.SkipWithError("QuorvelCreateRegionInfo did not build the records");
      break;
    }
    SPS_ME_SUB_REGION *Records = Info.SubRegion;
    benchmark::DoNotOptimize(Records);
    Pool.Free(Records);
    // The captured log is emptied now and then, so that it does not grow for the whole run.
    if (++Calls % 1024 == 0) Sim.Machine.Log.Clear();
  }
}

/// What the records need: the table read, the array allocated, zeroed and written.
void CreateRegionInfoFloor(benchmark::State &S) {
  std::vector<uint8_t> Table = WideTable();
  for (auto _ : S) {
    void *Records = std::malloc(kRecordBytes);
    std::memset(Records, 0, kRecordBytes);
    std::memcpy(Records, Table.data(), kTableBytes < kRecordBytes ? kTableBytes : kRecordBytes);
    benchmark::DoNotOptimize(Records);
    benchmark::ClobberMemory();
    std::free(Records);
  }
}

} // namespace

void RegisterModuleBenchmarks(const RunConfig &C, std::vector<Ratio> &Ratios) {
  Configure(benchmark::RegisterBenchmark("SearchFpt/Module/Random", Search, true), C, 1.0);
  Configure(benchmark::RegisterBenchmark("SearchFpt/Read/Random", ReadFloor, true), C, 1.0);
  Configure(benchmark::RegisterBenchmark("SearchFpt/Memchr/Random", SearchWith, true, MemchrScan), C, 1.0);
  Configure(benchmark::RegisterBenchmark("SearchFpt/ByteByByte/Random", SearchWith, true, ByteScan), C, 1.0);
  Configure(benchmark::RegisterBenchmark("SearchFpt/Module/Erased", Search, false), C, 1.0);
  Configure(benchmark::RegisterBenchmark("SearchFpt/Read/Erased", ReadFloor, false), C, 1.0);
  Configure(benchmark::RegisterBenchmark("SearchFpt/Memchr/Erased", SearchWith, false, MemchrScan), C, 1.0);
  Configure(benchmark::RegisterBenchmark("SearchFpt/ByteByByte/Erased", SearchWith, false, ByteScan), C, 1.0);
  Configure(benchmark::RegisterBenchmark("CreateRegionInfo64/InfoMasked", CreateRegionInfo, LogMode::Masked), C, 0.5);
  Configure(benchmark::RegisterBenchmark("CreateRegionInfo64/LogCaptured", CreateRegionInfo, LogMode::Captured), C,
            0.5);
  Configure(benchmark::RegisterBenchmark("CreateRegionInfo64/Floor", CreateRegionInfoFloor), C, 0.5);

  // The floor of a search is reading the buffer once; memchr with a compare
  // at each '$' is the C library's way of doing the same search, a reference.
  Ratios.push_back({"QuorvelSearchFpt, 64 MB of random bytes", "SearchFpt/Module/Random", "SearchFpt/Read/Random",
                    Base::Floor, kSearchRandomGoal});
  Ratios.push_back({"QuorvelSearchFpt, 64 MB erased", "SearchFpt/Module/Erased", "SearchFpt/Read/Erased", Base::Floor,
                    kSearchErasedGoal});
  Ratios.push_back({"QuorvelSearchFpt, 64 MB of random bytes, memchr as reference", "SearchFpt/Module/Random",
                    "SearchFpt/Memchr/Random", Base::Reference, 0});
  Ratios.push_back({"QuorvelSearchFpt, 64 MB erased, memchr as reference", "SearchFpt/Module/Erased",
                    "SearchFpt/Memchr/Erased", Base::Reference, 0});
  Ratios.push_back({"QuorvelCreateRegionInfo, 64 entries, information masked off", "CreateRegionInfo64/InfoMasked",
                    "CreateRegionInfo64/Floor", Base::Floor, 0});
  Ratios.push_back({"QuorvelCreateRegionInfo, 64 entries, log captured", "CreateRegionInfo64/LogCaptured",
                    "CreateRegionInfo64/Floor", Base::Floor, 0});
}

} // namespace bench
