// The ME's HECI3 SMM protocol and its RAS_NOTIFY client (ME address 0x22).
//
// At power-on the protocol is installed in the SMM protocol database
// (unless InstallProtocol is false). Heci3Request takes a whole frame,
// HECI header included, and writes the answer into the response buffer;
// Heci3Release ends the exchange. The client checks the request's nonce
// against the ME's current HMRFPO nonce (Links.MeNonce, when the ME model
// provides it; Nonce below otherwise) and answers status 0 (done) or 1
// (invalid nonce); the knobs make it answer anything else, echo a wrong
// nonce, cut the answer short or fail the request outright.
//
// Like a good peer it reports the caller's mistakes: a request while the
// previous one was not released, a release without a request, a selector
// other than 5, a frame that is not addressed to the RAS client.
#pragma once

#include "PlatformLinks.h"
#include "SimDevice.h"

#include <Protocol/MeHeci3Smm.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

/// One Heci3Request call as the peer saw it.
struct Heci3RequestRecord {
  uint64_t Seq = 0;   ///< position among every request and release since power-on
  uint64_t AtUs = 0;
  UINT32 Selector = 0;
  UINT32 LengthIn = 0;          ///< response buffer size the caller announced
  bool SameBuffer = false;      ///< request and response were the same buffer
  std::vector<UINT8> Frame;     ///< the request bytes as sent (header and payload)
  EFI_STATUS Result = EFI_SUCCESS;  ///< what Heci3Request returned
  bool Answered = false;        ///< the RAS client wrote an answer
  UINT8 AnswerStatus = 0;       ///< status byte of the answer (when Answered)
  UINT64 AnswerNonce = 0;       ///< nonce echoed in the answer (when Answered)
  UINT32 LengthOut = 0;         ///< length handed back

  UINT32 Header() const;
  UINT8 Command() const;
  UINT64 Nonce() const;
  UINT8 NotificationType() const;
};

/// One Heci3Release call.
struct Heci3ReleaseRecord {
  uint64_t Seq = 0;
  uint64_t AtUs = 0;
  UINT32 Selector = 0;
  bool WasHeld = false;  ///< a request was waiting for this release
};

class MeHeci3 : public SimDevice {
public:
  static constexpr UINT8 kMeAddress = 0x22;
  static constexpr UINT8 kCommand = 3;
  static constexpr UINT32 kSelector = ME_HECI3_SMM_RAS_SELECTOR;
  static constexpr UINT32 kFrameLength = 14;
  static constexpr UINT8 kStatusDone = 0;
  static constexpr UINT8 kStatusInvalidNonce = 1;
  static constexpr UINT8 kStatusRejected = 2;
  /// Status the client answers to a command it does not know.
  static constexpr UINT8 kStatusUnknownCommand = 0xFF;

  explicit MeHeci3(PlatformLinks &Links);
  ~MeHeci3() override;
  MeHeci3(const MeHeci3 &) = delete;
  MeHeci3 &operator=(const MeHeci3 &) = delete;

  // ======================================================================
  // Configuration, kept across reboots.
  // ======================================================================
  /// false: the HECI3 protocol is not installed at power-on.
  bool InstallProtocol = true;
  /// Nonce the client expects when the ME model provides no Links.MeNonce.
  UINT64 Nonce = 0;
  /// When set, the client answers this status whatever the checks found.
  std::optional<UINT8> StatusOverride;
  /// When set, the answer echoes this nonce instead of the request's.
  std::optional<UINT64> EchoNonce;
  /// When set, only this many bytes of the answer are written and reported.
  std::optional<UINT32> ResponseLength;
  /// After After good requests, the next Times requests (-1 = all) return
  /// Status without reaching the ME.
  void FailRequests(EFI_STATUS Status, int Times = -1, int After = 0) { Fault_ = {Status, Times, After}; }
  void ClearFaults();

  // ======================================================================
  void PowerOn(host::HostMachine &Machine) override;
  /// Installs the protocol now (after a power-on without it).
  void InstallHeci3Protocol();
  ME_HECI3_SMM_PROTOCOL *Protocol() { return &Instance_.Protocol; }
  /// The nonce a request must carry now (0: the ME has none, every request fails).
  UINT64 ExpectedNonce() const;

  // ======================================================================
  // Observations since the last power-on.
  // ======================================================================
  const std::vector<Heci3RequestRecord> &Requests() const { return Requests_; }
  const std::vector<Heci3ReleaseRecord> &Releases() const { return Releases_; }
  /// Notification types the client accepted (answered status 0 before any override).
  const std::vector<UINT8> &Notifications() const { return Notifications_; }
  /// True while a request waits for its release.
  bool Held() const { return Held_; }
  /// Releases with no request waiting for them.
  unsigned UnbalancedReleases() const { return UnbalancedReleases_; }
  /// Requests made while the previous one was not released.
  unsigned RequestsWhileHeld() const { return RequestsWhileHeld_; }
  void ClearObservations();

private:
  struct Interface {
    ME_HECI3_SMM_PROTOCOL Protocol;  // first: This points here
    MeHeci3 *Owner;
  };
  struct TransportFault {
    EFI_STATUS Status = EFI_SUCCESS;
    int Times = 0;
    int After = 0;
  };

  static EFI_STATUS EFIAPI ProtocolRequest(ME_HECI3_SMM_PROTOCOL *This, UINT32 *Selector, VOID *Request,
                                           VOID *Response, UINT32 *Length);
  static EFI_STATUS EFIAPI ProtocolRelease(ME_HECI3_SMM_PROTOCOL *This, UINT32 *Selector);

  EFI_STATUS Request(UINT32 *Selector, const VOID *Request, VOID *Response, UINT32 *Length);
  EFI_STATUS Release(UINT32 *Selector);
  bool TakeFault(EFI_STATUS &Status);
  uint64_t NowUs() const;

  PlatformLinks &Links_;
  host::HostMachine *Machine_ = nullptr;
  Interface Instance_{};
  TransportFault Fault_;
  std::vector<Heci3RequestRecord> Requests_;
  std::vector<Heci3ReleaseRecord> Releases_;
  std::vector<UINT8> Notifications_;
  uint64_t Seq_ = 0;
  bool Held_ = false;
  unsigned UnbalancedReleases_ = 0;
  unsigned RequestsWhileHeld_ = 0;
};

} // namespace sim
