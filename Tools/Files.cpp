// Reading and writing the user's files.
#include "Cli.h"

#include <HostMachine.h>
#include <SpiFlash.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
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

std::string BaseName(const std::string &Path) {
  size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

const char *KindOf(mode_t Mode) {
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISSOCK(Mode)) return "a socket";
  return "not a regular file";
}

// --- temporary files removed when the command is interrupted ----------------
// The handler may only call async-signal-safe functions: the names live in a
// fixed table, and only the process that created them removes them (campaign
// workers are forked from it).
constexpr size_t kMaxTemps = 8;
char TempNames[kMaxTemps][PATH_MAX];
volatile sig_atomic_t TempUsed[kMaxTemps];
pid_t TempOwner = 0;

extern "C" void RemoveTempsAndDie(int Signal) {
  if (getpid() == TempOwner)
    for (size_t I = 0; I < kMaxTemps; ++I)
      if (TempUsed[I]) unlink(TempNames[I]);
  std::signal(Signal, SIG_DFL);
  std::raise(Signal);
}

int RegisterTemp(const std::string &Name) {
  if (TempOwner == 0) {
    TempOwner = getpid();
    for (int S : {SIGINT, SIGTERM, SIGHUP}) std::signal(S, RemoveTempsAndDie);
  }
  if (Name.size() >= PATH_MAX) return -1;
  for (size_t I = 0; I < kMaxTemps; ++I)
    if (!TempUsed[I]) {
      std::memcpy(TempNames[I], Name.c_str(), Name.size() + 1);
      TempUsed[I] = 1;
      return int(I);
    }
  return -1;
}

void ForgetTemp(int Slot) {
  if (Slot >= 0) TempUsed[Slot] = 0;
}

/// Where writing Path lands: Path itself, or the end of its chain of
/// symbolic links. Refuses an existing target that is not a regular file.
std::string ResolveTarget(const std::string &Option, const std::string &Path) {
  std::string P = Path;
  for (int Hops = 0;; ++Hops) {
    struct stat St;
    if (lstat(P.c_str(), &St) != 0) {
      if (errno == ENOENT) return P;  // a new file (a dangling link's target is created)
      throw IoError("cannot write " + Path + ": " + std::strerror(errno));
    }
    if (S_ISREG(St.st_mode)) return P;
    if (S_ISDIR(St.st_mode)) throw UsageError(Option + ": " + Path + " is a folder");
    if (!S_ISLNK(St.st_mode))
      throw UsageError(Option + ": " + Path + " is " + KindOf(St.st_mode) + "; only a regular file is replaced");
    if (Hops == 40) throw UsageError(Option + ": " + Path + ": too many levels of symbolic links");
    std::vector<char> Link(PATH_MAX + 1);
    ssize_t N = readlink(P.c_str(), Link.data(), PATH_MAX);
    if (N < 0) throw IoError("cannot write " + Path + ": " + std::strerror(errno));
    std::string To(Link.data(), size_t(N));
    P = To[0] == '/' || P.find('/') == std::string::npos ? To : Folder(P) + "/" + To;
  }
}

} // namespace

std::vector<uint8_t> ReadFile(const std::string &Option, const std::string &Path) {
  // Opened without waiting: a FIFO with no writer would otherwise hold the
  // command in open() for good before it could be refused. (Reading a
  // regular file never waits, whatever the flag.)
  const int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) throw UsageError(Option + ": cannot open " + Path + ": " + std::strerror(errno));
  struct Closer {
    int Fd;
    ~Closer() { close(Fd); }
  } Closing{Fd};
  struct stat St;
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) throw UsageError(Option + ": " + Path + " is not a regular file");
  if (uint64_t(St.st_size) > kMaxFlash)
    throw UsageError(Option + ": " + Path + " is larger than any flash (" + SizeText(uint64_t(St.st_size)) + ")");
  const size_t Size = static_cast<size_t>(St.st_size);
  // Read straight into the vector that keeps the bytes, a window at a time:
  // the window is grown (zeroed) right before the read fills it, so it is
  // in the cache for the read, and the buffer's fresh pages are mapped in
  // with one call first. (A vector of Size bytes read into at once would be
  // zeroed first, a pass over every byte out of the cache; a mapping of the
  // file would fault (SIGBUS) if the file shrank meanwhile.)
  constexpr size_t kWindow = size_t(256) << 10;
  std::vector<uint8_t> Bytes;
  Bytes.reserve(Size);
  host::MapInForWriting(Bytes.data(), Size);
  size_t Have = 0;
  while (Have < Size) {
    const size_t Want = std::min(kWindow, Size - Have);
    Bytes.resize(Have + Want);
    const ssize_t Got = read(Fd, Bytes.data() + Have, Want);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;  // an error, or the file ended early: it shrank since fstat
    Have += size_t(Got);
  }
  Bytes.resize(Have);
  if (Bytes.size() != Size) throw UsageError(Option + ": cannot read " + Path);
  return Bytes;
}

void KeepUntilExit(std::shared_ptr<const void> Object) {
  static auto *Kept = new std::vector<std::shared_ptr<const void>>;  // never destroyed: that is the point
  Kept->push_back(std::move(Object));
}

std::string FileKey(const std::string &Path) {
  std::string Resolved = Path;
  try {
    Resolved = ResolveTarget("", Path);
  } catch (const std::exception &) {
  }
  struct stat St;
  if (stat(Path.c_str(), &St) == 0)
    return "file " + std::to_string(uint64_t(St.st_dev)) + ":" + std::to_string(uint64_t(St.st_ino));
  // Not there yet: the same folder (by its identity) and the same name.
  const std::string Target = BaseName(Resolved);
  const std::string Dir = Folder(Resolved);
  if (stat(Dir.c_str(), &St) == 0)
    return "new " + std::to_string(uint64_t(St.st_dev)) + ":" + std::to_string(uint64_t(St.st_ino)) + "/" + Target;
  return "path " + Path;
}

void CheckDistinct(const std::vector<NamedFile> &Inputs, const std::vector<NamedFile> &Outputs) {
  // Inputs may repeat (a merge says itself when a report is given twice);
  // an output may be neither an input nor another output.
  std::vector<std::pair<const NamedFile *, std::string>> Seen;
  for (const NamedFile &F : Inputs)
    if (!F.Path.empty()) Seen.emplace_back(&F, FileKey(F.Path));
  for (const NamedFile &F : Outputs) {
    if (F.Path.empty()) continue;
    const std::string Key = FileKey(F.Path);
    for (const auto &[Other, OtherKey] : Seen)
      if (OtherKey == Key) throw UsageError(F.Option + " is the same file as " + Other->Option + " (" + F.Path + ")");
    Seen.emplace_back(&F, Key);
  }
}

OutputFile::OutputFile(const std::string &Option, const std::string &Path) : Option_(Option), Path_(Path) {
  if (Path.empty()) throw UsageError(Option + ": empty file name");
  Target_ = ResolveTarget(Option, Path);
  struct stat St;
  const mode_t Mask = umask(0);
  umask(Mask);
  Mode_ = stat(Target_.c_str(), &St) == 0 ? (St.st_mode & 07777) : (0666 & ~Mask);
  std::string Temp = Folder(Target_) + "/." + BaseName(Target_) + ".tmp-XXXXXX";
  std::vector<char> Name(Temp.begin(), Temp.end());
  Name.push_back('\0');
  int Fd = mkstemp(Name.data());
  if (Fd < 0) throw IoError("cannot write " + Path + ": " + std::strerror(errno));
  Temp_ = Name.data();
  Slot_ = RegisterTemp(Temp_);
  Stream_ = fdopen(Fd, "wb");
  if (Stream_ == nullptr) {
    const int E = errno;
    close(Fd);
    Discard();
    throw IoError("cannot write " + Path + ": " + std::strerror(E));
  }
}

OutputFile::OutputFile(OutputFile &&Other) noexcept { *this = std::move(Other); }

OutputFile &OutputFile::operator=(OutputFile &&Other) noexcept {
  if (this != &Other) {
    Discard();
    Option_ = std::move(Other.Option_);
    Path_ = std::move(Other.Path_);
    Target_ = std::move(Other.Target_);
    Temp_ = std::move(Other.Temp_);
    Stream_ = Other.Stream_;
    Slot_ = Other.Slot_;
    Mode_ = Other.Mode_;
    WriteErrno_ = Other.WriteErrno_;
    Other.Stream_ = nullptr;
    Other.Temp_.clear();
    Other.Slot_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (Stream_ != nullptr) std::fclose(Stream_);
  Stream_ = nullptr;
  if (!Temp_.empty()) unlink(Temp_.c_str());
  Temp_.clear();
  ForgetTemp(Slot_);
  Slot_ = -1;
}

void OutputFile::Write(const void *Bytes, size_t Size) {
  if (Stream_ == nullptr || Size == 0) return;
  if (std::fwrite(Bytes, 1, Size, Stream_) != Size && WriteErrno_ == 0) WriteErrno_ = errno != 0 ? errno : EIO;
}

void OutputFile::Commit() {
  if (Stream_ == nullptr) return;
  int E = WriteErrno_;
  if (E == 0 && (std::fflush(Stream_) != 0 || std::ferror(Stream_) != 0)) E = errno != 0 ? errno : EIO;
  if (E == 0 && fchmod(fileno(Stream_), Mode_) != 0) E = errno;
  const bool CloseFailed = std::fclose(Stream_) != 0;
  Stream_ = nullptr;
  if (E == 0 && CloseFailed) E = errno;
  if (E == 0 && rename(Temp_.c_str(), Target_.c_str()) != 0) E = errno;
  if (E != 0) {
    Discard();
    throw IoError("cannot write " + Path_ + ": " + std::strerror(E));
  }
  Temp_.clear();
  ForgetTemp(Slot_);
  Slot_ = -1;
}

namespace {

/// Writes the leading whole 4 KB blocks of Bytes to the open file Fd (empty
/// so far) past the page cache (O_DIRECT set on the descriptor for the time of
/// the write, through an aligned bounce buffer; the file is not opened again
/// by its name, so nothing put in its place can receive the bytes):
/// a 16 MB result written through the cache costs the kernel a fresh page
/// for every 4 KB, more than the update itself. Returns the bytes written;
/// 0 with Errno 0 where the file system takes no direct writes (the caller
/// writes everything the ordinary way); Errno set when a write failed.
size_t WriteDirect(int Fd, const uint8_t *Bytes, size_t Size, int &Errno) {
  Errno = 0;
#if defined(O_DIRECT)
  constexpr size_t kAlign = 4096, kChunk = 1 << 20;  // fewer, larger direct writes: less work per byte in the kernel
  const int Flags = fcntl(Fd, F_GETFL);
  if (Flags < 0 || fcntl(Fd, F_SETFL, Flags | O_DIRECT) != 0) return 0;
  void *Buffer = std::aligned_alloc(kAlign, kChunk);
  if (Buffer != nullptr) host::MapInForWriting(Buffer, kChunk);
  size_t Done = 0;
  while (Buffer != nullptr && Size - Done >= kAlign) {
    const size_t N = std::min(kChunk, (Size - Done) & ~(kAlign - 1));
    std::memcpy(Buffer, Bytes + Done, N);
    const ssize_t Wrote = write(Fd, Buffer, N);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote < 0) {
      // Refused alignment before anything was written: not for this file system.
      if (!(errno == EINVAL && Done == 0)) Errno = errno;
      break;
    }
    Done += size_t(Wrote);
    if (size_t(Wrote) != N) break;  // short: the rest goes the ordinary way, which reports why
  }
  std::free(Buffer);
  // The tail and anything after go through the stream: unaligned, cached.
  if (fcntl(Fd, F_SETFL, Flags) != 0 && Errno == 0) Errno = errno;
  return Done;
#else
  (void)Fd;
  (void)Bytes;
  (void)Size;
  return 0;
#endif
}

} // namespace

void OutputFile::Commit(const void *Bytes, size_t Size) {
  const uint8_t *P = static_cast<const uint8_t *>(Bytes);
  if (Stream_ != nullptr && WriteErrno_ == 0 && Size >= (size_t(1) << 20) && std::fflush(Stream_) == 0 &&
      std::ftell(Stream_) == 0) {
    int Errno = 0;
    const size_t Done = WriteDirect(fileno(Stream_), P, Size, Errno);
    if (Errno != 0) WriteErrno_ = Errno;
    else if (Done > 0 && std::fseek(Stream_, long(Done), SEEK_SET) != 0) WriteErrno_ = errno != 0 ? errno : EIO;
    P += Done;
    Size -= Done;
  }
  if (WriteErrno_ == 0) Write(P, Size);
  Commit();
}

void CommitInto(std::vector<std::string> &Problems, OutputFile &File, const void *Bytes, size_t Size) {
  if (!File) return;
  try {
    File.Commit(Bytes, Size);
  } catch (const IoError &E) {
    Problems.push_back(E.what());
  }
}

int ReportIoProblems(const std::vector<std::string> &Problems, int Status) {
  for (const std::string &P : Problems) std::fprintf(stderr, "quorvel: %s\n", P.c_str());
  return Problems.empty() ? Status : kExitIo;
}

FlashPair ReadFlashPair(const std::string &FlashPath, const std::string &ImagePath, uint64_t BlockSize) {
  FlashPair P{ReadFlashFile("--flash", FlashPath), ReadFlashFile("--image", ImagePath)};
  if (P.New.Bytes.size() != P.Current.Bytes.size())
    throw UsageError("--image: " + ImagePath + " holds " + std::to_string(P.New.Bytes.size()) + " bytes, the flash " +
                     FlashPath + " " + std::to_string(P.Current.Bytes.size()) + ": sizes do not match");
  if (BlockSize > P.Current.Bytes.size()) throw UsageError("--block: larger than the flash");
  CheckSameRegions(P.Current, P.New);
  return P;
}

void CheckSameRegions(const FlashFile &Flash, const FlashFile &Image) {
  // The caller leaves the board's descriptor as it is and writes the image's
  // regions where the image puts them: a region the two place differently
  // would be written over its neighbours, and the update fail half-way.
  for (size_t N = 0; N < Flash.Descriptor.Regions.size() && N < Image.Descriptor.Regions.size(); ++N) {
    // Regions not in use, or past the end of an image, the caller does not
    // write: the notes say so.
    const sim::DescriptorView::Region &A = Flash.Descriptor.Regions[N], &B = Image.Descriptor.Regions[N];
    if (!A.InUse || !B.InUse || A.Limit >= Flash.Bytes.size() || B.Limit >= Image.Bytes.size()) continue;
    if (A.Base == B.Base && A.Limit == B.Limit) continue;
    auto Where = [](const sim::DescriptorView::Region &R) {
      return Hex(R.Base) + "-" + Hex(R.Limit) + " (" + SizeText(uint64_t(R.Limit) - R.Base + 1) + ")";
    };
    throw UsageError("--image: " + Image.Path + " places region " + std::to_string(N) + " (" +
                     sim::RegionName(unsigned(N)) + ") at " + Where(B) + ", the flash " + Flash.Path + " at " +
                     Where(A) + ": the caller keeps the flash's descriptor, so the regions must match");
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
