// quorvel campaign: the subcommands and their options (Sim/Campaigns/FaultCampaign.h).
#include "CampaignCommand.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace quorvel {

// Adds "campaign" and, nested in it, "campaign merge". Each command has its own options object,
// which CLI11 fills while parsing and the bound action then reads. No validators are attached
// here, so beyond conversion to the field's type the values reach RunCampaign and RunMerge
// unchecked.
void AddCampaignCommands(CLI::App &App, const BindAction &Bind) {
  using namespace campaign;
  // Parsing happens after this function has returned, while CLI11 still holds references to the
  // fields. Shared ownership solves this: the action bound at the end captures O by value and
  // keeps the object alive as long as the action exists.
  auto O = std::make_shared<CampaignCommandOptions>();
  CLI::App *C = App.add_subcommand(
      "campaign", "Fault campaign (power loss by default): for every flash operation N of the update of CURRENT "
                  "with NEW (every erase and program the module or the caller makes), cut power after operation N, "
                  "reboot the simulated board on what the flash then holds, run a fresh complete update with the "
                  "same inputs and classify the point: recovered (that attempt reaches the new image), late (a "
                  "further one does), stuck (the ME answers but no attempt gets there) or bricked (the ME boots "
                  "nothing). --fault picks other faults; every attempt is also checked for the properties an "
                  "update must keep");
  // Merge has --flash, --map, --json and --quiet in common with its parent command. A separate
  // object keeps the two sets of values apart.
  auto M = std::make_shared<MergeOptions>();
  CLI::App *Merge = C->add_subcommand("merge", "Print the tables of the shards' JSON reports (--shard K/N --json) "
                                               "as one run over all their points");
  // A name without dashes makes this a positional argument, and required() makes CLI11 reject a
  // merge without reports. The empty type name keeps a type label out of the help.
  Merge->add_option("REPORT", M->Files, "The shards' --json reports, A.json B.json ...")->required()->type_name("");
  Merge->add_option("--flash", M->Flash, "The board's flash for --map (default: the path in the reports)")
      ->type_name("CURRENT");
  Merge->add_option("--map", M->Map, "Write the picture of the flash (SVG) of all the shards")->type_name("FILE.svg");
  Merge->add_flag("--json", M->Json, "Print the merged tables as JSON");
  Merge->add_flag("-q,--quiet", M->Quiet, "No progress display (a merge shows none; accepted as by every command)");
  Merge->footer(std::string("Example: quorvel campaign merge s1.json s2.json s3.json s4.json --map all.svg\n\n") +
                ExitStatusHelp("campaign merge"));
  // The lambda must capture M by value: it owns the options from here on, and a reference would
  // dangle once this function returns.
  Bind(Merge, [M] { return RunMerge(*M); });

  // Only the help text says that --flash and --image are required. Marking them with required()
  // would break "campaign merge", because CLI11 also checks a parent command's required options
  // when its subcommand is used.
  C->add_option("--flash", O->Flash, "The board's flash image (required)")->type_name("CURRENT");
  C->add_option("--image", O->Image, "The new flash image, same size (required)")->type_name("NEW");
  // The heading under which the help lists the options that set ->group(G). Options without it,
  // such as --flash, --map and --json, stay in CLI11's default group.
  const char *G = "Campaign";
  C->add_option("--fault", O->Fault, "power-loss (default): power cut after flash operation N; flash-error: call N "
                                     "of the firmware-block service fails (and its retries at that address, until "
                                     "the reboot); me: MKHI exchange N gets no answer, a refusal or a wrong header; "
                                     "double-cut: power cut after operation N, then after operation M of the first "
                                     "recovery attempt")
      ->type_name("KIND")
      ->group(G);
  C->add_option("--status", O->Status, "The status of a failing firmware-block call (flash-error; default "
                                       "DEVICE_ERROR)")
      ->type_name("STATUS")
      ->group(G);
  C->add_option("--shard", O->Shard, "Run only the K-th of N disjoint sets of the selected points (merge the "
                                     "shards' --json reports with 'campaign merge')")
      ->type_name("K/N")
      ->group(G);
  C->add_option("--mode", O->Modes, "SetUpgradeMode argument, or a list: 2 the module writes, 0 or 1 the caller "
                                    "writes (default 2)")
      ->type_name("0|1|2[,...]")
      ->group(G);
  C->add_option("--scope", O->Scopes, "whole: the caller starts at the ME region's base (mode 2 rewrites the whole "
                                      "region); operational: it skips the factory-default area (mode 2 rewrites the "
                                      "operational region); or both, comma-separated (default whole)")
      ->type_name("whole|operational[,...]")
      ->group(G);
  C->add_flag("--torn", O->Torn, "The cut operation is torn half-way (half the bytes programmed, half the block "
                                 "erased) instead of completing")
      ->group(G);
  C->add_option("--block", O->Block, "Bytes per Update range, a multiple of 4 KB (default 4K)")
      ->type_name("SIZE")
      ->group(G);
  C->add_option("--jobs", O->Jobs, "Worker processes (default: the cores online); 0 runs every point in one "
                                   "process from a fresh board")
      ->type_name("N")
      ->group(G);
  C->add_option("--cuts", O->Cuts, "Only these points: operation (call, exchange) numbers and ranges, 1-100,250,300-")
      ->type_name("LIST")
      ->group(G);
  C->add_option("--every", O->Every, "Only every Nth point (from the first of --cuts); double-cut: also every Nth "
                                     "operation of the recovery")
      ->type_name("N")
      ->group(G);
  C->add_option("--further-attempts", O->FurtherAttempts,
                "Attempts after a second one that fails, to tell stuck from late (default 2; they stop once an "
                "attempt leaves the flash unchanged)")
      ->type_name("N")
      ->group(G);
  C->add_option("--map", O->Map, "Write a picture of the flash (SVG) marking the blocks where a cut did not recover")
      ->type_name("FILE.svg");
  C->add_option("--log", O->Log, "Write the module's debug log of every attempt to FILE, each attempt after a line "
                                 "starting with '# ' (with --jobs 0)")
      ->type_name("FILE");
  C->add_flag("--json", O->Json, "Print the tables as JSON");
  C->add_flag("-q,--quiet", O->Quiet, "No progress display");
  // Adds the same policy options that PolicyOptions defines for any command, under their own
  // heading. They are bound to O->Policy, so the shared ownership of O covers them too. Merge does
  // not get them.
  O->Policy.Register(*C);
  // The exit status section is generated for the command named in the argument, as for merge
  // above, so the name passed has to match the command.
  C->footer(std::string("The rules: the nonce never in the debug output, no flash cycle refused, no write over "
                        "unerased flash, no pool leak.\n\n"
                        "Example: quorvel campaign --flash current.bin --image new.bin --mode 2,0 --scope "
                        "whole,operational --jobs 2\n"
                        "Sharded: quorvel campaign ... --shard 1/4 --json > s1.json (and 2/4 ...); quorvel campaign "
                        "merge s1.json s2.json s3.json s4.json\n\n") +
            ExitStatusHelp("campaign"));
  // Binding O by value here is what keeps every reference registered above valid after the return.
  Bind(C, [O] { return RunCampaign(*O); });
}

} // namespace quorvel
