/*
 * Judges one firmware update attempt from the flash before and after, the ME's state and the rule
 * counters collected while it ran. CheckProperties passes the same PropertyInputs to five checks,
 * which report into one Verdict; it keeps one reason per property and hands them back sorted. The
 * board-data check does most of the work: it takes the layout from the flash before the update,
 * gathers the ranges that were allowed to change in a Skipped list and compares the rest byte by
 * byte. An input that is absent skips the check that needs it, so a property that holds may also
 * be one that was not tested.
 */
#include "UpdateProperties.h"

#include "ImageBuilder.h"
#include "ImageViews.h"
#include "TenGbeNvm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

using image::Le32;

// Upper-case digits without padding: 4096 gives 0x1000. The longest result, 18 characters and the
// terminator, fits the buffer.
std::string Hex(uint64_t V) {
  char B[24];
  std::snprintf(B, sizeof B, "0x%llX", static_cast<unsigned long long>(V));
  return B;
}

std::string VersionText(const SPS_ME_FW_VERSION &V) {
  return std::to_string(V.MajorNumber) + "." + std::to_string(V.MinorNumber) + "." + std::to_string(V.PatchNumber) +
         "." + std::to_string(V.BuildNumber);
}

// An all-zero version counts as no version at all, so CheckDowngrade leaves such an image out
// instead of calling it lower.
bool Zero(const SPS_ME_FW_VERSION &V) {
  return V.MajorNumber == 0 && V.MinorNumber == 0 && V.PatchNumber == 0 && V.BuildNumber == 0;
}

struct Extent {
  // Since Last is inclusive, a size becomes an extent with a - 1, and an empty extent shows as
  // Last below First.
  uint64_t First, Last;  ///< linear offsets, inclusive
  std::string Name;
};

/// The partitions the $FPT at MeBase lists (and the table itself), as linear extents.
std::vector<Extent> Partitions(const std::vector<uint8_t> &Flash, uint64_t MeBase, uint64_t MeSize) {
  std::vector<Extent> Out;
  if (MeBase + 0x30 > Flash.size() || MeSize < 0x30) return Out;
  const uint8_t *Me = Flash.data() + MeBase;
  if (Le32(Me + 0x10) != image::kFptMarker) return Out;
  // The count comes from the flash itself, so it is capped: 64 entries end at 0x30 + 64 * 0x20 =
  // 0x830, which the next test holds against the region's size.
  const uint32_t Count = std::min<uint32_t>(Le32(Me + 0x14), 64);
  if (0x30 + uint64_t(Count) * 0x20 > MeSize) return Out;
  uint64_t FirstOffset = MeSize;
  for (uint32_t K = 0; K < Count; ++K) {
    const uint8_t *E = Me + 0x30 + 0x20 * K;
    const uint64_t Offset = Le32(E + 8), Size = Le32(E + 12);
    if (Size == 0 || Offset >= MeSize) continue;
    // An entry that runs past the region is cut at its end: with MeSize 0x1000, offset 0xF00 and
    // size 0x200 the last byte is MeBase + 0xFFF. The sum is taken in 64 bits, so two large 32-bit
    // fields cannot wrap.
    Out.push_back({MeBase + Offset, MeBase + std::min(MeSize, Offset + Size) - 1, image::NameText(Le32(E))});
    FirstOffset = std::min(FirstOffset, Offset);
  }
  // The table's own extent reaches from the region's start to the lowest partition kept above, so
  // gaps before that partition count as table. With no usable entry it covers the whole region.
  Out.push_back({MeBase, MeBase + FirstOffset - 1, "$FPT"});
  return Out;
}

/// The twelve per-board byte ranges of the 10GbE bank at Bank (64 KB), read
/// from its pointer words; none when the bank has no valid header or the
/// pointers lead outside it.
std::vector<TenGbeRange> TenGbeBoardRanges(const uint8_t *Bank) {
  using namespace tengbe;
  if (TenGbeNvm::Header(Bank) != kValidHeader) return {};
  const uint32_t J = TenGbeNvm::Word(Bank, kWordBoardPointer), P = TenGbeNvm::Word(Bank, kWordPciePointer);
  // J + 14 and P + 0x18 are the highest words read below (Pair at J + 13 also reads the word after
  // it), so this one test covers all the reads.
  if (J + 14 >= kBankWords || P + 0x18 >= kBankWords) return {};
  // The stored word counts from the word after the pointer: 0x10 stored at word 0x100 gives word
  // 0x111, byte 0x222.
  auto Relative = [&](uint32_t Pointer) { return (uint32_t(TenGbeNvm::Word(Bank, uint16_t(Pointer))) + 1 + Pointer) * 2; };
  auto Pair = [&](uint32_t Pointer) {
    return (uint32_t(TenGbeNvm::Word(Bank, uint16_t(Pointer))) + TenGbeNvm::Word(Bank, uint16_t(Pointer + 1))) * 2;
  };
  const uint32_t Areas[6] = {Relative(P + 0x18), Pair(J + 11), Pair(J + 13), Relative(P + 0x17), Pair(J + 7), Pair(J + 9)};
  TenGbeParams Params;
  for (size_t I = 0; I < 6; ++I) {
    // Tested on the 32-bit value, before the cast to 16 bits could fold an offset beyond the bank
    // back into it.
    if (Areas[I] + kAreaSpan[I] > kBankSize) return {};
    Params.Areas[I] = uint16_t(Areas[I]);
  }
  return TenGbeNvm::BoardRanges(Params);
}

/// Linear byte ranges [first, last] left out of a comparison, kept sorted
/// and merged: a few ranges, not a mask the size of the flash.
class Skipped {
public:
  // An empty range (Last below First) is dropped here, so callers may clip an extent to nothing
  // and still add it.
  void Add(uint64_t First, uint64_t Last) {
    if (Last < First) return;
    Ranges_.push_back({First, Last});
    Sorted_ = false;
  }
  /// Sorted by their first byte, overlapping and touching ranges merged.
  const std::vector<std::pair<uint64_t, uint64_t>> &Ranges() {
    // Sorting waits until the ranges are asked for, and happens again only after another Add.
    if (!Sorted_) {
      std::sort(Ranges_.begin(), Ranges_.end());
      std::vector<std::pair<uint64_t, uint64_t>> Merged;
      for (const auto &R : Ranges_) {
        // Touching ranges join too: 0x00-0x0F and 0x10-0x1F become 0x00-0x1F. The UINT64_MAX test
        // comes first because + 1 would wrap to 0 there.
        if (!Merged.empty() && (Merged.back().second == UINT64_MAX || R.first <= Merged.back().second + 1))
          Merged.back().second = std::max(Merged.back().second, R.second);
        else
          Merged.push_back(R);
      }
      Ranges_ = std::move(Merged);
      Sorted_ = true;
    }
    return Ranges_;
  }

private:
  std::vector<std::pair<uint64_t, uint64_t>> Ranges_;
  bool Sorted_ = true;
};

/// The first byte in [First, Last] where A and B differ, or -1.
int64_t FirstDifferenceIn(const std::vector<uint8_t> &A, const std::vector<uint8_t> &B, uint64_t First, uint64_t Last) {
  // Last must lie inside both vectors, which FirstDifference ensures by clamping. A First above
  // Last compares nothing and gives -1.
  for (uint64_t I = First; I <= Last;) {
    // Whole runs first: most of the flash is equal.
    const uint64_t Run = std::min<uint64_t>(4096, Last - I + 1);
    if (std::memcmp(A.data() + I, B.data() + I, Run) != 0)
      for (uint64_t K = I; K < I + Run; ++K)
        if (A[K] != B[K]) return int64_t(K);
    I += Run;
  }
  return -1;
}

/// The first byte in [First, Last] where A and B differ outside the skipped
/// ranges, or -1.
int64_t FirstDifference(const std::vector<uint8_t> &A, const std::vector<uint8_t> &B, uint64_t First, uint64_t Last,
                        Skipped &Skip) {
  if (A.empty() || B.empty()) return -1;
  Last = std::min<uint64_t>(Last, std::min(A.size(), B.size()) - 1);
  uint64_t From = First;
  // Walks the gaps between the skipped ranges, which works only because they come sorted and
  // merged. For 0 to 0xFF with 0x10-0x1F and 0x80-0xFFF skipped, it compares 0-0x0F and 0x20-0x7F,
  // then returns.
  for (const auto &[SkipFirst, SkipLast] : Skip.Ranges()) {
    if (From > Last) break;
    if (SkipLast < From) continue;
    if (SkipFirst > From) {
      const int64_t At = FirstDifferenceIn(A, B, From, std::min(Last, SkipFirst - 1));
      if (At >= 0) return At;
    }
    // Past this test SkipLast is below Last, so the + 1 in the next step cannot wrap.
    if (SkipLast >= Last) return -1;
    From = std::max(From, SkipLast + 1);
  }
  return From <= Last ? FirstDifferenceIn(A, B, From, Last) : -1;
}

// Collects the failures of all the checks. Take moves the result out, so it is called once, after
// the last check.
class Verdict {
public:
  void Fail(Property P, const std::string &Reason) {
    for (auto &F : V.Failures)
      if (F.What == P) return;  // the first reason of each property
    V.Failures.push_back({P, Reason});
  }
  PropertyVerdict Take() {
    // Sorted in the order of the Property enumeration, so the report does not depend on the order
    // in which the checks ran.
    std::sort(V.Failures.begin(), V.Failures.end(),
              [](const PropertyVerdict::Broken &A, const PropertyVerdict::Broken &B) { return A.What < B.What; });
    return std::move(V);
  }

private:
  PropertyVerdict V;
};

void CheckDowngrade(const PropertyInputs &In, Verdict &V) {
  // Versions are compared only when the ME runs both before and after; otherwise no downgrade is
  // reported here.
  if (In.AllowDowngrade || !In.MeBefore.Runs || !In.MeAfter.Runs) return;
  const struct {
    const char *Name;
    const SPS_ME_FW_VERSION &Before, &After;
  } Fields[] = {{"recovery image", In.MeBefore.Recovery, In.MeAfter.Recovery},
                {"operational image 1", In.MeBefore.Operational1, In.MeAfter.Operational1},
                {"operational image 2", In.MeBefore.Operational2, In.MeAfter.Operational2}};
  for (const auto &F : Fields) {
    if (Zero(F.Before) || Zero(F.After)) continue;
    if (VersionLower(F.After, F.Before)) {
      V.Fail(Property::NoDowngrade, std::string("the ME runs ") + F.Name + " " + VersionText(F.After) + ", before " +
                                        VersionText(F.Before) + ", and the policy allows no downgrade");
      return;
    }
  }
}

void CheckBoardData(const PropertyInputs &In, Verdict &V) {
  if (In.Before == nullptr || In.After == nullptr) return;
  const std::vector<uint8_t> &B = *In.Before, &A = *In.After;
  // The offsets used below come from the old flash and index both vectors, so equal sizes are a
  // precondition for the rest.
  if (A.size() != B.size()) {
    V.Fail(Property::BoardDataKept, "the flash changed size");
    return;
  }
  // The layout is read from the flash before the update, so a descriptor changed by the update
  // cannot move the regions being checked.
  DescriptorView D = ReadDescriptor(B.data(), B.size());
  if (!D.DescriptorMode) return;  // no regions to tell apart
  Skipped Written;
  for (const auto &[First, Last] : In.CallerWrote) Written.Add(First, Last);

  uint64_t MeBase = 0, MeSize = 0;
  for (const DescriptorView::Region &R : D.Regions)
    if (R.Index == 2 && R.InUse && R.Limit < B.size()) {
      MeBase = R.Base;
      // Limit is the region's last byte, hence the + 1. If no usable ME region is found, MeSize
      // stays 0 and the ME comparison is left out.
      MeSize = uint64_t(R.Limit) - R.Base + 1;
    }

  // 10GbE board data: kept whoever wrote the region.
  for (const DescriptorView::Region &R : D.Regions) {
    if (!In.TenGbeSupport) break;
    if (R.Index != 11 || !R.InUse || uint64_t(R.Base) + tengbe::kBankSize > B.size()) continue;
    for (const TenGbeRange &G : TenGbeBoardRanges(B.data() + R.Base)) {
      const uint64_t At = R.Base + G.Offset;
      // Written is not consulted here, unlike in the comparisons below: these bytes must match
      // even where the caller wrote.
      if (std::memcmp(A.data() + At, B.data() + At, G.Length) != 0) {
        V.Fail(Property::BoardDataKept, "10GbE board data at " + Hex(At) + " (" + std::to_string(G.Length) +
                                            " bytes) differ from the board's");
        return;
      }
    }
  }

  // Regions outside the ME region: as before unless the caller wrote them
  // (the descriptor counts as one unless the caller writes it). The 10GbE
  // region's other bytes are repaired by the module and left out.
  for (const DescriptorView::Region &R : D.Regions) {
    if (!R.InUse || R.Index == 2 || R.Index == 11 || R.Limit >= B.size()) continue;
    if (R.Index == 0 && !In.Caller.SkipDescriptor) continue;
    int64_t At = FirstDifference(A, B, R.Base, R.Limit, Written);
    if (At >= 0) {
      V.Fail(Property::BoardDataKept, std::string(RegionName(R.Index)) + " region changed at " + Hex(uint64_t(At)) +
                                          " where the caller wrote nothing");
      return;
    }
  }

  // The ME region: what lies outside every partition of the flash's and of
  // the new image's table is the board's; so is the factory-default area
  // when only the operational region is updated.
  if (MeSize == 0) return;
  // A copy of the caller's ranges, to which the partitions the update may rewrite are added.
  Skipped Owned = Written;
  std::vector<Extent> Parts = Partitions(B, MeBase, MeSize);
  // An image of another size adds no partitions; only those in the flash's own table then count as
  // owned.
  if (In.NewImage != nullptr && In.NewImage->size() == B.size()) {
    DescriptorView ND = ReadDescriptor(In.NewImage->data(), In.NewImage->size());
    for (const DescriptorView::Region &R : ND.Regions)
      if (R.Index == 2 && R.InUse && R.Limit < B.size()) {
        for (Extent E : Partitions(*In.NewImage, R.Base, uint64_t(R.Limit) - R.Base + 1)) {
          // Placed where the flash's ME region starts.
          E.First = E.First - R.Base + MeBase;
          // The move keeps the offset within the region: with the image's region at 0x5000 and the
          // flash's at 0x3000, a partition at 0x6000 lands at 0x4000. One that starts beyond the
          // flash's region ends up with Last below First and is dropped by Add.
          E.Last = std::min(E.Last - R.Base + MeBase, MeBase + MeSize - 1);
          Parts.push_back(E);
        }
      }
  }
  // An offset from the start of the ME region. Given as 0, it is taken from the lowest partition
  // whose name starts with OPR; if there is none it stays 0 and protects nothing.
  uint64_t FactoryLimit = In.FactoryDefaultLimit;
  if (FactoryLimit == 0) {
    for (const Extent &E : Partitions(B, MeBase, MeSize))
      if (E.Name.rfind("OPR", 0) == 0) FactoryLimit = FactoryLimit == 0 ? E.First - MeBase : std::min(FactoryLimit, E.First - MeBase);
  }
  const bool Operational = In.Caller.SkipFactoryDefault && In.Caller.Mode == 2;
  for (const Extent &E : Parts) {
    // A partition that starts below the limit is not owned in this mode, the table's extent
    // included, so a change there fails unless the caller wrote it.
    if (Operational && E.First < MeBase + FactoryLimit) continue;
    Owned.Add(E.First, E.Last);
  }
  int64_t At = FirstDifference(A, B, MeBase, MeBase + MeSize - 1, Owned);
  if (At >= 0) {
    // Named by the table of the flash before the update; a change outside all its extents keeps
    // this text.
    std::string Where = "outside every partition";
    for (const Extent &E : Partitions(B, MeBase, MeSize))
      if (uint64_t(At) >= E.First && uint64_t(At) <= E.Last) Where = "in " + E.Name;
    if (Operational && uint64_t(At) < MeBase + FactoryLimit) Where += ", inside the factory-default area";
    V.Fail(Property::BoardDataKept, "ME region changed at " + Hex(uint64_t(At)) + " (" + Where +
                                        ") where the update owns nothing");
  }
}

void CheckSuccess(const PropertyInputs &In, Verdict &V) {
  if (!In.ReportedSuccess) return;
  // Comes before the comparison because Verdict keeps one reason, and a region the ME rejects is
  // the more basic failure.
  if (!In.MeVerifiesAfter) {
    V.Fail(Property::NoFalseSuccess, "the caller was told success but the ME does not accept its region");
    return;
  }
  if (In.Expected == nullptr || In.After == nullptr) return;
  const ExpectedFlash &E = *In.Expected;
  const std::vector<uint8_t> &A = *In.After;
  if (E.Size() != A.size()) {
    V.Fail(Property::NoFalseSuccess, "the caller was told success; the expected flash has another size");
    return;
  }
  int64_t At = -1;
  uint64_t Blocks = 0;
  std::vector<uint8_t> Want;
  // Does nothing once At is set, so the first difference stays. The last block may be shorter than
  // 0x1000, and Length follows the flash's end.
  auto FirstIn = [&](uint64_t B) {  // the first differing byte of a block that differs
    const uint64_t Length = std::min<uint64_t>(0x1000, A.size() - B);
    Want.resize(Length);
    E.Read(B, Length, Want.data());
    for (uint64_t K = 0; K < Length && At < 0; ++K)
      if (A[B + K] != Want[K]) At = int64_t(B + K);
  };
  // With a comparison already made, its count is used and only the first differing block is read
  // again: block 3 starts at 0x3000. Without one, every block is matched here.
  if (In.AfterAgainstExpected != nullptr) {
    Blocks = In.AfterAgainstExpected->BlocksDifferent;
    if (Blocks != 0) FirstIn(In.AfterAgainstExpected->FirstDifferentBlock * 0x1000);
  } else {
    for (uint64_t B = 0; B < A.size(); B += 0x1000) {
      if (E.Matches(B, A.data() + B, std::min<uint64_t>(0x1000, A.size() - B))) continue;
      ++Blocks;
      if (At < 0) FirstIn(B);
    }
  }
  if (At < 0) return;
  std::string Where;
  // The old flash serves only to name the place; without it the failure is still reported, with
  // the address alone.
  if (In.Before != nullptr) {
    DescriptorView D = ReadDescriptor(In.Before->data(), In.Before->size());
    for (const DescriptorView::Region &R : D.Regions)
      if (R.InUse && uint64_t(At) >= R.Base && uint64_t(At) <= R.Limit) {
        Where = std::string(" in the ") + RegionName(R.Index) + " region";
        // A partition's name says more than the region's, so it replaces it when one holds the
        // byte.
        if (R.Index == 2)
          for (const Extent &X : Partitions(*In.Before, R.Base, uint64_t(R.Limit) - R.Base + 1))
            if (uint64_t(At) >= X.First && uint64_t(At) <= X.Last) Where = " in " + X.Name;
      }
  }
  V.Fail(Property::NoFalseSuccess, "the caller was told success but " + std::to_string(Blocks) +
                                       " blocks differ from the expected flash, the first at " + Hex(uint64_t(At)) + Where);
}

// Each answer counts only when it was obtained; one without a value breaks nothing. Both belong to
// the same property, so the boot failure is reported in preference.
void CheckNothingLost(const PropertyInputs &In, Verdict &V) {
  if (In.MeBootsAfterFault && !*In.MeBootsAfterFault) {
    V.Fail(Property::NothingLost, "after the fault and a reboot the ME boots nothing");
  } else if (In.NextUpdateReachesNew && !*In.NextUpdateReachesNew) {
    V.Fail(Property::NothingLost, "no complete update after the fault reaches the new image");
  }
}

// Each counter belongs to a property of its own, so several can fail in one attempt and none ends
// the check early.
void CheckRules(const PropertyInputs &In, Verdict &V) {
  if (In.Rules == nullptr) return;
  const AttemptChecks &C = *In.Rules;
  if (C.NonceLogged) V.Fail(Property::NonceNeverLogged, "the nonce in the debug output: " + C.NonceLine);
  if (C.Refused != 0)
    V.Fail(Property::NoWriteWhileClosed, std::to_string(C.Refused) + " flash cycles refused (last: " + C.LastRefusal + ")");
  if (C.OverUnerased != 0)
    V.Fail(Property::NoProgramOverUnerased, std::to_string(C.OverUnerased) + " programs over unerased flash");
  if (C.LeakedBlocks != 0)
    V.Fail(Property::NoPoolBlockAfterFinish, std::to_string(C.LeakedBlocks) + " SMM pool blocks left after Finish");
}

} // namespace

const char *PropertyName(Property P) {
  switch (P) {
  case Property::NoDowngrade:
    return "no downgrade";
  case Property::BoardDataKept:
    return "board data kept";
  case Property::NoFalseSuccess:
    return "no false success";
  case Property::NothingLost:
    return "nothing lost";
  case Property::NonceNeverLogged:
    return "nonce never in the output";
  case Property::NoWriteWhileClosed:
    return "no flash cycle refused";
  case Property::NoProgramOverUnerased:
    return "no program over unerased flash";
  // Stands for the pool-block property, and also for any value without a case above.
  default:
    return "no SMM pool block after Finish";
  }
}

bool VersionLower(const SPS_ME_FW_VERSION &A, const SPS_ME_FW_VERSION &B) {
  const uint16_t Av[4] = {A.MajorNumber, A.MinorNumber, A.PatchNumber, A.BuildNumber};
  const uint16_t Bv[4] = {B.MajorNumber, B.MinorNumber, B.PatchNumber, B.BuildNumber};
  for (int I = 0; I < 4; ++I)
    if (Av[I] != Bv[I]) return Av[I] < Bv[I];
  return false;
}

// Empty when no rule was broken. The wording repeats that of CheckRules, so a change to one needs
// the other.
std::string AttemptChecks::Text() const {
  std::string T;
  auto Add = [&](const std::string &S) { T += (T.empty() ? "" : "; ") + S; };
  if (NonceLogged) Add("the nonce in the debug output: " + NonceLine);
  if (Refused != 0) Add(std::to_string(Refused) + " flash cycles refused (last: " + LastRefusal + ")");
  if (OverUnerased != 0) Add(std::to_string(OverUnerased) + " programs over unerased flash");
  if (LeakedBlocks != 0) Add(std::to_string(LeakedBlocks) + " SMM pool blocks left after Finish");
  return T;
}

// Looks only for a recorded failure, so it is also true for a property whose inputs were not
// given.
bool PropertyVerdict::Holds(Property P) const {
  for (const Broken &B : Failures)
    if (B.What == P) return false;
  return true;
}

std::string PropertyVerdict::Text() const {
  std::string T;
  for (const Broken &B : Failures) T += (T.empty() ? "" : "; ") + std::string(PropertyName(B.What)) + ": " + B.Reason;
  return T;
}

PropertyVerdict CheckProperties(const PropertyInputs &In) {
  Verdict V;
  CheckDowngrade(In, V);
  CheckBoardData(In, V);
  CheckSuccess(In, V);
  CheckNothingLost(In, V);
  CheckRules(In, V);
  return V.Take();
}

} // namespace sim
