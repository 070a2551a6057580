// The ME firmware: the status registers MEFS1/MEFS2 it publishes in HECI1,
// the SPS HECI protocol through which SMM code talks to it (installed in
// the SMM protocol database at power-on), and its MKHI client (ME address
// 7): Get Firmware Version and the HMRFPO state machine (disabled, locked,
// enabled) with its nonce, the ME region it opens to host writes, the
// verification on lock and the reset. State changes take virtual time.
//
// Everything a validation engineer may configure or break is a public
// field or a method below; Docs/me-model.md describes the behaviour.
#pragma once

#include "HeciPciFunction.h"
#include "PlatformLinks.h"
#include "SimDevice.h"

#include <Protocol/SpsHeci.h>
#include <SpsMeFwVersion.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

enum class MkhiCommand { GetFwVersion, HmrfpoMeReset, HmrfpoEnable, HmrfpoLock, HmrfpoGetStatus, Unknown };
const char *MkhiCommandName(MkhiCommand Command);

/// One message through the SPS HECI protocol.
struct HeciFrame {
  uint64_t AtUs = 0;  ///< virtual time of the send (request) or receive (reply)
  UINT8 HostAddress = 0;
  UINT8 MeAddress = 0;
  std::vector<UINT8> Bytes;

  /// The first four bytes as the 32-bit MKHI header (0 when shorter).
  UINT32 Header() const;
  MkhiCommand Command() const;
  /// The 64-bit field at byte 4 (the nonce of ENABLE and MERESET requests).
  UINT64 U64At(size_t Offset) const;
  UINT32 U32At(size_t Offset) const;
};

/// HMRFPO state as HMRFPO_GET_STATUS reports it.
enum class HmrfpoState : UINT8 { Disabled = 0, Locked = 1, Enabled = 2 };

class MeFirmware : public SimDevice, public StatusRegisters {
public:
  static constexpr UINT8 kStateReset = 0;
  static constexpr UINT8 kStateRecovery = 2;
  static constexpr UINT8 kStateNormal = 5;
  /// HeaderResult of the answer to an unknown command or a short request.
  static constexpr UINT8 kHeaderInvalidCommand = 0x01;
  static constexpr UINT8 kHeaderInvalidLength = 0x02;

  explicit MeFirmware(PlatformLinks &Links);
  ~MeFirmware() override;
  MeFirmware(const MeFirmware &) = delete;
  MeFirmware &operator=(const MeFirmware &) = delete;

  // ======================================================================
  // Configuration, kept across reboots.
  // ======================================================================

  // --- what the ME reports in MEFS1/MEFS2 ---------------------------------
  UINT8 OperatingMode = 15;  ///< MEFS1[19:16]: 15 SPS, 0 client, 2 debug, others
  UINT8 ErrorCode = 0;       ///< MEFS1[15:12]
  UINT8 OperatingState = 1;  ///< MEFS1[8:6]
  bool ManufacturingMode = false;
  bool FptBad = false;
  bool RecoveryBupLoadFault = false;
  bool UpdateInProgress = false;
  bool FdrVerificationStatus = false;
  UINT8 RecoveryCause = 0;   ///< MEFS2[10:8], shown while CurrentState is 2
  /// When set, MEFS1 reads exactly this value (the state machine still runs).
  std::optional<UINT32> Mefs1Override;

  // --- how it boots (power-on and after MERESET) -----------------------------
  /// Comes up in recovery (CurrentState 2) instead of normal (5).
  bool BootInRecovery = false;
  /// false: InitComplete never sets (initialisation never finishes).
  bool InitCompletes = true;
  /// Versions and factory-default bounds when the flash side gives no verdict.
  SPS_ME_FW_VERSION OperationImage1Version{1, 6, 200, 3};  ///< 6.1.3.200 (Minor, Major, Build, Patch)
  SPS_ME_FW_VERSION RecoveryImageVersion{1, 6, 200, 3};
  SPS_ME_FW_VERSION OperationImage2Version{};                ///< all zero: single image
  UINT32 FactoryDefaultBase = 0x0;
  UINT32 FactoryDefaultLimit = 0x11000;
  /// The factory-default base the ME reports whenever it judges the flash
  /// (the table gives 0): a board whose factory-default area starts above
  /// the table. Ignored when not below the limit it reports.
  UINT32 FlashFactoryDefaultBase = 0x0;

  // --- HMRFPO ------------------------------------------------------------------
  /// false: ignore Links.InspectMeRegion and use the configured verdict,
  /// versions and bounds only.
  bool UseFlashVerdict = true;
  /// Lock verdict when the flash side gives none.
  bool LockVerifies = true;
  /// Result of a LOCK whose verification failed.
  UINT8 LockRefusedResult = 0x01;
  /// Result of ENABLE and MERESET with a wrong nonce.
  UINT8 WrongNonceResult = 0x01;
  /// A new generator seed for the nonces (one draw at every ME boot).
  void SeedNonce(uint64_t Seed);
  /// When set, every boot uses this nonce instead of a random one.
  std::optional<UINT64> FixedNonce;

  // --- virtual timings, in microseconds ------------------------------------
  uint64_t EnableDelayUs = 1000;      ///< first ENABLE -> recovery (2), region open
  uint64_t LockDelayUs = 1000;        ///< verified LOCK in recovery -> normal (5)
  uint64_t ResetInitUs = 500000;      ///< MERESET -> InitComplete
  uint64_t ResetRecoveryUs = 0;       ///< after init, time spent in recovery before normal
  uint64_t ReplyLatencyUs = 0;        ///< time an answer takes to arrive
  uint64_t ReceiveTimeoutUs = 1000000;  ///< a blocking receive with no answer gives up

  // --- failure knobs ------------------------------------------------------------
  /// false: the SPS HECI protocol is not installed at power-on.
  bool InstallProtocol = true;
  /// The ME accepts requests but CurrentState and InitComplete never change.
  bool StateFrozen = false;
  /// Send and receive fail with EFI_DEVICE_ERROR while HECI1 is hidden.
  bool NeedsVisibleHeci1 = true;

  struct Fault {
    enum class Kind {
      NoReply,  ///< the ME ignores the request: no effect, no answer
      Header,   ///< the request is handled, the answer carries Value as header
      Result,   ///< the request is refused with Value as its Result byte
    };
    Kind What = Kind::NoReply;
    UINT32 Value = 0;
    int Times = -1;  ///< requests it applies to; -1 = every one from now on
  };
  /// Breaks the ME's answers to Command (first matching fault wins).
  void Inject(MkhiCommand Command, Fault F);
  /// After After good calls, the next Times sends (-1 = all) / receives /
  /// resets return Status without reaching the ME.
  void FailSends(EFI_STATUS Status, int Times = -1, int After = 0) { SendFault_ = {Status, Times, After}; }
  void FailReceives(EFI_STATUS Status, int Times = -1, int After = 0) { ReceiveFault_ = {Status, Times, After}; }
  void FailResets(EFI_STATUS Status, int Times = -1, int After = 0) { ResetFault_ = {Status, Times, After}; }
  void ClearFaults();

  /// Whether HECI1 is visible to the host (wired by MeSubsystem).
  std::function<bool()> Heci1Visible;

  /// When set, sees each MKHI request and the answer the ME is about to give
  /// (none when it ignores the request) after the state machine has acted on
  /// it, and may replace, change or drop that answer: an ME that answers with
  /// arbitrary bytes.
  std::function<void(const HeciFrame &Request, std::optional<std::vector<UINT8>> &Answer)> RewriteAnswer;

  // ======================================================================
  void PowerOn(host::HostMachine &Machine) override;
  /// Installs the SPS HECI protocol now (after a power-on without it).
  void InstallHeciProtocol();
  SPS_SMM_HECI_PROTOCOL *Protocol() { return &Protocol_; }
  /// The ME starts afresh, as at power-on, with the current configuration:
  /// a new nonce, HMRFPO disabled, no resets counted. Use it to change the
  /// boot configuration after the module has started.
  void Restart();

  // ======================================================================
  // State and observations (since the last power-on).
  // ======================================================================
  UINT32 Mefs1() const;
  UINT32 Mefs2() const;
  /// MEFS1 at 0x40, MEFS2 at 0x48 (what HECI1 reads).
  UINT32 StatusRegister(UINT32 Register) const override;
  UINT8 CurrentState() const { return CurrentState_; }
  bool InitComplete() const { return InitComplete_; }
  HmrfpoState Hmrfpo() const { return Hmrfpo_; }
  bool RegionOpen() const { return RegionOpen_; }
  UINT64 Nonce() const { return Nonce_; }
  /// What the ME booted from the flash at its last boot; nothing when the
  /// flash side gave no verdict (UseFlashVerdict off, no flash fitted).
  std::optional<MeBoot> BootedFrom() const { return FlashBoot_; }
  /// No firmware runs (the flash held no image it could load): nothing is answered.
  bool NoFirmware() const { return NoFirmware_; }
  /// Versions the ME runs now.
  const SPS_ME_FW_VERSION *RunningVersions() const { return Running_; }
  UINT32 RunningFactoryDefaultBase() const { return RunningBase_; }
  UINT32 RunningFactoryDefaultLimit() const { return RunningLimit_; }
  unsigned MeResets() const { return MeResets_; }

  /// Every message that reached the ME, in order.
  const std::vector<HeciFrame> &Requests() const { return Requests_; }
  std::vector<HeciFrame> RequestsOf(MkhiCommand Command) const;
  size_t Count(MkhiCommand Command) const;
  /// Every answer the host received, in order.
  const std::vector<HeciFrame> &Replies() const { return Replies_; }
  unsigned Receives() const { return Receives_; }
  unsigned HeciResets() const { return HeciResets_; }
  /// Timestamped lines of what the ME did ("123us ENABLE accepted" ...).
  const std::vector<std::string> &History() const { return History_; }
  void ClearObservations();

private:
  struct TransportFault {
    EFI_STATUS Status = EFI_SUCCESS;
    int Times = 0;
    int After = 0;
  };
  struct PendingReply {
    std::vector<UINT8> Bytes;
    uint64_t ReadyAtNs;
  };

  static EFI_STATUS EFIAPI ProtocolRead(UINT32 Blocking, UINT8 *Buffer, UINT32 *Length);
  static EFI_STATUS EFIAPI ProtocolSend(UINT8 *Message, UINT32 Length, UINT8 HostAddress, UINT8 MeAddress);
  static EFI_STATUS EFIAPI ProtocolReset();
  static MeFirmware *Active();

  EFI_STATUS Send(const UINT8 *Message, UINT32 Length, UINT8 HostAddress, UINT8 MeAddress);
  EFI_STATUS Receive(UINT32 Blocking, UINT8 *Buffer, UINT32 *Length);
  EFI_STATUS ResetInterface();
  bool TakeTransportFault(TransportFault &F, EFI_STATUS &Status);
  std::optional<Fault> TakeFault(MkhiCommand Command);

  std::optional<std::vector<UINT8>> Handle(const HeciFrame &Frame);
  std::vector<UINT8> HandleEnable(UINT64 RequestNonce, std::optional<UINT8> Refusal);
  std::vector<UINT8> HandleLock(std::optional<UINT8> Refusal);
  std::vector<UINT8> HandleMeReset(UINT64 RequestNonce, std::optional<UINT8> Refusal);
  bool VerifyRegion();
  void OpenRegion();
  void ReturnToNormal();
  void StartReset();

  /// Runs Fn after DelayUs of virtual time; a delay of 0 runs it once the
  /// current request has been answered. Dropped when the ME resets first.
  void Later(uint64_t DelayUs, std::function<void()> Fn);
  void Boot(bool AfterReset, const char *Why);
  void Note(const std::string &Line);
  uint64_t NowUs() const;
  UINT64 DrawNonce();
  void LoadImageInfo();

  PlatformLinks &Links_;
  host::HostMachine *Machine_ = nullptr;
  SPS_SMM_HECI_PROTOCOL Protocol_{};
  std::mt19937_64 NonceRng_;

  UINT8 CurrentState_ = kStateNormal;
  bool InitComplete_ = true;
  HmrfpoState Hmrfpo_ = HmrfpoState::Disabled;
  bool RegionOpen_ = false;
  bool EnablePending_ = false;
  bool NormalPending_ = false;
  UINT64 Nonce_ = 0;
  unsigned MeResets_ = 0;
  SPS_ME_FW_VERSION Running_[3]{};
  UINT32 RunningBase_ = 0;
  UINT32 RunningLimit_ = 0;
  std::optional<MeBoot> FlashBoot_;
  bool BootTableBad_ = false;     ///< MEFS1 FptBad from the boot
  bool BootLoadFault_ = false;    ///< MEFS1 RecoveryBupLoadFault from the boot
  bool FlashRecovery_ = false;    ///< in recovery because the flash holds no operational image
  bool NoFirmware_ = false;
  uint64_t Generation_ = 0;
  std::vector<std::function<void()>> AfterReply_;
  std::optional<PendingReply> Pending_;

  std::map<MkhiCommand, std::vector<Fault>> Faults_;
  TransportFault SendFault_;
  TransportFault ReceiveFault_;
  TransportFault ResetFault_;

  std::vector<HeciFrame> Requests_;
  std::vector<HeciFrame> Replies_;
  unsigned Receives_ = 0;
  unsigned HeciResets_ = 0;
  std::vector<std::string> History_;
};

} // namespace sim
