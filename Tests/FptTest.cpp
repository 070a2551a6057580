// The Flash Partition Table and the region-info records, and the checks of
// a new image from outside SMM. Buffers are heap blocks of exactly the size
// under test, so that AddressSanitizer catches any read past their end.
#include <ImageBuilder.h>
#include <Library/DebugLib.h>
#include <Library/SpsUpdateLib.h>
#include <QuorvelContext.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::image::Name;
using sim::image::PutLe16;
using sim::image::PutLe32;

/// A heap block of exactly Size bytes.
struct Block {
  // An empty block still allocates one byte, which memset leaves unset, so data() points at real
  // storage even for a length of 0.
  explicit Block(size_t Size, uint8_t Fill = 0xFF) : Size(Size), Bytes(new uint8_t[Size == 0 ? 1 : Size]) {
    std::memset(Bytes.get(), Fill, Size);
  }
  // Delegates first, because the copy needs the storage that the sizing constructor allocates.
  // Without explicit, a byte vector converts to a Block wherever one is expected.
  Block(const std::vector<uint8_t> &From) : Block(From.size()) { std::memcpy(Bytes.get(), From.data(), From.size()); }
  uint8_t *data() { return Bytes.get(); }
  size_t Size;
  // Makes Block movable but not copyable. A move hands over the same heap bytes, so addresses
  // taken from data() stay good for as long as the receiving Block lives.
  std::unique_ptr<uint8_t[]> Bytes;
};

// One table entry as a test writes it. Name is text that MakeTable turns into a 32-bit signature;
// Offset counts from the start of the ME region, which begins with the table itself.
struct Entry {
  const char *Name;
  uint32_t Offset;
  uint32_t Length;
};

/// A table at Table bytes into a block of Size bytes; Count overrides the entry count.
Block MakeTable(size_t Size, size_t Table, const std::vector<Entry> &Entries, int64_t Count = -1) {
  // Every byte not written below stays 0xFF. The caller must choose Size and Table so that the
  // header and all listed Entries fit, since the writes are not checked; a Count override changes
  // only the number in the header, so a table can claim more entries than it has.
  Block B(Size);
  // Stored low byte first, 0x54504624 becomes the bytes 24 46 50 54, which is "$FPT". The marker
  // lies 0x10 into the table, so a search hit has to step back 16 bytes to reach the table.
  PutLe32(B.data() + Table + 0x10, 0x54504624u);
  // Count is 64 bits wide so that 0xFFFFFFFF can be passed as a real override and still differ
  // from -1, which stands for the true number of entries.
  PutLe32(B.data() + Table + 0x14, Count < 0 ? static_cast<uint32_t>(Entries.size()) : static_cast<uint32_t>(Count));
  for (size_t K = 0; K < Entries.size(); ++K) {
    // Entries start 0x30 into the table and take 0x20 bytes each, so the one with index 4 begins
    // at 0x30 + 0x80 = 0xB0 and keeps its length at 0xBC.
    uint8_t *E = B.data() + Table + 0x30 + 0x20 * K;
    PutLe32(E, Name(Entries[K].Name));
    PutLe32(E + 0x08, Entries[K].Offset);
    PutLe32(E + 0x0C, Entries[K].Length);
  }
  return B;
}

// GoogleTest builds a new fixture for each test, so each starts with its own platform, log and SMM
// pool. To check what a call logs, a test takes Mark() right before it and passes the result to
// LinesFrom() afterwards.
class FptTest : public ::testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so no test calls into a module that did
  // not start.
  void SetUp() override { ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn()); }
  // Copies the text of the lines logged since First. The result is empty if nothing was logged, so
  // back() may be used on it only where a line is certain.
  std::vector<std::string> LinesFrom(size_t First) const {
    std::vector<std::string> Out;
    const auto &L = Sim.Machine.Log.Lines();
    for (size_t I = First; I < L.size(); ++I) Out.push_back(L[I].Text);
    return Out;
  }
  size_t Mark() const { return Sim.Machine.Log.Lines().size(); }
  /// Gives a built SubRegion array back to the SMM pool.
  void FreePoolFromTest(SPS_ME_REGION_INFO &Info) {
    // The Free check also proves that the array came from the SMM pool. Pointer and count are then
    // reset together, so that the record no longer describes freed memory.
    SPS_ME_SUB_REGION *Array = Info.SubRegion;
    EXPECT_EQ(EFI_SUCCESS, Sim.Machine.SmmPool.Free(Array));
    Info.SubRegion = nullptr;
    Info.NumberOfSubRegion = 0;
  }

  sim::SimPlatform Sim;
};

TEST_F(FptTest, SearchFindsTheLowestMarkerInsideTheBuffer) {
  struct Case {
    const char *What;
    size_t Length;
    std::vector<size_t> Markers;  // byte offsets of "$FPT"
    EFI_STATUS Status;
    size_t Found;  // table offset: 16 bytes before the marker
  };
  // A table needs 0x10 bytes before its marker plus the 4 marker bytes, 20 in all. A marker at
  // 0x23 gives the table 0x23 - 0x10 = 0x13; with a length of 0x14 the marker at 0x10 just fits,
  // and with 0x13 its last byte is missing.
  const Case Cases[] = {
      {"marker at 0x10", 0x100, {0x10}, EFI_SUCCESS, 0},
      {"unaligned marker at 0x23", 0x100, {0x23}, EFI_SUCCESS, 0x13},
      {"two markers: the lower wins", 0x100, {0x40, 0x23}, EFI_SUCCESS, 0x13},
      {"marker ends exactly at the end", 0x14, {0x10}, EFI_SUCCESS, 0},
      {"marker runs past the end", 0x13, {}, EFI_NOT_FOUND, 0},
      {"shorter than 20 bytes", 19, {}, EFI_NOT_FOUND, 0},
      {"empty", 0, {}, EFI_NOT_FOUND, 0},
      {"no marker", 0x1000, {}, EFI_NOT_FOUND, 0},
  };
  for (const Case &C : Cases) {
    Block B(C.Length, 0x00);
    for (size_t M : C.Markers) PutLe32(B.data() + M, 0x54504624u);
    // The cut marker is written by hand as three bytes, 0x10 to 0x12, because PutLe32 would store
    // a fourth byte past the end of this block.
    if (std::string(C.What) == "marker runs past the end") std::memcpy(B.data() + 0x10, "$FP", 3);
    // Starts as a non-null pointer, so that a null afterwards can only come from the search.
    VOID *Found = B.data() + 1;  // cleared by the search
    EXPECT_EQ(C.Status, QV_FN(Sim, QuorvelSearchFpt)(B.data(), C.Length, &Found)) << C.What;
    EXPECT_EQ(C.Status == EFI_SUCCESS ? B.data() + C.Found : nullptr, Found) << C.What;
  }
  VOID *Found = nullptr;
  uint8_t Byte = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelSearchFpt)(nullptr, 0x100, &Found));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelSearchFpt)(&Byte, 1, nullptr));
}

TEST_F(FptTest, RegionInfoDescribesEveryEntryAndWhetherItsBytesAreInTheBuffer) {
  // 0x6000 bytes: FTPR ends exactly at the end, OPR1 one byte later, SCA is
  // empty, and MFS is listed twice.
  Block B = MakeTable(0x6000, 0, {{"FTPR", 0x2000, 0x4000},
                                  {"MFS", 0x1000, 0x1000},
                                  {"OPR1", 0x5000, 0x1001},
                                  {"SCA", 0x3000, 0},
                                  {"MFS", 0x4000, 0x1000}});
  SPS_ME_REGION_INFO Info{};
  Info.MeRegionBase = 0xFF001000ull;
  Info.MeRegionSize = 0x123;  // left alone
  const size_t At = Mark();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelCreateRegionInfo)(B.data(), B.Size, &Info));
  EXPECT_EQ((std::vector<std::string>{"[SPS UPDATE LIB] INFO: Flash Partition Table Found",
                                      "[SPS UPDATE LIB] INFO: Number of Flash Partition Table Entries : 5"}),
            LinesFrom(At));
  // Five entries give six elements: element 0 describes the table itself, and the entries follow
  // in table order, duplicates included.
  ASSERT_EQ(6u, +Info.NumberOfSubRegion);
  EXPECT_EQ(0x123u, +Info.MeRegionSize);
  const SPS_ME_SUB_REGION *S = Info.SubRegion;

  struct Want {
    uint32_t Signature;
    uint64_t Offset, Size;
    bool DataValid;
  };
  // The table's own size is the offset of the first listed entry, here FTPR's 0x2000, and not the
  // lowest offset, which would be MFS's 0x1000. Data is valid when Offset + Size stays within the
  // 0x6000 bytes: FTPR ends at 0x6000 and passes, OPR1 ends at 0x6001 and does not.
  const Want Expected[] = {{0x54504624u, 0, 0x2000, true},  {Name("FTPR"), 0x2000, 0x4000, true},
                           {Name("MFS"), 0x1000, 0x1000, true}, {Name("OPR1"), 0x5000, 0x1001, false},
                           {Name("SCA"), 0x3000, 0, true},      {Name("MFS"), 0x4000, 0x1000, true}};
  for (size_t I = 0; I < 6; ++I) {
    SPS_ME_SUB_REGION E;
    std::memcpy(&E, &S[I], sizeof E);
    SCOPED_TRACE(I);
    // The unary plus gives the macro a copy of the value to bind to in place of a reference to the
    // field, which a packed record would not allow.
    EXPECT_EQ(Expected[I].Signature, +E.Signature);
    EXPECT_EQ(Expected[I].Offset, +E.Offset);
    EXPECT_EQ(Expected[I].Size, +E.Size);
    EXPECT_EQ(0xFF001000ull + E.Offset, +E.Start);
    // For SCA, Start is 0xFF001000 + 0x3000 = 0xFF004000 and End is 0xFF003FFF.
    EXPECT_EQ(E.Start + E.Size - 1, +E.End);  // an empty partition ends before it starts
    EXPECT_TRUE(E.Valid);
    EXPECT_EQ(Expected[I].DataValid, E.DataValid != 0);
    // Data is an address inside the caller's buffer and not a copy, so the buffer has to outlive
    // every use of it. A partition that does not fit gets 0.
    EXPECT_EQ(Expected[I].DataValid ? reinterpret_cast<uint64_t>(B.data()) + E.Offset : 0u, +E.Data);
  }

  // Lookups find the first occurrence and copy the whole element.
  SPS_ME_SUB_REGION Out;
  // MFS is listed at 0x1000 and again at 0x4000; the lookup must stop at the first.
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetSubRegionInfo)(Name("MFS"), &Info, &Out));
  EXPECT_EQ(0x1000u, +Out.Offset);
  std::memset(&Out, 0x5A, sizeof Out);
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, QuorvelGetSubRegionInfo)(Name("OPR2"), &Info, &Out));
  EXPECT_EQ(0x5A5A5A5Au, +Out.Signature);  // untouched
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetSubRegionInfo)(Name("MFS"), nullptr, &Out));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetSubRegionInfo)(Name("MFS"), &Info, nullptr));
  FreePoolFromTest(Info);
}

// The record starts with a made-up count and pointer to show what a refusal changes: the count
// drops to 0 while SubRegion keeps its old value. After a failure the count, not the pointer,
// tells that there is nothing to use.
TEST_F(FptTest, RegionInfoRefusesWhatItCannotBuild) {
  SPS_ME_SUB_REGION Sentinel{};
  SPS_ME_REGION_INFO Info{};
  Info.NumberOfSubRegion = 7;
  Info.SubRegion = &Sentinel;

  Block NoTable(0x1000);
  size_t At = Mark();
  EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, QuorvelCreateRegionInfo)(NoTable.data(), NoTable.Size, &Info));
  EXPECT_EQ(std::vector<std::string>{"[SPS UPDATE LIB] ERROR: Flash Partition Table Not Found"}, LinesFrom(At));
  EXPECT_EQ(DEBUG_ERROR, Sim.Machine.Log.Lines().back().Level);
  EXPECT_EQ(0u, +Info.NumberOfSubRegion);
  EXPECT_EQ(&Sentinel, +Info.SubRegion);

  Block Good = MakeTable(0x2000, 0, {{"FTPR", 0x1000, 0x1000}});
  // The refusal above cleared the count, so it is set again; otherwise the 0 expected below would
  // prove nothing.
  Info.NumberOfSubRegion = 7;
  // The table is well formed, so the failed pool allocation is the only cause of the refusal. It
  // is reported as EFI_BUFFER_TOO_SMALL.
  Sim.Machine.SmmPool.FailAllocation(1);
  At = Mark();
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, QV_FN(Sim, QuorvelCreateRegionInfo)(Good.data(), Good.Size, &Info));
  EXPECT_EQ("[SPS UPDATE LIB] ERROR: Allocate buffer for SPS ME sub region failed!", LinesFrom(At).back());
  EXPECT_EQ(0u, +Info.NumberOfSubRegion);
  EXPECT_EQ(&Sentinel, +Info.SubRegion);

  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCreateRegionInfo)(nullptr, 0x100, &Info));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCreateRegionInfo)(Good.data(), 0, &Info));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCreateRegionInfo)(Good.data(), Good.Size, nullptr));
}

TEST_F(FptTest, EntryCountsThatRunPastTheBufferAreRefusedWithoutReadingThere) {
  struct Case {
    const char *What;
    size_t Size;
    size_t Table;
    int64_t Count;
    EFI_STATUS Status;
  };
  // The table needs Table + 0x30 + Count * 0x20 bytes: three entries end at 0x90, a fourth would
  // need 0xB0, and the late table would end at 0x2B0 in a 0x200 buffer. With the huge count,
  // 32-bit arithmetic would wrap the end to 0x10 and seem to fit. Even a count of 0 needs room for
  // the first entry, up to 0x50, since its offset gives the table's own size.
  const Case Cases[] = {
      {"huge count", 0x1000, 0, 0xFFFFFFFF, EFI_VOLUME_CORRUPTED},
      {"one entry too many", 0x30 + 3 * 0x20, 0, 4, EFI_VOLUME_CORRUPTED},
      {"entries fit exactly", 0x30 + 3 * 0x20, 0, 3, EFI_SUCCESS},
      {"table found late, entries past the end", 0x200, 0x180, 8, EFI_VOLUME_CORRUPTED},
      {"no entry at all, nothing after the header", 0x30, 0, 0, EFI_VOLUME_CORRUPTED},
      {"no entry, room for the first", 0x50, 0, 0, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    // No entries are written, so those the count claims read as 0xFF bytes. Only the count decides
    // the outcome here; wild offsets and lengths do not cause a refusal.
    Block B = MakeTable(C.Size, C.Table, {}, C.Count);
    SPS_ME_REGION_INFO Info{};
    // Taken before the call, so that the comparison after a refusal shows that no pool block was
    // left behind.
    const size_t Blocks = Sim.Machine.SmmPool.OutstandingBlocks();
    const size_t At = Mark();
    EXPECT_EQ(C.Status, QV_FN(Sim, QuorvelCreateRegionInfo)(B.data(), C.Size, &Info)) << C.What;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(uint64_t(C.Count) + 1, +Info.NumberOfSubRegion) << C.What;
      FreePoolFromTest(Info);
    } else {
      EXPECT_EQ("[SPS UPDATE LIB] ERROR: Flash Partition Table entries run past the end of the buffer",
                LinesFrom(At).back())
          << C.What;
      EXPECT_EQ(0u, +Info.NumberOfSubRegion) << C.What;
      EXPECT_EQ(Blocks, Sim.Machine.SmmPool.OutstandingBlocks()) << C.What;
    }
  }
}

TEST_F(FptTest, CompareLooksOnlyAtOffsetAndSize) {
  // Both buffers hold only the tables and none of the partitions' bytes. The comparison works on
  // the offsets and sizes in the records, so that is enough.
  Block OldTable = MakeTable(0x1000, 0, {{"FTPR", 0x1000, 0x2000}, {"MFS", 0x3000, 0x1000}, {"SCA", 0x4000, 0x1000}});
  Block NewTable = MakeTable(0x1000, 0, {{"FTPR", 0x1000, 0x3000}, {"MFS", 0x5000, 0x1000}});
  SPS_ME_REGION_INFO Old{}, New{};
  Old.MeRegionBase = 0xFF001000ull;
  New.MeRegionBase = 0x7000000ull;  // Start differs by construction
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelCreateRegionInfo)(OldTable.data(), OldTable.Size, &Old));
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelCreateRegionInfo)(NewTable.data(), NewTable.Size, &New));

  struct Case {
    const char *Name;
    EFI_STATUS Status;
    bool OffsetMatch, SizeMatch;
    std::vector<std::string> Lines;
  };
  // A missing partition returns EFI_NOT_FOUND with both flags TRUE, so a caller has to look at the
  // status before it trusts the flags. Each mismatch logs one line with the old and the new value,
  // and nothing is logged when the partition is missing.
  const Case Cases[] = {
      {"FTPR", EFI_SUCCESS, true, false,
       {"[SPS UPDATE LIB] INFO: Sub Region (FTPR) => Size not match. Old(0x00002000):New(0x00003000)"}},
      {"MFS", EFI_SUCCESS, false, true,
       {"[SPS UPDATE LIB] INFO: Sub Region (MFS) => Offset not match. Old(0x00003000):New(0x00005000)"}},
      {"SCA", EFI_NOT_FOUND, true, true, {}},   // the new record lacks it
      {"OPR2", EFI_NOT_FOUND, true, true, {}},  // neither has it
  };
  for (const Case &C : Cases) {
    // Both flags start FALSE, so that a TRUE must have been written by the call, even when it
    // returns EFI_NOT_FOUND.
    BOOLEAN OffsetMatch = FALSE, SizeMatch = FALSE;
    const size_t At = Mark();
    EXPECT_EQ(C.Status, QV_FN(Sim, QuorvelCompareSubRegion)(Name(C.Name), &Old, &New, &OffsetMatch, &SizeMatch))
        << C.Name;
    EXPECT_EQ(C.OffsetMatch, OffsetMatch != 0) << C.Name;
    EXPECT_EQ(C.SizeMatch, SizeMatch != 0) << C.Name;
    EXPECT_EQ(C.Lines, LinesFrom(At)) << C.Name;
  }

  // A partition that is present but not valid counts as matching.
  New.SubRegion[1].Valid = FALSE;
  // Element 1 is FTPR, as element 0 is the table. Its sizes still differ, 0x2000 against 0x3000,
  // so the two TRUE flags below can only come from the cleared Valid.
  BOOLEAN OffsetMatch = FALSE, SizeMatch = FALSE;
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelCompareSubRegion)(Name("FTPR"), &Old, &New, &OffsetMatch, &SizeMatch));
  EXPECT_TRUE(OffsetMatch && SizeMatch);
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCompareSubRegion)(Name("FTPR"), &Old, &New, nullptr, &SizeMatch));
  FreePoolFromTest(Old);
  FreePoolFromTest(New);
}

TEST_F(FptTest, DumpPrintsTheRecordLineByLine) {
  // SCA ends exactly at 0x2000 and has data; OPR2 would end at 0x2800, past the buffer, and has
  // none.
  Block B = MakeTable(0x2000, 0, {{"SCA", 0x1000, 0x1000}, {"OPR2", 0x1800, 0x1000}});
  SPS_ME_REGION_INFO Info{};
  Info.MeRegionBase = 0xFF001000ull;
  Info.MeRegionLimit = 0xFF200FFFull;
  Info.MeRegionSize = 0x200000;
  Info.Valid = TRUE;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelCreateRegionInfo)(B.data(), B.Size, &Info));
  const size_t At = Mark();
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelDumpRegionInfo)(&Info));
  // The buffer's address changes from run to run, so the expected line is built from it. The dump
  // prints 32 bits of the address, hence the cast to unsigned.
  const std::string Data0 = "  Data      = 0x" + host::FormatPrint("%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(B.data())));
  const std::string Data1 =
      "  Data      = 0x" + host::FormatPrint("%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(B.data()) + 0x1000));
  // Each element ends with an empty line, and an element without valid data has no Data line at
  // all, as OPR2 shows. The table's size of 0x1000 is the offset of SCA, the first entry.
  const std::vector<std::string> Expected = {
      "[SPS UPDATE LIB] INFO: SPS ME region info:",
      "  MeRegionBase      = 0xff001000",
      "  MeRegionLimit     = 0xff200fff",
      "  MeRegionSize      = 0x00200000",
      "  Valid             = 1",
      "  NumberOfSubRegion = 0x3",
      "SPS ME Sub region...", "  Signature = $FPT", "  Offset    = 0x00000000", "  Start     = 0xff001000",
      "  End       = 0xff001fff", "  Size      = 0x00001000", "  Valid     = 1", "  DataValid = 1", Data0, "",
      "SPS ME Sub region...", "  Signature = SCA", "  Offset    = 0x00001000", "  Start     = 0xff002000",
      "  End       = 0xff002fff", "  Size      = 0x00001000", "  Valid     = 1", "  DataValid = 1", Data1, "",
      "SPS ME Sub region...", "  Signature = OPR2", "  Offset    = 0x00001800", "  Start     = 0xff002800",
      "  End       = 0xff0037ff", "  Size      = 0x00001000", "  Valid     = 1", "  DataValid = 0", "",
  };
  EXPECT_EQ(Expected, LinesFrom(At));
  for (size_t I = At; I < Sim.Machine.Log.Lines().size(); ++I) EXPECT_EQ(DEBUG_INFO, Sim.Machine.Log.Lines()[I].Level);
  // A null record is accepted and counts as success, unlike in the build and lookup functions.
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelDumpRegionInfo)(nullptr));
  FreePoolFromTest(Info);
}

TEST_F(FptTest, ManifestVersionNeedsVendorAndMarker) {
  // The last field read, the build number at 0x2A, ends at 0x2C, so a read beyond the version
  // fields leaves the block.
  Block M(0x2C, 0x00);
  PutLe16(M.data() + 0x10, 0x8086);
  // 0x324E4D24 is "$MN2" in memory. The marker and the vendor must both match before a version is
  // given out.
  PutLe32(M.data() + 0x1C, 0x324E4D24u);
  PutLe16(M.data() + 0x24, 4);
  PutLe16(M.data() + 0x26, 1);
  PutLe16(M.data() + 0x28, 3);
  PutLe16(M.data() + 0x2A, 0x1F2);
  UINT16 Major = 0, Minor = 0, Patch = 0, Build = 0;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetManifestVersion)(M.data(), &Major, &Minor, &Patch, &Build));
  EXPECT_EQ(4, Major);
  EXPECT_EQ(1, Minor);
  EXPECT_EQ(3, Patch);
  EXPECT_EQ(0x1F2, Build);
  Patch = 0;
  // Each output is optional and a null one is skipped. Patch is cleared first, so the 3 must come
  // from this call.
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetManifestVersion)(M.data(), nullptr, nullptr, &Patch, nullptr));
  EXPECT_EQ(3, Patch);

  // Only the low 16 bits of the vendor count.
  PutLe32(M.data() + 0x10, 0xABCD8086u);
  EXPECT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetManifestVersion)(M.data(), &Major, nullptr, nullptr, nullptr));

  struct Case {
    const char *What;
    size_t Offset;
    uint32_t Value;
  };
  for (const Case &C : {Case{"other marker", 0x1C, 0x334E4D24u}, Case{"other vendor", 0x10, 0x8087}}) {
    Block Bad(0x2C, 0x00);
    std::memcpy(Bad.data(), M.data(), 0x2C);
    PutLe32(Bad.data() + C.Offset, C.Value);
    // The outputs get a known value first, since a refused manifest must not write a version into
    // them.
    Major = Minor = Patch = Build = 0x77;
    EXPECT_EQ(EFI_NOT_FOUND, QV_FN(Sim, QuorvelGetManifestVersion)(Bad.data(), &Major, &Minor, &Patch, &Build)) << C.What;
    EXPECT_EQ(0x77, Major | Minor | Patch | Build) << C.What;
  }
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelGetManifestVersion)(nullptr, &Major, nullptr, nullptr, nullptr));

  // The builder's manifests read back as built.
  sim::ImageParams P;
  P.Opr1Version = sim::MeVersion(5, 2, 7, 1234);
  sim::FlashImage Image = sim::ImageBuilder::Build(P);
  const auto *Opr1 = Image.Layout.Find(Name("OPR1"));
  // The manifest begins at the partition's first byte. Partition offsets count from the ME region,
  // so its base has to be added to get a position in the whole image.
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetManifestVersion)(Image.Bytes.data() + Image.Layout.MeBase + Opr1->Offset,
                                                                 &Major, &Minor, &Patch, &Build));
  EXPECT_EQ((std::vector<int>{5, 2, 7, 1234}), (std::vector<int>{Major, Minor, Patch, Build}));
}

TEST_F(FptTest, PassedImageMeRegionSizeComesFromTheDescriptor) {
  struct Case {
    uint8_t Frba;
    size_t Size;
  };
  // The byte at 0x16 gives the region section in units of 16 bytes: 0x04 means 0x40 and 0x10 means
  // 0x100. The ME entry lies 8 bytes into the section.
  for (const Case &C : {Case{0x04, 0x100}, Case{0x10, 0x200}}) {
    Block Image(C.Size, 0x00);
    Image.data()[0x16] = C.Frba;
    // The low half is the first 4 KB block and the high half the last one, inclusive: base 0x3000,
    // limit 0x7FFFFF, size (0x7FF - 3 + 1) * 0x1000 = 0x7FD000. That is far more than this small
    // block holds; the function takes no length and only reads the descriptor, so bounds are
    // QuorvelCheckPassedImage's job.
    PutLe32(Image.data() + C.Frba * 16 + 8, 0x07FF0003u);
    const size_t At = Mark();
    EXPECT_EQ((0x7FFu - 3 + 1) * 4096, QV_FN(Sim, QuorvelGetPassedImageMeRegionSize)(Image.data()));
    EXPECT_EQ((std::vector<std::string>{"The Passed Image ME Region Base  = 0x00003000",
                                        "The Passed Image ME Region Limit = 0x007fffff",
                                        "The Passed Image ME Region Size  = 0x7fd000"}),
              LinesFrom(At));
  }
}

TEST_F(FptTest, NewImagesThatCannotHoldWhatTheirDescriptorSaysAreRefused) {
  const sim::FlashImage Good = sim::ImageBuilder::Build({});
  // One past the ME region's last byte: 0x1000 + 0x200000 = 0x201000, the shortest image that
  // still holds the region.
  const size_t MeEnd = Good.Layout.MeBase + Good.Layout.MeSize;
  // Cuts the good image to Size bytes and then patches the copy, so a patch must stay below Size.
  // Passing nullptr gives an empty function, and the cut image is left as it is.
  auto Patched = [&](size_t Size, std::function<void(uint8_t *)> Patch) {
    std::vector<uint8_t> V(Good.Bytes.begin(), Good.Bytes.begin() + Size);
    if (Patch) Patch(V.data());
    return V;
  };
  struct Case {
    const char *What;
    std::vector<uint8_t> Bytes;
    EFI_STATUS Status;
    std::string Line;
  };
  std::vector<Case> Cases;
  Cases.push_back({"truncated before the descriptor map", Patched(0x10, nullptr), EFI_BAD_BUFFER_SIZE,
                   "[SPS UPDATE LIB] ERROR: New image too small for a flash descriptor (Size : 0x10)"});
  // 0xFF * 16 = 0xFF0, which lies beyond the 0xF00 bytes kept.
  Cases.push_back({"region section outside the image", Patched(0xF00, [](uint8_t *B) { B[0x16] = 0xFF; }),
                   EFI_VOLUME_CORRUPTED,
                   "[SPS UPDATE LIB] ERROR: Flash descriptor region section (0xff0) lies outside the new image (Size : 0xf00)"});
  // The ME entry takes the bytes 0x48 to 0x4B, so 0x4C bytes are needed and this image is one
  // short.
  Cases.push_back({"region section ends one byte past the end", Patched(0x4B, nullptr), EFI_VOLUME_CORRUPTED,
                   "[SPS UPDATE LIB] ERROR: Flash descriptor region section (0x40) lies outside the new image (Size : 0x4b)"});
  Cases.push_back({"ME region larger than the image", Patched(MeEnd - 1, nullptr), EFI_BAD_BUFFER_SIZE,
                   "[SPS UPDATE LIB] ERROR: ME region of the new image (0x00001000 - 0x00200fff) runs past its end (Size : 0x200fff)"});
  // The entry 0x00007FFF has first block 0x7FFF and last block 0, so the base 0x07FFF000 lies
  // above the limit 0xFFF. This is how a region not in use is recognised.
  Cases.push_back({"ME region not in use", Patched(MeEnd, [](uint8_t *B) { PutLe32(B + 0x48, 0x00007FFFu); }),
                   EFI_NOT_FOUND,
                   "[SPS UPDATE LIB] ERROR: New image has no ME region (Base : 0x07fff000, Limit : 0x00000fff)"});
  Cases.push_back({"ME region exactly at the end", Patched(MeEnd, nullptr), EFI_SUCCESS, ""});
  Cases.push_back({"whole image", Good.Bytes, EFI_SUCCESS, ""});

  for (Case &C : Cases) {
    Block Image(C.Bytes);
    VOID *Fpt = nullptr;
    // The check takes the table from an earlier search, or null if there was none, as for an image
    // cut before the ME region. The mark is taken after the search, so that only the check's own
    // lines are compared.
    EFI_STATUS Search = QV_FN(Sim, QuorvelSearchFpt)(Image.data(), Image.Size, &Fpt);
    const size_t At = Mark();
    EXPECT_EQ(C.Status, QV_FN(Sim, QuorvelCheckPassedImage)(Image.data(), Image.Size, Search == EFI_SUCCESS ? Fpt : nullptr))
        << C.What;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Image.data() + Good.Layout.MeBase, Fpt) << C.What;
      // Checked images are then read within their bounds.
      SPS_ME_REGION_INFO Info{};
      Info.MeRegionBase = reinterpret_cast<uint64_t>(Fpt);
      // This size comes straight from the descriptor and is used as a buffer length right below.
      // Only the successful check before it guarantees that the region lies within the image.
      Info.MeRegionSize = QV_FN(Sim, QuorvelGetPassedImageMeRegionSize)(Image.data());
      ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelCreateRegionInfo)(Fpt, Info.MeRegionSize, &Info)) << C.What;
      EXPECT_EQ(Good.Layout.Partitions.size() + 1, +Info.NumberOfSubRegion) << C.What;
      FreePoolFromTest(Info);
    } else {
      ASSERT_FALSE(LinesFrom(At).empty()) << C.What;
      EXPECT_EQ(C.Line, LinesFrom(At).back()) << C.What;
      EXPECT_EQ(DEBUG_ERROR, Sim.Machine.Log.Lines().back().Level) << C.What;
    }
  }

  // A table found anywhere but at the start of the ME region is refused.
  Block Shifted(Good.Bytes);
  // With the marker at the region's start wiped, the search finds the one written 0x2010 into the
  // region. That puts the table at 0x3000 while the region begins at 0x1000.
  std::memset(Shifted.data() + Good.Layout.MeBase + 0x10, 0, 4);
  PutLe32(Shifted.data() + Good.Layout.MeBase + 0x2010, 0x54504624u);
  VOID *Fpt = nullptr;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSearchFpt)(Shifted.data(), Shifted.Size, &Fpt));
  EXPECT_EQ(EFI_VOLUME_CORRUPTED, QV_FN(Sim, QuorvelCheckPassedImage)(Shifted.data(), Shifted.Size, Fpt));
  EXPECT_TRUE(Sim.Machine.Log.Contains(
      "[SPS UPDATE LIB] ERROR: Flash Partition Table (0x00003000) does not begin the ME region (0x00001000) of the new image"));
  EXPECT_EQ(EFI_INVALID_PARAMETER, QV_FN(Sim, QuorvelCheckPassedImage)(nullptr, 0x1000, nullptr));
}

TEST_F(FptTest, MalformedNewImagesThroughTheServiceReadNothingOutside) {
  // The same refusals seen from the flash-update caller: every buffer is
  // exactly as large as handed over.
  const sim::FlashImage Good = sim::ImageBuilder::Build({});
  const size_t MeEnd = Good.Layout.MeBase + Good.Layout.MeSize;
  std::vector<std::vector<uint8_t>> Bad;
  Bad.emplace_back(Good.Bytes.begin(), Good.Bytes.begin() + Good.Layout.MeBase + 0x100);  // ME region cut off
  {
    std::vector<uint8_t> V(Good.Bytes.begin(), Good.Bytes.begin() + MeEnd);
    V[0x16] = 0xF0;  // region section past the end of a short image
    V.resize(0x1000);
    std::memcpy(V.data() + 0x810, "$FPT", 4);
    Bad.push_back(V);
  }
  {
    std::vector<uint8_t> V(Good.Bytes.begin(), Good.Bytes.begin() + MeEnd);
    // The descriptor and the table's position stay good here, so it is the entry count that has to
    // get this image refused.
    PutLe32(V.data() + Good.Layout.MeBase + 0x14, 0x7FFFFFFFu);  // huge entry count
    Bad.push_back(V);
  }
  SMM_QUORVEL_SUPPORT_PROTOCOL *Service = Sim.QuorvelProtocol();
  ASSERT_NE(nullptr, Service);
  for (size_t I = 0; I < Bad.size(); ++I) {
    Block Image(Bad[I]);
    // Any error status will do here. What matters is that the module's record of the new image is
    // not marked as built after a refusal.
    EXPECT_TRUE(EFI_ERROR(Service->SetNewImage(Service, Image.data(), Image.Size))) << I;
    EXPECT_FALSE(QV_VAR(Sim, mNewRegionInfo).SubRegionBuilt) << I;
  }

  // A partition that runs past the ME region is described, but without data.
  std::vector<uint8_t> Long(Good.Bytes.begin(), Good.Bytes.begin() + MeEnd);
  const auto *Opr1 = Good.Layout.Find(Name("OPR1"));
  // Patches the length of the entry with index 4, OPR1, so that Offset + Length is the ME region's
  // size plus 1, a single byte too far.
  PutLe32(Long.data() + Good.Layout.MeBase + 0x30 + 0x20 * 4 + 0x0C, Good.Layout.MeSize - Opr1->Offset + 1);
  Block Image(Long);
  // One overlong partition does not get the image refused. Whoever uses the record has to test
  // DataValid for each partition before following Data.
  ASSERT_EQ(EFI_SUCCESS, Service->SetNewImage(Service, Image.data(), Image.Size));
  SPS_ME_SUB_REGION Sub;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetSubRegionInfo)(Name("OPR1"), &QV_VAR(Sim, mNewRegionInfo), &Sub));
  EXPECT_FALSE(Sub.DataValid);
  EXPECT_EQ(0u, +Sub.Data);
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelGetSubRegionInfo)(Name("FTPR"), &QV_VAR(Sim, mNewRegionInfo), &Sub));
  EXPECT_TRUE(Sub.DataValid);
}

} // namespace
