/*
 * Injects faults through hooks on the simulated board. The flash injector decides the status of
 * each firmware-block call as it arrives, while the MKHI injector arms a one-shot fault in the ME
 * one exchange ahead. Both hooks capture the injector itself, so it must outlive the attachment,
 * until Detach clears the hook.
 */
#include "CampaignFaults.h"

#include "SimPlatform.h"

namespace sim {

const char *ServiceOpName(FirmwareBlockService::Op Member) {
  switch (Member) {
  case FirmwareBlockService::Op::Read:
    return "read";
  case FirmwareBlockService::Op::Write:
    return "write";
  default:
    return "erase";
  }
}

void FlashErrorInjector::Attach(SimPlatform &Sim, uint64_t N, EFI_STATUS Status) {
  Calls_ = 0;
  N_ = N;
  Status_ = Status;
  Fired_ = false;
  Sim.Flash.Service.Decide = [this](FirmwareBlockService::Op Member, uint64_t Address, uint64_t Size) -> EFI_STATUS {
    const Call C{Member, Address, Size};
    ++Calls_;
    if (OnSeen) OnSeen(Calls_, C);
    if (N_ != 0 && Calls_ == N_) {
      Fired_ = true;
      Failing_ = C;
      return Status_;
    }
    // Size is not compared: if call 5, a write at 0x1000, failed, a later write there of another
    // length fails too, but an erase there succeeds.
    if (Fired_ && Member == Failing_.Member && Address == Failing_.Address) return Status_;
    return EFI_SUCCESS;
  };
}

void FlashErrorInjector::Detach(SimPlatform &Sim) { Sim.Flash.Service.Decide = nullptr; }

const char *MkhiFaultInjector::VariantName(unsigned Variant) {
  switch (Variant) {
  case 0:
    return "no answer";
  case 1:
    return "a refusal";
  default:
    return "a wrong header";
  }
}

void MkhiFaultInjector::ArmFor(SimPlatform &Sim, uint64_t Number) {
  // Also keeps the index below in range: an N of 0 or past the end of Run_ arms nothing.
  if (Number != N_ || Number == 0 || Number > Run_.size()) return;
  const Exchange &E = Run_[Number - 1];
  MeFirmware::Fault F;
  F.Times = 1;
  if (Variant_ == 0) {
    F.What = MeFirmware::Fault::Kind::NoReply;
  } else if (Variant_ == 1) {
    F.What = MeFirmware::Fault::Kind::Result;
    F.Value = 1;
  } else {
    F.What = MeFirmware::Fault::Kind::Header;
    F.Value = E.Header;
  }
  Sim.Me.Firmware.Inject(E.Command, F);
}

void MkhiFaultInjector::Attach(SimPlatform &Sim, uint64_t N, unsigned Variant, std::vector<Exchange> Run) {
  Count_ = 0;
  N_ = N;
  Variant_ = Variant;
  Run_ = std::move(Run);
  // No earlier answer can arm exchange 1, so it is armed before the hook exists.
  ArmFor(Sim, 1);
  SimPlatform *S = &Sim;
  Sim.Me.Firmware.RewriteAnswer = [this, S](const HeciFrame &Request, std::optional<std::vector<UINT8>> &) {
    const MkhiCommand Command = Request.Command();
    // Unknown commands take no number, so they don't shift N.
    if (Command == MkhiCommand::Unknown) return;
    ++Count_;
    if (OnSeen) OnSeen(Count_, Exchange{Command, Request.Header()});
    // With N = 3, the fault is armed here when Count_ reaches 2.
    ArmFor(*S, Count_ + 1);
  };
}

void MkhiFaultInjector::Detach(SimPlatform &Sim) {
  Sim.Me.Firmware.RewriteAnswer = nullptr;
  Sim.Me.Firmware.ClearFaults();
}

} // namespace sim
