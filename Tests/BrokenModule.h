// A module broken on purpose, in a test: rows of the loaded module's
// upgrade tables skipped, moved or wrapped, or the protect map it hands the
// caller changed, as a faulty module would have them. Apply after every load of the module (the loaded image is fresh at
// each power-on): from a session's BeforeUpdate, or a campaign's BeforeAttempt.
#pragma once

#include <SimPlatform.h>

#include <QuorvelContext.h>
#include <QuorvelSteps.h>
#include <QuorvelSmm.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace brokenmodule {

/// A step that does nothing and reports its row done.
inline EFI_STATUS EFIAPI DoNothing(SMM_QUORVEL_SUPPORT_PROTOCOL *, BOOLEAN *Advance) {
  *Advance = TRUE;
  return EFI_SUCCESS;
}

constexpr const char *kWhole = "mWholeRegionTable";
constexpr const char *kOperational = "mOperationalRegionTable";

/// The rows of a table up to its terminator (byte-packed: copied, not referenced).
inline std::vector<UPGRADE_TABLE_ENTRY> Rows(sim::SimPlatform &Sim, const char *TableName = kWhole) {
  auto *Table = static_cast<uint8_t *>(Sim.Symbol(TableName));
  std::vector<UPGRADE_TABLE_ENTRY> Out;
  for (size_t I = 0;; ++I) {
    UPGRADE_TABLE_ENTRY E;
    std::memcpy(&E, Table + I * sizeof E, sizeof E);
    Out.push_back(E);
    if (E.Step == nullptr) return Out;
  }
}

inline void Store(sim::SimPlatform &Sim, const std::vector<UPGRADE_TABLE_ENTRY> &Rows, const char *TableName = kWhole) {
  std::memcpy(Sim.Symbol(TableName), Rows.data(), Rows.size() * sizeof(UPGRADE_TABLE_ENTRY));
}

/// The given rows run a step that does nothing.
inline void SkipRows(sim::SimPlatform &Sim, std::initializer_list<size_t> Skipped, const char *TableName = kWhole) {
  std::vector<UPGRADE_TABLE_ENTRY> R = Rows(Sim, TableName);
  for (size_t I : Skipped) R[I].Step = DoNothing;
  Store(Sim, R, TableName);
}

/// Rows First..Last (inclusive) moved to run before row Before.
inline void MoveRowsBefore(sim::SimPlatform &Sim, size_t First, size_t Last, size_t Before) {
  std::vector<UPGRADE_TABLE_ENTRY> R = Rows(Sim);
  std::vector<UPGRADE_TABLE_ENTRY> Moved(R.begin() + long(First), R.begin() + long(Last) + 1);
  R.erase(R.begin() + long(First), R.begin() + long(Last) + 1);
  R.insert(R.begin() + long(Before), Moved.begin(), Moved.end());
  Store(Sim, R);
}

// The four faults the yardsticks must catch, on the whole-region table.
inline void FtprNeverRewritten(sim::SimPlatform &Sim) { SkipRows(Sim, {15, 20}); }
inline void MfsNeverRewritten(sim::SimPlatform &Sim) { SkipRows(Sim, {16, 21}); }
/// The final erase and write of OPR1 and OPR2 (rows 22-25) before the rewrite of $FPT ... MFS.
inline void FinalOprRowsFirst(sim::SimPlatform &Sim) { MoveRowsBefore(Sim, 22, 25, 12); }
/// No fault-tolerant copies: the operational partitions are neither erased nor given the new FTPR and SCA.
inline void NoFaultTolerantCopies(sim::SimPlatform &Sim) { SkipRows(Sim, {4, 5, 6, 7, 8, 9}); }

/// The previous-update check never fires: row 0 reports success whatever MEFS1 says.
inline void PreviousUpdateNeverChecked(sim::SimPlatform &Sim) { SkipRows(Sim, {0}); }
/// The inactive operational partition always OPR1: the operational-region
/// table's search (row 3) does nothing, so InactiveOpr keeps its reset value.
inline void InactiveAlwaysOpr1(sim::SimPlatform &Sim) { SkipRows(Sim, {3}, kOperational); }

// --- the fault-tolerant copy made from the new OPR1 instead of the new FTPR --

struct CopySource {
  sim::SimPlatform *Sim = nullptr;
  UPGRADE_STEP Real[2] = {nullptr, nullptr};
};
inline CopySource &Copies() {
  static CopySource S;
  return S;
}
/// The Data field of the new image's partition Name (packed records: by bytes).
inline uint8_t *NewDataField(sim::SimPlatform &Sim, UINT32 Name) {
  SPS_ME_REGION_INFO &Info = QV_VAR(Sim, mNewRegionInfo);
  UINT64 Count;
  SPS_ME_SUB_REGION *Array;
  std::memcpy(&Count, &Info.NumberOfSubRegion, sizeof Count);
  std::memcpy(&Array, &Info.SubRegion, sizeof Array);
  for (UINT64 I = 0; I < Count; ++I) {
    uint8_t *E = reinterpret_cast<uint8_t *>(Array) + I * sizeof(SPS_ME_SUB_REGION);
    UINT32 Signature;
    std::memcpy(&Signature, E + offsetof(SPS_ME_SUB_REGION, Signature), sizeof Signature);
    if (Signature == Name) return E + offsetof(SPS_ME_SUB_REGION, Data);
  }
  return nullptr;
}
/// Runs the real copy step with the new FTPR's bytes taken from the new OPR1.
inline EFI_STATUS CopyFromOpr1(unsigned K, SMM_QUORVEL_SUPPORT_PROTOCOL *This, BOOLEAN *Advance) {
  sim::SimPlatform &Sim = *Copies().Sim;
  uint8_t *Ftpr = NewDataField(Sim, SPS_PARTITION_FTPR), *Opr1 = NewDataField(Sim, SPS_PARTITION_OPR1);
  UINT64 Saved = 0;
  if (Ftpr && Opr1) {
    std::memcpy(&Saved, Ftpr, sizeof Saved);
    std::memcpy(Ftpr, Opr1, sizeof Saved);
  }
  EFI_STATUS Status = Copies().Real[K](This, Advance);
  if (Ftpr && Opr1) std::memcpy(Ftpr, &Saved, sizeof Saved);
  return Status;
}
inline EFI_STATUS EFIAPI CopyOpr1ToOpr1(SMM_QUORVEL_SUPPORT_PROTOCOL *This, BOOLEAN *Advance) {
  return CopyFromOpr1(0, This, Advance);
}
inline EFI_STATUS EFIAPI CopyOpr1ToOpr2(SMM_QUORVEL_SUPPORT_PROTOCOL *This, BOOLEAN *Advance) {
  return CopyFromOpr1(1, This, Advance);
}
/// Rows 6 and 7 copy the new OPR1's first bytes where the new FTPR belongs.
inline void CopyMadeFromNewOpr1(sim::SimPlatform &Sim) {
  std::vector<UPGRADE_TABLE_ENTRY> R = Rows(Sim);
  Copies().Sim = &Sim;
  Copies().Real[0] = R[6].Step;
  Copies().Real[1] = R[7].Step;
  R[6].Step = CopyOpr1ToOpr1;
  R[7].Step = CopyOpr1ToOpr2;
  Store(Sim, R);
}

// --- the protect map the caller is handed ------------------------------------------

/// Calls Change on every entry of the module's protect map (packed records: by copy).
template <typename Fn> void ChangeProtectMap(sim::SimPlatform &Sim, Fn Change) {
  QUORVEL_SUPPORT_CONTEXT &C = QV_VAR(Sim, mContext);
  UINT64 Count;
  SPI_PROTECT_MAP_ENTRY *Map;
  std::memcpy(&Count, &C.ProtectMapCount, sizeof Count);
  std::memcpy(&Map, &C.ProtectMap, sizeof Map);
  for (UINT64 I = 0; Map != nullptr && I < Count; ++I) {
    SPI_PROTECT_MAP_ENTRY E;
    std::memcpy(&E, &Map[I], sizeof E);
    Change(E);
    std::memcpy(&Map[I], &E, sizeof E);
  }
}
/// The factory-default base ignored: the area is taken to start at the ME region's base.
inline void FactoryDefaultBaseIgnored(sim::SimPlatform &Sim) {
  const UINT64 MeBase = QV_VAR(Sim, mCurrentRegionInfo).MeRegionBase;
  ChangeProtectMap(Sim, [&](SPI_PROTECT_MAP_ENTRY &E) {
    if (E.Attribute == SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT) E.Base = MeBase;
  });
}
/// The wrong region protected: the entry over linear flash offset From
/// (a region the BIOS may not write) covers Size bytes at To instead.
inline void ProtectsWrongRegion(sim::SimPlatform &Sim, uint64_t From, uint64_t To, uint64_t Size) {
  const uint64_t Rom = Sim.Flash.RomBase();
  ChangeProtectMap(Sim, [&](SPI_PROTECT_MAP_ENTRY &E) {
    if (E.Base <= Rom + From && Rom + From <= E.Limit) {
      E.Base = Rom + To;
      E.Limit = Rom + To + Size - 1;
    }
  });
}

} // namespace brokenmodule
