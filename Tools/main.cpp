// quorvel: runs the module on the simulated platform.
#include <SimPlatform.h>

#include <cstdio>

int main() {
  sim::SimPlatform Sim;
  Sim.Machine.Log.OnLine = [](const host::LogLine &Line) { std::printf("%s\r\n", Line.Text.c_str()); };
  EFI_STATUS Status = Sim.PowerOn();
  std::printf("QuorvelSmm entry => %s\n", host::StatusName(Status).c_str());
  return EFI_ERROR(Status) ? 1 : 0;
}
