#include "WriteWatch.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

namespace {

/// The watched ranges, for the fault handler: a range is watched while its
/// First is non-zero; Written is set by the handler.
struct Range {
  std::atomic<uintptr_t> First{0}, Last{0};
  std::atomic<int> Written{0};
};
constexpr int kSlots = 16;
Range gRanges[kSlots];
struct sigaction gPrevious;
bool gInstalled = false;

/// Pages of [First, Last) are made writable: every range that shares one of
/// them (two watches may watch the same bytes) can be written unnoticed
/// from now on, and is marked.
void MarkSharing(uintptr_t First, uintptr_t Last) {
  for (Range &R : gRanges) {
    const uintptr_t F = R.First.load(std::memory_order_acquire);
    if (F != 0 && F < Last && First < R.Last.load(std::memory_order_relaxed))
      R.Written.store(1, std::memory_order_release);
  }
}

/// A write into a watched range: every range that holds the address is
/// made writable and marked (with those sharing its pages), and the write
/// is made again on return. Any other fault goes to the handler before this
/// one (or the default action, by that handler restored).
void OnFault(int Signal, siginfo_t *Info, void *Context) {
  const uintptr_t At = reinterpret_cast<uintptr_t>(Info->si_addr);
  bool Writable = false;
  for (Range &R : gRanges) {
    const uintptr_t First = R.First.load(std::memory_order_acquire), Last = R.Last.load(std::memory_order_relaxed);
    if (First == 0 || At < First || At >= Last) continue;
    MarkSharing(First, Last);
    if (mprotect(reinterpret_cast<void *>(First), Last - First, PROT_READ | PROT_WRITE) == 0) Writable = true;
  }
  if (Writable) return;
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(Signal, Info, Context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(Signal);
  } else {
    sigaction(SIGSEGV, &gPrevious, nullptr);  // the fault happens again, with the default action
  }
}

/// Installs the handler once per process; false when it is not in place
/// (a runtime that keeps SIGSEGV to itself).
bool Installed() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    struct sigaction A;
    std::memset(&A, 0, sizeof A);
    A.sa_sigaction = OnFault;
    A.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&A.sa_mask);
    if (sigaction(SIGSEGV, &A, &gPrevious) != 0) return;
    struct sigaction Now;
    gInstalled = sigaction(SIGSEGV, nullptr, &Now) == 0 && (Now.sa_flags & SA_SIGINFO) != 0 && Now.sa_sigaction == OnFault;
  });
  return gInstalled;
}

uintptr_t PageSize() {
  static const uintptr_t Size = uintptr_t(sysconf(_SC_PAGESIZE));
  return Size;
}

} // namespace

WriteWatch::WriteWatch(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {
  const uintptr_t Page = PageSize(), Begin = reinterpret_cast<uintptr_t>(Data), End = Begin + Size;
  First_ = (Begin + Page - 1) / Page * Page;
  Last_ = End / Page * Page;
  if (Size == 0 || Last_ <= First_) First_ = Last_ = Begin + Size;  // no whole page: the copy alone
  Arm();
}

WriteWatch::~WriteWatch() { Disarm(); }

void WriteWatch::Arm() {
  Head_.assign(Data_, reinterpret_cast<const uint8_t *>(First_));
  Tail_.assign(reinterpret_cast<const uint8_t *>(Last_), Data_ + Size_);
  if (Last_ <= First_ || !Installed()) return;
  for (int K = 0; K < kSlots; ++K) {
    uintptr_t Free = 0;
    if (!gRanges[K].First.compare_exchange_strong(Free, First_, std::memory_order_acq_rel)) continue;
    gRanges[K].Last.store(Last_, std::memory_order_relaxed);
    gRanges[K].Written.store(0, std::memory_order_release);
    if (mprotect(reinterpret_cast<void *>(First_), Last_ - First_, PROT_READ) != 0) {
      gRanges[K].First.store(0, std::memory_order_release);
      return;
    }
    Slot_ = K;
    return;
  }
}

void WriteWatch::Disarm() {
  if (Slot_ < 0) return;
  mprotect(reinterpret_cast<void *>(First_), Last_ - First_, PROT_READ | PROT_WRITE);
  gRanges[Slot_].First.store(0, std::memory_order_release);
  MarkSharing(First_, Last_);
  Slot_ = -1;
}

bool WriteWatch::MayHaveChanged() const {
  if (Last_ > First_ && (Slot_ < 0 || gRanges[Slot_].Written.load(std::memory_order_acquire) != 0)) return true;
  return (!Head_.empty() && std::memcmp(Head_.data(), Data_, Head_.size()) != 0) ||
         (!Tail_.empty() && std::memcmp(Tail_.data(), reinterpret_cast<const uint8_t *>(Last_), Tail_.size()) != 0);
}

void WriteWatch::Rearm() {
  Disarm();
  Arm();
}

} // namespace sim
