// AddressSanitizer's registrations of the module's globals in the libFuzzer
// build. The module is mapped afresh for every input; each mapping's
// start-up code registers every instrumented global (string literals
// included, several hundred) with the sanitizer runtime, which keeps a
// record of each registration for the life of the process and drops none
// at the unmapping: about 12 KB per input, gigabytes over a long run. The
// module is linked with --wrap=__asan_register_globals, and its
// registrations come here. The first registration of an array of globals
// at an address goes to the runtime, so that a report names the global; a
// later mapping at the same address (the usual case: the loader hands back
// the range it just released) only poisons the redzones again through the
// public interface. Unregistration is not wrapped: the runtime unpoisons
// the globals at each unmapping, as before.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

extern "C" void __asan_register_globals(void *Globals, uintptr_t Count);

namespace {

// One instrumented global as the compiler describes it (compiler-rt's
// __asan_global).
struct AsanGlobal {
  uintptr_t Beg;
  uintptr_t Size;
  uintptr_t SizeWithRedzone;
  const char *Name;
  const char *ModuleName;
  uintptr_t HasDynamicInit;
  void *Location;
  uintptr_t OdrIndicator;
};

// Instrumented globals start on a 32-byte boundary and end with a redzone
// that rounds them up to one.
constexpr uintptr_t kRedzoneGranule = 32;

bool LooksLikeGlobals(const AsanGlobal *G, uintptr_t Count) {
  for (uintptr_t I = 0; I < Count; ++I) {
    const AsanGlobal &E = G[I];
    if (E.Beg == 0 || E.Beg % kRedzoneGranule != 0 || E.Name == nullptr) return false;
    if (E.SizeWithRedzone <= E.Size || E.SizeWithRedzone % kRedzoneGranule != 0) return false;
  }
  return true;
}

std::mutex &Lock() {
  static std::mutex *M = new std::mutex;
  return *M;
}

// Arrays the runtime holds a record of: address and count.
std::vector<std::pair<const void *, uintptr_t>> &Registered() {
  static auto *R = new std::vector<std::pair<const void *, uintptr_t>>;
  return *R;
}

} // namespace

extern "C" void __wrap___asan_register_globals(void *Globals, uintptr_t Count) {
  const auto *G = static_cast<const AsanGlobal *>(Globals);
  {
    std::lock_guard<std::mutex> Guard(Lock());
    bool Known = false;
    for (const auto &R : Registered()) Known = Known || (R.first == Globals && R.second == Count);
    if (Known) {
      for (uintptr_t I = 0; I < Count; ++I)
        __asan_poison_memory_region(reinterpret_cast<const void *>(G[I].Beg + G[I].Size),
                                    G[I].SizeWithRedzone - G[I].Size);
      return;
    }
    // A record that does not look like the one this file knows is passed
    // on every time.
    if (LooksLikeGlobals(G, Count)) Registered().emplace_back(Globals, Count);
  }
  __asan_register_globals(Globals, Count);
}
