// The faults a campaign injects into the first attempt of each point, by
// the point's number: call N of the firmware-block service failing, MKHI
// exchange N going wrong. Each injector also counts (and, with OnSeen,
// reports) the calls or exchanges it sees, so that the uncut update's run
// lists the points. They are independent of how points are classified.
#pragma once

#include "FirmwareBlockService.h"
#include "MeFirmware.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class SimPlatform;

/// Call N of the firmware-block service (1-based, counted from Attach)
/// fails with Status, and so does every later call of the same member at
/// the same address until Detach: a block that keeps failing until the
/// board reboots, so that the module's retries meet it too.
class FlashErrorInjector {
public:
  struct Call {
    FirmwareBlockService::Op Member;
    uint64_t Address;
    uint64_t Size;
  };
  /// N 0: count only.
  void Attach(SimPlatform &Sim, uint64_t N, EFI_STATUS Status = EFI_DEVICE_ERROR);
  void Detach(SimPlatform &Sim);
  /// Sees every call (before it runs), with its number.
  std::function<void(uint64_t Number, const Call &)> OnSeen;
  uint64_t Calls() const { return Calls_; }
  bool Fired() const { return Fired_; }

private:
  uint64_t Calls_ = 0, N_ = 0;
  EFI_STATUS Status_ = EFI_DEVICE_ERROR;
  bool Fired_ = false;
  Call Failing_{};
};

const char *ServiceOpName(FirmwareBlockService::Op Member);  ///< "read", "write", "erase"

/// MKHI exchange N (1-based, counted from Attach, start-up included) gets
/// no answer, a refusal (Result 1) or a wrong header (the request's own,
/// without the response bit). The fault is armed on the request's command
/// once exchange N - 1 is answered, so Commands must list the commands of
/// the run being repeated (the uncut update's).
class MkhiFaultInjector {
public:
  static constexpr unsigned kVariants = 3;
  static const char *VariantName(unsigned Variant);  ///< "no answer", "a refusal", "a wrong header"

  struct Exchange {
    MkhiCommand Command;
    UINT32 Header;
  };
  /// N 0: count only.
  void Attach(SimPlatform &Sim, uint64_t N = 0, unsigned Variant = 0, std::vector<Exchange> Run = {});
  /// Removes the hook and every fault still armed.
  void Detach(SimPlatform &Sim);
  /// Sees every exchange once the ME has handled it, with its number.
  std::function<void(uint64_t Number, const Exchange &)> OnSeen;
  uint64_t Exchanges() const { return Count_; }

private:
  void ArmFor(SimPlatform &Sim, uint64_t Number);
  uint64_t Count_ = 0, N_ = 0;
  unsigned Variant_ = 0;
  std::vector<Exchange> Run_;
};

} // namespace sim
