// Fixture for the ME communication tests: a fresh simulated platform with
// the module started, then the ME restarted into the state the test
// configured, so what the module's own start-up said to the ME does not
// matter. The log, the bus trace and the ME's observations start empty.
#pragma once

#include <SimPlatform.h>

#include <Library/DebugLib.h>
#include <Library/PchPmcLib.h>
#include <Library/SpsHeciChipsetLib.h>
#include <Library/SpsHeciLib.h>
#include <Library/SpsMeLib.h>
#include <QuorvelContext.h>
#include <QuorvelHmrfpo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace metest {

inline std::string Hex8(UINT32 V) {
  char B[16];
  std::snprintf(B, sizeof B, "%08X", V);
  return B;
}

class MeTest : public ::testing::Test {
protected:
  sim::SimPlatform Sim;
  sim::MeFirmware &Me = Sim.Me.Firmware;
  host::HostMachine &M = Sim.Machine;
  uint64_t T0 = 0;

  MeTest() { Me.UseFlashVerdict = false; }

  /// Powers on, puts the ME into its configured boot state and clears every record.
  void Start() {
    Sim.PowerOn();
    Me.Restart();
    Settle();
  }
  /// Forget what happened so far; time is measured from here.
  void Settle() {
    M.Log.Clear();
    M.Bus.Accesses.clear();
    M.Asserts.clear();
    Sim.Me.ClearObservations();
    T0 = M.Clock.NowUs();
  }
  uint64_t ElapsedUs() const { return M.Clock.NowUs() - T0; }

  const std::vector<host::LogLine> &Lines() const { return M.Log.Lines(); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> Out;
    for (const auto &L : Lines()) Out.push_back(L.Text);
    return Out;
  }
  /// The log without the lines of another unit (for example the policy getters).
  std::vector<std::string> TextsWithout(const std::string &Prefix) const {
    std::vector<std::string> Out;
    for (const auto &L : Lines()) {
      if (L.Text.compare(0, Prefix.size(), Prefix) != 0) Out.push_back(L.Text);
    }
    return Out;
  }
  size_t Count(const std::string &Line) const { return M.Log.Count(Line); }
  size_t CountPrefix(const std::string &Prefix) const {
    return static_cast<size_t>(std::count_if(Lines().begin(), Lines().end(), [&](const host::LogLine &L) {
      return L.Text.compare(0, Prefix.size(), Prefix) == 0;
    }));
  }
  /// Level of the first line equal to Line; 0 when there is none.
  UINTN LevelOf(const std::string &Line) const {
    for (const auto &L : Lines()) {
      if (L.Text == Line) return L.Level;
    }
    return 0;
  }
  /// Index of the first line equal to Line at or after From; -1 when none.
  long IndexOf(const std::string &Line, long From = 0) const {
    for (size_t I = static_cast<size_t>(From); I < Lines().size(); ++I) {
      if (Lines()[I].Text == Line) return static_cast<long>(I);
    }
    return -1;
  }

  /// Bus accesses of one kind, optionally only writes.
  std::vector<host::BusAccess> Accesses(char Kind, bool WritesOnly = false) const {
    std::vector<host::BusAccess> Out;
    for (const auto &A : M.Bus.Accesses) {
      if (A.Kind == Kind && (!WritesOnly || A.Write)) Out.push_back(A);
    }
    return Out;
  }
  /// Legacy configuration accesses to the HECI functions (0:22.x).
  size_t HeciConfigAccesses() const {
    return static_cast<size_t>(std::count_if(M.Bus.Accesses.begin(), M.Bus.Accesses.end(), [](const host::BusAccess &A) {
      return A.Kind == 'C' && ((A.Address >> 15) & 0x1F) == 22;
    }));
  }

  /// A module function or global.
  template <typename T> T &Var(const char *Name) { return *reinterpret_cast<T *>(Sim.Symbol(Name)); }
};

} // namespace metest
