#include "SpiFlash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace sim {

namespace {

/// Contents versions of every flash of the process, so that a version a
/// check remembers can never come back on another flash.
std::atomic<uint64_t> gLastVersion{0};

uint64_t NextVersion() { return gLastVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

/// Two 64-bit lanes: one vector register on every x86-64 (wider generic
/// vectors are split and their accumulator spilled to the stack per step,
/// which made a program twice as slow as this).
typedef uint64_t Lanes __attribute__((vector_size(16)));

/// Programs the bytes from At while a whole T fits before End, a T at a
/// time: each byte becomes old AND new, and Violation gathers the bits
/// asked back from 0 to 1. Returns where it stopped.
template <typename T> size_t ProgramEach(uint8_t *Cell, const uint8_t *Bytes, size_t At, size_t End, T &Violation) {
  for (; At + sizeof(T) <= End; At += sizeof(T)) {
    T Old, New;
    std::memcpy(&Old, Cell + At, sizeof(T));
    std::memcpy(&New, Bytes + At, sizeof(T));
    Violation |= New & ~Old;
    Old &= New;
    std::memcpy(Cell + At, &Old, sizeof(T));
  }
  return At;
}

/// The 16-, 8- and 1-byte steps from At to End; true when a bit was asked back to 1.
bool ProgramTail(uint8_t *Cell, const uint8_t *Bytes, size_t At, size_t End, bool Violation) {
  Lanes Wide = {0, 0};
  uint64_t Word = 0;
  uint8_t Byte = 0;
  At = ProgramEach(Cell, Bytes, At, End, Wide);
  At = ProgramEach(Cell, Bytes, At, End, Word);
  ProgramEach(Cell, Bytes, At, End, Byte);
  return Violation || (Wide[0] | Wide[1] | Word | Byte) != 0;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_PROGRAM_AVX2 1
/// 128 bytes a step in four 256-bit registers, the rest as the portable path.
__attribute__((target("avx2"))) bool ProgramAvx2(uint8_t *Cell, const uint8_t *Bytes, size_t Length) {
  __m256i Violation = _mm256_setzero_si256();
  size_t At = 0;
  for (; At + 128 <= Length; At += 128) {
    __m256i Old[4], New[4];
    for (int K = 0; K < 4; ++K) {
      Old[K] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Cell + At + 32 * K));
      New[K] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Bytes + At + 32 * K));
      Violation = _mm256_or_si256(Violation, _mm256_andnot_si256(Old[K], New[K]));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(Cell + At + 32 * K), _mm256_and_si256(Old[K], New[K]));
    }
  }
  return ProgramTail(Cell, Bytes, At, Length, _mm256_testz_si256(Violation, Violation) == 0);
}

bool HasAvx2() {
  static const bool Has = __builtin_cpu_supports("avx2");
  return Has;
}
#endif

} // namespace

bool ProgramCellsPortable(uint8_t *Cell, const uint8_t *Bytes, size_t Length) {
  return ProgramTail(Cell, Bytes, 0, Length, false);
}

bool ProgramCells(uint8_t *Cell, const uint8_t *Bytes, size_t Length) {
#ifdef QUORVEL_PROGRAM_AVX2
  if (HasAvx2()) return ProgramAvx2(Cell, Bytes, Length);
#endif
  return ProgramCellsPortable(Cell, Bytes, Length);
}

void SpiFlash::MarkChanged(size_t FirstBlock, size_t EndBlock) {
  ContentsVersion_ = NextVersion();
  for (size_t B = FirstBlock; B < EndBlock && B < BlockVersion_.size(); ++B)
    BlockVersion_[B] = BlockContent_[B] = ContentsVersion_;
}

void SpiFlash::CheckComponents(const std::vector<size_t> &Sizes) {
  if (Sizes.empty() || Sizes.size() > 2) throw std::invalid_argument("a flash has one or two components");
  for (size_t S : Sizes) {
    if (S < kMinComponent || S > kMaxComponent || (S & (S - 1)) != 0)
      throw std::invalid_argument("flash component size " + std::to_string(S) +
                                  " is not a power of two from 512 KB to 64 MB");
  }
}

void SpiFlash::CheckImage(size_t Size, std::vector<size_t> &Components) {
  if (Components.empty()) Components.push_back(Size);
  CheckComponents(Components);
  size_t Total = 0;
  for (size_t S : Components) Total += S;
  if (Size != Total)
    throw std::invalid_argument("image of " + std::to_string(Size) + " bytes for a flash of " + std::to_string(Total));
}

void SpiFlash::Load(const std::vector<uint8_t> &Image, std::vector<size_t> Components) {
  CheckImage(Image.size(), Components);
  Data_ = Image;
  StartContents(std::move(Components));
}

void SpiFlash::Load(std::vector<uint8_t> &&Image, std::vector<size_t> Components) {
  CheckImage(Image.size(), Components);
  Data_ = std::move(Image);
  StartContents(std::move(Components));
}

void SpiFlash::StartContents(std::vector<size_t> Components) {
  const size_t Total = Data_.size();
  Components_ = std::move(Components);
  EraseCount_.assign(Total / kBlockSize, 0);
  ProgramCount_.assign(Total / kBlockSize, 0);
  BlockVersion_.assign(Total / kBlockSize, 0);
  BlockContent_.assign(Total / kBlockSize, 0);
  Blank_.assign(Total / kBlockSize, 0);
  BlankList_.clear();
  MarkChanged(0, BlockVersion_.size());
  SyncedWith_ = nullptr;
  ResetCounters();
  CutArmed_ = false;
  PowerLost_ = false;
}

void SpiFlash::LoadFrom(const SpiFlash &Source, const std::function<bool(size_t Block)> &Same) {
  if (&Source == this) throw std::invalid_argument("a flash loaded from itself");
  if (SyncedWith_ != &Source || Data_.size() != Source.Data_.size() || Components_ != Source.Components_) {
    Load(Source.Bytes(), Source.Components_);
    BlockContent_ = Source.BlockContent_;
  } else {
    // Both versions only grow: a block newer than the last load in either
    // flash may differ, every other block is as that load left it.
    // Runs of such blocks are copied whole (one library copy per run rather
    // than an inlined one per block); a block blank in Source becomes blank
    // here, uncopied.
    const uint64_t Version = NextVersion();
    const size_t Count = BlockVersion_.size();
    // A block Same says holds the source's bytes takes their name too.
    auto MayDiffer = [&](size_t B) {
      if (BlockVersion_[B] <= SyncedVersion_ && Source.BlockVersion_[B] <= SyncedSourceVersion_) return false;
      if (!Same || !Same(B)) return true;
      BlockContent_[B] = Source.BlockContent_[B];
      return false;
    };
    for (size_t B = 0; B < Count;) {
      if (!MayDiffer(B)) {
        ++B;
        continue;
      }
      const size_t First = B;
      do BlockVersion_[B++] = Version;
      while (B < Count && MayDiffer(B));
      std::copy(Source.BlockContent_.begin() + First, Source.BlockContent_.begin() + B, BlockContent_.begin() + First);
      for (size_t C = First; C < B;) {
        if (Source.Blank_[C] == kBlank) {
          MarkBlank(C++);
          continue;
        }
        const size_t Run = C;
        while (C < B && Source.Blank_[C] != kBlank) {
          if (Blank_[C] == kBlank) Blank_[C] = kListed;
          ++C;
        }
        std::memcpy(Data_.data() + Run * kBlockSize, Source.Data_.data() + Run * kBlockSize, (C - Run) * kBlockSize);
      }
    }
    ContentsVersion_ = Version;
    ResetCounters();
    CutArmed_ = false;
    PowerLost_ = false;
  }
  SyncedWith_ = &Source;
  SyncedSourceVersion_ = Source.ContentsVersion_;
  SyncedVersion_ = ContentsVersion_;
}

void SpiFlash::PowerOn(host::HostMachine &) { PowerLost_ = false; }

void SpiFlash::MarkBlank(size_t Block) const {
  if (Blank_[Block] == 0) BlankList_.push_back(uint32_t(Block));
  Blank_[Block] = kBlank;
}

void SpiFlash::WriteBlanks(size_t FirstBlock, size_t EndBlock) const {
  for (size_t B = FirstBlock; B < EndBlock; ++B)
    if (Blank_[B] == kBlank) {
      std::memset(Data_.data() + B * kBlockSize, 0xFF, kBlockSize);
      Blank_[B] = kListed;
    }
}

void SpiFlash::WriteBlanks() const {
  for (uint32_t B : BlankList_) {
    if (Blank_[B] == kBlank) std::memset(Data_.data() + size_t(B) * kBlockSize, 0xFF, kBlockSize);
    Blank_[B] = 0;
  }
  BlankList_.clear();
}

const uint8_t *SpiFlash::Read(size_t Offset, size_t Length) const {
  if (!InRange(Offset, Length)) throw std::out_of_range("flash read outside the flash");
  if (Length != 0) WriteBlanks(Offset / kBlockSize, (Offset + Length - 1) / kBlockSize + 1);
  return Data_.data() + Offset;
}

std::vector<uint8_t> SpiFlash::ReadBytes(size_t Offset, size_t Length) const {
  const uint8_t *P = Read(Offset, Length);
  return std::vector<uint8_t>(P, P + Length);
}

void SpiFlash::Poke(size_t Offset, const std::vector<uint8_t> &Bytes) {
  if (!InRange(Offset, Bytes.size())) throw std::out_of_range("flash poke outside the flash");
  if (!Bytes.empty()) WriteBlanks(Offset / kBlockSize, (Offset + Bytes.size() - 1) / kBlockSize + 1);
  std::copy(Bytes.begin(), Bytes.end(), Data_.begin() + Offset);
  if (!Bytes.empty()) MarkChanged(Offset / kBlockSize, (Offset + Bytes.size() - 1) / kBlockSize + 1);
}

void SpiFlash::ResetCounters() {
  if (Tracking_) TouchedAll_ = true;
  std::fill(EraseCount_.begin(), EraseCount_.end(), 0);
  std::fill(ProgramCount_.begin(), ProgramCount_.end(), 0);
  if (CutArmed_) CutAt_ -= Operations_;  // an armed cut keeps its distance
  Operations_ = Erases_ = Programs_ = BytesProgrammed_ = OverUnerased_ = Refused_ = AfterLoss_ = 0;
}

void SpiFlash::CutPowerAfter(uint64_t N, bool Tear) {
  if (N == 0) throw std::invalid_argument("power cut after 0 operations");
  CutArmed_ = true;
  CutTear_ = Tear;
  CutAt_ = Operations_ + N;
}

bool SpiFlash::BeginOperation(bool &Torn) {
  Torn = false;
  if (PowerLost_) {
    ++AfterLoss_;
    return false;
  }
  ++Operations_;
  if (CutArmed_ && Operations_ == CutAt_) {
    CutArmed_ = false;
    PowerLost_ = true;
    Torn = CutTear_;
    // Without tearing the operation completes; power goes right after it.
  }
  return true;
}

bool SpiFlash::Program(size_t Offset, const uint8_t *Bytes, size_t Length) {
  if (!InRange(Offset, Length) || Length == 0 ||
      Offset / kBlockSize != (Offset + Length - 1) / kBlockSize)
    throw std::invalid_argument("flash program must lie inside one 4 KB block");
  if (BeforeOperation && !PowerLost_) BeforeOperation({false, Offset, Length, Bytes});
  bool Torn;
  if (!BeginOperation(Torn)) return false;
  size_t Done = Torn ? Length / 2 : Length;
  const size_t Block = Offset / kBlockSize;
  MarkChanged(Block, Block + 1);
  // Each byte becomes old AND new; a bit the program wants as 1 over a 0 is
  // a write over unerased flash. Over a whole blank block that is the new
  // bytes themselves, and no bit can go back to 1.
  uint8_t *Cell = Data_.data() + Offset;
  const uint8_t *Copied = nullptr;
  if (Blank_[Block] == kBlank && Done == kBlockSize) {
    std::memcpy(Cell, Bytes, kBlockSize);
    Blank_[Block] = kListed;
    Copied = Bytes;
    // Whole blocks are mostly programmed one after another from one buffer:
    // the next source block and cells start on their way now (a prefetch
    // past either buffer's end is harmless).
    if (Offset + 2 * kBlockSize <= Data_.size())
      for (size_t K = 0; K < kBlockSize; K += 64) {
        __builtin_prefetch(Bytes + kBlockSize + K);
        __builtin_prefetch(Cell + kBlockSize + K, 1);
      }
  } else {
    WriteBlanks(Block, Block + 1);
    if (ProgramCells(Cell, Bytes, Done)) ++OverUnerased_;
  }
  ++Programs_;
  BytesProgrammed_ += Done;
  ++ProgramCount_[Block];
  if (Tracking_) Touched_.push_back(uint32_t(Block));
  if (AfterProgram) AfterProgram(Block, Copied);
  return !Torn;
}

bool SpiFlash::EraseBlock(size_t Offset) {
  if (Offset % kBlockSize != 0 || !InRange(Offset, kBlockSize))
    throw std::invalid_argument("flash erase must be a whole 4 KB block");
  if (BeforeOperation && !PowerLost_) BeforeOperation({true, Offset, kBlockSize, nullptr});
  bool Torn;
  if (!BeginOperation(Torn)) return false;
  size_t Done = Torn ? kBlockSize / 2 : kBlockSize;
  MarkChanged(Offset / kBlockSize, Offset / kBlockSize + 1);
  // A whole erase marks the block blank; a torn one clears the half it
  // reached (nothing to do in a blank block).
  if (!Torn) MarkBlank(Offset / kBlockSize);
  else if (Blank_[Offset / kBlockSize] != kBlank) std::memset(Data_.data() + Offset, 0xFF, Done);
  ++Erases_;
  ++EraseCount_[Offset / kBlockSize];
  if (Tracking_) Touched_.push_back(uint32_t(Offset / kBlockSize));
  return !Torn;
}

} // namespace sim
