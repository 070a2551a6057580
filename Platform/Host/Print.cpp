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

/// The names above, measured and copied once into slots of a fixed size
/// with zeros after each name (a status is printed on almost every line the
/// module ends a step with: its name is then copied in one block).
struct PaddedName {
  static constexpr size_t kSize = 32;
  char Text[kSize];
  uint8_t Length;
};
struct PaddedNames {
  PaddedName Error[ARRAY_SIZE (kErrorNames)] = {};
  PaddedName Warning[ARRAY_SIZE (kWarningNames)] = {};
  static void Set(PaddedName &To, const char *Name) {
    const size_t Length = std::strlen(Name);
    static_assert(sizeof To.Text == PaddedName::kSize, "one block");
    std::memcpy(To.Text, Name, std::min(Length, PaddedName::kSize - 1));
    To.Length = static_cast<uint8_t>(std::min(Length, PaddedName::kSize - 1));
  }
  PaddedNames() {
    for (size_t I = 1; I < ARRAY_SIZE (kErrorNames); ++I) Set(Error[I], kErrorNames[I]);
    for (size_t I = 0; I < ARRAY_SIZE (kWarningNames); ++I) Set(Warning[I], kWarningNames[I]);
  }
};
const PaddedNames kPaddedNames;

/// The status's name in its padded slot, or null for a status without a name.
const PaddedName *StatusSlotOrNull(EFI_STATUS Status) {
  if (EFI_ERROR (Status)) {
    UINT64 Low = Status & ~MAX_BIT;
    if (Low >= 1 && Low < ARRAY_SIZE (kErrorNames)) return &kPaddedNames.Error[Low];
    return nullptr;
  }
  if (Status < ARRAY_SIZE (kWarningNames)) return &kPaddedNames.Warning[Status];
  return nullptr;
}

/// The status's name and its length, or null for a status without a name.
const char *StatusNameOrNull(EFI_STATUS Status, size_t &Length) {
  const PaddedName *Slot = StatusSlotOrNull(Status);
  if (Slot == nullptr) return nullptr;
  Length = Slot->Length;
  return Slot->Text;
}

const char *StatusNameOrNull(EFI_STATUS Status) {
  size_t Length = 0;
  return StatusNameOrNull(Status, Length);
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
// static destructors. A few images at a time are loaded. Like the format
// cache below, not locked: the host runs its machines in one thread (a
// campaign's workers are processes).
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

namespace {
void ForgetFormatsIn(uintptr_t Begin, uintptr_t End);
}

void RemoveConstantText(const void *Begin) {
  const uintptr_t B = reinterpret_cast<uintptr_t>(Begin);
  for (size_t I = 0; I < gConstantRangeCount;) {
    if (gConstantRanges[I].Begin == B) {
      ForgetFormatsIn(B, gConstantRanges[I].End);  // the text may be unmapped, other text mapped there
      gConstantRanges[I] = gConstantRanges[--gConstantRangeCount];
    } else {
      ++I;
    }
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

namespace {

/// One conversion of a format, as its flags, width and precision give it.
struct Directive {
  char Conv = 0;
  bool ZeroPad = false, LeftJustify = false, Long = false, Comma = false, HaveWidth = false;
  char SignChar = 0;
  unsigned Width = 0;
  int Precision = -1;
};

enum class Parsed { Conversion, End, NeedsArguments };

/// The print's arguments: va_arg on the list the print was handed (its own
/// object, so that every reader takes the next argument).
template <typename List> struct Arguments {
  List &Ap;
  template <typename T> T Next() { return va_arg(Ap, T); }
};
/// No arguments at hand: a format read before any print.
struct NoArguments {
  template <typename T> T Next() { return T(); }
};

/// Reads the conversion after a '%' (P just after it) and moves P past it.
/// A '*' takes its figure from Args; with Args null it makes the
/// conversion NeedsArguments. End: the format ended inside the conversion.
template <typename Args> Parsed ParseDirective(const char *&P, Directive &S, Args *A) {
  for (;; ++P) {
    if (*P == '.') {
      // Precision: the least number of digits of a number, the most
      // characters of a string.
      S.Precision = 0;
      if (P[1] == '*') {
        if (A == nullptr) return Parsed::NeedsArguments;
        ++P;
        int V = A->template Next<int>();
        S.Precision = V < 0 ? -1 : V;
      } else {
        while (P[1] >= '0' && P[1] <= '9') S.Precision = std::min(S.Precision * 10 + (*++P - '0'), 100000);
      }
    } else if (*P == ',') {
      S.Comma = true;
    } else if (*P == '0' && !S.HaveWidth) {
      S.ZeroPad = true;
    } else if (*P == '-') {
      S.LeftJustify = true;
    } else if (*P == '+') {
      S.SignChar = '+';
    } else if (*P == ' ') {
      if (S.SignChar == 0) S.SignChar = ' ';
    } else if (*P >= '1' && *P <= '9') {
      S.HaveWidth = true;
      S.Width = 0;
      while (*P >= '0' && *P <= '9') S.Width = S.Width * 10 + static_cast<unsigned>(*P++ - '0');
      --P;
    } else if (*P == '*') {
      if (A == nullptr) return Parsed::NeedsArguments;
      S.HaveWidth = true;
      int W = A->template Next<int>();
      S.Width = W < 0 ? 0 : static_cast<unsigned>(W);
    } else if (*P == 'l' || *P == 'L') {
      S.Long = true;
    } else {
      break;
    }
  }
  S.Conv = *P;
  if (S.Conv == '\0') return Parsed::End;
  ++P;
  return Parsed::Conversion;
}

/// Appends one conversion with its argument from Args; its line ends.
template <typename Args> size_t Convert(PrintBuffer &Out, const Directive &S, Args &A) {
  const unsigned Width = S.Width;
  const bool LeftJustify = S.LeftJustify;
  switch (S.Conv) {
  case 'd':
  case 'i': {
    INT64 V = S.Long ? A.template Next<INT64>() : static_cast<INT64>(A.template Next<int>());
    bool Neg = V < 0;
    UINT64 Mag = Neg ? 0 - static_cast<UINT64>(V) : static_cast<UINT64>(V);
    AppendNumber(Out, Mag, Neg, 10, false, Width, S.ZeroPad, LeftJustify, S.SignChar, S.Precision, S.Comma);
    return 0;
  }
  case 'u': {
    UINT64 V = S.Long ? A.template Next<UINT64>() : static_cast<UINT64>(A.template Next<unsigned>());
    AppendNumber(Out, V, false, 10, false, Width, S.ZeroPad, LeftJustify, 0, S.Precision, S.Comma);
    return 0;
  }
  case 'x':
  case 'X': {
    UINT64 V = S.Long ? A.template Next<UINT64>() : static_cast<UINT64>(A.template Next<unsigned>());
    // %X with a width always pads with zeros.
    bool Zero = S.ZeroPad || (S.Conv == 'X' && S.HaveWidth);
    AppendNumber(Out, V, false, 16, S.Conv == 'X', Width, Zero, LeftJustify, 0, S.Precision);
    return 0;
  }
  case 'p': {
    UINT64 V = reinterpret_cast<uintptr_t>(A.template Next<void *>());
    AppendNumber(Out, V, false, 16, true, 16, true, false, 0);
    return 0;
  }
  case 'c': {
    char C = static_cast<char>(A.template Next<int>());
    AppendText(Out, &C, 1, Width, LeftJustify);
    return C == '\n';
  }
  case 'a': {
    const char *Str = A.template Next<const char *>();
    if (Str == nullptr) Str = "<null string>";
    size_t Length = S.Precision < 0 ? std::strlen(Str) : strnlen(Str, static_cast<size_t>(S.Precision));
    AppendText(Out, Str, Length, Width, LeftJustify);
    return CountLineEnds(Str, Length);
  }
  case 's':
  case 'S': {
    const CHAR16 *Str = A.template Next<const CHAR16 *>();
    std::string Narrow;
    if (Str == nullptr) {
      Narrow = "<null string>";
    } else {
      while (*Str != 0) Narrow.push_back(static_cast<char>(*Str++ & 0x7F));
    }
    if (S.Precision >= 0 && Narrow.size() > static_cast<size_t>(S.Precision)) Narrow.resize(static_cast<size_t>(S.Precision));
    AppendText(Out, Narrow.data(), Narrow.size(), Width, LeftJustify);
    return CountLineEnds(Narrow.data(), Narrow.size());
  }
  case 'r': {
    EFI_STATUS Status = A.template Next<EFI_STATUS>();
    size_t Length = 0;
    if (const char *Name = StatusNameOrNull(Status, Length)) {
      AppendText(Out, Name, Length, Width, LeftJustify);
    } else {
      AppendNumber(Out, Status & 0xFFFFFFFFu, false, 16, true, 8, true, false, 0);
    }
    return 0;
  }
  case 'g': {
    const EFI_GUID *G = A.template Next<const EFI_GUID *>();
    std::string Str = G ? GuidToString(*G) : "<null guid>";
    AppendText(Out, Str.data(), Str.size(), Width, LeftJustify);
    return 0;
  }
  case '%':
    Out.Append("%", 1);
    return 0;
  default:
    // Unknown conversion: the character itself.
    Out.Append(&S.Conv, 1);
    return S.Conv == '\n';
  }
}

/// The conversions the module's lines use most, each printed without
/// Convert's general path when its flags leave one way to print it.
enum class Common : uint8_t {
  None,     ///< anything else: Convert
  Hex8,     ///< %08x, %08X, %8X: a 32-bit value, always 8 digits
  Status,   ///< %r without a width
  Decimal,  ///< %d, %i without flags, width or precision
  Text,     ///< %a without a width or precision
};

Common CommonKind(const Directive &S) {
  const bool Plain = !S.Long && S.Precision < 0 && !S.LeftJustify && !S.Comma && S.SignChar == 0;
  switch (S.Conv) {
  case 'x':
  case 'X':
    return Plain && S.Width == 8 && (S.ZeroPad || S.Conv == 'X') ? Common::Hex8 : Common::None;
  case 'r':
    return S.Width == 0 ? Common::Status : Common::None;
  case 'd':
  case 'i':
    return Plain && !S.ZeroPad && S.Width == 0 ? Common::Decimal : Common::None;
  case 'a':
    return S.Width == 0 && S.Precision < 0 ? Common::Text : Common::None;
  default:
    return Common::None;
  }
}

/// The 8 hex digits of Value, highest first, made in one 64-bit word: each
/// nibble spread to a byte of its own, then '0' added, and the distance to
/// the letters for nibbles above 9.
void AppendHex8(PrintBuffer &Out, uint32_t Value, bool Upper) {
  uint64_t X = Value;
  X = ((X & 0xFFFF0000ull) << 16) | (X & 0x0000FFFFull);
  X = ((X & 0x0000FF000000FF00ull) << 8) | (X & 0x000000FF000000FFull);
  X = ((X & 0x00F000F000F000F0ull) << 4) | (X & 0x000F000F000F000Full);
  const uint64_t Letters = ((X + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  X += 0x3030303030303030ull + Letters * (Upper ? 'A' - '9' - 1 : 'a' - '9' - 1);
  X = __builtin_bswap64(X);  // the highest nibble lies in the top byte: it is printed first
  std::memcpy(Out.Room(8), &X, 8);
  Out.Commit(8);
}

/// Prints one conversion of a Common kind other than None; its line ends.
template <typename Args> size_t ConvertCommon(PrintBuffer &Out, Common Kind, char Conv, Args &A) {
  switch (Kind) {
  case Common::Hex8:
    AppendHex8(Out, A.template Next<unsigned>(), Conv == 'X');
    return 0;
  case Common::Status: {
    const EFI_STATUS Status = A.template Next<EFI_STATUS>();
    if (const PaddedName *Name = StatusSlotOrNull(Status)) {
      std::memcpy(Out.Room(PaddedName::kSize), Name->Text, PaddedName::kSize);
      Out.Commit(Name->Length);
    } else {
      AppendHex8(Out, static_cast<uint32_t>(Status), true);
    }
    return 0;
  }
  case Common::Decimal: {
    const int V = A.template Next<int>();
    uint32_t Mag = V < 0 ? 0u - static_cast<uint32_t>(V) : static_cast<uint32_t>(V);
    char Digits[11];
    char *First = Digits + sizeof Digits;
    do {
      *--First = static_cast<char>('0' + Mag % 10);
      Mag /= 10;
    } while (Mag != 0);
    if (V < 0) *--First = '-';
    Out.Append(First, static_cast<size_t>(Digits + sizeof Digits - First));
    return 0;
  }
  default: {  // Common::Text
    const char *Str = A.template Next<const char *>();
    if (Str == nullptr) Str = "<null string>";
    const size_t Length = std::strlen(Str);
    Out.Append(Str, Length);
    return CountLineEnds(Str, Length);
  }
  }
}

/// Room for a text copied 16 bytes at a time: what lies beyond it is
/// written too (Out's room) and read (the source keeps kPad bytes more).
constexpr size_t kPad = 16;

/// Appends the Length bytes at Padded, which has kPad readable bytes after
/// them, in blocks of 16 (no call for the short texts of a line).
inline void AppendPadded(PrintBuffer &Out, const char *Padded, size_t Length) {
  char *D = Out.Room(Length + kPad);
  for (size_t K = 0; K < Length; K += 16) std::memcpy(D + K, Padded + K, 16);
  Out.Commit(Length);
}

/// A fixed format read once: its text before each conversion (an offset
/// into the format), the conversion (Conv 0 after the last text).
struct Compiled {
  struct Piece {
    uint32_t Begin, Length;
    Directive Conversion;
    Common Kind = Common::None;
  };
  std::vector<Piece> Pieces;
  size_t LineEnds = 0;  ///< in the format's own text (1, or more than 1)
  /// A copy of the format and kPad zeros: the pieces' text is copied from
  /// it (AppendPadded).
  std::unique_ptr<char[]> Text;
};

/// Null when the format takes figures from its arguments ('*'): it is then
/// read at every print.
std::unique_ptr<Compiled> Compile(const char *Format) {
  auto C = std::make_unique<Compiled>();
  const size_t Length = std::strlen(Format);
  C->Text.reset(new char[Length + 1 + kPad]());
  std::memcpy(C->Text.get(), Format, Length);
  const char *P = Format;
  for (;;) {
    Compiled::Piece Piece{static_cast<uint32_t>(P - Format), 0, Directive{}};
    const size_t Literal = LiteralLength(P, C->LineEnds);
    Piece.Length = static_cast<uint32_t>(Literal);
    P += Literal;
    if (*P != '\0') {
      ++P; // '%'
      const Parsed R = ParseDirective(P, Piece.Conversion, static_cast<NoArguments *>(nullptr));
      if (R == Parsed::NeedsArguments) return nullptr;
      if (R == Parsed::End) Piece.Conversion.Conv = 0;
      Piece.Kind = CommonKind(Piece.Conversion);
    }
    C->Pieces.push_back(Piece);
    if (Piece.Conversion.Conv == 0) return C;
  }
}

/// Formats of fixed text, read once each (slots by the format's address).
struct CacheSlot {
  const char *Format = nullptr;
  std::unique_ptr<Compiled> Read;  ///< null: the format is read at every print
};
constexpr size_t kCacheSlots = 1024;
CacheSlot *Cache() {
  static CacheSlot *Slots = new CacheSlot[kCacheSlots];  // never destroyed, like the ranges
  return Slots;
}

CacheSlot &SlotOf(const char *Format) {
  const uintptr_t Address = reinterpret_cast<uintptr_t>(Format);
  return Cache()[((Address * 0x9E3779B97F4A7C15ull) >> 40) % kCacheSlots];
}

const Compiled *CompiledFormat(const char *Format) {
  CacheSlot &Slot = SlotOf(Format);
  if (Slot.Format != Format) {
    Slot.Format = Format;
    Slot.Read = Compile(Format);
  }
  return Slot.Read.get();
}

/// The format as read before, when the cache holds it so; else null.
const Compiled *ReadBefore(const char *Format) {
  const CacheSlot &Slot = SlotOf(Format);
  return Slot.Format == Format ? Slot.Read.get() : nullptr;
}

void ForgetFormatsIn(uintptr_t Begin, uintptr_t End) {
  CacheSlot *Slots = Cache();
  for (size_t I = 0; I < kCacheSlots; ++I) {
    const uintptr_t F = reinterpret_cast<uintptr_t>(Slots[I].Format);
    if (F >= Begin && F < End) {
      Slots[I].Format = nullptr;
      Slots[I].Read.reset();
    }
  }
}

template <typename Args> size_t FormatRead(PrintBuffer &Out, const Compiled &C, Args &A, LogFields *Fields) {
  size_t LineEnds = C.LineEnds;
  const char *const Text = C.Text.get();
  for (const Compiled::Piece &Piece : C.Pieces) {
    AppendPadded(Out, Text + Piece.Begin, Piece.Length);
    const char Conv = Piece.Conversion.Conv;
    if (Conv == 0) break;
    const size_t Begin = Out.Size();
    LineEnds += Piece.Kind != Common::None ? ConvertCommon(Out, Piece.Kind, Conv, A) : Convert(Out, Piece.Conversion, A);
    if (Fields != nullptr && Conv != '%') Fields->Add(Begin, Out.Size());
  }
  return LineEnds;
}

template <typename Args> size_t FormatText(PrintBuffer &Out, const char *Format, Args &A, LogFields *Fields) {
  const char *P = Format;
  size_t LineEnds = 0;
  for (;;) {
    // Format text up to the next conversion (or the end), copied at once.
    const size_t Literal = LiteralLength(P, LineEnds);
    Out.Append(P, Literal);
    P += Literal;
    if (*P == '\0') break;
    ++P; // '%'
    Directive S;
    if (ParseDirective(P, S, &A) == Parsed::End) break;
    const size_t Begin = Out.Size();
    LineEnds += Convert(Out, S, A);
    if (Fields != nullptr && S.Conv != '%') Fields->Add(Begin, Out.Size());
  }
  return LineEnds;
}

} // namespace

size_t FormatPrintInto(PrintBuffer &Out, const char *Format, va_list Args, LogFields *Fields) {
  Arguments<decltype(Args)> A{Args};
  // A format in fixed text is read once; its conversions' output are fields.
  // A format found read in the cache lies in fixed text (formats leave it
  // with their text): asked first, it spares the test of the ranges.
  if (const Compiled *Read = ReadBefore(Format)) return FormatRead(Out, *Read, A, Fields);
  if (FixedText(Format)) {
    if (const Compiled *Read = CompiledFormat(Format)) return FormatRead(Out, *Read, A, Fields);
    return FormatText(Out, Format, A, Fields);
  }
  if (Fields != nullptr) Fields->Known = false;
  return FormatText(Out, Format, A, nullptr);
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
