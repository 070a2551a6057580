/*
 * Emulates two 128-byte banks, each reached by writing an index port and then using its data port.
 */
#include "Cmos.h"

namespace sim {

// Only the indexes reset; stored bytes and the write log survive.
void CmosNvram::PowerOn(host::HostMachine &Machine) {
  LowIndex_ = HighIndex_ = 0;
  Machine.Bus.AttachIo(0x70, 0x73, this);
}

UINT8 CmosNvram::In8(UINT16 Port) {
  switch (Port) {
  case 0x70:
    return LowIndex_;
  case 0x71:
    return Ram_[LowIndex_ & 0x7F];
  case 0x72:
    return HighIndex_;
  default:
    return Ram_[0x80 | (HighIndex_ & 0x7F)];
  }
}

void CmosNvram::Out8(UINT16 Port, UINT8 Value) {
  // Logged before masking, so an index write keeps bit 7 here.
  Writes_.push_back({Port, Value});
  switch (Port) {
  case 0x70:
    LowIndex_ = Value & 0x7F;  // bit 7 is the NMI mask
    break;
  case 0x71:
    Ram_[LowIndex_ & 0x7F] = Value;
    break;
  case 0x72:
    HighIndex_ = Value;
    break;
  default:
    Ram_[0x80 | (HighIndex_ & 0x7F)] = Value;
    break;
  }
}

} // namespace sim
