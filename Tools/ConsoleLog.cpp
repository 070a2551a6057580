// The module's debug output as a serial console shows it: whole lines with
// CR LF line ends, filtered by level, to a file and/or streamed.
#include "Cli.h"

#include <CLI/CLI.hpp>

#include <SimPlatform.h>


namespace quorvel {

uint64_t ParseLogLevel(const std::string &Text) {
  if (Text == "error") return 0x80000000u;
  if (Text == "warn") return 0x80000002u;
  if (Text == "info") return 0x80000042u;
  if (Text == "none") return 0;
  try {
    return ParseNumber("--log-level", Text, UINT32_MAX);
  } catch (const UsageError &) {
    throw UsageError("--log-level: '" + Text + "' is not error, warn, info, none or a hex mask");
  }
}

void LogOptions::Register(CLI::App &App) {
  const char *G = "Debug log";
  App.add_option("--log", File, "Write the module's debug log to FILE (CR LF line ends, as a serial console)")
      ->type_name("FILE")
      ->group(G);
  App.add_option("--log-level", Level,
                 "Levels printed: error, warn (errors and warnings), info (all, the default), none, or a hex mask "
                 "of DEBUG levels (0x40 information, 0x2 warning, 0x80000000 error)")
      ->type_name("LEVEL")
      ->group(G);
  App.add_flag("-v,--verbose", Verbose, "Stream the debug log to standard output (standard error with --json)")
      ->group(G);
}

void LogOptions::Check() const { ParseLogLevel(Level); }

ConsoleLog::ConsoleLog(const LogOptions &Options, bool StreamToStderr) : Mask_(ParseLogLevel(Options.Level)) {
  if (Options.Verbose) Stream_ = StreamToStderr ? stderr : stdout;
  if (!Options.File.empty()) File_ = OutputFile("--log", Options.File);
}

ConsoleLog::~ConsoleLog() = default;

void ConsoleLog::Attach(sim::SimPlatform &Sim) {
  host::DebugLog &Log = Sim.Machine.Log;
  Log.Keep = false;
  // Levels nobody reads are dropped before they are formatted. The update
  // session prints error lines whatever the mask (for its report), so the
  // lines are filtered here too.
  Log.Mask = (File_ || Stream_ != nullptr) ? static_cast<UINTN>(Mask_) : 0;
  Log.OnLine = [this](const host::LogLine &Line) {
    if ((Line.Level & Mask_) == 0) return;
    if (File_) {
      File_.Write(Line.Text.data(), Line.Text.size());
      File_.Write("\r\n", 2);
    }
    if (Stream_ != nullptr) {
      std::fwrite(Line.Text.data(), 1, Line.Text.size(), Stream_);
      std::fputs("\r\n", Stream_);
    }
  };
}

void ConsoleLog::Close() {
  if (Stream_ != nullptr) std::fflush(Stream_);
  File_.Commit();
}

} // namespace quorvel
