/*
 * Runs work in forked processes and brings their records back, one pipe per worker. The parent
 * forks them all, then polls the read ends, cuts each byte stream back into records and passes
 * them to the callback in its own process. End of file on a pipe means that its worker is done and
 * can be reaped. A SharedCounter must exist before the fork for the workers to share it.
 */
#include "CampaignWorkers.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace sim::campaign {

SharedCounter::SharedCounter() {
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "a counter shared between processes must be lock-free");
  // MAP_SHARED is what makes the count common: a private page would be copied on write, and each
  // worker would count alone.
  Page_ = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (Page_ == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
  new (Page_) std::atomic<uint64_t>(0);
}

SharedCounter::~SharedCounter() { munmap(Page_, sizeof(std::atomic<uint64_t>)); }

// fetch_add returns the old value, so numbering starts at 0 and two simultaneous callers get
// different numbers.
uint64_t SharedCounter::Next() { return static_cast<std::atomic<uint64_t> *>(Page_)->fetch_add(1); }

void Workers::Run(unsigned Jobs, const std::function<void(unsigned K, const Send &)> &Work,
                  const std::function<void(const std::string &)> &OnRecord) {
  std::vector<Worker> Running;
  for (unsigned K = 0; K < Jobs; ++K) {
    int Fds[2];
    if (pipe(Fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Output still buffered at the fork would be duplicated in the child and could appear twice.
    std::fflush(nullptr);
    pid_t Pid = fork();
    if (Pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (Pid == 0) {
      close(Fds[0]);
      for (Worker &W : Running) close(W.Fd);
      const int Out = Fds[1];
      bool Ok = true;
      auto Write = [&](const char *Bytes, size_t Size) {
        // A pipe may take only part of the bytes, so the rest is retried; after a failure, later
        // writes do nothing.
        while (Ok && Size > 0) {
          ssize_t N = write(Out, Bytes, Size);
          if (N < 0 && errno == EINTR) continue;
          if (N <= 0) {
            Ok = false;
            break;
          }
          Bytes += N;
          Size -= size_t(N);
        }
      };
      try {
        Work(K, [&](const std::string &Record) {
          uint64_t Size = Record.size();
          Write(reinterpret_cast<const char *>(&Size), sizeof Size);
          Write(Record.data(), Record.size());
        });
      } catch (...) {
        Ok = false;
      }
      close(Out);
      // _exit skips the exit handlers and stdio buffers inherited from the parent.
      _exit(Ok ? 0 : 3);
    }
    // While the parent held this write end, end of file would never arrive.
    close(Fds[1]);
    Running.push_back({Pid, Fds[0], {}});
  }

  while (!Running.empty()) {
    std::vector<pollfd> Polls;
    for (const Worker &W : Running) Polls.push_back({W.Fd, POLLIN, 0});
    if (poll(Polls.data(), Polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    // Backwards, so that erasing a finished worker does not shift the indexes still to be visited.
    for (size_t K = Polls.size(); K-- > 0;) {
      if (Polls[K].revents == 0) continue;
      Worker &W = Running[K];
      char Buffer[65536];
      ssize_t N = read(W.Fd, Buffer, sizeof Buffer);
      if (N < 0 && errno == EINTR) continue;
      if (N > 0) {
        W.Data.append(Buffer, size_t(N));
        size_t At = 0;
        uint64_t Size;
        while (W.Data.size() - At >= sizeof Size) {
          std::memcpy(&Size, W.Data.data() + At, sizeof Size);
          // Waits for the whole record: with 10 bytes in and a size of 5, only 2 of the 5 are
          // there.
          if (W.Data.size() - At - sizeof Size < Size) break;
          OnRecord(W.Data.substr(At + sizeof Size, Size));
          At += sizeof Size + Size;
        }
        W.Data.erase(0, At);
        continue;
      }
      close(W.Fd);
      int Status = 0;
      waitpid(W.Pid, &Status, 0);
      if (WIFSIGNALED(Status)) Problems.push_back("a worker was killed by signal " + std::to_string(WTERMSIG(Status)));
      else if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Problems.push_back("a worker ended with status " + std::to_string(WEXITSTATUS(Status)));
      Running.erase(Running.begin() + long(K));
    }
  }
}

} // namespace sim::campaign
