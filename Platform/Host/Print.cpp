// Formatting with the firmware print library's rules, for DebugPrint.
#include "HostMachine.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {

namespace {

const char *const kErrorNames[] = {
  nullptr,                 // 0
  "Load Error",            // 1
  "Invalid Parameter",     // 2
  "Unsupported",           // 3
  "Bad Buffer Size",       // 4
  "Buffer Too Small",      // 5
  "Not Ready",             // 6
  "Device Error",          // 7
  "Write Protected",       // 8
  "Out of Resources",      // 9
  "Volume Corrupt",        // 10
  "Volume Full",           // 11
  "No Media",              // 12
  "Media changed",         // 13
  "Not Found",             // 14
  "Access Denied",         // 15
  "No Response",           // 16
  "No mapping",            // 17
  "Time out",              // 18
  "Not started",           // 19
  "Already started",       // 20
  "Aborted",               // 21
  "ICMP Error",            // 22
  "TFTP Error",            // 23
  "Protocol Error",        // 24
  "Incompatible Version",  // 25
  "Security Violation",    // 26
  "CRC Error",             // 27
  "End of Media",          // 28
  "Reserved (29)",         // 29
  "Reserved (30)",         // 30
  "End of File",           // 31
  "Invalid Language",      // 32
  "Compromised Data",      // 33
  "IP Address Conflict",   // 34
  "HTTP Error",            // 35
};

const char *const kWarningNames[] = {
  "Success",
  "Warning Unknown Glyph",
  "Warning Delete Failure",
  "Warning Write Failure",
  "Warning Buffer Too Small",
  "Warning Stale Data",
  "Warning File System",
  "Warning Reset Required",
};

const char *StatusNameOrNull(EFI_STATUS Status) {
  if (EFI_ERROR (Status)) {
    UINT64 Low = Status & ~MAX_BIT;
    if (Low >= 1 && Low < ARRAY_SIZE (kErrorNames)) {
      return kErrorNames[Low];
    }
    return nullptr;
  }
  if (Status < ARRAY_SIZE (kWarningNames)) {
    return kWarningNames[Status];
  }
  return nullptr;
}

// Appends Value in Radix (10 or 16) with the given width, padding and
// precision (the least number of digits, made up with zeros; -1 for none).
// Comma puts a ',' between every three decimal digits. The digits are made
// right to left in a local buffer (shifts for hex, a division by the
// constant 10 for decimal); padding, sign and digits are then written at once.
void AppendNumber(PrintBuffer &Out, UINT64 Value, bool Negative, unsigned Radix, bool Upper, unsigned Width,
                  bool ZeroPad, bool LeftJustify, char SignChar, int Precision = -1, bool Comma = false) {
  char Digits[96];
  char *End = Digits + sizeof Digits;
  char *First = End;
  const bool Group = Comma && Radix == 10;
  // A number always shows at least one digit, also with a precision of 0.
  const unsigned MinDigits = Precision < 1 ? 1u : static_cast<unsigned>(std::min(Precision, 64));
  unsigned Count = 0;
  if (Radix == 16) {
    const char *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      *--First = Set[Value & 0xF];
      Value >>= 4;
      ++Count;
    } while (Value != 0);
  } else {
    do {
      if (Group && Count != 0 && Count % 3 == 0) *--First = ',';
      *--First = static_cast<char>('0' + Value % 10);
      Value /= 10;
      ++Count;
    } while (Value != 0);
  }
  for (; Count < MinDigits; ++Count) {
    if (Group && Count % 3 == 0) *--First = ',';
    *--First = '0';
  }
  const size_t N = static_cast<size_t>(End - First);
  char Sign = Negative ? '-' : SignChar;
  size_t Length = N + (Sign ? 1 : 0);
  size_t Pad = Width > Length ? Width - Length : 0;
  char *D = Out.Room(Length + Pad);
  Out.Commit(Length + Pad);
  if (LeftJustify) {
    if (Sign) *D++ = Sign;
    std::memcpy(D, First, N);
    std::memset(D + N, ' ', Pad);
    return;
  }
  // Zeros fill the width only when no precision and no grouping is given.
  if (ZeroPad && Precision < 0 && !Group) {
    if (Sign) *D++ = Sign;
    std::memset(D, '0', Pad);
  } else {
    std::memset(D, ' ', Pad);
    if (Sign) D[Pad] = Sign, ++D;
  }
  std::memcpy(D + Pad, First, N);
}

void AppendText(PrintBuffer &Out, const char *Text, size_t Length, unsigned Width, bool LeftJustify) {
  size_t Pad = Width > Length ? Width - Length : 0;
  char *D = Out.Room(Length + Pad);
  Out.Commit(Length + Pad);
  if (!LeftJustify) std::memset(D, ' ', Pad), D += Pad;
  std::memcpy(D, Text, Length);
  if (LeftJustify) std::memset(D + Length, ' ', Pad);
}

// The length of the format text at P up to its next '%' or its end, the one
// pass over it; Newlines grows by 1 when it holds one '\n', by 2 when more. Whole aligned blocks of 16
// bytes are read, as the C library's string functions read them: a block
// never reaches into another page, and the bytes after the end are read but
// not used (so the address checker is told to let these reads be).
__attribute__((no_sanitize_address)) size_t LiteralLength(const char *P, size_t &Newlines) {
#if defined(__SSE2__)
  const unsigned Misalign = static_cast<unsigned>(reinterpret_cast<uintptr_t>(P) & 15);
  const char *Block = P - Misalign;
  const __m128i Percent = _mm_set1_epi8('%'), LineEnd = _mm_set1_epi8('\n'), Nul = _mm_setzero_si128();
  unsigned Skip = Misalign;  // the first block's bytes before P
  for (;; Block += 16, Skip = 0) {
    const __m128i V = *reinterpret_cast<const __m128i *>(Block);
    uint32_t Stop = uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(V, Percent), _mm_cmpeq_epi8(V, Nul))));
    uint32_t Lines = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(V, LineEnd)));
    Stop = (Stop >> Skip) << Skip;
    Lines = (Lines >> Skip) << Skip;
    if (Stop != 0) {
      const unsigned At = unsigned(__builtin_ctz(Stop));
      Lines &= (1u << At) - 1;
      Newlines += (Lines != 0) + ((Lines & (Lines - 1)) != 0);
      return static_cast<size_t>(Block + At - P);
    }
    Newlines += (Lines != 0) + ((Lines & (Lines - 1)) != 0);
  }
#else
  const char *Q = P;
  for (; *Q != '\0' && *Q != '%'; ++Q) Newlines += *Q == '\n';
  return static_cast<size_t>(Q - P);
#endif
}

size_t CountLineEnds(const char *Text, size_t Length) {
  size_t N = 0;
  for (size_t I = 0; I < Length; ++I) N += Text[I] == '\n';
  return N;
}

} // namespace

void PrintBuffer::Grow(size_t N) {
  size_t Capacity = Capacity_ * 2;
  while (Capacity - Size_ < N) Capacity *= 2;
  std::unique_ptr<char[]> Heap(new char[Capacity]);
  std::memcpy(Heap.get(), Data_, Size_);
  Heap_ = std::move(Heap);
  Data_ = Heap_.get();
  Capacity_ = Capacity;
}

namespace {

// Process-wide (module images are); plain data, so that images may outlive
// static destructors. A few images at a time are loaded.
struct ConstantRange {
  uintptr_t Begin, End;
};
constexpr size_t kMaxConstantRanges = 32;
ConstantRange gConstantRanges[kMaxConstantRanges];
size_t gConstantRangeCount = 0;

inline bool FixedText(const void *Text) {
  const uintptr_t P = reinterpret_cast<uintptr_t>(Text);
  for (size_t I = 0; I < gConstantRangeCount; ++I)
    if (P >= gConstantRanges[I].Begin && P < gConstantRanges[I].End) return true;
  return false;
}

} // namespace

void AddConstantText(const void *Begin, size_t Size) {
  if (gConstantRangeCount == kMaxConstantRanges) return;  // not known as constant: searched whole
  const uintptr_t B = reinterpret_cast<uintptr_t>(Begin);
  gConstantRanges[gConstantRangeCount++] = {B, B + Size};
}

void RemoveConstantText(const void *Begin) {
  const uintptr_t B = reinterpret_cast<uintptr_t>(Begin);
  for (size_t I = 0; I < gConstantRangeCount;) {
    if (gConstantRanges[I].Begin == B) gConstantRanges[I] = gConstantRanges[--gConstantRangeCount];
    else ++I;
  }
}

bool IsConstantText(const void *Text) { return FixedText(Text); }

std::string StatusName(EFI_STATUS Status) {
  const char *Name = StatusNameOrNull(Status);
  if (Name != nullptr) {
    return Name;
  }
  PrintBuffer Out;
  AppendNumber(Out, Status & 0xFFFFFFFFu, false, 16, true, 8, true, false, 0);
  return std::string(Out.Data(), Out.Size());
}

size_t FormatPrintInto(PrintBuffer &Out, const char *Format, va_list Args, LogFields *Fields) {
  if (Fields != nullptr && !FixedText(Format)) {
    Fields->Known = false;
    Fields = nullptr;
  }
  const char *P = Format;
  size_t LineEnds = 0;
  for (;;) {
    // Format text up to the next conversion (or the end), copied at once.
    const size_t Literal = LiteralLength(P, LineEnds);
    Out.Append(P, Literal);
    P += Literal;
    if (*P == '\0') break;
    ++P; // '%'
    bool ZeroPad = false, LeftJustify = false, Long = false, Comma = false;
    char SignChar = 0;
    unsigned Width = 0;
    bool HaveWidth = false;
    int Precision = -1;
    for (;; ++P) {
      if (*P == '.') {
        // Precision: the least number of digits of a number, the most
        // characters of a string.
        Precision = 0;
        if (P[1] == '*') {
          ++P;
          int V = va_arg(Args, int);
          Precision = V < 0 ? -1 : V;
        } else {
          while (P[1] >= '0' && P[1] <= '9') Precision = std::min(Precision * 10 + (*++P - '0'), 100000);
        }
      } else if (*P == ',') {
        Comma = true;
      } else if (*P == '0' && !HaveWidth) {
        ZeroPad = true;
      } else if (*P == '-') {
        LeftJustify = true;
      } else if (*P == '+') {
        SignChar = '+';
      } else if (*P == ' ') {
        if (SignChar == 0) SignChar = ' ';
      } else if (*P >= '1' && *P <= '9') {
        HaveWidth = true;
        Width = 0;
        while (*P >= '0' && *P <= '9') Width = Width * 10 + static_cast<unsigned>(*P++ - '0');
        --P;
      } else if (*P == '*') {
        HaveWidth = true;
        int W = va_arg(Args, int);
        Width = W < 0 ? 0 : static_cast<unsigned>(W);
      } else if (*P == 'l' || *P == 'L') {
        Long = true;
      } else {
        break;
      }
    }
    char Conv = *P;
    if (Conv == '\0') break;
    ++P;
    const size_t FieldBegin = Out.Size();
    switch (Conv) {
    case 'd':
    case 'i': {
      INT64 V = Long ? va_arg(Args, INT64) : static_cast<INT64>(va_arg(Args, int));
      bool Neg = V < 0;
      UINT64 Mag = Neg ? 0 - static_cast<UINT64>(V) : static_cast<UINT64>(V);
      AppendNumber(Out, Mag, Neg, 10, false, Width, ZeroPad, LeftJustify, SignChar, Precision, Comma);
      break;
    }
    case 'u': {
      UINT64 V = Long ? va_arg(Args, UINT64) : static_cast<UINT64>(va_arg(Args, unsigned));
      AppendNumber(Out, V, false, 10, false, Width, ZeroPad, LeftJustify, 0, Precision, Comma);
      break;
    }
    case 'x':
    case 'X': {
      UINT64 V = Long ? va_arg(Args, UINT64) : static_cast<UINT64>(va_arg(Args, unsigned));
      // %X with a width always pads with zeros.
      bool Zero = ZeroPad || (Conv == 'X' && HaveWidth);
      AppendNumber(Out, V, false, 16, Conv == 'X', Width, Zero, LeftJustify, 0, Precision);
      break;
    }
    case 'p': {
      UINT64 V = reinterpret_cast<uintptr_t>(va_arg(Args, void *));
      AppendNumber(Out, V, false, 16, true, 16, true, false, 0);
      break;
    }
    case 'c': {
      char C = static_cast<char>(va_arg(Args, int));
      AppendText(Out, &C, 1, Width, LeftJustify);
      LineEnds += C == '\n';
      break;
    }
    case 'a': {
      const char *S = va_arg(Args, const char *);
      if (S == nullptr) S = "<null string>";
      size_t Length = Precision < 0 ? std::strlen(S) : strnlen(S, static_cast<size_t>(Precision));
      AppendText(Out, S, Length, Width, LeftJustify);
      LineEnds += CountLineEnds(S, Length);
      break;
    }
    case 's':
    case 'S': {
      const CHAR16 *S = va_arg(Args, const CHAR16 *);
      std::string Narrow;
      if (S == nullptr) {
        Narrow = "<null string>";
      } else {
        while (*S != 0) Narrow.push_back(static_cast<char>(*S++ & 0x7F));
      }
      if (Precision >= 0 && Narrow.size() > static_cast<size_t>(Precision)) Narrow.resize(static_cast<size_t>(Precision));
      AppendText(Out, Narrow.data(), Narrow.size(), Width, LeftJustify);
      LineEnds += CountLineEnds(Narrow.data(), Narrow.size());
      break;
    }
    case 'r': {
      EFI_STATUS Status = va_arg(Args, EFI_STATUS);
      const char *Name = StatusNameOrNull(Status);
      if (Name != nullptr) {
        AppendText(Out, Name, std::strlen(Name), Width, LeftJustify);
      } else {
        AppendNumber(Out, Status & 0xFFFFFFFFu, false, 16, true, 8, true, false, 0);
      }
      break;
    }
    case 'g': {
      const EFI_GUID *G = va_arg(Args, const EFI_GUID *);
      std::string S = G ? GuidToString(*G) : "<null guid>";
      AppendText(Out, S.data(), S.size(), Width, LeftJustify);
      break;
    }
    case '%':
      Out.Append("%", 1);
      continue;  // format text, no field
    default:
      // Unknown conversion: the character itself.
      Out.Append(&Conv, 1);
      LineEnds += Conv == '\n';
      break;
    }
    if (Fields != nullptr) Fields->Add(FieldBegin, Out.Size());
  }
  return LineEnds;
}

void FormatPrintV(std::string &Out, const char *Format, va_list Args) {
  PrintBuffer Text;
  FormatPrintInto(Text, Format, Args, nullptr);
  Out.append(Text.Data(), Text.Size());
}

std::string FormatPrint(const char *Format, ...) {
  std::string Out;
  va_list Args;
  va_start(Args, Format);
  FormatPrintV(Out, Format, Args);
  va_end(Args);
  return Out;
}

} // namespace host
