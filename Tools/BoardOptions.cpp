// Options that set up the simulated board: the platform policy record, the
// ME's configuration and every fault the models can inject.
#include "Cli.h"

#include <CLI/CLI.hpp>

#include <MeFirmware.h>
#include <SimPlatform.h>

namespace quorvel {

namespace {

/// Adds a one-value option that may be given several times.
CLI::Option *AddRepeated(CLI::App &App, const std::string &Name, std::vector<std::string> &Into,
                         const std::string &Help, const std::string &Type) {
  // A vector option in CLI11 can swallow several following arguments; expected(1) stops that, so
  // each occurrence takes one value, and TakeAll keeps the values of all occurrences in the order
  // given.
  return App.add_option(Name, Into, Help)
      ->type_name(Type)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("Faults");
}

// Compares the whole text, case included, with a fixed table. Option serves only the error
// message. Text that matches no entry, such as an empty string, throws, so a caller that gets a
// result holds a real command.
sim::MkhiCommand ParseCommand(const std::string &Option, const std::string &Text) {
  // A new command needs an entry here, and also its name in the error text below and in the
  // --me-refuse help, which are written out by hand.
  struct Name {
    const char *Text;
    sim::MkhiCommand Command;
  } const Names[] = {{"fw-version", sim::MkhiCommand::GetFwVersion},
                     {"enable", sim::MkhiCommand::HmrfpoEnable},
                     {"lock", sim::MkhiCommand::HmrfpoLock},
                     {"get-status", sim::MkhiCommand::HmrfpoGetStatus},
                     {"me-reset", sim::MkhiCommand::HmrfpoMeReset}};
  for (const Name &N : Names)
    if (Text == N.Text) return N.Command;
  throw UsageError(Option + ": '" + Text + "' is not an ME request (fw-version, enable, lock, get-status, me-reset)");
}

/// TIMES: a count of requests, or "always".
int ParseTimes(const std::string &Option, const std::string &Text) {
  // An absent TIMES field reaches this function as an empty string, so it means the same as
  // "always". The result for both is -1; the --flash-fail code in Prepare tests for a negative
  // count to tell this case apart.
  if (Text.empty() || Text == "always") return -1;
  // The bound of 1000000 keeps the cast to int below from overflowing.
  uint64_t N = ParseNumber(Option, Text, 1000000);
  if (N == 0) throw UsageError(Option + ": a count of 0 injects nothing");
  return static_cast<int>(N);
}

// Takes the lower-case spellings only: "On" or an empty string throws instead of quietly counting
// as off.
bool ParseBool(const std::string &Option, const std::string &Text) {
  if (Text == "1" || Text == "true" || Text == "on" || Text == "yes") return true;
  if (Text == "0" || Text == "false" || Text == "off" || Text == "no") return false;
  throw UsageError(Option + ": '" + Text + "' is not on or off");
}

/// The ME's configuration knobs, by name: a number up to Max, or on/off (Max 1).
struct MeKnob {
  const char *Name;
  const char *Help;
  // Also decides how the value is read: 1 makes the knob a switch. A numeric knob with a maximum
  // of 1 would therefore take on/off words and not go through ParseNumber.
  uint64_t Max;
  // Gets the target firmware as an argument, so one shared table serves any number of boards. The
  // uint64_t parameter gives knobs with different field types a common signature.
  std::function<void(sim::MeFirmware &, uint64_t)> Set;

  // Turns the text into the number that Set expects; a switch gives 0 or 1. Option is the name
  // shown in the error message.
  uint64_t Parse(const std::string &Option, const std::string &Value) const {
    return Max == 1 ? (ParseBool(Option, Value) ? 1 : 0) : ParseNumber(Option, Value, Max);
  }
};

// T is deduced from the member pointer, so the setter casts to the field's own type. Max has to
// fit in T, because the cast would cut off larger values without an error.
template <typename T> MeKnob Number(const char *Name, const char *Help, T sim::MeFirmware::*Field, uint64_t Max) {
  return {Name, Help, Max, [Field](sim::MeFirmware &Me, uint64_t V) { Me.*Field = static_cast<T>(V); }};
}

// Fixes Max at 1, which makes Parse read the value as a switch.
MeKnob Flag(const char *Name, const char *Help, bool sim::MeFirmware::*Field) {
  return {Name, Help, 1, [Field](sim::MeFirmware &Me, uint64_t V) { Me.*Field = V != 0; }};
}

// The one table behind both the help text and the --me-set lookup, so a knob added here appears in
// both.
const std::vector<MeKnob> &MeKnobs() {
  using Me = sim::MeFirmware;
  // Built on the first call and kept until the program ends. Being const, it never reallocates, so
  // pointers to its entries, such as the one Prepare takes, stay valid.
  static const std::vector<MeKnob> Knobs = {
      Number("operating-mode", "MEFS1 operating mode (15 SPS)", &Me::OperatingMode, 15),
      Number("error-code", "MEFS1 error code", &Me::ErrorCode, 15),
      Number("operating-state", "MEFS1 operating state", &Me::OperatingState, 7),
      Flag("manufacturing-mode", "MEFS1 manufacturing mode", &Me::ManufacturingMode),
      Flag("fpt-bad", "MEFS1 FPT bad (a previous update was interrupted)", &Me::FptBad),
      Flag("recovery-bup-load-fault", "MEFS2 recovery boot-loader load fault", &Me::RecoveryBupLoadFault),
      Flag("update-in-progress", "MEFS1 update in progress", &Me::UpdateInProgress),
      Flag("fdr-verification", "MEFS2 FDR verification status", &Me::FdrVerificationStatus),
      Number("recovery-cause", "MEFS2 recovery cause (shown in recovery)", &Me::RecoveryCause, 7),
      Flag("boot-in-recovery", "the ME comes up in recovery", &Me::BootInRecovery),
      Flag("init-completes", "off: the ME never finishes initialising", &Me::InitCompletes),
      Flag("use-flash-verdict", "off: the ME ignores the flash and uses its configured verdict",
           &Me::UseFlashVerdict),
      Flag("lock-verifies", "verdict of HMRFPO_LOCK when the flash gives none", &Me::LockVerifies),
      Number("factory-default-base", "factory-default base the ME reports from the flash (the table gives 0)",
             &Me::FlashFactoryDefaultBase, UINT32_MAX),
      Number("lock-refused-result", "Result byte of a refused HMRFPO_LOCK", &Me::LockRefusedResult, 255),
      Number("wrong-nonce-result", "Result byte for a wrong nonce", &Me::WrongNonceResult, 255),
      Flag("state-frozen", "the ME's state never changes", &Me::StateFrozen),
      Flag("needs-visible-heci1", "HECI fails while HECI1 is hidden", &Me::NeedsVisibleHeci1),
      Number("enable-delay-us", "HMRFPO_ENABLE to region open", &Me::EnableDelayUs, UINT64_MAX),
      Number("lock-delay-us", "HMRFPO_LOCK to normal state", &Me::LockDelayUs, UINT64_MAX),
      Number("reset-init-us", "HMRFPO_MERESET to initialised", &Me::ResetInitUs, UINT64_MAX),
      Number("reset-recovery-us", "time in recovery after a reset", &Me::ResetRecoveryUs, UINT64_MAX),
      Number("reply-latency-us", "time an answer takes", &Me::ReplyLatencyUs, UINT64_MAX),
      Number("receive-timeout-us", "a blocking receive gives up after", &Me::ReceiveTimeoutUs, UINT64_MAX),
  };
  return Knobs;
}

// Lists the knobs from the table itself, one line each, so the help cannot drift from the names
// that --me-set accepts.
std::string MeKnobHelp() {
  std::string Text = "Set an ME configuration knob before the first power-on, NAME=VALUE (repeatable); VALUE is on or off for a switch, a number otherwise. Names:";
  for (const MeKnob &K : MeKnobs()) Text += std::string("\n  ") + K.Name + ": " + K.Help;
  return Text;
}

} // namespace

// --- policy --------------------------------------------------------------------

void PolicyOptions::Register(CLI::App &App) {
  // CLI11 keeps references to these members and fills them during parsing, so this object must
  // stay in place until the parse is over. Options with a value are stored as text; an empty
  // string stands for "not given", and Check and Apply do the conversion.
  const char *G = "Platform policy";
  App.add_flag("--ap-waiting", ApWaiting, "Policy ApWaiting: mode 2 answers EFI_NOT_READY after every step")->group(G);
  App.add_flag("--allow-downgrade", AllowDowngrade, "Policy AllowDowngrade: accept older ME firmware")->group(G);
  App.add_flag("--protect-descriptor", ProtectDescriptor, "Policy: write-protect the descriptor at start-up")->group(G);
  App.add_flag("--protect-me", ProtectMe, "Policy: write-protect the factory-default area at start-up")->group(G);
  App.add_flag("--no-upgraded-flag", NoUpgradedFlag, "Policy: do not leave the upgraded flag in CMOS")->group(G);
  App.add_flag("--no-hmrfpo-enable", NoHmrfpoEnable, "Policy: HMRFPO_ENABLE not allowed")->group(G);
  App.add_flag("--no-hmrfpo-lock", NoHmrfpoLock, "Policy: HMRFPO_LOCK not allowed")->group(G);
  App.add_flag("--service-off", ServiceOff, "Policy: the update service is not supported")->group(G);
  App.add_option("--me-init-timeout", MeInitTimeout, "Policy: seconds to wait for the ME's initialisation")
      ->type_name("SECONDS")
      ->group(G);
  App.add_option("--fallback-fd-limit", FallbackLimit, "Policy: factory-default limit used in recovery")
      ->type_name("OFFSET")
      ->group(G);
  App.add_option("--fallback-fd-limit-dual", FallbackLimitDual, "Policy: addition to it in dual image mode")
      ->type_name("OFFSET")
      ->group(G);
  App.add_option("--cmos-offset", CmosOffset, "Policy: CMOS offset of the upgraded flag (default 0x40)")
      ->type_name("N")
      ->group(G);
}

// Parses each given value and throws the result away, so that a bad one is reported before Apply
// touches a board. Run it before Apply, which does not repeat the 32-bit checks.
void PolicyOptions::Check() const {
  if (!MeInitTimeout.empty()) ParseNumber("--me-init-timeout", MeInitTimeout, 254);
  if (!FallbackLimit.empty()) ParseSize("--fallback-fd-limit", FallbackLimit);
  if (!FallbackLimitDual.empty()) ParseSize("--fallback-fd-limit-dual", FallbackLimitDual);
  if (!CmosOffset.empty()) ParseNumber("--cmos-offset", CmosOffset, 255);
  // The ParseSize call carries no upper limit, so the range is tested here. Without this test the
  // UINT32 cast in Apply would turn 4294967296 into 0.
  if (!FallbackLimit.empty() && ParseSize("--fallback-fd-limit", FallbackLimit) > UINT32_MAX)
    throw UsageError("--fallback-fd-limit: larger than 32 bits");
  if (!FallbackLimitDual.empty() && ParseSize("--fallback-fd-limit-dual", FallbackLimitDual) > UINT32_MAX)
    throw UsageError("--fallback-fd-limit-dual: larger than 32 bits");
}

// Writes only what was asked for; every other field keeps the value already in the record. The
// flags work in one direction: leaving out --ap-waiting does not clear ApWaiting.
void PolicyOptions::Apply(sim::SimPlatform &Sim) const {
  SPS_POLICY_PROTOCOL &P = Sim.Policy.Record;
  if (ApWaiting) P.ApWaiting = 1;
  if (AllowDowngrade) P.AllowDowngrade = 1;
  if (ProtectDescriptor) P.ProtectDescriptorRegion = 1;
  if (ProtectMe) P.ProtectMeRegion = 1;
  if (NoUpgradedFlag) P.UpgradedFlagEnable = 0;
  // Clears a single feature bit and leaves the other MeFeatures bits alone.
  if (NoHmrfpoEnable) P.MeFeatures.Bits.MeHmrfpoEnable = 0;
  if (NoHmrfpoLock) P.MeFeatures.Bits.MeHmrfpoLock = 0;
  if (ServiceOff) P.QuorvelSupport = 0;
  // Converts the text again with the same bound as in Check. If one bound changes, change the
  // other, and keep it within UINT8 so that the cast loses nothing.
  if (!MeInitTimeout.empty()) P.MeInitTimeout = static_cast<UINT8>(ParseNumber("--me-init-timeout", MeInitTimeout, 254));
  if (!FallbackLimit.empty())
    P.FallbackFactoryDefaultLimit = static_cast<UINT32>(ParseSize("--fallback-fd-limit", FallbackLimit));
  if (!FallbackLimitDual.empty())
    P.FallbackFactoryDefaultLimitDual = static_cast<UINT32>(ParseSize("--fallback-fd-limit-dual", FallbackLimitDual));
  if (!CmosOffset.empty()) P.CmosOffset = static_cast<UINT8>(ParseNumber("--cmos-offset", CmosOffset, 255));
}

// --- faults --------------------------------------------------------------------

void FaultOptions::Register(CLI::App &App) {
  // Only collects text, under the same lifetime rule as the policy options. The formats named in
  // the help are taken apart in Prepare, so a change of syntax has to be made in both places.
  AddRepeated(App, "--me-refuse", MeRefuse,
              "The ME refuses an MKHI request with a Result byte: CMD[:RESULT[:TIMES]], CMD one of fw-version, "
              "enable, lock, get-status, me-reset; RESULT default 1; TIMES a count or always (default)",
              "CMD[:RESULT[:TIMES]]");
  AddRepeated(App, "--me-silent", MeSilent, "The ME ignores an MKHI request (no answer): CMD[:TIMES]", "CMD[:TIMES]");
  AddRepeated(App, "--me-header", MeHeader, "The ME answers an MKHI request with this header: CMD:VALUE[:TIMES]",
              "CMD:VALUE[:TIMES]");
  AddRepeated(App, "--heci-fail", HeciFail,
              "The SPS HECI protocol fails: send|receive|reset[:TIMES[:AFTER[:STATUS]]], after AFTER good calls "
              "(default 0), with STATUS (default device-error)",
              "OP[:TIMES[:AFTER[:STATUS]]]");
  AddRepeated(App, "--flash-fail", FlashFail,
              "The firmware-block service fails: read|write|erase[:COUNT|always[:STATUS[:AFTER]]] (default: the next "
              "call, device-error; COUNT calls after AFTER good ones)",
              "OP[:COUNT[:STATUS[:AFTER]]]");
  AddRepeated(App, "--me-set", MeSet, MeKnobHelp(), "NAME=VALUE");
  App.add_option("--power-cut", PowerCut, "Power is lost after N flash change operations of the update")
      ->type_name("N")
      ->group("Faults");
  App.add_flag("--power-cut-tear", PowerCutTear, "With --power-cut: the Nth operation is done only half-way")
      ->group("Faults");
  App.add_flag("--no-policy", NoPolicy, "The SPS policy protocol is never published")->group("Faults");
  App.add_flag("--no-heci", NoHeci, "The SPS HECI protocol is not installed")->group("Faults");
  App.add_flag("--no-heci3", NoHeci3, "The ME HECI3 SMM protocol is not installed")->group("Faults");
  App.add_flag("--no-flash-service", NoFlashService, "The SMM firmware-block service is not installed")
      ->group("Faults");
  App.add_option("--pool-fail", PoolFail, "The Nth SMM pool allocation of the update fails")
      ->type_name("N")
      ->group("Faults");
  App.add_option("--pool-fail-size", PoolFailSize, "Every SMM pool allocation of at least SIZE bytes fails")
      ->type_name("SIZE")
      ->group("Faults");
  App.add_flag("--faults-at-boot", FaultsAtBoot,
               "Inject the ME, HECI, flash-service and pool faults before the first power-on instead of after "
               "start-up")
      ->group("Faults");
}

// Meaningful only after Prepare, which fills both lists. --faults-at-boot alone adds no entry and
// so does not count as a fault.
bool FaultOptions::Any() const { return !Config_.empty() || !Faults_.empty(); }

// Turns the option text into actions in two lists: Config_ for settings needed before the first
// power-on, Faults_ for injections whose moment --faults-at-boot chooses. Parsing happens here and
// not inside the actions, so usage errors appear before any board is changed. The actions hold
// copies of their values and can be applied to several boards.
void FaultOptions::Prepare() {
  // Starting from empty lists keeps a second call from adding every fault twice.
  Config_.clear();
  Faults_.clear();
  for (const std::string &Arg : MeRefuse) {
    auto F = Split(Arg, ':');
    if (F.size() > 3) throw UsageError("--me-refuse: '" + Arg + "' is not CMD[:RESULT[:TIMES]]");
    // F[0] is read without a size check, so Split must return at least one field even for empty
    // text.
    sim::MkhiCommand C = ParseCommand("--me-refuse", F[0]);
    // An empty RESULT field takes the default, which allows setting TIMES alone: "lock::2" gives
    // Result 1 and Times 2, while "lock:3" gives Result 3 and Times -1, meaning always.
    UINT32 Result = F.size() > 1 && !F[1].empty() ? static_cast<UINT32>(ParseNumber("--me-refuse", F[1], 255)) : 1;
    int Times = ParseTimes("--me-refuse", F.size() > 2 ? F[2] : "");
    Faults_.push_back([=](sim::SimPlatform &S) {
      S.Me.Firmware.Inject(C, {sim::MeFirmware::Fault::Kind::Result, Result, Times});
    });
  }
  for (const std::string &Arg : MeSilent) {
    auto F = Split(Arg, ':');
    if (F.size() > 2) throw UsageError("--me-silent: '" + Arg + "' is not CMD[:TIMES]");
    sim::MkhiCommand C = ParseCommand("--me-silent", F[0]);
    int Times = ParseTimes("--me-silent", F.size() > 1 ? F[1] : "");
    Faults_.push_back([=](sim::SimPlatform &S) {
      S.Me.Firmware.Inject(C, {sim::MeFirmware::Fault::Kind::NoReply, 0, Times});
    });
  }
  for (const std::string &Arg : MeHeader) {
    auto F = Split(Arg, ':');
    // Unlike the RESULT of --me-refuse, VALUE has no default, so at least two fields are required.
    if (F.size() < 2 || F.size() > 3) throw UsageError("--me-header: '" + Arg + "' is not CMD:VALUE[:TIMES]");
    sim::MkhiCommand C = ParseCommand("--me-header", F[0]);
    UINT32 Value = static_cast<UINT32>(ParseNumber("--me-header", F[1], UINT32_MAX));
    int Times = ParseTimes("--me-header", F.size() > 2 ? F[2] : "");
    Faults_.push_back([=](sim::SimPlatform &S) {
      S.Me.Firmware.Inject(C, {sim::MeFirmware::Fault::Kind::Header, Value, Times});
    });
  }
  for (const std::string &Arg : HeciFail) {
    auto F = Split(Arg, ':');
    // With the operation checked here, the final else in the action below can only mean "reset".
    if (F.size() > 4 || (F[0] != "send" && F[0] != "receive" && F[0] != "reset"))
      throw UsageError("--heci-fail: '" + Arg + "' is not send|receive|reset[:TIMES[:AFTER[:STATUS]]]");
    int Times = ParseTimes("--heci-fail", F.size() > 1 ? F[1] : "");
    // For example "send:2:5" gives Times 2 and After 5, with EFI_DEVICE_ERROR as the status since
    // the fourth field is absent.
    int After = F.size() > 2 && !F[2].empty() ? static_cast<int>(ParseNumber("--heci-fail", F[2], 1000000)) : 0;
    EFI_STATUS Status = F.size() > 3 ? ParseStatus("--heci-fail", F[3]) : EFI_DEVICE_ERROR;
    // Copies the one field the action needs, so the closure does not carry the whole vector.
    const std::string Op = F[0];
    Faults_.push_back([=](sim::SimPlatform &S) {
      if (Op == "send") S.Me.Firmware.FailSends(Status, Times, After);
      else if (Op == "receive") S.Me.Firmware.FailReceives(Status, Times, After);
      else S.Me.Firmware.FailResets(Status, Times, After);
    });
  }
  for (const std::string &Arg : FlashFail) {
    auto F = Split(Arg, ':');
    if (F.size() > 4 || (F[0] != "read" && F[0] != "write" && F[0] != "erase"))
      throw UsageError("--flash-fail: '" + Arg + "' is not read|write|erase[:COUNT|always[:STATUS[:AFTER]]]");
    using Op = sim::FirmwareBlockService::Op;
    // Erase is what remains once read and write are ruled out; the check above has already
    // rejected other words.
    Op Member = F[0] == "read" ? Op::Read : F[0] == "write" ? Op::Write : Op::Erase;
    // A missing COUNT means one call here, whereas the other repeated faults go on for ever by
    // default.
    int Count = F.size() > 1 ? ParseTimes("--flash-fail", F[1]) : 1;
    EFI_STATUS Status = F.size() > 2 ? ParseStatus("--flash-fail", F[2]) : EFI_DEVICE_ERROR;
    // AFTER is the last field here, behind STATUS; --heci-fail has these two the other way round.
    uint64_t After = F.size() > 3 ? ParseNumber("--flash-fail", F[3], 100000000) : 0;
    // FailAlways takes no AFTER argument, so the number would be lost without notice; the
    // combination is refused instead.
    if (After > 0 && Count < 0) throw UsageError("--flash-fail: '" + Arg + "': AFTER needs a COUNT, not always");
    Faults_.push_back([=](sim::SimPlatform &S) {
      if (Count < 0) S.Flash.Service.FailAlways(Member, Status);
      else S.Flash.Service.FailNext(Member, static_cast<unsigned>(Count), Status, static_cast<unsigned>(After));
    });
  }
  for (const std::string &Arg : MeSet) {
    // Splits at the first '=', so any later one belongs to the value.
    size_t Eq = Arg.find('=');
    if (Eq == std::string::npos) throw UsageError("--me-set: '" + Arg + "' is not NAME=VALUE");
    const std::string Name = Arg.substr(0, Eq), Value = Arg.substr(Eq + 1);
    // Points into the static table, so it stays valid after the loop. The loop does not stop at a
    // match, which makes no difference as long as the names are unique.
    const MeKnob *Knob = nullptr;
    for (const MeKnob &K : MeKnobs())
      if (Name == K.Name) Knob = &K;
    if (Knob == nullptr) throw UsageError("--me-set: unknown ME knob '" + Name + "' (see --help)");
    // Adding the knob's name to the option makes an error say which setting was wrong. For
    // "fpt-bad=on" V becomes 1, and the action later sets FptBad to true.
    const uint64_t V = Knob->Parse("--me-set " + Name, Value);
    auto Set = Knob->Set;
    // Actions run in the order they were added, so if a knob is given twice the later value wins.
    Config_.push_back([=](sim::SimPlatform &S) { Set(S.Me.Firmware, V); });
  }
  if (!PowerCut.empty()) {
    uint64_t N = ParseNumber("--power-cut", PowerCut);
    if (N == 0) throw UsageError("--power-cut: N counts from 1");
    // The local copy matters: [=] in a member function captures this and not the member's value,
    // so using PowerCutTear directly would tie the action to this object's lifetime and later
    // state.
    const bool Tear = PowerCutTear;
    Faults_.push_back([=](sim::SimPlatform &S) { S.Flash.Chip.CutPowerAfter(N, Tear); });
  } else if (PowerCutTear) {
    throw UsageError("--power-cut-tear needs --power-cut N");
  }
  if (!PoolFail.empty()) {
    uint64_t N = ParseNumber("--pool-fail", PoolFail);
    if (N == 0) throw UsageError("--pool-fail: N counts from 1");
    Faults_.push_back([=](sim::SimPlatform &S) { S.Machine.SmmPool.FailAllocation(N); });
  }
  if (!PoolFailSize.empty()) {
    uint64_t N = ParseSize("--pool-fail-size", PoolFailSize);
    // A size of 0 would match every allocation, so it is refused.
    if (N == 0) throw UsageError("--pool-fail-size: SIZE must be at least 1");
    Faults_.push_back([=](sim::SimPlatform &S) { S.Machine.SmmPool.FailAllocationsOfAtLeast(N); });
  }
  // These four change what the board offers at all, so they go to Config_ and are unaffected by
  // --faults-at-boot. Heal resets the same four settings, so a new switch of this kind belongs
  // there too.
  if (NoPolicy) Config_.push_back([](sim::SimPlatform &S) { S.Policy.Publishing = sim::PolicyProducer::When::Never; });
  if (NoHeci) Config_.push_back([](sim::SimPlatform &S) { S.Me.Firmware.InstallProtocol = false; });
  if (NoHeci3) Config_.push_back([](sim::SimPlatform &S) { S.Heci3.InstallProtocol = false; });
  if (NoFlashService) Config_.push_back([](sim::SimPlatform &S) { S.Flash.Service.Installed = false; });
}

// Call before the first power-on. Config_ runs in any case, and first, so that faults injected at
// boot meet a board that is already configured.
void FaultOptions::ApplyAtBoot(sim::SimPlatform &Sim) const {
  for (const auto &F : Config_) F(Sim);
  if (FaultsAtBoot)
    for (const auto &F : Faults_) F(Sim);
}

// Call after start-up. Its test is the opposite of the one in ApplyAtBoot, so a caller can use
// both unconditionally and each fault is still injected once per board.
void FaultOptions::ApplyFaults(sim::SimPlatform &Sim) const {
  if (!FaultsAtBoot)
    for (const auto &F : Faults_) F(Sim);
}

// Puts back the protocols and services that the --no-... options removed. It writes fixed values
// and does not restore saved ones, and it leaves --me-set knobs and injected faults as they are.
void FaultOptions::Heal(sim::SimPlatform &Sim) const {
  Sim.Policy.Publishing = sim::PolicyProducer::When::AtPowerOn;
  Sim.Me.Firmware.InstallProtocol = true;
  Sim.Heci3.InstallProtocol = true;
  Sim.Flash.Service.Installed = true;
}

} // namespace quorvel
