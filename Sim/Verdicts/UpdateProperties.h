// What must hold after an update, whatever went wrong during it: given the
// board before the update, the new image, the policy and the board after,
// CheckProperties says which of these hold, with a reason for each that
// does not:
//
//   no downgrade         the ME runs no version lower than before, unless
//                        the policy allows downgrades;
//   board data kept      the descriptor (unless the caller writes it), every
//                        region outside the ME region that the caller did
//                        not write, the 10GbE board data (when the module
//                        is built to keep them), and the ME
//                        region's bytes that the update does not own (the
//                        factory-default area in an operational-region
//                        update, whatever lies outside every partition) are
//                        byte for byte as before;
//   no false success     an update the caller was told succeeded leaves the
//                        flash equal to the expected result, and the ME
//                        accepts its region;
//   nothing lost         after a fault and a reboot the ME boots something,
//                        and the next complete update reaches the new image;
//   the rules of every attempt: the nonce never in the debug output, no
//                        flash cycle refused while power was on (an
//                        ME-region write while the region is closed), no
//                        program over unerased flash, no SMM pool block left
//                        after Finish.
//
// The checks read the flash images directly, independently of the module,
// and cost a few passes over the flash: cheap enough for every attempt of a
// campaign and every run of a fuzz target.
#pragma once

#include "ExpectedResult.h"
#include "FlashUpdateCaller.h"

#include <SpsMeFwVersion.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {


enum class Property {
  NoDowngrade,
  BoardDataKept,
  NoFalseSuccess,
  NothingLost,
  NonceNeverLogged,
  NoWriteWhileClosed,
  NoProgramOverUnerased,
  NoPoolBlockAfterFinish,
};
constexpr size_t kPropertyCount = 8;
const char *PropertyName(Property P);

/// What one attempt broke of the rules every attempt must keep; empty when none.
struct AttemptChecks {
  bool NonceLogged = false;
  std::string NonceLine;       ///< the first line that showed it
  uint64_t Refused = 0;        ///< flash cycles refused while power was on
  std::string LastRefusal;
  uint64_t OverUnerased = 0;   ///< programs over unerased flash
  int64_t LeakedBlocks = 0;    ///< SMM pool blocks left after Finish beyond those after start-up

  bool Clean() const { return !NonceLogged && Refused == 0 && OverUnerased == 0 && LeakedBlocks == 0; }
  std::string Text() const;
};

/// The ME's running versions, as Get Firmware Version reports them.
struct RunningMe {
  bool Runs = false;  ///< the ME booted something and answers
  SPS_ME_FW_VERSION Operational1{}, Recovery{}, Operational2{};
};

struct PropertyInputs {
  // --- the board before the update ---------------------------------------------
  const std::vector<uint8_t> *Before = nullptr;  ///< the whole flash
  RunningMe MeBefore;
  /// End of the ME's factory-default area, from the start of the ME region
  /// (the ME's HMRFPO bounds); 0: the first operational partition's offset.
  uint64_t FactoryDefaultLimit = 0;

  // --- the update ------------------------------------------------------------------
  const std::vector<uint8_t> *NewImage = nullptr;
  bool AllowDowngrade = false;
  CallerOptions Caller;
  /// The module keeps the 10GbE board data (built with 10GbE support).
  bool TenGbeSupport = QUORVEL_10GBE_SUPPORT != 0;
  /// Linear flash ranges [first, last] the caller wrote itself.
  std::vector<std::pair<uint64_t, uint64_t>> CallerWrote;
  /// The caller was told the update succeeded: no range failed, Finish returned EFI_SUCCESS.
  bool ReportedSuccess = false;

  // --- the board after -------------------------------------------------------------
  const std::vector<uint8_t> *After = nullptr;
  RunningMe MeAfter;
  /// The ME accepts the region it boots from (its verdict on the flash after).
  bool MeVerifiesAfter = false;
  /// The flash the update must leave, computed from the inputs; null: the
  /// success is judged by the ME's verdict alone.
  const ExpectedFlash *Expected = nullptr;
  /// After compared with Expected already (CompareWithExpected or a
  /// FollowedComparison of it); null: the check compares them itself.
  const FlashComparison *AfterAgainstExpected = nullptr;

  // --- after a fault (campaigns) ---------------------------------------------------
  std::optional<bool> MeBootsAfterFault;    ///< the ME booted something after the fault's reboot
  std::optional<bool> NextUpdateReachesNew; ///< a complete update after it reached the new image

  /// The rules of every attempt (null: not observed).
  const AttemptChecks *Rules = nullptr;
};

struct PropertyVerdict {
  struct Broken {
    Property What;
    std::string Reason;
  };
  std::vector<Broken> Failures;  ///< in property order, one per property at most

  bool Holds(Property P) const;
  bool AllHold() const { return Failures.empty(); }
  /// "no downgrade: ...; board data kept: ..."; empty when every property holds.
  std::string Text() const;
};

PropertyVerdict CheckProperties(const PropertyInputs &In);

/// Version order of the module: Major, Minor, Patch, Build.
bool VersionLower(const SPS_ME_FW_VERSION &A, const SPS_ME_FW_VERSION &B);

} // namespace sim
