/*
 * At each power-on, a present module rebuilds its context from zero and installs the protocol
 * embedded in it.
 */
#include "CompanionModule.h"

#include <cstring>

namespace sim {

namespace {
EFI_GUID kCompanionGuid = QUORVEL_PROTOCOL_GUID;
}

CompanionModule::CompanionModule() {
  Nonce.Initialized = 1;
}

void CompanionModule::PowerOn(host::HostMachine &Machine) {
  if (!Present) return;
  // Drops state left by an earlier power-on; Nonce is outside Storage_ and keeps its values.
  std::memset(&Storage_, 0, sizeof Storage_);
  Storage_.Context.Signature = Signature;
  Storage_.Context.NonceInfo = HasNonceInfo ? &Nonce : nullptr;
  Storage_.Context.Protocol.Revision = 1;
  EFI_HANDLE Handle = nullptr;
  Machine.BootProtocols.Install(&Handle, kCompanionGuid, &Storage_.Context.Protocol);
}

} // namespace sim
