// Runs the built quorvel command as a separate process, the way a user
// does, with real files in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace clitest {

struct Result {
  int Status = -1;  ///< exit status, or -1 when the process did not exit normally
  std::string Out;
  std::string Err;

  nlohmann::json Json() const { return nlohmann::json::parse(Out); }
};

inline std::string Slurp(const std::string &Path) {
  std::ifstream F(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> Bytes(const std::string &Path) {
  std::string S = Slurp(Path);
  return std::vector<uint8_t>(S.begin(), S.end());
}

inline void WriteBytes(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream F(Path, std::ios::binary);
  F.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
}

inline bool Exists(const std::string &Path) {
  struct stat St;
  return stat(Path.c_str(), &St) == 0;
}

/// The full path of a program on PATH, or empty.
inline std::string OnPath(const std::string &Name) {
  const char *Path = std::getenv("PATH");
  std::string All = Path ? Path : "/usr/bin:/bin";
  for (size_t Start = 0; Start <= All.size();) {
    size_t End = All.find(':', Start);
    if (End == std::string::npos) End = All.size();
    std::string Candidate = All.substr(Start, End - Start) + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
    Start = End + 1;
  }
  for (const char *Dir : {"/usr/sbin", "/sbin"}) {
    std::string Candidate = std::string(Dir) + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  return "";
}

class CliTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char *Base = std::getenv("TMPDIR");
    std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/quorvel-cli-XXXXXX";
    std::vector<char> Name(Template.begin(), Template.end());
    Name.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(Name.data()));
    Dir_ = Name.data();
  }
  void TearDown() override {
    if (!Dir_.empty()) Exec({"/bin/rm", "-rf", Dir_}, false);
  }

  std::string Path(const std::string &Name) const { return Dir_ + "/" + Name; }

  /// Runs Argv in the temporary folder; the first element is the program.
  Result Exec(const std::vector<std::string> &Argv, bool InDir = true) const {
    Result R;
    const std::string OutPath = Dir_ + "/.stdout", ErrPath = Dir_ + "/.stderr";
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (InDir) {
      posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (InDir) posix_spawn_file_actions_addchdir_np(&Actions, Dir_.c_str());
    std::vector<char *> Args;
    for (const std::string &A : Argv) Args.push_back(const_cast<char *>(A.c_str()));
    Args.push_back(nullptr);
    pid_t Pid = 0;
    int Spawn = posix_spawn(&Pid, Args[0], &Actions, nullptr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Spawn != 0) return R;
    int WaitStatus = 0;
    if (waitpid(Pid, &WaitStatus, 0) == Pid && WIFEXITED(WaitStatus)) R.Status = WEXITSTATUS(WaitStatus);
    if (InDir) {
      R.Out = Slurp(OutPath);
      R.Err = Slurp(ErrPath);
      unlink(OutPath.c_str());
      unlink(ErrPath.c_str());
    }
    return R;
  }

  /// Runs quorvel with Args.
  Result Quorvel(std::initializer_list<std::string> Args) const { return Quorvel(std::vector<std::string>(Args)); }
  Result Quorvel(const std::vector<std::string> &Args) const {
    std::vector<std::string> Argv{QUORVEL_TOOL_PATH};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    Result R = Exec(Argv);
    CheckReport(Args, R);
    return R;
  }

  /// The JSON schema (Docs/schemas/) of the report the command prints with --json.
  static std::string SchemaOf(const std::vector<std::string> &Args) {
    if (Args.empty()) return "";
    const std::string &C = Args[0];
    if (C == "update" || C == "demo") return "update";
    if (C == "protect-map") return "protect-map";
    if (C == "campaign") return "campaign";
    if (C == "image" && Args.size() > 1) return Args[1] == "make" ? "image-make" : "image-contents";
    return "";
  }

  /// Every --json report the suite produces is validated against its schema
  /// (Scripts/check-report.py, Debian's python3-jsonschema).
  void CheckReport(const std::vector<std::string> &Args, const Result &R) const {
    bool Json = false;
    for (const std::string &A : Args) Json = Json || A == "--json";
    const std::string Schema = SchemaOf(Args);
    if (!Json || R.Out.empty() || Schema.empty()) return;
    const std::string Report = Dir_ + "/.report.json";
    {
      std::ofstream F(Report, std::ios::binary);
      F << R.Out;
    }
    Result V = Exec({"/usr/bin/python3", std::string(QUORVEL_SOURCE_DIR) + "/Scripts/check-report.py",
                     std::string(QUORVEL_SOURCE_DIR) + "/Docs/schemas/" + Schema + ".schema.json", Report});
    unlink(Report.c_str());
    EXPECT_EQ(0, V.Status) << "the " << Schema << " report does not follow its schema:\n" << V.Out << V.Err;
  }

  /// quorvel image make -o Name Args..., which must succeed.
  void Make(const std::string &Name, std::vector<std::string> Args = {}) const {
    std::vector<std::string> All{"image", "make", "-o", Name};
    All.insert(All.end(), Args.begin(), Args.end());
    Result R = Quorvel(All);
    ASSERT_EQ(0, R.Status) << R.Err;
    ASSERT_TRUE(Exists(Path(Name)));
  }

  std::string Dir_;
};

} // namespace clitest
