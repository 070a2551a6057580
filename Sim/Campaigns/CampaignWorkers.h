// Worker processes of a campaign: forked, each sends its points' records
// back through a pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim::campaign {

/// Worker processes, each sending a stream of records (length first).
/// A counter the workers forked after it share: each Next() hands out the
/// next number once, whichever worker asks, so that the points go to the
/// workers as they become free instead of in fixed shares.
class SharedCounter {
public:
  SharedCounter();
  ~SharedCounter();
  SharedCounter(const SharedCounter &) = delete;
  SharedCounter &operator=(const SharedCounter &) = delete;
  /// 0, 1, 2, ... across all processes sharing the counter.
  uint64_t Next();

private:
  void *Page_;
};

class Workers {
public:
  using Send = std::function<void(const std::string &Record)>;

  /// Forks Jobs workers that run Work(K, Send) and end; in this process,
  /// OnRecord sees every record as it arrives. Problems collects the
  /// workers that did not end well.
  void Run(unsigned Jobs, const std::function<void(unsigned K, const Send &)> &Work,
           const std::function<void(const std::string &)> &OnRecord);

  std::vector<std::string> Problems;

private:
  struct Worker {
    pid_t Pid;
    int Fd;
    std::string Data;
  };
};

} // namespace sim::campaign
