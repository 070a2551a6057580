// Argument values: sizes, numbers, versions, status names.
#include "Cli.h"

#include <HostMachine.h>

#include <cctype>
#include <cstdlib>

namespace quorvel {

namespace {

// The cast to unsigned char is needed because tolower has undefined behaviour for negative values,
// which bytes above 0x7F become where char is signed.
std::string Lower(std::string Text) {
  for (char &C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

/// Whole-string unsigned number, decimal or 0x-hex; false when not a number or too large.
bool ToNumber(const std::string &Text, uint64_t &Value) {
  // Without this test an empty string would skip the loop and pass as 0.
  if (Text.empty()) return false;
  int Base = 10;
  size_t At = 0;
  // At least one digit must follow the prefix: a bare "0x" stays decimal and fails at the 'x'.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    At = 2;
  }
  uint64_t V = 0;
  for (; At < Text.size(); ++At) {
    int Digit;
    char C = Text[At];
    if (C >= '0' && C <= '9') Digit = C - '0';
    else if (Base == 16 && C >= 'a' && C <= 'f') Digit = C - 'a' + 10;
    else if (Base == 16 && C >= 'A' && C <= 'F') Digit = C - 'A' + 10;
    else return false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With V =
    // 1844674407370955161 in decimal, a next digit 5 gives exactly UINT64_MAX and passes; a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (V > (UINT64_MAX - Digit) / Base) return false;
    V = V * Base + Digit;
  }
  // Written only on success, so a failed call leaves the caller's variable as it was.
  Value = V;
  return true;
}

} // namespace

const char *const kExitStatusHelp =
    "Exit status: 0 done; 1 internal error (a bug); 2 bad input (unknown option or value,\n"
    "missing or unreadable file, not a flash image, an output that is an input or not a\n"
    "regular file; nothing is written); 3 and 4 see each command; 5 a file could not be\n"
    "written (no such folder, no permission, disk full): one line names it, nothing\n"
    "half-written is left.";

// Only the meaning of 0 and the lines for 3 and 4 vary by command; a name not matched below gets
// "done" and no such line. More is spliced between two fixed parts, so each text given to it must
// end in ";\n".
std::string ExitStatusHelp(const std::string &Command) {
  std::string Zero = "done", More;
  if (Command == "update" || Command == "demo") {
    Zero = "the board runs the new image after the reboot";
    More = "3 the module refused the new image as a downgrade; 4 the update did not reach the new image;\n";
  } else if (Command == "image make") {
    Zero = "the image is written";
  } else if (Command == "image inspect" || Command == "image") {
    Zero = "the report is printed";
  } else if (Command == "protect-map") {
    Zero = "the protect map is printed";
    More = "4 the module reports no protect map;\n";
  } else if (Command == "campaign" || Command == "campaign merge") {
    Zero = "every point recovered and no attempt broke a property or a rule";
    More = "4 the uncut update failed, a point did not recover, or an attempt broke a property or a rule;\n";
  }
  return "Exit status: 0 " + Zero + ";\n1 internal error (a bug); 2 bad input (unknown option or value, missing or\n"
         "unreadable file, not a flash image, an output that is an input or not a regular file;\n"
         "nothing is written);\n" + More +
         "5 a file could not be written (no such folder, no permission, disk full): one line\n"
         "names it, nothing half-written is left.";
}

// Empty parts are kept, so "4..1" gives "4", "" and "1", and an empty Text gives one empty part.
// ParseVersion relies on this to refuse a missing number.
std::vector<std::string> Split(const std::string &Text, char Separator) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    size_t At = Text.find(Separator, Start);
    Parts.push_back(Text.substr(Start, At == std::string::npos ? std::string::npos : At - Start));
    if (At == std::string::npos) break;
    Start = At + 1;
  }
  return Parts;
}

// Max itself is accepted.
uint64_t ParseNumber(const std::string &Option, const std::string &Text, uint64_t Max) {
  uint64_t V = 0;
  if (!ToNumber(Text, V)) throw UsageError(Option + ": '" + Text + "' is not a number");
  if (V > Max) throw UsageError(Option + ": " + Text + " is larger than " + std::to_string(Max));
  return V;
}

// Suffixes ignore case and count in powers of 1024: "16M" becomes 16 * 1048576 = 16777216.
uint64_t ParseSize(const std::string &Option, const std::string &Text) {
  std::string Digits = Text;
  uint64_t Unit = 1;
  std::string L = Lower(Text);
  struct Suffix {
    const char *Text;
    uint64_t Unit;
  } const Suffixes[] = {{"kb", 1ull << 10}, {"mb", 1ull << 20}, {"gb", 1ull << 30},
                        {"k", 1ull << 10},  {"m", 1ull << 20},  {"g", 1ull << 30}};
  // L is already lower case, so this catches "0X" too.
  const bool IsHex = L.size() > 2 && L[0] == '0' && L[1] == 'x';
  for (const Suffix &S : Suffixes) {
    size_t N = std::string(S.Text).size();
    // "0x1b" is hex, not 1 byte-suffix: suffixes apply to decimal numbers only.
    if (!IsHex && L.size() > N && L.compare(L.size() - N, N, S.Text) == 0) {
      // Lower keeps the length, so a position found in L also fits Text. A lone "k" never gets
      // here, as L must be longer than the suffix, and then fails as a number.
      Digits = Text.substr(0, Text.size() - N);
      Unit = S.Unit;
      break;
    }
  }
  uint64_t V = 0;
  // Dividing avoids overflow in the product: 17179869183G is the largest size accepted in G, as
  // one more would be 2^64.
  if (!ToNumber(Digits, V) || (Unit > 1 && V > UINT64_MAX / Unit))
    throw UsageError(Option + ": '" + Text + "' is not a size (use e.g. 4096, 0x1000, 64K or 16M)");
  return V * Unit;
}

SPS_ME_FW_VERSION ParseVersion(const std::string &Option, const std::string &Text) {
  std::vector<std::string> Parts = Split(Text, '.');
  uint64_t N[4];
  bool Ok = Parts.size() == 4;
  // Stops at the first bad part, so N is read below only when all four are set. The limit keeps
  // the casts to 16 bits from dropping high bits.
  for (size_t I = 0; Ok && I < 4; ++I) Ok = ToNumber(Parts[I], N[I]) && N[I] <= 0xFFFF;
  if (!Ok) throw UsageError(Option + ": '" + Text + "' is not a version Major.Minor.Patch.Build (e.g. 4.1.4.339)");
  return sim::MeVersion(static_cast<uint16_t>(N[0]), static_cast<uint16_t>(N[1]), static_cast<uint16_t>(N[2]),
                        static_cast<uint16_t>(N[3]));
}

EFI_STATUS ParseStatus(const std::string &Option, const std::string &Text) {
  // Words as the print library names them, so "Device Error", "device-error"
  // and EFI_DEVICE_ERROR all match.
  auto Canonical = [](std::string T) {
    T = Lower(T);
    // The prefix must go while its underscore is still there; the loop below drops all
    // punctuation.
    if (T.rfind("efi_", 0) == 0) T = T.substr(4);
    std::string Out;
    for (char C : T)
      if (std::isalnum(static_cast<unsigned char>(C))) Out.push_back(C);
    return Out;
  };
  const std::string Want = Canonical(Text);
  static const char *const Extra[][2] = {{"volumecorrupted", "volumecorrupt"}, {"timeout", "timeout"}};
  std::string Alias = Want;
  for (const auto &E : Extra)
    if (Want == E[0]) Alias = E[1];
  // Compares against the library's own names, put through the same Canonical. Only error codes are
  // tried, so a success or warning name is refused.
  for (uint64_t Low = 1; Low <= 35; ++Low) {
    EFI_STATUS S = ENCODE_ERROR(Low);
    if (Canonical(host::StatusName(S)) == Alias) return S;
  }
  throw UsageError(Option + ": '" + Text + "' is not a status name (e.g. device-error, write-protected)");
}

// Digits is a minimum width, padded with zeros: 0x1000 with 8 gives "0x00001000"; longer values
// are not cut to it.
std::string Hex(uint64_t Value, int Digits) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

// Uses a larger unit only when the value divides evenly, so nothing is rounded: 1572864 gives
// "1536 KB", 4097 gives "4097 bytes".
std::string SizeText(uint64_t Bytes) {
  char Text[32];
  if (Bytes >= (1ull << 20) && Bytes % (1ull << 20) == 0)
    std::snprintf(Text, sizeof Text, "%llu MB", static_cast<unsigned long long>(Bytes >> 20));
  else if (Bytes >= (1ull << 10) && Bytes % (1ull << 10) == 0)
    std::snprintf(Text, sizeof Text, "%llu KB", static_cast<unsigned long long>(Bytes >> 10));
  else
    std::snprintf(Text, sizeof Text, "%llu bytes", static_cast<unsigned long long>(Bytes));
  return Text;
}

} // namespace quorvel
