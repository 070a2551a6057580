// Runs a fuzz target over saved inputs, for builds without libFuzzer: every
// file of each directory given (sorted by name), or the files given.
// Exit status 0 when every input ran; a broken invariant or a sanitizer
// report stops the process as it would under libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *Argc, char ***Argv);
/// Defined by a target whose subject may be left out of the module's build:
/// non-zero when it is (the replay then exits 77, ctest's skip).
extern "C" __attribute__((weak)) int QuorvelFuzzTargetUnavailable();

namespace {

bool ReadFile(const std::filesystem::path &Path, std::vector<uint8_t> &Out) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Out.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return true;
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR|FILE...\n", Argv[0]);
    return 2;
  }
  if (QuorvelFuzzTargetUnavailable && QuorvelFuzzTargetUnavailable()) {
    std::printf("target not built into this module: skipped\n");
    return 77;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&Argc, &Argv);
  std::vector<std::filesystem::path> Files;
  for (int I = 1; I < Argc; ++I) {
    std::filesystem::path P(Argv[I]);
    if (std::filesystem::is_directory(P)) {
      std::vector<std::filesystem::path> In;
      for (const auto &E : std::filesystem::directory_iterator(P))
        if (E.is_regular_file()) In.push_back(E.path());
      std::sort(In.begin(), In.end());
      Files.insert(Files.end(), In.begin(), In.end());
    } else {
      Files.push_back(P);
    }
  }
  if (Files.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  std::vector<uint8_t> Data;
  for (const auto &F : Files) {
    if (!ReadFile(F, Data)) {
      std::fprintf(stderr, "cannot read %s\n", F.c_str());
      return 1;
    }
    std::printf("%s (%zu bytes)\n", F.filename().c_str(), Data.size());
    std::fflush(stdout);
    // A copy of exactly the input's size, so that a read past its end is caught.
    std::vector<uint8_t> Copy(Data);
    LLVMFuzzerTestOneInput(Copy.empty() ? nullptr : Copy.data(), Copy.size());
  }
  std::printf("%zu inputs replayed\n", Files.size());
  return 0;
}
