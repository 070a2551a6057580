// quorvel update / quorvel protect-map / quorvel demo
#include "Cli.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <SimPlatform.h>

#include <Library/SpsUpdateLib.h>

namespace quorvel {

namespace {

// Runs a simulated board on a flash image and reports what a firmware update, or only the module's
// protect map, does there. Registration binds command-line text to option objects; the run
// functions then check that text, open outputs as temporary files and load the images. The update
// and the demo meet in one board routine, which boots, updates, reboots, commits the files and
// prints the report. The protect-map command only powers on and queries. Usage errors leave by
// exception before the board starts, while write failures are collected so that the report still
// appears and the exit status reflects them.
struct UpdateOptions {
  std::string Flash;
  std::string Image;
  // Numeric options stay as text until RunUpdate parses them, so a bad value is reported with its
  // option name and the original spelling.
  std::string Mode = "2";
  std::string Block = "4K";
  bool WholeRegion = false;
  std::string MaxNotReady;
  bool NoFinishAfterFailure = false;
  std::string EraseMs = "45";
  std::string PageMs = "0.7";
  std::string Out;
  std::string Map;
  bool Json = false;
  bool Quiet = false;
  PolicyOptions Policy;
  FaultOptions Faults;
  LogOptions Log;
};

struct ProtectMapOptions {
  std::string Flash;
  bool Json = false;
  bool Quiet = false;
  PolicyOptions Policy;
  LogOptions Log;
};

// RunDemo passes a default-constructed object, so these defaults are the behaviour without
// arguments: no files written, plain text output, progress on.
struct DemoOptions {
  std::string Map;
  std::string Out;
  bool Json = false;
  bool Quiet = false;
  LogOptions Log;
};

// Accepts a non-negative decimal number that fills the whole text: "0.7" gives 0.7, while "45ms"
// stops at the "m" and is refused. The upper bound of 1e7 also refuses infinity.
double ParseMs(const std::string &Option, const std::string &Text) {
  char *End = nullptr;
  double V = std::strtod(Text.c_str(), &End);
  // Written as !(V >= 0) rather than V < 0 because strtod accepts "nan", and every ordered
  // comparison with NaN is false; the negated form refuses it.
  if (Text.empty() || End == nullptr || *End != '\0' || !(V >= 0) || V > 1e7)
    throw UsageError(Option + ": '" + Text + "' is not a time in milliseconds");
  return V;
}

// The parser keeps references to these four variables and fills them in later, so they must live
// until parsing is over. Both callers pass fields of an object that the bound action shares.
void AddRunOptions(CLI::App &C, std::string &Out, std::string &Map, bool &Json, bool &Quiet) {
  C.add_option("--out", Out, "Write the resulting flash (after the reboot) to RESULT")->type_name("RESULT");
  C.add_option("--map", Map, "Write a picture of the flash (SVG): regions, partitions, protected ranges and which "
                             "4 KB blocks were erased and written, how often and by whom")
      ->type_name("FILE.svg");
  C.add_flag("--json", Json, "Print the report as JSON");
  C.add_flag("-q,--quiet", Quiet, "No progress display");
}

/// Boots on the flash, runs the update, reboots, writes the files, prints the
/// report: the last thing the command does.
int RunOnBoard(UpdateRun &U, const sim::FlashImage *BuiltCurrent, FlashFile *CurrentFile,
               std::vector<uint8_t> NewImage, const LogOptions &LogOpts, const PolicyOptions &Policy,
               const FaultOptions *Faults, OutputFile &ResultFile, OutputFile &MapFile, bool Json, bool Quiet,
               bool Summary = false) {
  // Declared before the board: if something below throws, the board is destroyed first, while the
  // log object its line callback points to still exists.
  ConsoleLog Log(LogOpts, Json);
  auto Board = NewBoard();
  sim::SimPlatform &Sim = *Board;
  Log.Attach(Sim);
  Policy.Apply(Sim);
  // Read back from the board after the policy is applied, so the report shows the value the run
  // really starts with.
  U.ApWaiting = Sim.Policy.Record.ApWaiting != 0;
  if (Faults) Faults->ApplyAtBoot(Sim);

  sim::DescriptorView Descriptor;
  // Exactly one of CurrentFile and BuiltCurrent is set: RunUpdate passes the file, the demo its
  // built image. The other branch dereferences BuiltCurrent without a test.
  if (CurrentFile != nullptr) {
    // The board takes the file's bytes over: it holds the only copy.
    Sim.Flash.Load(std::move(CurrentFile->Bytes), CurrentFile->Descriptor.Components);
    // Swapping with an empty temporary releases whatever storage the vector may still own; clear()
    // would keep the capacity.
    std::vector<uint8_t>().swap(CurrentFile->Bytes);
    Descriptor = CurrentFile->Descriptor;
  } else {
    // The built image was never read through ReadFlashFile, so its descriptor has to be parsed
    // here.
    Sim.Flash.Load(*BuiltCurrent);
    Descriptor = sim::ReadDescriptor(BuiltCurrent->Bytes.data(), BuiltCurrent->Bytes.size());
  }
  U.FlashSize = Sim.Flash.Chip.Size();
  for (const std::string &W : Descriptor.Warnings) U.Notes.push_back("the flash's descriptor: " + W);
  // Must come before NewImage is moved into the shared buffer further down; afterwards there would
  // be no bytes left to parse.
  for (const std::string &W : sim::ReadDescriptor(NewImage.data(), NewImage.size()).Warnings)
    U.Notes.push_back("the new image's descriptor: " + W);
  // The size test guards the index, since a descriptor may list too few regions to have this one.
  if (Descriptor.Regions.size() > SPI_REGION_10GBE && Descriptor.Regions[SPI_REGION_10GBE].InUse &&
      !QUORVEL_10GBE_SUPPORT)
    U.Notes.push_back("the flash has a 10GbE region; its data are not preserved: not built with 10GbE support");

  // With -v and no --json the log goes to standard output, so the progress display is off. With -v
  // and --json the log goes to standard error and the display stays on.
  ProgressDisplay Progress(!Quiet && !(Log.Streaming() && !Json));
  sim::SessionOptions S;
  S.Caller = U.Caller;
  S.Timing = U.Timing;
  if (Faults) {
    // The hooks capture the caller's FaultOptions by pointer, which is valid because Run finishes
    // before this function returns. Without faults, as in the demo, both hooks stay unset.
    S.BeforeUpdate = [Faults](sim::SimPlatform &B) { Faults->ApplyFaults(B); };
    S.Heal = [Faults](sim::SimPlatform &B) { Faults->Heal(B); };
  }
  S.OnProgress = [&Progress](const sim::SessionProgress &P) { Progress.Update(P); };
  const sim::SharedBytes Image = sim::ShareBytes(std::move(NewImage));
  U.Report = sim::UpdateSession(Sim).Run(Image, S);
  Progress.Done();
  // Counterpart of the earlier note for builds without 10GbE support. It waits until after the run
  // because it needs the protect map the caller received.
  if (QUORVEL_10GBE_SUPPORT && Descriptor.Regions.size() > SPI_REGION_10GBE &&
      Descriptor.Regions[SPI_REGION_10GBE].InUse && Descriptor.Regions[SPI_REGION_10GBE].Limit < U.FlashSize) {
    const sim::DescriptorView::Region &G = Descriptor.Regions[SPI_REGION_10GBE];
    const uint64_t Rom = Sim.Flash.RomBase();
    // Protect-map entries are absolute addresses, region bounds are offsets into the flash. If
    // RomBase were 0xFF000000, a region at 0x3000-0x4FFF would match only the entry
    // 0xFF003000-0xFF004FFF; an entry covering just part of the region gives no note.
    for (const SPI_PROTECT_MAP_ENTRY &E : U.Report.Caller.ProtectMap)
      if (E.Base == Rom + G.Base && E.Limit == Rom + G.Limit) {
        // Each mask has one bit per region. Both the read and the write bit must be set, otherwise
        // the note gives missing BIOS access as the reason.
        const bool BiosMay = ((Descriptor.BiosRead >> SPI_REGION_10GBE) & 1) != 0 &&
                             ((Descriptor.BiosWrite >> SPI_REGION_10GBE) & 1) != 0;
        U.Notes.push_back(BiosMay ? "the protect map holds the whole 10GbE region: the module found no board data in "
                                    "it (see the log), so the region is kept as it is"
                                  : "the protect map holds the whole 10GbE region: the BIOS may not read or write it");
        break;
      }
  }

  // A power cut is what the outcome is about: say it first.
  if (U.Report.PowerLost && Faults != nullptr)
    U.Report.Why = "power lost after flash operation " + Faults->PowerCut + " (--power-cut); " + U.Report.Why;
  else if (Faults != nullptr && !Faults->PowerCut.empty())
    U.Notes.push_back("--power-cut " + Faults->PowerCut + ": power was never lost, the update made only " +
                      std::to_string(U.Report.Total.Erases + U.Report.Total.Programs) + " flash operations");
  // Any outcome other than Updated or Refused counts as failed. The status is provisional: a file
  // problem found below replaces it.
  switch (U.Report.What) {
  case sim::SessionReport::Outcome::Updated:
    U.ExitStatus = kExitOk;
    break;
  case sim::SessionReport::Outcome::Refused:
    U.ExitStatus = kExitRefused;
    break;
  default:
    U.ExitStatus = kExitFailed;
  }

  const std::vector<uint8_t> &Result = Sim.Flash.Chip.Bytes();
  // Without a loaded module U.Board keeps its default value. The ToolReading object covers just
  // this block, and its name hides the Quiet parameter there.
  if (Sim.ModuleLoaded()) {
    sim::ToolReading Quiet(Sim);
    U.Board = sim::DescribeBoardFlash(Sim);
  }
  std::vector<std::string> IoProblems;
  // A failed write is added to IoProblems instead of thrown, so the map, the log and the report
  // are still produced.
  CommitInto(IoProblems, ResultFile, Result.data(), Result.size());
  // Tested before the map is written, so a later map failure does not hide a result that was
  // saved. The path test is needed because CommitInto does nothing, and reports nothing, when
  // --out was not given.
  if (IoProblems.empty() && ResultFile.Path() != "") U.ResultPath = ResultFile.Path();
  if (MapFile) {
    FlashMapInput M;
    M.Title = "quorvel update " + U.FlashPath + " with " + U.ImagePath + ": " + sim::OutcomeName(U.Report.What);
    M.FlashSize = Result.size();
    M.RomBase = Sim.Flash.RomBase();
    if (Sim.ModuleLoaded()) {
      sim::ToolReading Quiet(Sim);
      M.Regions = U.Board.Regions;
      sim::MeImageView Me = sim::DescribeMeImage(Sim, Result.data(), Result.size());
      // If the ME image cannot be interpreted, the map is still drawn, just without the ME base
      // and partitions.
      if (Me.Usable()) {
        M.MeBase = Me.MeBase;
        M.Partitions = Me.Partitions;
      }
    }
    M.ProtectMap = U.Report.Caller.ProtectMap;
    M.Update = &U.Report;
    std::string Svg = FlashMapSvg(M);
    CommitInto(IoProblems, MapFile, Svg.data(), Svg.size());
  }
  // Closing commits the log file, which can fail like the other outputs. It has to happen before
  // the exit status is settled and printed in the report.
  try {
    Log.Close();
  } catch (const IoError &E) {
    IoProblems.push_back(E.what());
  }
  // A file problem outranks the update's own outcome: even a successful update ends with kExitIo.
  if (!IoProblems.empty()) U.ExitStatus = kExitIo;
  if (Json) std::printf("%s\n", UpdateJson(U).dump(2).c_str());
  else if (Summary) PrintSummary(stdout, U);
  else PrintUpdate(stdout, U);
  // The command ends with this report: the board (its flash) and the image
  // go back with the process.
  KeepUntilExit(std::move(Board));
  KeepUntilExit(Image);
  return ReportIoProblems(IoProblems, U.ExitStatus);
}

int RunUpdate(UpdateOptions &O) {
  // Every value and file is checked before anything is written.
  UpdateRun U;
  U.FlashPath = O.Flash;
  U.ImagePath = O.Image;
  // Compares the text itself, so only these three spellings pass; "02" is refused.
  if (O.Mode != "0" && O.Mode != "1" && O.Mode != "2") throw UsageError("--mode: '" + O.Mode + "' is not 0, 1 or 2");
  U.Caller.Mode = ParseNumber("--mode", O.Mode, 2);
  U.Caller.BlockSize = ParseSize("--block", O.Block);
  // The lower bound is needed because 0 is also a multiple of 0x1000. A size of 0x1800 leaves
  // 0x800 and is refused. The upper limit is checked in ReadFlashPair, once the flash size is
  // known.
  if (U.Caller.BlockSize < 0x1000 || U.Caller.BlockSize % 0x1000 != 0)
    throw UsageError("--block: " + O.Block + " is not a multiple of 4 KB");
  U.Caller.SkipFactoryDefault = !O.WholeRegion;
  U.Caller.FinishAfterFailure = !O.NoFinishAfterFailure;
  // An empty string means the option was not given, and the caller's default limit stays in force.
  if (!O.MaxNotReady.empty()) {
    U.Caller.MaxNotReady = ParseNumber("--max-not-ready", O.MaxNotReady);
    if (U.Caller.MaxNotReady == 0) throw UsageError("--max-not-ready: N counts from 1");
  }
  U.Timing.EraseMsPer4K = ParseMs("--erase-ms", O.EraseMs);
  U.Timing.ProgramMsPerPage = ParseMs("--page-ms", O.PageMs);
  O.Policy.Check();
  O.Faults.Prepare();
  O.Log.Check();
  // Compares files by identity, not spelling, so a symbolic link to the --flash file is refused as
  // --out. Otherwise committing one file could replace an input or another output.
  CheckDistinct({{"--flash", O.Flash}, {"--image", O.Image}},
                {{"--out", O.Out}, {"--map", O.Map}, {"--log", O.Log.File}});
  // Opening creates a temporary file beside the target, so an unwritable folder is noticed before
  // the run. If reading the images then throws, the destructor removes the temporary file and an
  // existing target stays untouched.
  OutputFile ResultFile = O.Out.empty() ? OutputFile() : OutputFile("--out", O.Out);
  OutputFile MapFile = O.Map.empty() ? OutputFile() : OutputFile("--map", O.Map);

  FlashPair Files = ReadFlashPair(O.Flash, O.Image, U.Caller.BlockSize);
  FlashFile &Current = Files.Current, &New = Files.New;
  // Current goes by pointer so that RunOnBoard can empty it, leaving the board with the only copy
  // of the flash.
  return RunOnBoard(U, nullptr, &Current, std::move(New.Bytes), O.Log, O.Policy, &O.Faults, ResultFile, MapFile, O.Json,
                    O.Quiet);
}

int RunProtectMap(ProtectMapOptions &O) {
  O.Policy.Check();
  O.Log.Check();
  CheckDistinct({{"--flash", O.Flash}}, {{"--log", O.Log.File}});
  FlashFile F = ReadFlashFile("--flash", O.Flash);
  ConsoleLog Log(O.Log, O.Json);
  auto Board = NewBoard();
  sim::SimPlatform &Sim = *Board;
  Log.Attach(Sim);
  O.Policy.Apply(Sim);
  Sim.Flash.Load(std::move(F.Bytes), F.Descriptor.Components);
  std::vector<uint8_t>().swap(F.Bytes);
  // The service and its map exist only after power-on, so this precedes both queries. The entry
  // status is reported but does not by itself make the command fail.
  EFI_STATUS Entry = Sim.PowerOn();
  SMM_QUORVEL_SUPPORT_PROTOCOL *Service = Sim.QuorvelProtocol();
  // Starts as an error, so the command counts as failed unless ProtectMapOf stores a success
  // status.
  EFI_STATUS Status = EFI_NOT_FOUND;
  std::vector<SPI_PROTECT_MAP_ENTRY> Map = ProtectMapOf(Sim, &Status);
  sim::BoardFlashView B;
  if (Sim.ModuleLoaded()) {
    sim::ToolReading Quiet(Sim);
    B = sim::DescribeBoardFlash(Sim);
  }
  std::vector<std::string> IoProblems;
  try {
    // Closed before Exit is computed, so the exitStatus in the JSON already accounts for a log
    // that could not be written.
    Log.Close();
  } catch (const IoError &E) {
    IoProblems.push_back(E.what());
  }
  const uint64_t RomBase = Sim.Flash.RomBase();
  const bool Failed = Service == nullptr || EFI_ERROR(Status);
  const std::string Problem = "the module reports no protect map on " + O.Flash + " (entry " +
                              host::StatusName(Entry) + ", " +
                              (Service == nullptr ? std::string("update service not installed")
                                                  : "GetProtectMap " + host::StatusName(Status)) + ")";
  const int Exit = !IoProblems.empty() ? kExitIo : Failed ? kExitFailed : kExitOk;
  if (O.Json) {
    nlohmann::ordered_json J = {{"file", O.Flash}, {"exitStatus", Exit}};
    J.update(ProtectMapJson(Map, RomBase, B));
    J["entryStatus"] = host::StatusName(Entry);
    J["problem"] = Failed ? nlohmann::ordered_json(Problem) : nlohmann::ordered_json(nullptr);
    // Null tells a reader that no map was obtained, which an empty list would not. It is set after
    // the merge so that it has the last word.
    if (Failed) J["protectMap"] = nullptr;
    std::printf("%s\n", J.dump(2).c_str());
  } else if (!Failed) {
    PrintProtectMap(stdout, Map, RomBase, B);
  }
  // Goes to standard error in both output forms; in text form a failure prints nothing on standard
  // output.
  if (Failed) std::fprintf(stderr, "quorvel: protect-map: %s\n", Problem.c_str());
  return ReportIoProblems(IoProblems, Exit);
}

int RunDemoWith(const DemoOptions &O) {
  O.Log.Check();
  CheckDistinct({}, {{"--out", O.Out}, {"--map", O.Map}, {"--log", O.Log.File}});
  OutputFile ResultFile = O.Out.empty() ? OutputFile() : OutputFile("--out", O.Out);
  OutputFile MapFile = O.Map.empty() ? OutputFile() : OutputFile("--map", O.Map);
  // A 16 MB flash with SPS 4.1.4.339 and a newer image, 4.2.0.100, that
  // differs in every byte of its images.
  sim::ImageParams P;
  // Built before P is changed below. The second build reuses P, so the two images differ only in
  // the versions and the content seed.
  const sim::FlashImage Current = sim::ImageBuilder::Build(P);
  P.RecoveryVersion = P.Opr1Version = P.Opr2Version = sim::MeVersion(4, 2, 0, 100);
  P.ContentSeed = 2;
  std::vector<uint8_t> New = sim::ImageBuilder::Build(P).Bytes;

  UpdateRun U;
  // These descriptions stand in for file paths in the report and in the map's title.
  U.FlashPath = "built-in 16 MB flash with SPS 4.1.4.339";
  U.ImagePath = "built-in image with SPS 4.2.0.100";
  U.Caller.Mode = 2;
  // 64 KB per Update range, that is sixteen 4 KB blocks; a full 16 MB flash would make 256 such
  // ranges.
  U.Caller.BlockSize = 0x10000;
  U.Caller.SkipFactoryDefault = false;  // the first ME-region range is the region's base: whole-region update
  PolicyOptions Policy;
  Policy.ApWaiting = true;
  // Text around the report is left out with --json, so that standard output holds a single JSON
  // document.
  if (!O.Json) std::printf("quorvel demo: a mode-2 whole-region ME update with ApWaiting on, on the simulated board\n");
  int Status =
      RunOnBoard(U, &Current, nullptr, std::move(New), O.Log, Policy, nullptr, ResultFile, MapFile, O.Json, O.Quiet, true);
  if (!O.Json)
    std::printf("\nTry it on your own images:\n"
                "  quorvel image make -o current.bin\n"
                "  quorvel image make -o new.bin --fw-version 4.2.0.100 --seed 2\n"
                "  quorvel update --flash current.bin --image new.bin --ap-waiting --out result.bin\n");
  return Status;
}

} // namespace

int RunDemo() { return RunDemoWith(DemoOptions{}); }

void AddUpdateCommands(CLI::App &App, const BindAction &Bind) {
  // The parser holds references to this object's fields and the action runs after this function
  // has returned. The lambda given to Bind shares ownership and keeps the fields alive; the other
  // two commands work the same way.
  auto U = std::make_shared<UpdateOptions>();
  CLI::App *C = App.add_subcommand(
      "update", "Boot the simulated board on CURRENT, run the platform's flash-update caller with NEW, reboot, and "
                "report: outcome, versions before and after, the module's final Progress, ranges written and "
                "skipped by the caller and by the module, Update calls and EFI_NOT_READY answers, flash bytes "
                "erased and programmed, and the time the work would take on hardware with the longest SMI");
  C->add_option("--flash", U->Flash, "The board's flash image")->required()->type_name("CURRENT");
  C->add_option("--image", U->Image, "The new flash image the caller hands over (same size)")
      ->required()
      ->type_name("NEW");
  const char *G = "Caller";
  C->add_option("--mode", U->Mode, "SetUpgradeMode argument: 2 the module writes the ME region, 0 or 1 the caller "
                                   "does (default 2)")
      ->type_name("0|1|2")
      ->group(G);
  C->add_option("--block", U->Block, "Bytes per Update range, a multiple of 4 KB (default 4K; larger ranges that straddle a protect-map boundary are skipped whole)")
      ->type_name("SIZE")
      ->group(G);
  C->add_flag("--whole-region", U->WholeRegion,
              "The caller writes the factory-default area too (it skips only the other protect-map entries), so "
              "the first ME-region Update starts at the region's base and mode 2 rewrites the whole ME region; "
              "without it the caller skips the whole protect map and mode 2 updates the operational region")
      ->group(G);
  C->add_option("--max-not-ready", U->MaxNotReady, "Give up on a range after N EFI_NOT_READY answers in a row")
      ->type_name("N")
      ->group(G);
  C->add_flag("--no-finish-after-failure", U->NoFinishAfterFailure, "Do not call Finish when a range failed")
      ->group(G);
  const char *T = "Hardware time estimate";
  C->add_option("--erase-ms", U->EraseMs, "Milliseconds per 4 KB erase (default 45)")->type_name("MS")->group(T);
  C->add_option("--page-ms", U->PageMs, "Milliseconds per 256-byte page program (default 0.7)")
      ->type_name("MS")
      ->group(T);
  AddRunOptions(*C, U->Out, U->Map, U->Json, U->Quiet);
  U->Policy.Register(*C);
  U->Faults.Register(*C);
  U->Log.Register(*C);
  C->footer(std::string("The faults are injected after start-up, right before the caller runs (--faults-at-boot: "
                        "before the first power-on); the reboot after the update runs with them cleared and every "
                        "protocol present, the ME keeping its --me-set configuration.\n"
                        "The hardware time is the simulated time of the ME's waits plus the flash work: erases x "
                        "--erase-ms + programmed bytes / 256 x --page-ms.\n\n"
                        "Example: quorvel update --flash current.bin --image new.bin --ap-waiting --out result.bin\n\n") +
            ExitStatusHelp("update"));
  Bind(C, [U] { return RunUpdate(*U); });

  auto M = std::make_shared<ProtectMapOptions>();
  CLI::App *P = App.add_subcommand("protect-map", "Boot the simulated board on a flash and print the protect map "
                                                  "the module reports: the ranges a flash-update caller must not "
                                                  "write");
  P->add_option("--flash", M->Flash, "The board's flash image")->required()->type_name("FILE");
  P->add_flag("--json", M->Json, "Print JSON");
  M->Policy.Register(*P);
  M->Log.Register(*P);
  P->add_flag("-q,--quiet", M->Quiet, "No progress display (protect-map shows none; accepted as by every command)");
  P->footer(ExitStatusHelp("protect-map"));
  Bind(P, [M] { return RunProtectMap(*M); });

  auto D = std::make_shared<DemoOptions>();
  CLI::App *Demo = App.add_subcommand("demo", "The built-in demo (also what quorvel runs without arguments): builds "
                                              "a sample flash and a newer image in memory and runs a mode-2 "
                                              "whole-region update with ApWaiting on");
  AddRunOptions(*Demo, D->Out, D->Map, D->Json, D->Quiet);
  D->Log.Register(*Demo);
  Demo->footer(ExitStatusHelp("demo"));
  Bind(Demo, [D] { return RunDemoWith(*D); });
}

} // namespace quorvel
