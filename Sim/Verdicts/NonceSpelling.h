// The spellings of an HMRFPO nonce in a debug line, and the search for them
// that the tests, the power-loss campaign and the fuzz guard share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

/// Every text a print of Nonce can put into a line: the whole 64-bit value
/// and each 32-bit half, each also byte-swapped (the bytes in memory order),
/// in decimal (%u, and %d by its digits: a '-' adds nothing to find) and
/// hexadecimal (%x and %X; kept in lower case, the search ignores case),
/// unpadded and zero-padded (%016lx, %08x). Texts shorter than
/// kMinNonceSpelling are left out: they turn up by chance in any log.
std::vector<std::string> NonceSpellings(uint64_t Nonce);

constexpr size_t kMinNonceSpelling = 6;

/// The nonces learnt so far and a search of a line for any of their spellings.
class NonceSpellingSearch {
public:
  /// Adds the spellings of Nonce; 0 (no nonce) and a nonce already known add nothing.
  void Learn(uint64_t Nonce);
  void Clear();
  /// Number of nonces learnt.
  size_t Count() const { return Nonces_.size(); }
  /// The spelling of a learnt nonce that Text contains (hex digits in
  /// either case), or nullptr.
  const std::string *Find(const char *Text, size_t Length) const;
  const std::string *Find(const std::string &Text) const { return Find(Text.data(), Text.size()); }
  /// False only when Find(Text, Length) finds nothing: one pass over the
  /// text that tests each window of six hex digits against the first six
  /// digits of every spelling (a filter of bits), for a watch that sees
  /// every line of a long log and finds the nonce in almost none.
  bool MayContain(const char *Text, size_t Length) const;

private:
  std::vector<uint64_t> Nonces_;
  uint64_t Last_ = 0;
  std::vector<std::string> Spellings_;  ///< unique, lower case, shortest first
  /// Bit h(W) set for the first six digits W of each spelling; all set when
  /// a spelling does not begin with six hex digits (then every text may hold it).
  std::vector<uint64_t> Starts_;
};

} // namespace sim
