/*
 * Runs the platform's power cycle: PowerOn drops the old module image, resets the machine, powers
 * on each device and, unless StartModuleOnPowerOn is false, loads a fresh image and runs its
 * entry. Symbol and QuorvelProtocol then give callers access to the started module. PowerOn,
 * StartModule and the destructor first make this machine the current one.
 */
#include "SimPlatform.h"

#include <Protocol/QuorvelSupport.h>

namespace sim {

namespace {
EFI_GUID kQuorvelSupportGuid = SMM_QUORVEL_SUPPORT_PROTOCOL_GUID;
}

SimPlatform::SimPlatform() : ModulePath(host::ModuleImage::DefaultPath()) { Machine.MakeCurrent(); }

SimPlatform::~SimPlatform() {
  Machine.MakeCurrent();
  UnloadModule();
}

std::vector<SimDevice *> SimPlatform::Devices() {
  // The flash powers first: the SPI controller loads its registers from the
  // descriptor in the flash and the ME boots from the ME region.
  std::vector<SimDevice *> List{&Cmos, &Policy, &Companion};
  for (SimDevice *D : Flash.Devices()) List.push_back(D);
  for (SimDevice *D : Me.Devices()) List.push_back(D);
  List.push_back(&Heci3);
  List.insert(List.end(), Extra_.begin(), Extra_.end());
  return List;
}

EFI_STATUS SimPlatform::PowerOn() {
  Machine.MakeCurrent();
  // Comes before the reset and the device power-on, so no event or cached symbol of the old image
  // is left when the new cycle begins.
  UnloadModule();
  Machine.Reset();
  Machine.Bus.DetachAll();
  Machine.InstallSmmBase2();
  for (SimDevice *D : Devices()) D->PowerOn(Machine);
  EntryStatus_ = EFI_NOT_STARTED;
  if (!StartModuleOnPowerOn) return EntryStatus_;
  return StartModule();
}

EFI_STATUS SimPlatform::Reboot() { return PowerOn(); }

EFI_STATUS SimPlatform::StartModule() {
  Machine.MakeCurrent();
  if (Module_) throw std::logic_error("the module is already started; reboot instead");
  Symbols_.clear();
  Module_ = std::make_unique<host::ModuleImage>(ModulePath);
  EntryStatus_ = Module_->Start(Machine);
  // Devices are told even when the entry returned an error; EntryStatus_ is already set by then.
  for (SimDevice *D : Devices()) D->ModuleStarted(Machine);
  return EntryStatus_;
}

void SimPlatform::UnloadModule() {
  if (!Module_) return;
  // Events point into the image; protocols it installed go with the next
  // power-on's reset.
  Machine.Events.Clear();
  // The cached addresses point into the image and must not outlive it.
  Symbols_.clear();
  Module_.reset();
}

void *SimPlatform::Symbol(const char *Name) const {
  if (!Module_) throw std::logic_error(std::string("module not loaded; wanted ") + Name);
  auto Known = Symbols_.find(Name);
  if (Known != Symbols_.end()) return Known->second;
  void *P = Module_->Symbol(Name);
  // A missing name is not cached, so asking for it again looks it up and throws again.
  if (P == nullptr) throw std::logic_error(std::string("module has no symbol ") + Name);
  Symbols_.emplace(Name, P);
  return P;
}

SMM_QUORVEL_SUPPORT_PROTOCOL *SimPlatform::QuorvelProtocol() {
  return static_cast<SMM_QUORVEL_SUPPORT_PROTOCOL *>(Machine.SmmProtocols.Find(kQuorvelSupportGuid));
}

} // namespace sim
