#include "CompanionModule.h"

#include <cstring>

namespace sim {

namespace {
EFI_GUID kCompanionGuid = QUORVEL_PROTOCOL_GUID;

// The companion's own members. The driver never calls them; they only make
// the interface look like a real one.
EFI_STATUS EFIAPI CompanionGetProtectMap(SMM_QUORVEL_SUPPORT_PROTOCOL *, SPI_PROTECT_MAP_ENTRY *, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CompanionUpdate(SMM_QUORVEL_SUPPORT_PROTOCOL *, UINT64, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CompanionFinish(SMM_QUORVEL_SUPPORT_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CompanionSetNewImage(SMM_QUORVEL_SUPPORT_PROTOCOL *, VOID *, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CompanionSetUpgradeMode(SMM_QUORVEL_SUPPORT_PROTOCOL *, UINT64) { return EFI_UNSUPPORTED; }
} // namespace

CompanionModule::CompanionModule() {
  Nonce.Initialized = 1;
}

void CompanionModule::PowerOn(host::HostMachine &Machine) {
  if (!Present) return;
  std::memset(&Storage_, 0, sizeof Storage_);
  Storage_.Context.Signature = Signature;
  Storage_.Context.NonceInfo = HasNonceInfo ? &Nonce : nullptr;
  SMM_QUORVEL_SUPPORT_PROTOCOL &P = Storage_.Context.Protocol;
  P.Revision = 1;
  P.GetProtectMap = CompanionGetProtectMap;
  P.Update = CompanionUpdate;
  P.Finish = CompanionFinish;
  P.SetNewImage = CompanionSetNewImage;
  P.SetUpgradeMode = CompanionSetUpgradeMode;
  if (Signature != QUORVEL_SUPPORT_SIGNATURE) {
    // A foreign record: where a NonceInfo pointer would lie if the interface
    // itself were taken for the record (interface + 4), put the address of
    // Decoy, so that a read through the interface shows as Decoy's nonce.
    const NONCE_INFO *Address = &Decoy;
    std::memcpy(reinterpret_cast<UINT8 *>(&P) + OFFSET_OF(QUORVEL_SUPPORT_CONTEXT, NonceInfo), &Address,
                sizeof Address);
  }
  EFI_HANDLE Handle = nullptr;
  Machine.BootProtocols.Install(&Handle, kCompanionGuid, &P);
}

} // namespace sim
