// Loads the module as a fresh image, as the SMM core loads a driver.
#include "HostMachine.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace host {

namespace {
typedef EFI_STATUS(EFIAPI *ModuleEntry)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

struct Segments {
  uintptr_t Base;
  std::vector<std::pair<const void *, size_t>> *ReadOnly;
};

// The read-only loaded segments (code, constant data) of the object at Base.
int ReadOnlySegments(struct dl_phdr_info *Info, size_t, void *Data) {
  Segments &S = *static_cast<Segments *>(Data);
  if (Info->dlpi_addr != S.Base) return 0;
  for (ElfW(Half) I = 0; I < Info->dlpi_phnum; ++I) {
    const ElfW(Phdr) &P = Info->dlpi_phdr[I];
    if (P.p_type == PT_LOAD && (P.p_flags & PF_W) == 0 && P.p_memsz != 0)
      S.ReadOnly->push_back({reinterpret_cast<const void *>(Info->dlpi_addr + P.p_vaddr), size_t(P.p_memsz)});
  }
  return 1;
}
}

ModuleImage::ModuleImage(std::string Path) : Path_(std::move(Path)) {
  // A still-mapped image would hand back its old globals: refuse to share.
  if (void *Old = dlopen(Path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(Old);
    throw std::runtime_error("module image " + Path_ + " is already loaded; unload it first");
  }
  Handle_ = dlopen(Path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle_ == nullptr) {
    const char *Error = dlerror();
    throw std::runtime_error(std::string("cannot load module image: ") + (Error ? Error : Path_));
  }
  // The module's formats lie in its read-only segments: their text is fixed,
  // which tells the debug log what of a line its prints' arguments made.
  struct link_map *Map = nullptr;
  if (dlinfo(Handle_, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr && Map->l_addr != 0) {
    Segments S{Map->l_addr, &ReadOnly_};
    dl_iterate_phdr(ReadOnlySegments, &S);
    for (const auto &R : ReadOnly_) AddConstantText(R.first, R.second);
  }
}

ModuleImage::~ModuleImage() {
  for (const auto &R : ReadOnly_) RemoveConstantText(R.first);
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
