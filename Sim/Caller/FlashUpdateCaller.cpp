#include "FlashUpdateCaller.h"

#include "ImageViews.h"
#include "SimPlatform.h"

#include <Protocol/SmmFirmwareBlock.h>

#include <algorithm>

namespace sim {

namespace {

EFI_GUID kFwBlockGuid = SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;

bool Overlaps(const SPI_PROTECT_MAP_ENTRY &E, uint64_t Base, uint64_t Length) {
  return Base <= E.Limit && Base + Length > E.Base;
}

struct Extent {
  uint64_t First, Last;
};

/// The regions the image's descriptor declares, as the SPI controller reads
/// the descriptor, in address order (region 0, the descriptor itself, left
/// out when SkipDescriptor); a region past the end of the image is none.
/// Without a descriptor the whole image is one extent.
std::vector<Extent> RegionsToWrite(const std::vector<uint8_t> &Image, bool SkipDescriptor) {
  std::vector<Extent> Out;
  const DescriptorView D = ReadDescriptor(Image.data(), Image.size());
  if (!D.DescriptorMode) {
    Out.push_back({0, Image.size() - 1});
    return Out;
  }
  for (const DescriptorView::Region &R : D.Regions) {
    if (SkipDescriptor && R.Index == 0) continue;
    if (R.InUse && R.Limit < Image.size()) Out.push_back({R.Base, R.Limit});
  }
  std::sort(Out.begin(), Out.end(), [](const Extent &A, const Extent &B) { return A.First < B.First; });
  return Out;
}

} // namespace

std::string ActionName(CallerRange::Action What) {
  switch (What) {
  case CallerRange::Action::Written:
    return "written";
  case CallerRange::Action::SkippedProtected:
    return "skipped (protect map)";
  case CallerRange::Action::SkippedWriteProtected:
    return "skipped (write protected)";
  default:
    return "failed";
  }
}

CallerReport FlashUpdateCaller::Run(std::vector<uint8_t> Image, const CallerOptions &Options) {
  return RunWith(Image, Options);
}

CallerReport FlashUpdateCaller::RunWith(const std::vector<uint8_t> &Image, const CallerOptions &Options) {
  CallerReport R;
  host::HostMachine &M = Sim_.Machine;
  M.MakeCurrent();
  auto *Service = Sim_.QuorvelProtocol();
  if (Service == nullptr) {
    R.FailureWhat = "update service not installed";
    R.Failure = CallerRange{0, 0, CallerRange::Action::Failed, EFI_NOT_FOUND};
    return R;
  }
  R.ServiceFound = true;

  // Each protocol call is one SMI; keep the longest in virtual time.
  auto Smi = [&](const char *What, auto &&Call) {
    uint64_t Start = M.Clock.NowNs();
    EFI_STATUS S = Call();
    uint64_t Spent = M.Clock.NowNs() - Start;
    ++R.SmiCalls;
    if (Spent > R.LongestSmiNs) {
      R.LongestSmiNs = Spent;
      R.LongestSmiCall = What;
    }
    return S;
  };

  // Image is the caller's own buffer; the service copies what it keeps and
  // writes nothing into it (the casts only meet the protocols' IN VOID *).

  UINT64 Count = 0;
  R.ProtectMapStatus = Smi("GetProtectMap", [&] { return Service->GetProtectMap(Service, nullptr, &Count); });
  if (!EFI_ERROR(R.ProtectMapStatus) && Count != 0) {
    R.ProtectMap.resize(Count);
    R.ProtectMapStatus = Smi("GetProtectMap", [&] { return Service->GetProtectMap(Service, R.ProtectMap.data(), &Count); });
    if (EFI_ERROR(R.ProtectMapStatus)) R.ProtectMap.clear();
  }

  // Without the map the caller cannot tell what it must leave alone, and
  // without an image the service took nothing has started: it stops there,
  // writes nothing and has nothing to Finish.
  auto Refused = [&](const char *What, EFI_STATUS Status) {
    R.Failure = CallerRange{0, 0, CallerRange::Action::Failed, Status};
    R.FailureWhat = What;
    return R;
  };
  if (EFI_ERROR(R.ProtectMapStatus)) return Refused("GetProtectMap", R.ProtectMapStatus);

  R.SetNewImageStatus = Smi("SetNewImage", [&] { return Service->SetNewImage(Service, const_cast<uint8_t *>(Image.data()), Image.size()); });
  if (EFI_ERROR(R.SetNewImageStatus)) return Refused("SetNewImage", R.SetNewImageStatus);
  R.SetUpgradeModeStatus = Smi("SetUpgradeMode", [&] { return Service->SetUpgradeMode(Service, Options.Mode); });

  auto *FwBlock = static_cast<SMM_FW_BLOCK_SERVICE_PROTOCOL *>(M.SmmProtocols.Find(kFwBlockGuid));
  const uint64_t RomBase = 0x100000000ULL - Image.size();
  const uint64_t Block = Options.BlockSize == 0 ? 0x10000 : Options.BlockSize;
  // Each range: its offset and the end of the region it lies in.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  for (const Extent &E : RegionsToWrite(Image, Options.SkipDescriptor)) {
    for (uint64_t O = E.First; O <= E.Last; O += Block) Ranges.push_back({O, E.Last + 1});
  }

  for (size_t I = 0; I < Ranges.size() && !R.Failure; ++I) {
    const uint64_t Offset = Ranges[I].first;
    const uint64_t Length = std::min<uint64_t>(Block, Ranges[I].second - Offset);
    uint64_t Address = RomBase + Offset;
    bool Protected = false;
    for (const auto &E : R.ProtectMap) {
      if (E.Attribute == SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT && !Options.SkipFactoryDefault) continue;
      if (Overlaps(E, Address, Length)) Protected = true;
    }
    if (Protected) {
      ++R.RangesSkipped;
      R.Ranges.push_back({Address, Length, CallerRange::Action::SkippedProtected, EFI_SUCCESS});
      continue;
    }

    EFI_STATUS Status;
    uint64_t NotReadyInARow = 0;
    for (;;) {
      ++R.UpdateCalls;
      Status = Smi("Update", [&] { return Service->Update(Service, Address, Length); });
      if (Status != EFI_NOT_READY) break;
      ++R.NotReadyAnswers;
      if (++NotReadyInARow >= Options.MaxNotReady) break;
    }

    if (Status == EFI_WRITE_PROTECTED) {
      ++R.RangesWriteProtected;
      R.Ranges.push_back({Address, Length, CallerRange::Action::SkippedWriteProtected, Status});
      continue;
    }
    if (Status != EFI_SUCCESS) {
      CallerRange F{Address, Length, CallerRange::Action::Failed, Status};
      R.Ranges.push_back(F);
      R.Failure = F;
      R.FailureWhat = "Update";
      break;
    }

    // Told to write the range itself: erase, then program from the image.
    EFI_STATUS FlashStatus = EFI_NOT_FOUND;
    const char *FailedOp = "firmware-block service missing";
    if (FwBlock != nullptr) {
      FailedOp = "Erase";
      FlashStatus = EFI_SUCCESS;
      for (uint64_t Done = 0; Done < Length && !EFI_ERROR(FlashStatus);) {
        UINT64 Size = Length - Done;
        FlashStatus = FwBlock->Erase(FwBlock, Address + Done, &Size);
        if (!EFI_ERROR(FlashStatus) && Size == 0) FlashStatus = EFI_DEVICE_ERROR;
        Done += Size;
      }
      if (!EFI_ERROR(FlashStatus)) {
        FailedOp = "Write";
        for (uint64_t Done = 0; Done < Length && !EFI_ERROR(FlashStatus);) {
          UINT64 Size = Length - Done;
          FlashStatus = FwBlock->Write(FwBlock, Address + Done, &Size, const_cast<uint8_t *>(Image.data() + Offset + Done));
          if (!EFI_ERROR(FlashStatus) && Size == 0) FlashStatus = EFI_DEVICE_ERROR;
          Done += Size;
        }
      }
    }
    if (EFI_ERROR(FlashStatus)) {
      CallerRange F{Address, Length, CallerRange::Action::Failed, FlashStatus};
      R.Ranges.push_back(F);
      R.Failure = F;
      R.FailureWhat = FailedOp;
      break;
    }
    ++R.RangesWritten;
    R.Ranges.push_back({Address, Length, CallerRange::Action::Written, EFI_SUCCESS});
  }

  if (!R.Failure || Options.FinishAfterFailure) {
    R.FinishStatus = Smi("Finish", [&] { return Service->Finish(Service); });
  }
  return R;
}

} // namespace sim
