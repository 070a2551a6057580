// Progress of a long update: a bar on a terminal, plain lines otherwise.
#include "Cli.h"

#include <chrono>
#include <unistd.h>

namespace quorvel {

namespace {
double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

ProgressDisplay::ProgressDisplay(bool Enabled) : Enabled_(Enabled), Terminal_(isatty(STDERR_FILENO) == 1) {}

void ProgressDisplay::Update(const sim::SessionProgress &P) {
  if (!Enabled_ || P.FlashSize == 0) return;
  const double Now = Seconds();
  if (Started_ < 0) Started_ = Now;
  if (Now - Started_ < 0.5) return;  // short work needs no display
  const double Fraction = double(P.CallerOffset) / double(P.FlashSize);
  if (!Terminal_) {
    int Decile = static_cast<int>(Fraction * 10);
    if (Decile <= LastDecile_) return;
    LastDecile_ = Decile;
    std::fprintf(stderr, "progress: %d%% (caller at %s)\n", Decile * 10, Hex(P.CallerOffset).c_str());
    return;
  }
  if (LastDraw_ >= 0 && Now - LastDraw_ < 0.05) return;
  LastDraw_ = Now;
  constexpr int Width = 30;
  int Filled = static_cast<int>(Fraction * Width);
  std::string Bar(Filled, '#');
  Bar.append(Width - Filled, '-');
  char Line[160];
  int N = std::snprintf(Line, sizeof Line, "\r[%s] %3d%%  caller at %s  %llu erases, %s programmed", Bar.c_str(),
                        static_cast<int>(Fraction * 100), Hex(P.CallerOffset).c_str(),
                        static_cast<unsigned long long>(P.Work.Erases), SizeText(P.Work.BytesProgrammed).c_str());
  std::string Text(Line, N > 0 ? static_cast<size_t>(N) : 0);
  if (P.InService && P.TableRunning) Text += "  (module: upgrade-table row " + std::to_string(P.TableIndex) + ")";
  size_t Visible = Text.size();
  if (Visible < LastWidth_) Text.append(LastWidth_ - Visible, ' ');
  LastWidth_ = Visible;
  std::fputs(Text.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressDisplay::Done() {
  if (!Enabled_) return;
  if (!Terminal_) {
    if (LastDecile_ >= 0 && LastDecile_ < 10) std::fprintf(stderr, "progress: 100%%\n");
    LastDecile_ = 10;
    return;
  }
  if (LastDraw_ >= 0) std::fprintf(stderr, "\r[%s] 100%%%*s\n", std::string(30, '#').c_str(),
                                   static_cast<int>(LastWidth_ > 38 ? LastWidth_ - 38 : 0), "");
  LastDraw_ = -1;
}

} // namespace quorvel
