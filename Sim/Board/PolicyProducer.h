// The platform module that publishes the SPS policy record as a
// boot-services protocol, at power-on or later (then signalling the event
// group). Its record stays writable after the driver's snapshot.
#pragma once

#include "SimDevice.h"

#include <SpsPolicy.h>

namespace sim {

class PolicyProducer : public SimDevice {
public:
  enum class When { AtPowerOn, Later, Never };

  PolicyProducer();
  void PowerOn(host::HostMachine &Machine) override;

  /// Installs the protocol now and signals the policy event group.
  void Publish(host::HostMachine &Machine);

  /// The producer's own record (the protocol interface points here).
  SPS_POLICY_PROTOCOL Record{};
  When Publishing = When::AtPowerOn;
  bool Published() const { return Published_; }

  /// A policy with the service on and HMRFPO enable and lock allowed,
  /// CMOS flag at offset 0x40 of the 0x70/0x71 bank.
  static SPS_POLICY_PROTOCOL Defaults();

private:
  bool Published_ = false;
};

} // namespace sim
