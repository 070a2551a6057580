// quorvel: build, inspect and update flash images on the simulated board.
#include "Cli.h"

#include <CLI/CLI.hpp>

#include <SimPlatform.h>

#include <cerrno>
#include <cstring>

namespace quorvel {

// Runs the command line and turns its outcome into a process exit status. The parser is filled
// with commands that each bind an action; after a successful parse one bound action runs, and its
// return value travels back through main. A parse error is reworded and reported on the spot,
// while an exception from an action passes up to main, which maps its type to a status. Two
// helpers outside the anonymous namespace serve the simulated board: one makes it and hands over
// ownership, the other reads its protect map.
std::unique_ptr<sim::SimPlatform> NewBoard() {
  auto Board = std::make_unique<sim::SimPlatform>();
  Board->Machine.Log.Keep = false;
  Board->Machine.Log.Mask = 0;
  return Board;
}

// An empty result can mean no protocol, a failed call or a map with no entries; only Status tells
// them apart. It starts as EFI_NOT_FOUND, which stands if the board offers no protocol, and
// otherwise holds the result of the last call made.
std::vector<SPI_PROTECT_MAP_ENTRY> ProtectMapOf(sim::SimPlatform &Sim, EFI_STATUS *Status) {
  std::vector<SPI_PROTECT_MAP_ENTRY> Map;
  EFI_STATUS S = EFI_NOT_FOUND;
  if (SMM_QUORVEL_SUPPORT_PROTOCOL *Service = Sim.QuorvelProtocol()) {
    UINT64 Count = 0;
    // With no buffer this call only asks for the count, which sizes the vector for the second
    // call.
    S = Service->GetProtectMap(Service, nullptr, &Count);
    if (!EFI_ERROR(S) && Count > 0) {
      Map.resize(Count);
      S = Service->GetProtectMap(Service, Map.data(), &Count);
      // The vector already holds Count value-initialized entries, so a failed fill must drop them
      // or callers would take them for a real map.
      if (EFI_ERROR(S)) Map.clear();
    }
  }
  if (Status != nullptr) *Status = S;
  return Map;
}

namespace {

/// The command the arguments reached ("update", "campaign merge"; empty for
/// the top level), for the error line to point at its own help.
std::string CommandReached(CLI::App &App) {
  std::string Path;
  // Without a filter, get_subcommands() gives the subcommands that were parsed, so this walks down
  // the path taken: "campaign" first, then "campaign merge".
  for (CLI::App *Cur = &App;;) {
    std::vector<CLI::App *> Subs = Cur->get_subcommands();
    if (Subs.empty()) break;
    Cur = Subs.front();
    Path += (Path.empty() ? "" : " ") + Cur->get_name();
  }
  return Path;
}

/// The parser's complaint in the command's own words.
std::string UsageText(CLI::App &App, const CLI::ParseError &E) {
  // An unknown option is the first thing to say: "update -f" lacks no
  // --flash, it misspells it.
  std::vector<std::string> Left;
  // Leftovers are gathered from the top level down, since each level keeps its own.
  for (CLI::App *Cur = &App;;) {
    for (const std::string &A : Cur->remaining()) Left.push_back(A);
    std::vector<CLI::App *> Subs = Cur->get_subcommands();
    if (Subs.empty()) break;
    Cur = Subs.front();
  }
  // Options win over plain words whatever their order: for "foo -f" the answer names -f. A lone
  // "-" is not taken for an option.
  for (const std::string &A : Left)
    if (A.size() > 1 && A[0] == '-') return "unknown option '" + A + "'";
  if (!Left.empty()) return "unexpected argument '" + Left.front() + "'";
  std::string Text = E.what();
  const std::string Twice = ": At Most 1 required but received ";
  // "--flash: At Most 1 required but received 2" becomes "--flash is given more than once".
  if (size_t At = Text.find(Twice); At != std::string::npos) return Text.substr(0, At) + " is given more than once";
  const std::string Needs = " required ";
  // "--flash: 1 required FILE missing" becomes "--flash needs a value". The size test keeps Size -
  // 8 from wrapping below zero on a short text.
  if (size_t At = Text.find(": 1" + Needs); At != std::string::npos && Text.size() > 8 &&
      Text.compare(Text.size() - 8, 8, " missing") == 0)
    return Text.substr(0, At) + " needs a value";
  if (Text == "A subcommand is required") return "a command is required";
  const std::string Extra = "The following argument was not expected: ";
  if (Text.rfind(Extra, 0) == 0) return "unexpected argument '" + Text.substr(Extra.size()) + "'";
  const std::string Extras = "The following arguments were not expected: ";
  if (Text.rfind(Extras, 0) == 0) return "unexpected arguments " + Text.substr(Extras.size());
  // A text that matches no pattern passes through unchanged, so different parser wording costs
  // only the friendlier phrase.
  return Text;
}

int Main(int Argc, char **Argv) {
  if (Argc == 1) return RunDemo();

  CLI::App App{"quorvel: try an ME firmware update on your own flash image before you put it on a machine.\n"
               "The QuorvelSmm module runs on a simulated board (SPI flash and controller, firmware-block service, "
               "ME, CMOS, policy) driven by the platform's flash-update caller.\n"
               "Without arguments quorvel runs its built-in demo.",
               "quorvel"};
  // Zero commands is allowed here, so a parse can succeed without one; the message at the end of
  // this function covers that case.
  App.require_subcommand(0, 1);
  App.footer(std::string("Commands:\n"
                         "  quorvel image make -o FILE [layout options]\n"
                         "  quorvel image inspect FILE [--json] [--map FILE.svg]\n"
                         "  quorvel protect-map --flash FILE [policy options]\n"
                         "  quorvel update --flash CURRENT --image NEW [--mode 0|1|2] [--ap-waiting] [...]\n"
                         "  quorvel campaign --flash CURRENT --image NEW [--mode ...] [--torn] [--jobs N] [--map FILE.svg]\n"
                         "  quorvel demo\n"
                         "Run 'quorvel COMMAND --help' for each command's options.\n\n") +
             kExitStatusHelp);
  App.set_version_flag("--version", "quorvel 1.0 (QuorvelSmm on the simulated board)");

  std::vector<std::pair<CLI::App *, std::function<int()>>> Actions;
  // Binding only records the action. It runs after parsing, outside the try block below, so its
  // exceptions reach main.
  BindAction Bind = [&](CLI::App *Command, std::function<int()> Action) {
    Actions.emplace_back(Command, std::move(Action));
  };
  AddImageCommands(App, Bind);
  AddUpdateCommands(App, Bind);
  AddCampaignCommands(App, Bind);

  // The help and version requests derive from ParseError, so their handlers must come first or
  // they would be reported as usage errors.
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForAllHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForVersion &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    const std::string Command = CommandReached(App);
    const std::string Quorvel = Command.empty() ? "quorvel" : "quorvel " + Command;
    std::fprintf(stderr, "%s: %s (see %s --help)\n", Quorvel.c_str(), UsageText(App, E).c_str(), Quorvel.c_str());
    return kExitUsage;
  }
  // A parent command counts as parsed along with its subcommand, so if both have actions, the one
  // bound first runs.
  for (auto &[Command, Action] : Actions)
    if (Command->parsed()) return Action();
  std::fprintf(stderr, "quorvel: no command given (see quorvel --help)\n");
  return kExitUsage;
}

} // namespace
} // namespace quorvel

int main(int Argc, char **Argv) {
  try {
    // The status is held until standard output is flushed, because buffered text may fail only
    // then; such a failure replaces whatever the command returned.
    int Status = quorvel::Main(Argc, Argv);
    // A report that did not reach standard output (a full disk behind a
    // redirection) is an I/O failure like any other file's.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      std::fprintf(stderr, "quorvel: cannot write standard output: %s\n", std::strerror(errno));
      return quorvel::kExitIo;
    }
    return Status;
  } catch (const quorvel::UsageError &E) {
    std::fprintf(stderr, "quorvel: %s\n", E.what());
    return quorvel::kExitUsage;
  } catch (const quorvel::IoError &E) {
    std::fprintf(stderr, "quorvel: %s\n", E.what());
    return quorvel::kExitIo;
  } catch (const std::exception &E) {
    std::fprintf(stderr, "quorvel: internal error: %s\n", E.what());
    return quorvel::kExitInternal;
  }
}
