/*
 * Flattens a cut point into bytes and rebuilds it, so that a worker's result can cross a pipe. The
 * record carries no tags: Encode and Decode must list the same fields in the same order and of the
 * same kind, so a field added to one goes at the same place in the other. P.Cut is not carried;
 * the collecting side fills it in from the recorded operations.
 */
#include "CampaignRecord.h"

namespace sim::campaign {

std::string Encode(const CutPoint &P) {
  Writer W;
  W.U(uint64_t(P.Class));
  W.U(uint64_t(P.BootAfterCut));
  W.U(P.Mefs1AfterCut);
  W.U(P.MeAnswersAfterCut);
  W.U(uint64_t(P.Second));
  W.S(P.SecondWhy);
  W.U(uint64_t(P.SecondFailedRow));
  W.S(P.SecondFailedStep);
  W.S(P.SecondFailedStatus);
  W.U(P.Attempts);
  W.U(P.ReachedOnAttempt);
  W.U(uint64_t(P.BootAtEnd));
  W.C(P.CutAttempt);
  W.C(P.Retries);
  W.S(P.WorkerProblem);
  W.U(P.SecondCut);
  W.U(P.SecondOp.Erase);
  W.U(P.SecondOp.Offset);
  W.U(P.SecondOp.Length);
  W.U(P.SecondOp.ByModule);
  W.S(P.SecondOp.Partition);
  W.U(P.Variant);
  W.S(P.Fault);
  W.U(uint64_t(P.Faulted));
  W.S(P.FaultedWhy);
  W.U(P.FalseSuccess);
  W.U(P.Properties.Failures.size());
  for (const PropertyVerdict::Broken &B : P.Properties.Failures) {
    W.U(uint64_t(B.What));
    W.S(B.Reason);
  }
  return W.Bytes();
}

void Decode(const std::string &Bytes, CutPoint &P) {
  Reader W(Bytes);
  P.Class = CutClass(W.U());
  P.BootAfterCut = MeBoot(W.U());
  P.Mefs1AfterCut = uint32_t(W.U());
  P.MeAnswersAfterCut = W.U() != 0;
  P.Second = SessionReport::Outcome(W.U());
  P.SecondWhy = W.S();
  // The signed row travels as its unsigned bit pattern, so -1 comes back as -1.
  P.SecondFailedRow = int64_t(W.U());
  P.SecondFailedStep = W.S();
  P.SecondFailedStatus = W.S();
  P.Attempts = unsigned(W.U());
  P.ReachedOnAttempt = unsigned(W.U());
  P.BootAtEnd = MeBoot(W.U());
  P.CutAttempt = W.C();
  P.Retries = W.C();
  P.WorkerProblem = W.S();
  P.SecondCut = W.U();
  P.SecondOp.Erase = W.U() != 0;
  P.SecondOp.Offset = W.U();
  P.SecondOp.Length = W.U();
  P.SecondOp.ByModule = W.U() != 0;
  P.SecondOp.Partition = W.S();
  // Not sent on its own: the second operation's number is the second cut's.
  P.SecondOp.Number = P.SecondCut;
  P.Variant = unsigned(W.U());
  P.Fault = W.S();
  P.Faulted = SessionReport::Outcome(W.U());
  P.FaultedWhy = W.S();
  P.FalseSuccess = W.U() != 0;
  const uint64_t Broken = W.U();
  // Both the loop bound and the modulo keep a garbled record within the known properties.
  for (uint64_t K = 0; K < Broken && K < kPropertyCount; ++K) {
    PropertyVerdict::Broken B;
    B.What = Property(W.U() % kPropertyCount);
    B.Reason = W.S();
    P.Properties.Failures.push_back(B);
  }
}

} // namespace sim::campaign
