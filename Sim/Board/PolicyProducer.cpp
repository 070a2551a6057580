/*
 * Fills a default policy record and installs it as a boot-services protocol, during power-on or on
 * a later call to Publish. Published_ keeps the two paths from installing it twice in one power
 * cycle.
 */
#include "PolicyProducer.h"

namespace sim {

namespace {
EFI_GUID kPolicyGuid = SPS_POLICY_PROTOCOL_GUID;
}

PolicyProducer::PolicyProducer() : Record(Defaults()) {}

SPS_POLICY_PROTOCOL PolicyProducer::Defaults() {
  SPS_POLICY_PROTOCOL P{};
  P.UpgradedFlagEnable = 1;
  P.MeFeatures.Bits.MeHmrfpoEnable = 1;
  P.MeFeatures.Bits.MeHmrfpoLock = 1;
  P.QuorvelSupport = 1;
  P.CmosIndexPort = 0x70;
  P.CmosDataPort = 0x71;
  P.CmosOffset = 0x40;
  P.FallbackFactoryDefaultLimit = 0x00011000;
  P.FallbackFactoryDefaultLimitDual = 0;
  P.MeInitTimeout = SPS_POLICY_ME_INIT_TIMEOUT_UNSET;
  return P;
}

void PolicyProducer::PowerOn(host::HostMachine &Machine) {
  // The platform resets the protocol databases before devices power on, so an earlier installation
  // no longer counts.
  Published_ = false;
  if (Publishing == When::AtPowerOn) {
    EFI_HANDLE Handle = nullptr;
    Machine.BootProtocols.Install(&Handle, kPolicyGuid, &Record);
    Published_ = true;
  }
}

void PolicyProducer::Publish(host::HostMachine &Machine) {
  if (!Published_) {
    EFI_HANDLE Handle = nullptr;
    Machine.BootProtocols.Install(&Handle, kPolicyGuid, &Record);
    Published_ = true;
  }
  // Signalled on every call, even when the record was already installed.
  Machine.Events.Signal(kPolicyGuid);
}

} // namespace sim
