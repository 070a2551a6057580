// The debug printer follows the firmware print library's rules.
#include <HostMachine.h>

#include <gtest/gtest.h>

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

} // namespace
