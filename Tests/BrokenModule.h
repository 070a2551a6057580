// A module broken on purpose, in a test: rows of the loaded module's
// whole-region upgrade table skipped or moved, as a faulty table would have
// them. Apply after every load of the module (the loaded image is fresh at
// each power-on): from a session's BeforeUpdate, or a campaign's BeforeAttempt.
#pragma once

#include <SimPlatform.h>

#include <QuorvelSteps.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace brokenmodule {

/// A step that does nothing and reports its row done.
inline EFI_STATUS EFIAPI DoNothing(SMM_QUORVEL_SUPPORT_PROTOCOL *, BOOLEAN *Advance) {
  *Advance = TRUE;
  return EFI_SUCCESS;
}

/// The rows of mWholeRegionTable up to its terminator (byte-packed: copied, not referenced).
inline std::vector<UPGRADE_TABLE_ENTRY> Rows(sim::SimPlatform &Sim) {
  auto *Table = static_cast<uint8_t *>(Sim.Symbol("mWholeRegionTable"));
  std::vector<UPGRADE_TABLE_ENTRY> Out;
  for (size_t I = 0;; ++I) {
    UPGRADE_TABLE_ENTRY E;
    std::memcpy(&E, Table + I * sizeof E, sizeof E);
    Out.push_back(E);
    if (E.Step == nullptr) return Out;
  }
}

inline void Store(sim::SimPlatform &Sim, const std::vector<UPGRADE_TABLE_ENTRY> &Rows) {
  std::memcpy(Sim.Symbol("mWholeRegionTable"), Rows.data(), Rows.size() * sizeof(UPGRADE_TABLE_ENTRY));
}

/// The given rows run a step that does nothing.
inline void SkipRows(sim::SimPlatform &Sim, std::initializer_list<size_t> Skipped) {
  std::vector<UPGRADE_TABLE_ENTRY> R = Rows(Sim);
  for (size_t I : Skipped) R[I].Step = DoNothing;
  Store(Sim, R);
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

} // namespace brokenmodule
