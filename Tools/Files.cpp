// Reading and writing the user's files.
#include "Cli.h"

#include <SpiFlash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

/// The largest flash: two components of 64 MB.
constexpr uint64_t kMaxFlash = 2 * sim::SpiFlash::kMaxComponent;

std::string Folder(const std::string &Path) {
  size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

} // namespace

std::vector<uint8_t> ReadFile(const std::string &Option, const std::string &Path) {
  std::FILE *F = std::fopen(Path.c_str(), "rb");
  if (F == nullptr) throw UsageError(Option + ": cannot open " + Path + ": " + std::strerror(errno));
  struct stat St;
  if (fstat(fileno(F), &St) != 0 || !S_ISREG(St.st_mode)) {
    std::fclose(F);
    throw UsageError(Option + ": " + Path + " is not a regular file");
  }
  if (uint64_t(St.st_size) > kMaxFlash) {
    std::fclose(F);
    throw UsageError(Option + ": " + Path + " is larger than any flash (" + SizeText(uint64_t(St.st_size)) + ")");
  }
  const size_t Size = static_cast<size_t>(St.st_size);
  // Read in chunks appended to a reserved vector: a vector of Size bytes
  // read into would be zero-filled first, a pass over every byte, and a
  // mapping of the file would fault (SIGBUS) if the file shrank meanwhile.
  std::vector<uint8_t> Bytes;
  Bytes.reserve(Size);
  static thread_local uint8_t Chunk[1 << 16];
  size_t Got = 0;
  while (Bytes.size() < Size && (Got = std::fread(Chunk, 1, std::min(sizeof Chunk, Size - Bytes.size()), F)) > 0)
    Bytes.insert(Bytes.end(), Chunk, Chunk + Got);
  const bool Failed = std::ferror(F) != 0 || Bytes.size() != Size;
  std::fclose(F);
  if (Failed) throw UsageError(Option + ": cannot read " + Path);
  return Bytes;
}

void CheckWritable(const std::string &Option, const std::string &Path) {
  if (Path.empty()) throw UsageError(Option + ": empty file name");
  struct stat St;
  if (stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode)) throw UsageError(Option + ": " + Path + " is a folder");
  const std::string Dir = Folder(Path);
  if (access(Dir.c_str(), W_OK) != 0)
    throw UsageError(Option + ": cannot write into " + Dir + ": " + std::strerror(errno));
}

void WriteFile(const std::string &Path, const uint8_t *Bytes, size_t Size) {
  std::string Temp = Path + ".tmp-XXXXXX";
  std::vector<char> Name(Temp.begin(), Temp.end());
  Name.push_back('\0');
  int Fd = mkstemp(Name.data());
  if (Fd < 0) throw std::runtime_error("cannot create " + Temp + ": " + std::strerror(errno));
  size_t Done = 0;
  while (Done < Size) {
    ssize_t N = write(Fd, Bytes + Done, Size - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      int E = errno;
      close(Fd);
      unlink(Name.data());
      throw std::runtime_error("cannot write " + Path + ": " + std::strerror(E));
    }
    Done += static_cast<size_t>(N);
  }
  fchmod(Fd, 0644);
  if (close(Fd) != 0 || rename(Name.data(), Path.c_str()) != 0) {
    int E = errno;
    unlink(Name.data());
    throw std::runtime_error("cannot write " + Path + ": " + std::strerror(E));
  }
}

FlashFile ReadFlashFile(const std::string &Option, const std::string &Path) {
  FlashFile F;
  F.Path = Path;
  F.Bytes = ReadFile(Option, Path);
  if (F.Bytes.empty()) throw UsageError(Option + ": " + Path + " is empty");
  F.Descriptor = sim::ReadDescriptor(F.Bytes.data(), F.Bytes.size());
  if (!F.Descriptor.DescriptorMode)
    throw UsageError(Option + ": " + Path + " is not a flash image (" + F.Descriptor.Problem + ")");
  if (!F.Descriptor.Problem.empty()) throw UsageError(Option + ": " + Path + ": " + F.Descriptor.Problem);
  if (F.Descriptor.FlashSize() != F.Bytes.size()) {
    std::string Parts;
    for (size_t S : F.Descriptor.Components) Parts += (Parts.empty() ? "" : " + ") + SizeText(S);
    throw UsageError(Option + ": " + Path + " holds " + std::to_string(F.Bytes.size()) +
                     " bytes but its descriptor describes a flash of " + std::to_string(F.Descriptor.FlashSize()) +
                     " bytes (" + Parts + ")");
  }
  return F;
}

} // namespace quorvel
