// A point's result as a worker process sends it back to the campaign, and
// its reading there.
#pragma once

#include "FaultCampaign.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim::campaign {

/// A cut point's result as a child sends it back.
class Writer {
public:
  void U(uint64_t V) { B_.append(reinterpret_cast<const char *>(&V), sizeof V); }
  // The length goes first, so the text may hold any byte, zero included: "abc" takes 8 + 3 = 11
  // bytes.
  void S(const std::string &T) {
    U(T.size());
    B_ += T;
  }
  void C(const AttemptChecks &C) {
    U(C.NonceLogged);
    S(C.NonceLine);
    U(C.Refused);
    S(C.LastRefusal);
    U(C.OverUnerased);
    U(uint64_t(C.LeakedBlocks));
  }
  const std::string &Bytes() const { return B_; }

private:
  std::string B_;
};

// Reads fields back in the order they were written and throws when the record ends early. It keeps
// a reference, so the string must outlive the reader.
class Reader {
public:
  explicit Reader(const std::string &B) : B_(B) {}
  uint64_t U() {
    uint64_t V = 0;
    if (At_ + sizeof V > B_.size()) throw std::runtime_error("short record from a campaign worker");
    for (size_t I = 0; I < sizeof V; ++I) V |= uint64_t(static_cast<unsigned char>(B_[At_ + I])) << (8 * I);
    At_ += sizeof V;
    return V;
  }
  std::string S() {
    uint64_t N = U();
    // Compared with what is left, because adding a huge N to At_ could wrap around and pass.
    if (N > B_.size() - At_) throw std::runtime_error("short record from a campaign worker");
    std::string T = B_.substr(At_, N);
    At_ += N;
    return T;
  }
  AttemptChecks C() {
    AttemptChecks C;
    C.NonceLogged = U() != 0;
    C.NonceLine = S();
    C.Refused = U();
    C.LastRefusal = S();
    C.OverUnerased = U();
    C.LeakedBlocks = int64_t(U());
    return C;
  }

private:
  const std::string &B_;
  size_t At_ = 0;
};

std::string Encode(const CutPoint &P);
// Appends to P's broken properties, so P should start out fresh; after a throw it is partly
// filled.
void Decode(const std::string &Bytes, CutPoint &P);

} // namespace sim::campaign
