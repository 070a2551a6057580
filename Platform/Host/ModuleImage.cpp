// Loads the module as a fresh image, as the SMM core loads a driver.
#include "HostMachine.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_MODULE_KEEPS_IMAGES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_MODULE_KEEPS_IMAGES 0
#endif
#endif
#ifndef QUORVEL_MODULE_KEEPS_IMAGES
#define QUORVEL_MODULE_KEEPS_IMAGES 1
#endif

namespace host {

/// An image kept mapped after its unload: its writable data as the load
/// left it, before the entry ran, written back at the next load.
struct ModuleImage::Kept {
  void *Handle = nullptr;
  bool InUse = false;
  std::vector<std::pair<uint8_t *, std::vector<uint8_t>>> Data;
  std::vector<std::pair<const void *, size_t>> ReadOnly;
};

namespace {
typedef EFI_STATUS(EFIAPI *ModuleEntry)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

struct Segments {
  uintptr_t Base;
  std::vector<std::pair<const void *, size_t>> *ReadOnly;
  std::vector<std::pair<uint8_t *, size_t>> *Writable;
};

// The read-only loaded segments (code, constant data) of the object at Base,
// and its writable ones past what is made read-only after relocation.
int LoadedSegments(struct dl_phdr_info *Info, size_t, void *Data) {
  Segments &S = *static_cast<Segments *>(Data);
  if (Info->dlpi_addr != S.Base) return 0;
  uintptr_t RelroEnd = 0;
  for (ElfW(Half) I = 0; I < Info->dlpi_phnum; ++I) {
    const ElfW(Phdr) &P = Info->dlpi_phdr[I];
    if (P.p_type == PT_GNU_RELRO) RelroEnd = Info->dlpi_addr + P.p_vaddr + P.p_memsz;
  }
  for (ElfW(Half) I = 0; I < Info->dlpi_phnum; ++I) {
    const ElfW(Phdr) &P = Info->dlpi_phdr[I];
    if (P.p_type != PT_LOAD || P.p_memsz == 0) continue;
    const uintptr_t Start = Info->dlpi_addr + P.p_vaddr, End = Start + P.p_memsz;
    if ((P.p_flags & PF_W) == 0) {
      S.ReadOnly->push_back({reinterpret_cast<const void *>(Start), size_t(P.p_memsz)});
    } else {
      const uintptr_t From = std::max(Start, std::min(End, RelroEnd));
      if (From < End) S.Writable->push_back({reinterpret_cast<uint8_t *>(From), size_t(End - From)});
    }
  }
  return 1;
}

std::mutex &KeptLock() {
  static std::mutex *M = new std::mutex;  // never destroyed: images may be unloaded by static destructors
  return *M;
}
std::map<std::string, ModuleImage::Kept *> &KeptImages() {
  static auto *Images = new std::map<std::string, ModuleImage::Kept *>;
  return *Images;
}

/// The name an image is kept by: the same file under any path.
std::string KeptName(const std::string &Path) {
  char Real[PATH_MAX];
  return realpath(Path.c_str(), Real) != nullptr ? std::string(Real) : Path;
}

std::runtime_error AlreadyLoaded(const std::string &Path) {
  return std::runtime_error("module image " + Path + " is already loaded; unload it first");
}
}

ModuleImage::ModuleImage(std::string Path) : Path_(std::move(Path)) {
  const std::string Name = QUORVEL_MODULE_KEEPS_IMAGES ? KeptName(Path_) : std::string();
  if (QUORVEL_MODULE_KEEPS_IMAGES) {
    std::lock_guard<std::mutex> Guard(KeptLock());
    auto It = KeptImages().find(Name);
    if (It != KeptImages().end()) {
      Kept &K = *It->second;
      if (K.InUse) throw AlreadyLoaded(Path_);
      for (const auto &[At, Bytes] : K.Data) std::memcpy(At, Bytes.data(), Bytes.size());
      K.InUse = true;
      Kept_ = &K;
      Handle_ = K.Handle;
      Reused_ = true;
      ReadOnly_ = K.ReadOnly;
      for (const auto &R : ReadOnly_) AddConstantText(R.first, R.second);
      return;
    }
  }
  // A still-mapped image would hand back its old globals: refuse to share.
  if (void *Old = dlopen(Path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(Old);
    throw AlreadyLoaded(Path_);
  }
  Handle_ = dlopen(Path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle_ == nullptr) {
    const char *Error = dlerror();
    throw std::runtime_error(std::string("cannot load module image: ") + (Error ? Error : Path_));
  }
  // The module's formats lie in its read-only segments: their text is fixed,
  // which tells the debug log what of a line its prints' arguments made.
  std::vector<std::pair<uint8_t *, size_t>> Writable;
  struct link_map *Map = nullptr;
  if (dlinfo(Handle_, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr && Map->l_addr != 0) {
    Segments S{Map->l_addr, &ReadOnly_, &Writable};
    dl_iterate_phdr(LoadedSegments, &S);
    for (const auto &R : ReadOnly_) AddConstantText(R.first, R.second);
  }
  // Kept only where its writable data is known: that is what a fresh load sets.
  if (QUORVEL_MODULE_KEEPS_IMAGES && !Writable.empty()) {
    auto *K = new Kept;
    K->Handle = Handle_;
    K->InUse = true;
    K->ReadOnly = ReadOnly_;
    for (const auto &[At, Size] : Writable) K->Data.push_back({At, std::vector<uint8_t>(At, At + Size)});
    std::lock_guard<std::mutex> Guard(KeptLock());
    KeptImages()[Name] = K;
    Kept_ = K;
  }
}

ModuleImage::~ModuleImage() {
  for (const auto &R : ReadOnly_) RemoveConstantText(R.first);
  if (Kept_ != nullptr) {
    std::lock_guard<std::mutex> Guard(KeptLock());
    Kept_->InUse = false;  // stays mapped for the next load
    return;
  }
  if (Handle_ != nullptr) dlclose(Handle_);
}

EFI_STATUS ModuleImage::Start(HostMachine &Machine) {
  Machine.MakeCurrent();
  auto Entry = reinterpret_cast<ModuleEntry>(Symbol("_ModuleEntryPoint"));
  if (Entry == nullptr) throw std::runtime_error("module image has no _ModuleEntryPoint");
  static int ImageToken;
  EFI_STATUS Status = Entry(&ImageToken, Machine.SystemTable());
  EntryStatus_ = Status;
  return Status;
}

bool ModuleImage::KeepsImages() { return QUORVEL_MODULE_KEEPS_IMAGES != 0; }

void *ModuleImage::Symbol(const char *Name) const { return dlsym(Handle_, Name); }

std::string ModuleImage::DefaultPath() {
  if (const char *Env = std::getenv("QUORVEL_MODULE")) {
    if (*Env != '\0') return Env;
  }
  char Self[PATH_MAX];
  ssize_t N = readlink("/proc/self/exe", Self, sizeof Self - 1);
  if (N > 0) {
    Self[N] = '\0';
    std::string Dir(Self);
    auto Slash = Dir.rfind('/');
    if (Slash != std::string::npos) {
      std::string Candidate = Dir.substr(0, Slash) + "/QuorvelSmm.so";
      if (access(Candidate.c_str(), R_OK) == 0) return Candidate;
    }
  }
#ifdef QUORVEL_MODULE_BUILD_PATH
  return QUORVEL_MODULE_BUILD_PATH;
#else
  return "QuorvelSmm.so";
#endif
}

} // namespace host
