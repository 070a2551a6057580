// Progress of a long update: a bar on a terminal, plain lines otherwise.
#include "Cli.h"

#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace quorvel {

namespace {
// Only differences between two calls count: the clock is monotonic, so a change of the system time
// cannot disturb the delays.
double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Draws a bar line over the last one, blanking what is left of a longer one.
void Redraw(std::string Text, size_t &LastWidth) {
  // The width is taken before padding and includes the leading carriage return the callers put in.
  // After a 70-character line, a 64-character one gets 6 blanks and LastWidth becomes 64.
  const size_t Visible = Text.size();
  if (Visible < LastWidth) Text.append(LastWidth - Visible, ' ');
  LastWidth = Visible;
  std::fputs(Text.c_str(), stderr);
  std::fflush(stderr);
}

// Shows two units at most: 125 gives "2 min 05 s", and 3725 gives "1 h 02 min" with its 5 seconds
// dropped.
std::string Duration(double S) {
  char T[32];
  if (S < 60) std::snprintf(T, sizeof T, "%.0f s", S);
  else if (S < 3600) std::snprintf(T, sizeof T, "%d min %02d s", int(S) / 60, int(S) % 60);
  else std::snprintf(T, sizeof T, "%d h %02d min", int(S) / 3600, int(S) / 60 % 60);
  return T;
}
} // namespace

double ProgressDelay() {
  const char *Env = std::getenv("QUORVEL_PROGRESS_AFTER");
  if (Env != nullptr && *Env != '\0') {
    char *End = nullptr;
    const double V = std::strtod(Env, &End);
    // The number must fill the whole variable: "2" is taken, while "2s", a negative number or a
    // NaN falls through to the default of half a second.
    if (End != nullptr && *End == '\0' && V >= 0) return V;
  }
  return 0.5;
}

PointProgress::PointProgress(bool Enabled) : Enabled_(Enabled), Terminal_(isatty(STDERR_FILENO) == 1) {}

void PointProgress::Table(const std::string &Label, size_t Index, size_t Count) {
  // Ends the open bar line of the previous table first, as the reset of LastDraw_ below would hide
  // that a line is still open.
  Done();
  Label_ = Count > 1 ? "table " + std::to_string(Index + 1) + " of " + std::to_string(Count) + ", " + Label : Label;
  LastDecile_ = -1;
  Started_ = Seconds();
  LastDraw_ = -1;
}

void PointProgress::Update(uint64_t Done, uint64_t Total) {
  if (!Enabled_ || Total == 0) return;
  const double Now = Seconds();
  if (Started_ < 0) Started_ = Now;
  if (Now - Started_ < ProgressDelay() && Done < Total) return;  // short work needs no display
  const double Fraction = double(Done) / double(Total);
  const std::string Points = std::to_string(Done) + " of " + std::to_string(Total) + " points";
  if (!Terminal_) {
    // Integer tenths, so a log gets a line only when a new tenth is reached: 37 of 100 points
    // gives 3 and prints 30%, and 39 points then print nothing.
    const int Decile = static_cast<int>(Done * 10 / Total);
    if (Decile <= LastDecile_) return;
    LastDecile_ = Decile;
    std::fprintf(stderr, "progress: %d%% (%s: %s)\n", Decile * 10, Label_.c_str(), Points.c_str());
    return;
  }
  // At most ten redraws a second, but the last point is drawn regardless so that the bar ends
  // full.
  if (LastDraw_ >= 0 && Now - LastDraw_ < 0.1 && Done < Total) return;
  LastDraw_ = Now;
  constexpr int Width = 24;
  const int Filled = static_cast<int>(Fraction * Width);
  std::string Text = "\r[" + std::string(Filled, '#') + std::string(Width - Filled, '-') + "] " +
                     std::to_string(static_cast<int>(Fraction * 100)) + "%  " + Label_ + ": " + Points;
  // Assumes a steady pace: 100 of 300 points in 4 s leaves 200 points at 0.04 s each, so 8 s. The
  // test for zero points avoids a division by zero.
  if (Done > 0 && Done < Total) Text += ", " + Duration((Now - Started_) / double(Done) * double(Total - Done)) + " left";
  Redraw(std::move(Text), LastWidth_);
}

void PointProgress::Done() {
  if (!Enabled_) return;
  if (Terminal_ && LastDraw_ >= 0) std::fputc('\n', stderr);
  LastDraw_ = -1;
  LastWidth_ = 0;
}

ProgressDisplay::ProgressDisplay(bool Enabled) : Enabled_(Enabled), Terminal_(isatty(STDERR_FILENO) == 1) {}

void ProgressDisplay::Update(const sim::SessionProgress &P) {
  if (!Enabled_ || P.FlashSize == 0) return;
  const double Now = Seconds();
  if (Started_ < 0) Started_ = Now;
  if (Now - Started_ < ProgressDelay()) return;  // short work needs no display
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
  Redraw(std::move(Text), LastWidth_);
}

void ProgressDisplay::Done() {
  if (!Enabled_) return;
  if (!Terminal_) {
    // Update may not have reported the last tenth, so it is added here, but only after an earlier
    // line; short work stays silent. The 10 set below makes a second call print nothing.
    if (LastDecile_ >= 0 && LastDecile_ < 10) std::fprintf(stderr, "progress: 100%%\n");
    LastDecile_ = 10;
    return;
  }
  // The fixed text is 38 characters with its carriage return: 2 to open, 30 marks, 2 to close and
  // 4 for the percentage. A last line of 70 therefore needs 32 blanks to cover its tail.
  if (LastDraw_ >= 0) std::fprintf(stderr, "\r[%s] 100%%%*s\n", std::string(30, '#').c_str(),
                                   static_cast<int>(LastWidth_ > 38 ? LastWidth_ - 38 : 0), "");
  LastDraw_ = -1;
}

} // namespace quorvel
