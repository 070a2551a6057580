// The module's debug output as a serial console shows it: whole lines with
// CR LF line ends, filtered by level, to a file and/or streamed.
#include "Cli.h"

#include <CLI/CLI.hpp>

#include <SimPlatform.h>

#include <cerrno>
#include <cstring>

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

void LogOptions::Check() const {
  ParseLogLevel(Level);
  if (!File.empty()) CheckWritable("--log", File);
}

ConsoleLog::ConsoleLog(const LogOptions &Options, bool StreamToStderr) : Mask_(ParseLogLevel(Options.Level)) {
  if (Options.Verbose) Stream_ = StreamToStderr ? stderr : stdout;
  if (!Options.File.empty()) {
    Path_ = Options.File;
    File_ = std::fopen(Path_.c_str(), "wb");
    if (File_ == nullptr) throw UsageError("--log: cannot write " + Path_ + ": " + std::strerror(errno));
  }
}

ConsoleLog::~ConsoleLog() {
  if (File_ != nullptr) std::fclose(File_);
}

void ConsoleLog::Attach(sim::SimPlatform &Sim) {
  host::DebugLog &Log = Sim.Machine.Log;
  Log.Keep = false;
  // Levels nobody reads are dropped before they are formatted. The update
  // session prints error lines whatever the mask (for its report), so the
  // lines are filtered here too.
  Log.Mask = (File_ != nullptr || Stream_ != nullptr) ? static_cast<UINTN>(Mask_) : 0;
  Log.OnLine = [this](const host::LogLine &Line) {
    if ((Line.Level & Mask_) == 0) return;
    if (File_ != nullptr) {
      std::fwrite(Line.Text.data(), 1, Line.Text.size(), File_);
      std::fputs("\r\n", File_);
    }
    if (Stream_ != nullptr) {
      std::fwrite(Line.Text.data(), 1, Line.Text.size(), Stream_);
      std::fputs("\r\n", Stream_);
    }
  };
}

void ConsoleLog::Close() {
  if (Stream_ != nullptr) std::fflush(Stream_);
  if (File_ == nullptr) return;
  const bool Failed = std::ferror(File_) != 0;
  const bool CloseFailed = std::fclose(File_) != 0;
  File_ = nullptr;
  if (Failed || CloseFailed) throw std::runtime_error("cannot write the log to " + Path_);
}

} // namespace quorvel
