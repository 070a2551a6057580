// The companion module: a boot-services protocol whose interface is the
// Protocol member of a record with the driver context's layout, carrying a
// nonce record the driver takes over at start-up.
#pragma once

#include "SimDevice.h"

#include <QuorvelContext.h>

namespace sim {

class CompanionModule : public SimDevice {
public:
  CompanionModule();
  void PowerOn(host::HostMachine &Machine) override;

  /// Whether the module is fitted (installs its protocol at power-on).
  bool Present = false;
  /// The record's signature; anything but QRVL is a broken companion.
  UINT32 Signature = QUORVEL_SUPPORT_SIGNATURE;
  /// Whether the record points at its nonce record.
  bool HasNonceInfo = true;
  /// The nonce record handed over.
  NONCE_INFO Nonce{};
  /// With a wrong Signature, the bytes at interface + 4 point here (over the
  /// protocol's padding and first member): what a driver that takes the
  /// interface for the record would copy.
  NONCE_INFO Decoy{1, 0x0DEC0DE00DEC0DE0ull, 0x5000, 0x6000, 0};

private:
  struct {
    UINT8 Pad[7];
    QUORVEL_SUPPORT_CONTEXT Context;
  } __attribute__((packed, aligned(8))) Storage_{};
};

} // namespace sim
