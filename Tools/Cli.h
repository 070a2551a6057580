// The quorvel command: shared declarations of its parts (argument values,
// board options, files, reports, the flash map, the console log, progress).
#pragma once

#include <FlashUpdateCaller.h>
#include <ImageBuilder.h>
#include <ImageViews.h>
#include <UpdateSession.h>

#include "Sha256.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
class SimPlatform;
}
namespace CLI {
class App;
}

namespace quorvel {

// --- exit status ----------------------------------------------------------
constexpr int kExitOk = 0;        ///< done; for update: the board runs the new image
constexpr int kExitInternal = 1;  ///< an unexpected internal error
constexpr int kExitUsage = 2;     ///< bad input: options, values, files; nothing was written
constexpr int kExitRefused = 3;   ///< the module refused the new image as a downgrade
constexpr int kExitFailed = 4;    ///< the update did not reach the new image (or no protect map)
constexpr int kExitIo = 5;        ///< a file could not be written (disk full, no permission, ...)

/// Bad input: reported as one line, exit status 2, nothing written.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A file the system would not let the command write: one line naming the
/// file and the reason, exit status 5.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The exit statuses in general (the top-level help).
extern const char *const kExitStatusHelp;
/// The exit statuses of one command ("update", "image make", "campaign merge").
std::string ExitStatusHelp(const std::string &Command);

// --- argument values (Parse.cpp) -----------------------------------------
/// 4096, 0x1000, 4K, 4KB, 16M, 16MB, 1G.
uint64_t ParseSize(const std::string &Option, const std::string &Text);
/// Decimal or 0x-hex, at most Max.
uint64_t ParseNumber(const std::string &Option, const std::string &Text, uint64_t Max = UINT64_MAX);
/// Major.Minor.Patch.Build.
SPS_ME_FW_VERSION ParseVersion(const std::string &Option, const std::string &Text);
/// A status by its EFI name or as words: EFI_DEVICE_ERROR, device-error, "Device Error".
EFI_STATUS ParseStatus(const std::string &Option, const std::string &Text);
/// Fields of a TEXT split at Separator.
std::vector<std::string> Split(const std::string &Text, char Separator);
std::string Hex(uint64_t Value, int Digits = 8);
/// "16 MB", "64 KB", "512 bytes".
std::string SizeText(uint64_t Bytes);

// --- files (Files.cpp) ------------------------------------------------------
std::vector<uint8_t> ReadFile(const std::string &Option, const std::string &Path);

/// Holds Object until the process ends, for a command about to end: the
/// memory of its large buffers goes back with the process's, in one piece,
/// instead of being freed block by block first (a 16 MB buffer's munmap
/// costs about as much again as the process's exit frees it for). Held from
/// a static, so a leak check finds it reachable.
void KeepUntilExit(std::shared_ptr<const void> Object);

/// A file the command writes. Opening it, before any work, resolves the
/// target (a symbolic link is followed to the file it names), refuses an
/// existing target that is not a regular file (a device, a FIFO, a folder;
/// UsageError) and creates a temporary file beside the target (IoError when
/// it cannot). Commit renames the temporary over the target; a file never
/// committed, or whose writing failed, leaves nothing behind (also when the
/// command is interrupted).
class OutputFile {
public:
  OutputFile() = default;
  OutputFile(const std::string &Option, const std::string &Path);
  OutputFile(OutputFile &&Other) noexcept;
  OutputFile &operator=(OutputFile &&Other) noexcept;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  explicit operator bool() const { return Stream_ != nullptr; }
  const std::string &Path() const { return Path_; }
  void Write(const void *Bytes, size_t Size);
  /// Throws IoError (the temporary is removed).
  void Commit();
  void Commit(const void *Bytes, size_t Size);
  void Discard();

private:
  std::string Option_, Path_, Target_, Temp_;
  std::FILE *Stream_ = nullptr;
  int Slot_ = -1;
  unsigned Mode_ = 0644;
  int WriteErrno_ = 0;
};

/// Commits File (when open) with Bytes; a failure is added to Problems.
void CommitInto(std::vector<std::string> &Problems, OutputFile &File, const void *Bytes, size_t Size);
/// Prints each problem as one line; kExitIo when there is any, else Status.
int ReportIoProblems(const std::vector<std::string> &Problems, int Status);

/// A file named by an option; an empty Path is no file.
struct NamedFile {
  std::string Option;
  std::string Path;
};
/// The same file whatever the spelling: device and inode, or for a file not
/// there yet its folder's identity and its name.
std::string FileKey(const std::string &Path);
/// Refuses an output that names an input or an earlier output ("--log is the
/// same file as --flash").
void CheckDistinct(const std::vector<NamedFile> &Inputs, const std::vector<NamedFile> &Outputs);

/// A flash image read from a file and checked: a flash descriptor whose
/// components add up to the file's size.
struct FlashFile {
  std::string Path;
  std::vector<uint8_t> Bytes;
  sim::DescriptorView Descriptor;
};
FlashFile ReadFlashFile(const std::string &Option, const std::string &Path);
/// Refuses a new image whose descriptor places a region otherwise than the flash's.
void CheckSameRegions(const FlashFile &Flash, const FlashFile &Image);

/// The board's flash and the new image of an update: both flash images of
/// the same size and regions, larger than one Update range.
struct FlashPair {
  FlashFile Current, New;
};
FlashPair ReadFlashPair(const std::string &FlashPath, const std::string &ImagePath, uint64_t BlockSize);

// --- the simulated board's options (BoardOptions.cpp) ----------------------
struct PolicyOptions {
  bool ApWaiting = false;
  bool AllowDowngrade = false;
  bool ProtectDescriptor = false;
  bool ProtectMe = false;
  bool NoUpgradedFlag = false;
  bool NoHmrfpoEnable = false;
  bool NoHmrfpoLock = false;
  bool ServiceOff = false;
  std::string MeInitTimeout;
  std::string FallbackLimit;
  std::string FallbackLimitDual;
  std::string CmosOffset;

  void Register(CLI::App &App);
  /// Checks every value; throws UsageError.
  void Check() const;
  void Apply(sim::SimPlatform &Sim) const;
};

struct FaultOptions {
  std::vector<std::string> MeRefuse, MeSilent, MeHeader, HeciFail, FlashFail, MeSet;
  std::string PowerCut;
  bool PowerCutTear = false;
  bool NoPolicy = false;
  bool NoHeci = false;
  bool NoHeci3 = false;
  bool NoFlashService = false;
  std::string PoolFail;
  std::string PoolFailSize;
  bool FaultsAtBoot = false;

  void Register(CLI::App &App);
  /// Parses every value into the actions below; throws UsageError.
  void Prepare();
  /// The ME's configuration and the missing parts of the board (before the first power-on).
  void ApplyAtBoot(sim::SimPlatform &Sim) const;
  /// The injected faults (right before the caller runs, or at boot with --faults-at-boot).
  void ApplyFaults(sim::SimPlatform &Sim) const;
  /// Puts the missing parts back for the reboot after the update.
  void Heal(sim::SimPlatform &Sim) const;
  bool Any() const;

private:
  std::vector<std::function<void(sim::SimPlatform &)>> Config_, Faults_;
};

// --- the debug log as a serial console shows it (ConsoleLog.cpp) ---------
struct LogOptions {
  std::string File;
  std::string Level = "info";
  bool Verbose = false;

  void Register(CLI::App &App);
  void Check() const;
};

/// Writes the module's lines, filtered by level, to a file and/or a stream,
/// with CR LF line ends; keeps nothing in memory.
class ConsoleLog {
public:
  ConsoleLog(const LogOptions &Options, bool StreamToStderr);
  ~ConsoleLog();
  ConsoleLog(const ConsoleLog &) = delete;
  ConsoleLog &operator=(const ConsoleLog &) = delete;
  /// Attaches to the board's debug sink.
  void Attach(sim::SimPlatform &Sim);
  bool Streaming() const { return Stream_ != nullptr; }
  /// Puts the log file in place; throws IoError when it could not be written.
  void Close();

private:
  OutputFile File_;
  std::FILE *Stream_ = nullptr;
  uint64_t Mask_ = 0;
};

uint64_t ParseLogLevel(const std::string &Text);

// --- progress (Progress.cpp) ----------------------------------------------
/// For long work (after half a second): a bar on a terminal (stderr), plain
/// lines every 10 % otherwise.
class ProgressDisplay {
public:
  explicit ProgressDisplay(bool Enabled);
  void Update(const sim::SessionProgress &P);
  void Done();

private:
  bool Enabled_;
  bool Terminal_;
  int LastDecile_ = -1;
  double Started_ = -1;
  double LastDraw_ = -1;
  size_t LastWidth_ = 0;
};

/// The points of a campaign's tables: on a terminal a bar naming the table
/// (mode and scope) with the points done and the time left; plain
/// "progress: N%" lines every 10 % otherwise; nothing when disabled.
class PointProgress {
public:
  explicit PointProgress(bool Enabled);
  /// Starts a table: "mode 2, whole ME region", the K-th of N tables.
  void Table(const std::string &Label, size_t Index, size_t Count);
  void Update(uint64_t Done, uint64_t Total);
  void Done();

private:
  bool Enabled_;
  bool Terminal_;
  std::string Label_;
  int LastDecile_ = -1;
  double Started_ = -1;
  double LastDraw_ = -1;
  size_t LastWidth_ = 0;
};

/// Seconds before a progress display appears (0.5; QUORVEL_PROGRESS_AFTER overrides).
double ProgressDelay();

// --- reports (Report.cpp) -------------------------------------------------
struct ImageReport {
  std::string Path;
  uint64_t Size = 0;
  sim::DescriptorView Descriptor;
  sim::BoardFlashView Board;
  sim::MeImageView Me;
  std::optional<sim::TenGbeView> TenGbe;
  std::vector<SPI_PROTECT_MAP_ENTRY> ProtectMap;
  /// 4 KB blocks the module's start-up rewrote on the board (the report describes the file).
  uint64_t StartupChangedBlocks = 0;
  /// What the ME would make of the file's ME region at boot.
  std::optional<sim::MeRegionVerdict> Verdict;
  int ExitStatus = 0;
};

nlohmann::ordered_json ImageJson(const ImageReport &R);
void PrintImage(std::FILE *Out, const ImageReport &R);

struct UpdateRun {
  std::string FlashPath;
  std::string ImagePath;
  uint64_t FlashSize = 0;
  sim::CallerOptions Caller;
  bool ApWaiting = false;
  sim::HardwareTiming Timing;
  sim::SessionReport Report;
  std::string ResultPath;
  std::vector<std::string> Notes;
  /// The board's regions as the module reads them (for what protect-map entries cover).
  sim::BoardFlashView Board;
  int ExitStatus = 0;
};

nlohmann::ordered_json UpdateJson(const UpdateRun &R);
/// One area of the flash against the expected result (update and campaign reports).
nlohmann::ordered_json AreaJson(const sim::AreaDifference &A);
void PrintUpdate(std::FILE *Out, const UpdateRun &R);
/// The demo's few lines.
void PrintSummary(std::FILE *Out, const UpdateRun &R);

nlohmann::ordered_json ProtectMapJson(const std::vector<SPI_PROTECT_MAP_ENTRY> &Map, uint64_t RomBase,
                              const sim::BoardFlashView &Board);
void PrintProtectMap(std::FILE *Out, const std::vector<SPI_PROTECT_MAP_ENTRY> &Map, uint64_t RomBase,
                     const sim::BoardFlashView &Board);
/// What a protect-map entry covers: a region's name or "factory-default area".
std::string ProtectEntryWhat(const SPI_PROTECT_MAP_ENTRY &E, uint64_t RomBase, const sim::BoardFlashView &Board);
/// A protect-map entry, the same shape in every report.
nlohmann::ordered_json ProtectEntryJson(const SPI_PROTECT_MAP_ENTRY &E, uint64_t RomBase,
                                        const sim::BoardFlashView &Board);
std::string ProgressName(uint64_t Progress);
/// The ME's verdict on its region in one line ("verified on structure only for FTPR (no integrity data)").
std::string VerdictText(const sim::MeRegionVerdict &V);

// --- the flash map (FlashMap.cpp) ----------------------------------------
struct FlashMapInput {
  std::string Title;
  /// A line under the scale (what the marks gather).
  std::string Note;
  uint64_t FlashSize = 0;
  uint64_t RomBase = 0;
  std::vector<sim::BoardFlashView::Region> Regions;
  uint64_t MeBase = 0;
  std::vector<sim::PartitionView> Partitions;
  std::vector<SPI_PROTECT_MAP_ENTRY> ProtectMap;
  /// For an update: per 4 KB block, by the caller and by the module.
  const sim::SessionReport *Update = nullptr;
  /// Per 4 KB block, a mark drawn over its cell: 0 none, K the kind MarkKinds[K - 1].
  struct MarkKind {
    std::string Colour;
    std::string Text;
  };
  std::vector<uint8_t> Marks;
  std::vector<MarkKind> MarkKinds;
};
std::string FlashMapSvg(const FlashMapInput &In);

// --- commands (Command*.cpp) ---------------------------------------------
/// Records the action a (sub)command runs once the arguments are parsed.
using BindAction = std::function<void(CLI::App *, std::function<int()>)>;
void AddImageCommands(CLI::App &App, const BindAction &Bind);
void AddUpdateCommands(CLI::App &App, const BindAction &Bind);
void AddCampaignCommands(CLI::App &App, const BindAction &Bind);
/// The built-in demo (quorvel without arguments).
int RunDemo();

/// A board with the console log attached and Keep off.
std::unique_ptr<sim::SimPlatform> NewBoard();
/// The protect map the module reports on the board (empty without the
/// service or on an error; Status, when given, is GetProtectMap's).
std::vector<SPI_PROTECT_MAP_ENTRY> ProtectMapOf(sim::SimPlatform &Sim, EFI_STATUS *Status = nullptr);

} // namespace quorvel
