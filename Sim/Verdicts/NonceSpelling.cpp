// Spellings of a nonce and the search for them.
#include "NonceSpelling.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim {

namespace {

void Add(std::vector<std::string> &Out, const char *Text) {
  const size_t Length = std::strlen(Text);
  std::string S(Text, Length);
  for (char &C : S) C = static_cast<char>(C >= 'A' && C <= 'F' ? C - 'A' + 'a' : C);
  if (std::find(Out.begin(), Out.end(), S) == Out.end()) Out.push_back(std::move(S));
}

void AddValue(std::vector<std::string> &Out, uint64_t Value, bool Whole) {
  char B[32];
  std::snprintf(B, sizeof B, "%" PRIu64, Value);
  Add(Out, B);
  // A signed print of a value with its top bit set: the digits after '-'.
  const uint64_t Top = Whole ? (uint64_t(1) << 63) : (uint64_t(1) << 31);
  if ((Value & Top) != 0) {
    const uint64_t Magnitude = Whole ? (0 - Value) : ((uint64_t(1) << 32) - Value);
    std::snprintf(B, sizeof B, "%" PRIu64, Magnitude);
    Add(Out, B);
  }
  std::snprintf(B, sizeof B, "%" PRIx64, Value);
  Add(Out, B);
  std::snprintf(B, sizeof B, Whole ? "%016" PRIx64 : "%08" PRIx64, Value);
  Add(Out, B);
}

uint32_t Swap32(uint32_t V) {
  return (V >> 24) | ((V >> 8) & 0xFF00u) | ((V << 8) & 0xFF0000u) | (V << 24);
}

uint64_t Swap64(uint64_t V) { return (uint64_t(Swap32(static_cast<uint32_t>(V))) << 32) | Swap32(static_cast<uint32_t>(V >> 32)); }

// Hex digits lowered; -1 for every other character.
const std::array<int8_t, 256> kHex = [] {
  std::array<int8_t, 256> T{};
  T.fill(-1);
  for (int C = '0'; C <= '9'; ++C) T[C] = static_cast<int8_t>(C);
  for (int C = 'a'; C <= 'f'; ++C) T[C] = static_cast<int8_t>(C);
  for (int C = 'A'; C <= 'F'; ++C) T[C] = static_cast<int8_t>(C - 'A' + 'a');
  return T;
}();

// The quick test's filter: a long spelling found in a text begins with
// kWindow hex digits of it.
constexpr size_t kWindow = kFreeNonceSpelling;
static_assert(kWindow >= 2 && kWindow <= 16, "a window spans at most two blocks of 16 characters");
constexpr size_t kFilterBits = 4096;

/// A window's bit in the filter (its digits as 4 bits each, hashed).
size_t WindowBit(uint64_t Window) { return size_t((Window * 0x9E3779B97F4A7C15ull) >> 52) & (kFilterBits - 1); }

/// The digit's value (0-15) of a character kHex keeps, else -1.
const std::array<int8_t, 256> kNibble = [] {
  std::array<int8_t, 256> T{};
  for (int C = 0; C < 256; ++C) {
    const int8_t H = kHex[size_t(C)];
    T[size_t(C)] = static_cast<int8_t>(H < 0 ? -1 : H <= '9' ? H - '0' : H - 'a' + 10);
  }
  return T;
}();
int Nibble(char C) { return kNibble[static_cast<unsigned char>(C)]; }

/// A short spelling's (or run's) key: its length above its digits' value;
/// nothing when a character is no hex digit or it is not short.
std::optional<uint64_t> ShortKey(const char *Digits, size_t Length) {
  if (Length == 0 || Length >= kFreeNonceSpelling) return std::nullopt;
  uint64_t Value = 0;
  for (size_t K = 0; K < Length; ++K) {
    const int D = Nibble(Digits[K]);
    if (D < 0) return std::nullopt;
    Value = (Value << 4) | uint64_t(D);
  }
  return (uint64_t(Length) << 32) | Value;
}

} // namespace

std::vector<std::string> NonceSpellings(uint64_t Nonce) {
  std::vector<std::string> Out;
  const uint32_t Low = static_cast<uint32_t>(Nonce);
  const uint32_t High = static_cast<uint32_t>(Nonce >> 32);
  AddValue(Out, Nonce, true);
  AddValue(Out, Swap64(Nonce), true);
  for (uint32_t Half : {Low, High}) {
    AddValue(Out, Half, false);
    AddValue(Out, Swap32(Half), false);
  }
  return Out;
}

void NonceSpellingSearch::LearnNew(uint64_t Nonce) {
  Last_ = Nonce;
  if (std::find(Nonces_.begin(), Nonces_.end(), Nonce) != Nonces_.end()) return;
  Nonces_.push_back(Nonce);
  for (std::string &S : NonceSpellings(Nonce)) {
    std::vector<std::string> &To = S.size() >= kFreeNonceSpelling ? Free_ : Bounded_;
    if (std::find(To.begin(), To.end(), S) == To.end()) To.push_back(std::move(S));
  }
  Starts_.assign(kFilterBits / 64, 0);
  for (const std::string &S : Free_) {
    uint64_t Window = 0;
    bool Hex = S.size() >= kWindow;
    for (size_t K = 0; Hex && K < kWindow; ++K) {
      const int D = Nibble(S[K]);
      Hex = D >= 0;
      Window = (Window << 4) | uint64_t(D < 0 ? 0 : D);
    }
    if (!Hex) {
      Starts_.assign(kFilterBits / 64, ~uint64_t(0));
      break;
    }
    Starts_[WindowBit(Window) / 64] |= uint64_t(1) << (WindowBit(Window) % 64);
  }
  BoundedKeys_.clear();
  Shortest_ = kFreeNonceSpelling;
  for (const std::string &S : Bounded_) {
    Shortest_ = std::min(Shortest_, S.size());
    const std::optional<uint64_t> Key = ShortKey(S.data(), S.size());
    if (Key) BoundedKeys_.push_back(*Key);
    else BoundedAny_ = true;
  }
  std::sort(BoundedKeys_.begin(), BoundedKeys_.end());
}

void NonceSpellingSearch::Clear() {
  Nonces_.clear();
  Last_ = 0;
  Free_.clear();
  Bounded_.clear();
  Starts_.clear();
  BoundedKeys_.clear();
  BoundedAny_ = false;
  Shortest_ = kFreeNonceSpelling;
}

namespace {

/// Calls Found(First) for each window of Width hex digits in a row in Text
/// (First: the window's first character), lowest first, until it returns
/// true; whether one did. 16 characters at a time where the processor
/// compares them so: a mask of the hex digits of a block, with the last
/// Width - 1 bits of the block before below it (a run across the two).
template <typename Fn> bool AnyWindow(const char *Text, size_t Length, size_t Width, Fn &&Found) {
#if defined(__SSE2__)
  auto InRange = [](__m128i V, char Low, char High) {
    const __m128i Shifted = _mm_add_epi8(V, _mm_set1_epi8(static_cast<char>(0x80 - Low)));
    return _mm_cmplt_epi8(Shifted, _mm_set1_epi8(static_cast<char>(-128 + (High - Low) + 1)));
  };
  auto HexDigits = [&InRange](const char *At) {
    const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i *>(At));
    const __m128i Hex = _mm_or_si128(InRange(V, '0', '9'), InRange(_mm_or_si128(V, _mm_set1_epi8(0x20)), 'a', 'f'));
    return uint32_t(_mm_movemask_epi8(Hex));
  };
  uint32_t Carry = 0;
  for (size_t I = 0; I < Length; I += 16) {
    const size_t Left = Length - I;
    uint32_t Digits = 0;
    if (Left >= 16) {
      Digits = HexDigits(Text + I);
    } else if (Length >= 16) {
      Digits = HexDigits(Text + Length - 16) >> (16 - Left);  // the last 16, less those seen
    } else {
      for (size_t K = 0; K < Left; ++K) Digits |= uint32_t(Nibble(Text[I + K]) >= 0) << K;
    }
    const uint32_t Mask = (Digits << (Width - 1)) | Carry;
    uint32_t Runs = Mask;
    for (size_t K = 1; K < Width; ++K) Runs &= Mask >> K;
    for (; Runs != 0; Runs &= Runs - 1)
      if (Found(Text + I + size_t(__builtin_ctz(Runs)) - (Width - 1))) return true;
    Carry = Mask >> 16;
  }
  return false;
#else
  size_t Run = 0;  // hex digits in a row up to here
  for (size_t I = 0; I < Length; ++I) {
    Run = Nibble(Text[I]) < 0 ? 0 : Run + 1;
    if (Run >= Width && Found(Text + I + 1 - Width)) return true;
  }
  return false;
#endif
}

} // namespace

bool NonceSpellingSearch::MayContain(const char *Text, size_t Length) const {
  if (Nonces_.empty()) return false;
  if (BoundedAny_) return true;
  // A short spelling is a whole run of hex digits, its leading zeros aside
  // (a run of zeros keeps one), as Find takes it; a line without a run as
  // long as the shortest holds none.
  if (!BoundedKeys_.empty() && AnyWindow(Text, Length, size_t(BoundedKeys_.front() >> 32), [](const char *) { return true; })) {
    for (size_t I = 0; I < Length;) {
      if (Nibble(Text[I]) < 0) {
        ++I;
        continue;
      }
      size_t J = I;
      while (J < Length && Nibble(Text[J]) >= 0) ++J;
      size_t Lead = I;
      while (Lead + 1 < J && Text[Lead] == '0') ++Lead;
      const std::optional<uint64_t> Key = ShortKey(Text + Lead, J - Lead);
      if (Key && std::binary_search(BoundedKeys_.begin(), BoundedKeys_.end(), *Key)) return true;
      I = J;
    }
  }
  // A long spelling begins with a window of kWindow digits the filter lists.
  return AnyWindow(Text, Length, kWindow, [this](const char *First) {
    uint64_t Window = 0;
    for (size_t K = 0; K < kWindow; ++K) Window = (Window << 4) | uint64_t(Nibble(First[K]));
    const size_t Bit = WindowBit(Window);
    return ((Starts_[Bit / 64] >> (Bit % 64)) & 1) != 0;
  });
}

namespace {

/// The N (1 to 8) characters at Text + At as one word, the last in the low
/// byte, '0' (a digit of value 0) in the bytes above them. With 8 characters
/// or more in the text, one load of the 8 that end the chunk.
uint64_t Chunk(const char *Text, size_t Length, size_t At, size_t N) {
  constexpr uint64_t kZeros = 0x3030303030303030ull;
  if (Length < 8) {
    uint64_t W = kZeros;
    for (size_t K = 0; K < N; ++K) W = (W << 8) | static_cast<unsigned char>(Text[At + K]);
    return W;
  }
  uint64_t W;
  std::memcpy(&W, Text + At + N - 8, sizeof W);
  W = __builtin_bswap64(W);  // the first character in the top byte
  if (N == 8) return W;
  const uint64_t Keep = (uint64_t(1) << (8 * N)) - 1;  // the characters before the chunk become '0'
  return (W & Keep) | (kZeros & ~Keep);
}

/// The value of the 1 to 16 hex digits at Text (either case), when each of
/// them is one: eight characters at a time tested and read as one word.
std::optional<uint64_t> HexValue(const char *Text, size_t Length) {
  uint64_t Value = 0;
  for (size_t At = 0; At < Length; At += 8) {
    const size_t N = std::min<size_t>(8, Length - At);
    const uint64_t W = Chunk(Text, Length, At, N);
    // Per byte: a decimal digit is 0x30-0x39; a letter a-f, lowered, 0x61-0x66.
    const uint64_t Lower = W | 0x2020202020202020ull;
    constexpr uint64_t High = 0x8080808080808080ull;
    auto InRange = [](uint64_t X, uint8_t Low, uint8_t Top) {
      // Bit 7 of each byte set where Low <= byte <= Top (bytes below 0x80).
      const uint64_t AtLeast = (X | High) - 0x0101010101010101ull * Low;
      const uint64_t AtMost = (0x0101010101010101ull * (0x80 + Top)) - (X & ~High);
      return AtLeast & AtMost & High;
    };
    const uint64_t Ascii = ~W & High;  // a byte of 0x80 or above is no digit
    const uint64_t Digit = InRange(W & ~High, '0', '9');
    const uint64_t Letter = InRange(Lower & ~High, 'a', 'f');
    if (((Digit | Letter) & Ascii) != High) return std::nullopt;
    // Digits keep their low nibble; letters become 10-15.
    uint64_t X = (W & 0x0F0F0F0F0F0F0F0Full) + ((Letter >> 7) * 9);
    X = (X | (X >> 4)) & 0x00FF00FF00FF00FFull;
    X = (X | (X >> 8)) & 0x0000FFFF0000FFFFull;
    X = (X | (X >> 16)) & 0x00000000FFFFFFFFull;
    Value = (Value << (4 * N)) | X;
  }
  return Value;
}

} // namespace

bool NonceSpellingSearch::RunMayHold(const char *Text, size_t Length) const {
  const std::optional<uint64_t> Value = HexValue(Text, Length);
  if (!Value) return RunsMayHold(Text, Length);
  constexpr uint64_t kWindowMask = kWindow == 16 ? ~uint64_t(0) : (uint64_t(1) << (4 * kWindow)) - 1;
  // Each window of kWindow digits, as RunsMayHold meets them.
  for (size_t End = kWindow; End <= Length; ++End) {
    const size_t Bit = WindowBit((*Value >> (4 * (Length - End))) & kWindowMask);
    if (((Starts_[Bit / 64] >> (Bit % 64)) & 1) != 0) return true;
  }
  if (Length < Shortest_ || BoundedKeys_.empty()) return false;
  // The whole run without its leading zeros (a run of zeros keeps one).
  size_t N = Length;
  while (N > 1 && (*Value >> (4 * (N - 1))) == 0) --N;
  if (N >= kFreeNonceSpelling) return false;
  return std::binary_search(BoundedKeys_.begin(), BoundedKeys_.end(), (uint64_t(N) << 32) | *Value);
}

bool NonceSpellingSearch::RunsMayHold(const char *Text, size_t Length) const {
  if (BoundedAny_) return true;
  constexpr uint64_t kWindowMask = kWindow == 16 ? ~uint64_t(0) : (uint64_t(1) << (4 * kWindow)) - 1;
  uint64_t Window = 0;
  size_t Run = 0;  // hex digits in a row up to here
  for (size_t K = 0; K <= Length; ++K) {
    const int D = K < Length ? Nibble(Text[K]) : -1;
    if (D >= 0) {
      Window = (Window << 4) | uint64_t(D);
      if (++Run >= kWindow) {
        const size_t Bit = WindowBit(Window & kWindowMask);
        if (((Starts_[Bit / 64] >> (Bit % 64)) & 1) != 0) return true;
      }
      continue;
    }
    if (Run >= Shortest_ && !BoundedKeys_.empty()) {
      // The run that ends here, its leading zeros aside (a run of zeros keeps one).
      const char *First = Text + K - Run;
      size_t N = Run;
      while (N > 1 && *First == '0') ++First, --N;
      const std::optional<uint64_t> Key = ShortKey(First, N);
      if (Key && std::binary_search(BoundedKeys_.begin(), BoundedKeys_.end(), *Key)) return true;
    }
    Run = 0;
  }
  return false;
}

const std::string *NonceSpellingSearch::FindAround(const char *Text, size_t Length,
                                                    const host::LogFields &Fields) const {
  if (Nonces_.empty()) return nullptr;
  auto Search = [&](size_t Begin, size_t End) -> const std::string * {
    if (End - Begin < Shortest_) return nullptr;  // too short for any spelling, zeros stripped or not
    // A few fields' worth is tested as read; a longer text 16 characters at a time.
    const size_t N = End - Begin;
    const bool May = N <= 16   ? BoundedAny_ || RunMayHold(Text + Begin, N)
                     : N <= 64 ? RunsMayHold(Text + Begin, N)
                               : MayContain(Text + Begin, N);
    return May ? Find(Text + Begin, End - Begin) : nullptr;
  };
  if (!Fields.Known) return Search(0, Length);
  size_t Begin = 0, End = 0;  // the widened fields so far, merged where they meet
  bool Have = false;
  for (uint32_t K = 0; K < Fields.Count; ++K) {
    size_t B = Fields.Spans[K].Begin;
    size_t E = std::min<size_t>(Fields.Spans[K].End, Length);
    if (B >= E) continue;
    while (B > 0 && Nibble(Text[B - 1]) >= 0) --B;
    while (E < Length && Nibble(Text[E]) >= 0) ++E;
    if (Have && B <= End) {
      Begin = std::min(Begin, B);
      End = std::max(End, E);
      continue;
    }
    if (Have) {
      if (const std::string *S = Search(Begin, End)) return S;
    }
    Begin = B;
    End = E;
    Have = true;
  }
  return Have ? Search(Begin, End) : nullptr;
}

const std::string *NonceSpellingSearch::Find(const char *Text, size_t Length) const {
  if (Nonces_.empty()) return nullptr;
  // Every spelling is made of hex digits, so it can only lie inside a
  // maximal run of them: look at such runs alone, lowered.
  char Small[128];
  std::string Large;
  for (size_t I = 0; I < Length;) {
    if (kHex[static_cast<unsigned char>(Text[I])] < 0) {
      ++I;
      continue;
    }
    size_t J = I;
    while (J < Length && kHex[static_cast<unsigned char>(Text[J])] >= 0) ++J;
    const size_t N = J - I;
    char *Run = Small;
    if (N > sizeof Small) {
      Large.resize(N);
      Run = &Large[0];
    }
    for (size_t K = 0; K < N; ++K) Run[K] = static_cast<char>(kHex[static_cast<unsigned char>(Text[I + K])]);
    const std::string_view View(Run, N);
    if (N >= kFreeNonceSpelling) {
      for (const std::string &S : Free_)
        if (View.find(S) != std::string_view::npos) return &S;
    }
    // The run without its leading zeros (a print with a pad wider than the
    // value) against the short spellings; a run of zeros keeps one.
    const size_t Lead = std::min(View.find_first_not_of('0'), N - 1);
    const std::string_view Digits = View.substr(Lead);
    if (Digits.size() < kFreeNonceSpelling) {
      for (const std::string &S : Bounded_)
        if (Digits == S) return &S;
    }
    I = J;
  }
  return nullptr;
}

} // namespace sim
