// The simulated platform: one host machine, every device model and peer,
// and the module loaded afresh at every power-on.
//
// Power-on order: the machine is reset (clock, log, pool, protocol
// databases, events), every device powers on in registration order
// (attaching to the buses, installing its protocols), then the module is
// loaded and its entry run. A reboot is the same after unloading the module;
// device contents that survive power loss (flash, CMOS) are kept.
#pragma once

#include "Cmos.h"
#include "CompanionModule.h"
#include "FlashSubsystem.h"
#include "MeHeci3.h"
#include "MeSubsystem.h"
#include "PlatformLinks.h"
#include "PolicyProducer.h"
#include "SimDevice.h"

#include <HostMachine.h>
#include <Protocol/QuorvelSupport.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

class SimPlatform {
public:
  SimPlatform();
  ~SimPlatform();
  SimPlatform(const SimPlatform &) = delete;
  SimPlatform &operator=(const SimPlatform &) = delete;

  host::HostMachine Machine;
  PlatformLinks Links;

  // --- device models and peers, in power-on order -------------------------
  CmosNvram Cmos;
  PolicyProducer Policy;
  CompanionModule Companion;    ///< absent unless Companion.Present is set
  FlashSubsystem Flash{Links};  ///< SPI flash, SPI controller, firmware-block service
  MeSubsystem Me{Links};        ///< HECI functions, ME firmware, PMC
  MeHeci3 Heci3{Links};         ///< HECI3 SMM protocol (RAS notifications)

  /// Module image to load; defaults to the build's module.
  std::string ModulePath;
  /// Whether PowerOn loads and starts the module.
  bool StartModuleOnPowerOn = true;

  /// Resets the machine, powers on every device, loads and starts the module.
  /// Returns the entry's status (EFI_NOT_STARTED when the module is not started).
  EFI_STATUS PowerOn();
  /// Unloads the module, then PowerOn.
  EFI_STATUS Reboot();
  /// Loads the module and runs its entry on the powered-on machine.
  EFI_STATUS StartModule();
  void UnloadModule();
  bool ModuleLoaded() const { return Module_ != nullptr; }
  /// The loaded image, or nullptr.
  const host::ModuleImage *Module() const { return Module_.get(); }
  EFI_STATUS EntryStatus() const { return EntryStatus_; }

  /// Address of a module symbol; throws when the module lacks it.
  void *Symbol(const char *Name) const;
  /// The installed update service, or nullptr.
  SMM_QUORVEL_SUPPORT_PROTOCOL *QuorvelProtocol();

  /// Adds a device after the built-in ones (powers on last, in order added).
  void AddDevice(SimDevice *Device) { Extra_.push_back(Device); }

private:
  std::vector<SimDevice *> Devices();
  std::vector<SimDevice *> Extra_;
  std::unique_ptr<host::ModuleImage> Module_;
  /// Symbols of the loaded image already looked up (the session's hooks
  /// read module globals at every log line); emptied with each image.
  /// Looked up by the caller's name as it is (no string made per lookup:
  /// most names are longer than a short string holds).
  mutable std::map<std::string, void *, std::less<>> Symbols_;
  EFI_STATUS EntryStatus_ = EFI_NOT_STARTED;
};

} // namespace sim

/// A module function by name, typed from its declaration in the module's headers.
#define QV_FN(SimRef, Name) (reinterpret_cast<decltype (&::Name)> ((SimRef).Symbol (#Name)))
/// A module global by name, as a reference of its declared type.
#define QV_VAR(SimRef, Name) \
  (*reinterpret_cast<std::remove_reference_t<decltype (::Name)> *> ((SimRef).Symbol (#Name)))
