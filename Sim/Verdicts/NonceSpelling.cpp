// Spellings of a nonce and the search for them.
#include "NonceSpelling.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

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

void NonceSpellingSearch::Learn(uint64_t Nonce) {
  if (Nonce == 0 || Nonce == Last_) return;
  Last_ = Nonce;
  if (std::find(Nonces_.begin(), Nonces_.end(), Nonce) != Nonces_.end()) return;
  Nonces_.push_back(Nonce);
  for (std::string &S : NonceSpellings(Nonce)) {
    std::vector<std::string> &To = S.size() >= kFreeNonceSpelling ? Free_ : Bounded_;
    if (std::find(To.begin(), To.end(), S) == To.end()) To.push_back(std::move(S));
  }
}

void NonceSpellingSearch::Clear() {
  Nonces_.clear();
  Last_ = 0;
  Free_.clear();
  Bounded_.clear();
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
