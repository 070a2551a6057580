// The debug printer follows the firmware print library's rules.
#include "FixedFormats.h"

#include <HostMachine.h>
#include <Library/DebugLib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct PrintCase {
  const char *Expected;
  std::string Got;
};

TEST(Print, ConversionsAndWidths) {
  const PrintCase Cases[] = {
    {"0x1F", host::FormatPrint("0x%X", 0x1Fu)},
    {"0x1f", host::FormatPrint("0x%x", 0x1Fu)},
    {"00000abc", host::FormatPrint("%08x", 0xABCu)},
    {"     abc", host::FormatPrint("%8x", 0xABCu)},
    {"00000ABC", host::FormatPrint("%8X", 0xABCu)},   // %X with a width pads with zeros
    {"00000ABC", host::FormatPrint("%08X", 0xABCu)},
    {"0a", host::FormatPrint("%02x", 0xAu)},
    {"123", host::FormatPrint("%02x", 0x123u)},       // a width never truncates
    {"0012", host::FormatPrint("%04x", 0x12u)},
    {"00000000deadbeef", host::FormatPrint("%016lx", 0xDEADBEEFULL)},
    {"FFFFF00000000000", host::FormatPrint("%lX", 0xFFFFF00000000000ULL)},
    {"ffffffffffffffff", host::FormatPrint("%lx", ~0ULL)},
    {"ffffffff", host::FormatPrint("%x", 0xFFFFFFFFu)},
    {"-5", host::FormatPrint("%d", -5)},
    {"511", host::FormatPrint("%d", 0x1FF)},
    {"-9000000000", host::FormatPrint("%ld", -9000000000LL)},
    {"  -7", host::FormatPrint("%4d", -7)},
    {"-007", host::FormatPrint("%04d", -7)},
    {"4294967295", host::FormatPrint("%u", 0xFFFFFFFFu)},
    {"text", host::FormatPrint("%a", "text")},
    {"<null string>", host::FormatPrint("%a", static_cast<const char *>(nullptr))},
    {"100%", host::FormatPrint("100%%")},
    {"q", host::FormatPrint("%q")},                    // unknown conversion: the character itself
    {"[SMM QUORVEL] INFO: SPI Base Address       : 0xFF000000h",
     host::FormatPrint("[SMM QUORVEL] INFO: SPI Base Address       : 0x%lXh", 0xFF000000ULL)},
  };
  for (const auto &C : Cases) EXPECT_EQ(C.Expected, C.Got);
}

// A precision is the least number of digits (never a width); ',' groups
// decimal digits by three, and a width counts the commas.
TEST(Print, PrecisionAndCommaGrouping) {
  const PrintCase Cases[] = {
    {"005", host::FormatPrint("%.3d", 5)},
    {"-005", host::FormatPrint("%.3d", -5)},
    {"12345", host::FormatPrint("%.3d", 12345)},        // a precision never truncates a number
    {"  005", host::FormatPrint("%5.3d", 5)},
    {"005  |", host::FormatPrint("%-5.3d|", 5)},
    {"   005", host::FormatPrint("%06.3d", 5)},        // with a precision, zeros do not fill the width
    {"00c", host::FormatPrint("%.3x", 0xCu)},
    {"0000000000000000000a", host::FormatPrint("%.20lx", 0xAULL)},
    {"007", host::FormatPrint("%.*d", 3, 7)},
    {"0", host::FormatPrint("%.0d", 0)},
    {"1,234,567", host::FormatPrint("%,d", 1234567)},
    {"-1,234", host::FormatPrint("%,d", -1234)},
    {"999", host::FormatPrint("%,d", 999)},
    {"0", host::FormatPrint("%,d", 0)},
    {"1,000", host::FormatPrint("%,u", 1000u)},
    {"4,294,967,295", host::FormatPrint("%,u", 0xFFFFFFFFu)},
    {"18,446,744,073,709,551,615", host::FormatPrint("%,lu", ~0ULL)},
    {"-9,223,372,036,854,775,808", host::FormatPrint("%,ld", static_cast<long long>(1ULL << 63))},
    {"  1,234", host::FormatPrint("%,7d", 1234)},
    {"  1,234", host::FormatPrint("%0,7d", 1234)},       // with ',' the 0 flag is ignored
    {"1,234  |", host::FormatPrint("%-,7d|", 1234)},
    {"12345", host::FormatPrint("%,x", 0x12345u)},       // only decimal numbers are grouped
    {"abc", host::FormatPrint("%.3a", "abcdef")},        // a string's precision is its most characters
    {"  ab", host::FormatPrint("%4.2a", "abcdef")},
    {"abcdef", host::FormatPrint("%.9a", "abcdef")},
  };
  for (const auto &C : Cases) EXPECT_EQ(C.Expected, C.Got);
}

TEST(Print, StatusNames) {
  const std::pair<EFI_STATUS, const char *> Cases[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
    {EFI_PROTOCOL_ERROR, "Protocol Error"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
    {ENCODE_ERROR (29), "Reserved (29)"},
    {ENCODE_ERROR (30), "Reserved (30)"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_INVALID_LANGUAGE, "Invalid Language"},
    {EFI_HTTP_ERROR, "HTTP Error"},
    {ENCODE_ERROR (36), "00000024"},  // unknown: low 32 bits, %08X
    {ENCODE_WARNING (8), "00000008"},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(C.second, host::StatusName(C.first)) << std::hex << C.first;
    EXPECT_EQ(std::string("(") + C.second + ")", host::FormatPrint("(%r)", C.first));
  }
}

TEST(DebugLog, SplitsLinesAndKeepsTheFirstLevel) {
  host::DebugLog Log;
  Log.Write(0x40, "[SPS ME LIB] INFO: SPS ME Mode: ", 32);
  Log.Write(0x80000000u, "SPS Firmware(f)\nsecond\r\n\n", 25);
  ASSERT_EQ(3u, Log.Lines().size());
  EXPECT_EQ("[SPS ME LIB] INFO: SPS ME Mode: SPS Firmware(f)", Log.Lines()[0].Text);
  EXPECT_EQ(0x40u, Log.Lines()[0].Level);
  EXPECT_EQ("second", Log.Lines()[1].Text);  // the console's \r is dropped
  EXPECT_EQ(0x80000000u, Log.Lines()[1].Level);
  EXPECT_EQ("", Log.Lines()[2].Text);
}

// Streamed lines (not kept) reach OnLine as kept ones would, also when the
// handler itself writes a line.
TEST(DebugLog, StreamedLinesMatchKeptOnesAndSurviveAWriteFromTheHandler) {
  for (bool Keep : {true, false}) {
    SCOPED_TRACE(Keep ? "kept" : "streamed");
    host::DebugLog Log;
    Log.Keep = Keep;
    std::vector<std::pair<UINTN, std::string>> Seen;
    Log.OnLine = [&](const host::LogLine &Line) {
      if (Line.Text == "b") Log.Write(0x4, "from the handler\n", 17);
      Seen.emplace_back(Line.Level, Line.Text);  // the line is still whole after the nested write
    };
    const std::string Long(200, 'x');  // longer than any small-string buffer
    Log.Write(0x40, "a", 1);
    Log.Write(0x2, "a\r\nb\n", 5);
    Log.Write(0x40, (Long + "\n" + Long.substr(0, 3)).c_str(), Long.size() + 4);
    Log.Write(0x2, "y\n", 2);
    const std::vector<std::pair<UINTN, std::string>> Expected = {
      {0x40, "aa"}, {0x4, "from the handler"}, {0x2, "b"}, {0x40, Long}, {0x40, "xxxy"}};
    EXPECT_EQ(Expected, Seen);
    EXPECT_EQ(Keep ? Expected.size() : 0u, Log.Lines().size());
  }
}

// A print made from the line handler (while the outer print's text is being
// handed out) leaves the outer text whole, whether the nested text fits in
// the outer one's buffer or not, and whether lines are kept or streamed.
TEST(DebugLog, APrintFromTheLineHandlerLeavesTheOuterPrintWhole) {
  const std::string Tail(300, 't');
  for (bool Keep : {true, false}) {
    for (size_t NestedLength : {size_t(20), size_t(5000)}) {
      SCOPED_TRACE(std::string(Keep ? "kept, " : "streamed, ") + std::to_string(NestedLength));
      host::HostMachine Machine;
      Machine.MakeCurrent();
      Machine.Log.Keep = Keep;
      const std::string Nested(NestedLength, 'n');
      std::vector<std::string> Seen;
      Machine.Log.OnLine = [&](const host::LogLine &Line) {
        Seen.push_back(Line.Text);
        if (Line.Text == "first") DebugPrint(DEBUG_ERROR, "%a\n", Nested.c_str());
      };
      DebugPrint(DEBUG_ERROR, "first\n%a end\n", Tail.c_str());
      EXPECT_EQ((std::vector<std::string>{"first", Nested, Tail + " end"}), Seen);
    }
  }
}

struct SeenLine {
  std::string Text;
  host::LogFields Fields;
};

class LineRecorder final : public host::LogListener {
public:
  std::vector<SeenLine> Lines;
  void OnLine(const host::LineView &Line, const host::LogFields &Fields) override {
    Lines.push_back({std::string(Line.Text), Fields});
  }
};

std::vector<std::pair<uint32_t, uint32_t>> Spans(const host::LogFields &F) {
  std::vector<std::pair<uint32_t, uint32_t>> Out;
  for (uint32_t K = 0; K < F.Count; ++K) Out.emplace_back(F.Spans[K].Begin, F.Spans[K].End);
  return Out;
}

// A format in fixed text is read once and then printed from what was read:
// its lines are the same as those of the same format in writable memory,
// also the second time, and the listener learns where each conversion's
// output lies (for a writable format it learns that it cannot know).
TEST(DebugLog, AFixedFormatPrintsAsAnyOtherAndTellsWhereItsFieldsLie) {
  using Spans_ = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char *Format;
    std::function<void(const char *)> Print;
    const char *Line;
    bool Known;  ///< the fixed prints' fields known
    Spans_ Fields;
  };
  const Case Cases[] = {
    {"   Address = 0x%08x\n", [](const char *F) { DebugPrint(DEBUG_INFO, F, 0xFE382000u); }, "   Address = 0xfe382000",
     true, {{15, 23}}},
    {"[SMM QUORVEL] INFO: UpgradeTable[%d] => (%r)\n",
     [](const char *F) { DebugPrint(DEBUG_INFO, F, 37, EFI_DEVICE_ERROR); },
     "[SMM QUORVEL] INFO: UpgradeTable[37] => (Device Error)", true, {{33, 35}, {41, 53}}},
    {"%a%%%c|%-5d|%lX\n", [](const char *F) { DebugPrint(DEBUG_INFO, F, "ab", 'z', -7, UINT64(0xABC)); },
     "ab%z|-7   |ABC", true, {{0, 2}, {3, 4}, {5, 10}, {11, 14}}},
    {"%,d and %.3x %8X\n", [](const char *F) { DebugPrint(DEBUG_INFO, F, 1234567, 5u, 0x1Fu); },
     "1,234,567 and 005 0000001F", true, {{0, 9}, {14, 17}, {18, 26}}},
    {"   Size    = 0x%08x and %08X %8X|%r|%r\n",
     [](const char *F) { DebugPrint(DEBUG_INFO, F, 0x1000u, 0xABCu, 0x5u, EFI_SUCCESS, ENCODE_ERROR (36)); },
     "   Size    = 0x00001000 and 00000ABC 00000005|Success|00000024", true,
     {{15, 23}, {28, 36}, {37, 45}, {46, 53}, {54, 62}}},
    {"%d %i %a|%a|%r\n",
     [](const char *F) { DebugPrint(DEBUG_INFO, F, INT32_MIN, 0, "OPR1", static_cast<const char *>(nullptr), EFI_TIMEOUT); },
     "-2147483648 0 OPR1|<null string>|Time out", true, {{0, 11}, {12, 13}, {14, 18}, {19, 32}, {33, 41}}},
    {"%*d|%-*a|\n", [](const char *F) { DebugPrint(DEBUG_INFO, F, 4, 7, 3, "x"); }, "   7|x  |", true, {{0, 4}, {5, 8}}},
    {"no fields at all\r\n", [](const char *F) { DebugPrint(DEBUG_INFO, F); }, "no fields at all", true, {}},
    // Texts before, between and after conversions of 15, 16, 17, 32 and 33
    // characters: each is copied from the format in blocks of 16.
    {"[SMM QUORVEL] I%r0123456789abcdef%x0123456789abcdefg\n",
     [](const char *F) { DebugPrint(DEBUG_INFO, F, EFI_NOT_READY, 0x5u); },
     "[SMM QUORVEL] INot Ready0123456789abcdef50123456789abcdefg", true, {{15, 24}, {40, 41}}},
    {"[SMM QUORVEL] INFO: QuorvelSpi%a...Start!  => (%r)\n",
     [](const char *F) { DebugPrint(DEBUG_INFO, F, "Erase", EFI_WARN_BUFFER_TOO_SMALL); },
     "[SMM QUORVEL] INFO: QuorvelSpiErase...Start!  => (Warning Buffer Too Small)", true, {{30, 35}, {50, 74}}},
    {"0123456789abcdef0123456789abcdef%d\n", [](const char *F) { DebugPrint(DEBUG_INFO, F, 1); },
     "0123456789abcdef0123456789abcdef1", true, {{32, 33}}},
    {"%r0123456789abcdef0123456789abcdefX\n", [](const char *F) { DebugPrint(DEBUG_INFO, F, ENCODE_ERROR (36)); },
     "000000240123456789abcdef0123456789abcdefX", true, {{0, 8}}},
    {"end %q %", [](const char *F) {
       DebugPrint(DEBUG_INFO, F);
       DebugPrint(DEBUG_INFO, "\n");  // ended by a print of the program's own text
     }, "end q ", false, {}},
  };
  logtest::FixedFormats Fixed;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Format);
    LineRecorder Seen;
    logtest::StreamedMachine Board(Seen);
    const std::string Writable = C.Format;
    C.Print(Writable.c_str());
    const char *Format = Fixed.Set(C.Format);
    C.Print(Format);
    C.Print(Format);  // printed from what was read
    ASSERT_EQ(3u, Seen.Lines.size());
    EXPECT_FALSE(Seen.Lines[0].Fields.Known);
    for (const SeenLine &L : Seen.Lines) EXPECT_EQ(C.Line, L.Text);
    for (size_t K = 1; K < 3; ++K) {
      EXPECT_EQ(C.Known, Seen.Lines[K].Fields.Known);
      if (C.Known) {
        EXPECT_EQ(C.Fields, Spans(Seen.Lines[K].Fields));
      }
    }
  }
}

// Every status prints the same through a fixed format (its name copied in
// one block from a padded slot) as through a writable one and as StatusName.
TEST(DebugLog, EveryStatusPrintsTheSameFromAFixedFormat) {
  std::vector<EFI_STATUS> Statuses;
  for (UINTN Code = 0; Code <= 9; ++Code) Statuses.push_back(ENCODE_WARNING (Code));
  for (UINTN Code = 1; Code <= 37; ++Code) Statuses.push_back(ENCODE_ERROR (Code));
  Statuses.push_back(0x123456789ull);
  LineRecorder Seen;
  logtest::StreamedMachine Board(Seen);
  logtest::FixedFormats Fixed;
  const char *Format = Fixed.Set("(%r)\n");
  for (EFI_STATUS Status : Statuses) {
    DebugPrint(DEBUG_INFO, "(%r)\n", Status);
    DebugPrint(DEBUG_INFO, Format, Status);
  }
  ASSERT_EQ(2 * Statuses.size(), Seen.Lines.size());
  for (size_t K = 0; K < Statuses.size(); ++K) {
    SCOPED_TRACE(host::StatusName(Statuses[K]));
    const std::string Name = host::StatusName(Statuses[K]);
    EXPECT_EQ("(" + Name + ")", Seen.Lines[2 * K].Text);
    EXPECT_EQ("(" + Name + ")", Seen.Lines[2 * K + 1].Text);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, uint32_t(1 + Name.size())}}),
              Spans(Seen.Lines[2 * K + 1].Fields));
  }
}

/// Prints a line of its own when it reads the line "first", and only then
/// records the line it was handed (its text must still be whole).
class PrintingRecorder final : public host::LogListener {
public:
  std::string Nested;
  const char *NestedFormat = nullptr;
  std::vector<SeenLine> Lines;
  void OnLine(const host::LineView &Line, const host::LogFields &Fields) override {
    if (Line.Text == "first") DebugPrint(DEBUG_ERROR, NestedFormat, Nested.c_str());
    Lines.push_back({std::string(Line.Text), Fields});
  }
};

// A streamed line reaches the listener in the buffer it was formatted in,
// with its fields: a print from the listener goes to the other buffer, and
// the line it reads, and its fields, stay whole (nested text shorter or
// longer than the buffer, a fixed or a writable format for it).
TEST(DebugLog, APrintFromTheListenerLeavesTheStreamedLineAndItsFieldsWhole) {
  const std::string Tail(300, 't');
  logtest::FixedFormats Outer, Inner;
  for (bool FixedInner : {false, true}) {
    for (size_t NestedLength : {size_t(20), size_t(5000)}) {
      SCOPED_TRACE(std::string(FixedInner ? "fixed, " : "writable, ") + std::to_string(NestedLength));
      PrintingRecorder Seen;
      logtest::StreamedMachine Board(Seen);
      Seen.Nested = std::string(NestedLength, 'n');
      Seen.NestedFormat = FixedInner ? Inner.Set("%a\n") : "%a\n";
      DebugPrint(DEBUG_INFO, Outer.Set("first\n"));
      DebugPrint(DEBUG_INFO, Outer.Set("x=%x, %a end\n"), 0xABCu, Tail.c_str());
      DebugPrint(DEBUG_INFO, Outer.Set("first\n"));
      DebugPrint(DEBUG_INFO, Outer.Set("y=%d\n"), 42);
      ASSERT_EQ(6u, Seen.Lines.size());
      const std::vector<std::string> Texts = {Seen.Nested, "first", "x=abc, " + Tail + " end", Seen.Nested, "first",
                                              "y=42"};
      for (size_t K = 0; K < Texts.size(); ++K) EXPECT_EQ(Texts[K], Seen.Lines[K].Text) << K;
      EXPECT_FALSE(Seen.Lines[0].Fields.Known);  // a print from a handler is written as text
      ASSERT_TRUE(Seen.Lines[1].Fields.Known);
      EXPECT_EQ(0u, Seen.Lines[1].Fields.Count);
      ASSERT_TRUE(Seen.Lines[2].Fields.Known);
      EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 5}, {7, 307}}), Spans(Seen.Lines[2].Fields));
      ASSERT_TRUE(Seen.Lines[5].Fields.Known);
      EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 4}}), Spans(Seen.Lines[5].Fields));
    }
  }
}

// The fields of a line made by several prints lie where the line holds
// them; text written as such, or a print of several lines, leaves the
// fields unknown; a fixed format rewritten at the same place prints anew.
TEST(DebugLog, FieldsFollowTheLineAcrossPrintsAndAreUnknownForOtherText) {
  LineRecorder Seen;
  logtest::StreamedMachine Board(Seen);
  host::HostMachine &Machine = Board.Machine;
  logtest::FixedFormats First, Second;
  DebugPrint(DEBUG_INFO, First.Set("a=%x "), 0xAu);
  DebugPrint(DEBUG_INFO, Second.Set("b=%x\n"), 0xBCu);
  DebugPrint(DEBUG_INFO, First.Set("c=%d "), 12);
  Machine.Log.Write(DEBUG_INFO, "text\n", 5);
  DebugPrint(DEBUG_INFO, Second.Set("d=%x\ne=%x\n"), 1u, 2u);
  DebugPrint(DEBUG_INFO, First.Set("f=%u\n"), 3u);
  ASSERT_EQ(5u, Seen.Lines.size());
  const std::vector<std::string> Texts = {"a=a b=bc", "c=12 text", "d=1", "e=2", "f=3"};
  for (size_t K = 0; K < Texts.size(); ++K) EXPECT_EQ(Texts[K], Seen.Lines[K].Text);
  ASSERT_TRUE(Seen.Lines[0].Fields.Known);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}, {6, 8}}), Spans(Seen.Lines[0].Fields));
  EXPECT_FALSE(Seen.Lines[1].Fields.Known);
  EXPECT_FALSE(Seen.Lines[2].Fields.Known);
  EXPECT_FALSE(Seen.Lines[3].Fields.Known);
  ASSERT_TRUE(Seen.Lines[4].Fields.Known);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}}), Spans(Seen.Lines[4].Fields));
}

} // namespace
