// The spellings of an HMRFPO nonce in a debug line, and the search for them
// that the tests, the power-loss campaign and the fuzz guard share.
#pragma once

#include <HostMachine.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

/// Every text a print of Nonce can put into a line: the whole 64-bit value
/// and each 32-bit half, each also byte-swapped (the bytes in memory order),
/// in decimal (%u, and %d by its digits: a '-' adds nothing to find) and
/// hexadecimal (%x and %X; kept in lower case, the search ignores case),
/// unpadded and zero-padded (%016lx, %08x).
std::vector<std::string> NonceSpellings(uint64_t Nonce);

/// A spelling this long is found anywhere inside a run of hex digits: the
/// zero-padded print of a half is, and by chance one in 16^8 places of a
/// printed address or number matches it. A shorter one (a value with
/// leading zero digits printed unpadded, a decimal print of a small value)
/// is found only as a whole run of hex digits, leading zeros aside: inside
/// longer runs, such as printed pool addresses, it would match by chance.
/// (The one print that escapes so: a half with leading zero digits printed
/// unpadded and glued to a hex letter before or a digit after it.)
constexpr size_t kFreeNonceSpelling = 8;

/// The nonces learnt so far and a search of a line for any of their spellings.
class NonceSpellingSearch {
public:
  /// Adds the spellings of Nonce; 0 (no nonce) and a nonce already known add
  /// nothing. (A watch asks at every line: the last nonce is told at once.)
  void Learn(uint64_t Nonce) {
    if (Nonce != 0 && Nonce != Last_) LearnNew(Nonce);
  }
  void Clear();
  /// Number of nonces learnt.
  size_t Count() const { return Nonces_.size(); }
  /// The spelling of a learnt nonce that Text contains (hex digits in
  /// either case), or nullptr.
  const std::string *Find(const char *Text, size_t Length) const;
  const std::string *Find(const std::string &Text) const { return Find(Text.data(), Text.size()); }
  /// False only when Find(Text, Length) finds nothing: a quick test for a
  /// watch that sees every line of a long log and finds the nonce in almost
  /// none. Each window of kFreeNonceSpelling hex digits in a row (found 16
  /// characters at a time) is looked up in a filter of bits of the long
  /// spellings' first digits; with short spellings learnt, each run of hex
  /// digits shorter than that, its leading zeros aside, is looked up by its
  /// length and value.
  bool MayContain(const char *Text, size_t Length) const;
  /// The spelling of a learnt nonce in a printed line, searched (quick test
  /// first) only in its runs of hex digits that hold output of a conversion:
  /// each field widened to the whole runs at its ends. A run of a fixed
  /// format's own text alone holds nothing the ME handed out. With the
  /// fields not Known, the whole line is searched.
  const std::string *FindAround(const char *Text, size_t Length, const host::LogFields &Fields) const;

private:
  void LearnNew(uint64_t Nonce);
  /// MayContain's test, read character by character (for short texts).
  bool RunsMayHold(const char *Text, size_t Length) const;
  /// The same for a text of 1 to 16 characters that are all hex digits
  /// (a printed number: the common field), their value read at once.
  bool RunMayHold(const char *Text, size_t Length) const;

  std::vector<uint64_t> Nonces_;
  uint64_t Last_ = 0;
  std::vector<std::string> Free_;     ///< unique, lower case, at least kFreeNonceSpelling long
  std::vector<std::string> Bounded_;  ///< unique, lower case, shorter: matched as whole runs
  /// Bit h(W) set for the first kFreeNonceSpelling digits W of each long
  /// spelling; all set when one does not begin with hex digits.
  std::vector<uint64_t> Starts_;
  /// The short spellings by length and value (sorted); a spelling not all
  /// hex digits makes BoundedAny_ true (then every text may hold one).
  std::vector<uint64_t> BoundedKeys_;
  bool BoundedAny_ = false;
  size_t Shortest_ = kFreeNonceSpelling;  ///< the length of the shortest spelling learnt
};

} // namespace sim
