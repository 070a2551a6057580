// The quorvel command never harms a user's files: an output follows a
// symbolic link and refuses anything that is not a regular file, an output
// is never one of the inputs, and a file that cannot be written has its own
// exit status and leaves nothing half-written behind.
#include "CliFixture.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>

namespace {

using clitest::Bytes;
using clitest::CliTest;
using clitest::Exists;
using clitest::Result;
using clitest::Slurp;

const std::vector<std::string> kSmall{"--flash-size", "4M", "--bios-size", "1M"};

size_t CountLines(const std::string &Text) { return size_t(std::count(Text.begin(), Text.end(), '\n')); }

class CliFiles : public CliTest {
protected:
  void SetUp() override {
    CliTest::SetUp();
    Make("cur.bin", kSmall);
    std::vector<std::string> New = kSmall;
    New.insert(New.end(), {"--fw-version", "4.2.0.100", "--seed", "2"});
    Make("new.bin", New);
  }

  /// Every name in the folder (hidden ones too), sorted.
  std::vector<std::string> Listing() const {
    std::vector<std::string> Names;
    DIR *D = opendir(Dir_.c_str());
    if (D == nullptr) return Names;
    while (dirent *E = readdir(D)) {
      std::string N = E->d_name;
      if (N != "." && N != "..") Names.push_back(N);
    }
    closedir(D);
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  mode_t Kind(const std::string &Name) const {
    struct stat St;
    return lstat(Path(Name).c_str(), &St) == 0 ? (St.st_mode & S_IFMT) : 0;
  }

  /// Args refused before any work: exit Status, one line saying Says, nothing
  /// on standard output, the folder as it was.
  void ExpectRefused(const std::vector<std::string> &Args, const std::string &Says, int Status = 2) {
    const std::vector<std::string> Before = Listing();
    Result R = Quorvel(Args);
    EXPECT_EQ(Status, R.Status) << R.Err;
    EXPECT_NE(std::string::npos, R.Err.find(Says)) << R.Err;
    EXPECT_EQ(1u, CountLines(R.Err)) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
    EXPECT_EQ(Before, Listing());
  }

  /// A Unix socket bound at Name (it stays after the descriptor is closed).
  void MakeSocket(const std::string &Name) const {
    int S = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(S, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    const std::string P = Path(Name);
    ASSERT_LT(P.size(), sizeof A.sun_path);
    std::copy(P.begin(), P.end(), A.sun_path);
    ASSERT_EQ(0, bind(S, reinterpret_cast<sockaddr *>(&A), sizeof A));
    close(S);
  }
};

const std::vector<std::string> kUpdate{"update", "--flash", "cur.bin", "--image", "new.bin", "-q"};

std::vector<std::string> With(std::vector<std::string> A, const std::vector<std::string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

TEST_F(CliFiles, AnOutputFollowsASymbolicLinkAndReplacesOnlyARegularFile) {
  const std::vector<uint8_t> Current = Bytes(Path("cur.bin"));
  // Through a link (relative, in a subfolder, and a dangling one) the file it
  // names receives the output; the link stays a link.
  ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
  clitest::WriteBytes(Path("sub/old.bin"), {1, 2, 3});
  ASSERT_EQ(0, symlink("old.bin", Path("sub/link.bin").c_str()));
  ASSERT_EQ(0, symlink("sub/link.bin", Path("chain.bin").c_str()));
  ASSERT_EQ(0, symlink("fresh.bin", Path("dangling.bin").c_str()));
  struct Link {
    std::string Option, Name, Target;
  } const Links[] = {{"--out", "chain.bin", "sub/old.bin"}, {"--out", "dangling.bin", "fresh.bin"},
                     {"--map", "chain.bin", "sub/old.bin"}, {"--log", "dangling.bin", "fresh.bin"}};
  for (const Link &L : Links) {
    SCOPED_TRACE(L.Option + " " + L.Name);
    unlink(Path("fresh.bin").c_str());
    Result R = Quorvel(With(kUpdate, {L.Option, L.Name}));
    ASSERT_EQ(0, R.Status) << R.Err;
    EXPECT_EQ(S_IFLNK, Kind(L.Name));
    EXPECT_EQ(S_IFREG, Kind(L.Target));
    const std::string Got = Slurp(Path(L.Target));
    if (L.Option == "--out") {
      EXPECT_EQ(Current.size(), Got.size());
    } else if (L.Option == "--map") {
      EXPECT_EQ(0u, Got.find("<?xml"));
    } else {
      EXPECT_NE(std::string::npos, Got.find("\r\n"));
    }
  }

  // Anything else that exists is left alone: exit 2, one line, before any work.
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0644));
  MakeSocket("sock");
  ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0755));
  ASSERT_EQ(0, symlink("fifo", Path("to-fifo").c_str()));
  struct Refused {
    std::vector<std::string> Args;
    std::string Name;
    mode_t Kind;
    std::string Says;
  } const Cases[] = {
      {With(kUpdate, {"--out", "fifo"}), "fifo", S_IFIFO, "--out: fifo is a FIFO"},
      {With(kUpdate, {"--log", "to-fifo"}), "fifo", S_IFIFO, "--log: to-fifo is a FIFO"},
      {With(kUpdate, {"--map", "sock"}), "sock", S_IFSOCK, "--map: sock is a socket"},
      {With(kUpdate, {"--out", "folder"}), "folder", S_IFDIR, "--out: folder is a folder"},
      {{"image", "make", "-o", "fifo"}, "fifo", S_IFIFO, "--output: fifo is a FIFO"},
      {{"image", "inspect", "cur.bin", "--map", "to-fifo"}, "fifo", S_IFIFO, "--map: to-fifo is a FIFO"},
      {{"campaign", "--flash", "cur.bin", "--image", "new.bin", "--map", "sock"}, "sock", S_IFSOCK,
       "--map: sock is a socket"},
      {{"protect-map", "--flash", "cur.bin", "--log", "fifo"}, "fifo", S_IFIFO, "--log: fifo is a FIFO"},
  };
  for (const Refused &C : Cases) {
    SCOPED_TRACE(C.Says);
    ExpectRefused(C.Args, C.Says);
    EXPECT_EQ(C.Kind, Kind(C.Name));
  }
}

TEST_F(CliFiles, AnInputThatIsNotAWholeRegularFileIsRefusedAtOnce) {
  // A FIFO no one writes would hold open() for good: each run is watched
  // (exit 124 when it hangs). A file shorter than its size says (a sysfs
  // file: 4096 bytes by its size, a few in it) reads as one that shrank
  // after it was measured.
  const std::string Timeout = clitest::OnPath("timeout");
  ASSERT_FALSE(Timeout.empty()) << "timeout (coreutils) is not on PATH";
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0644));
  ASSERT_EQ(0, symlink("fifo", Path("to-fifo").c_str()));
  MakeSocket("sock");
  ASSERT_EQ(0, mkdir(Path("folder").c_str(), 0755));
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  } Cases[] = {
      {{"update", "--flash", "fifo", "--image", "new.bin", "-q", "--out", "out.bin"}, "--flash: fifo is not a regular file"},
      {{"update", "--flash", "cur.bin", "--image", "to-fifo", "-q"}, "--image: to-fifo is not a regular file"},
      {{"image", "inspect", "fifo"}, "FILE: fifo is not a regular file"},
      {{"campaign", "--flash", "cur.bin", "--image", "fifo", "-q"}, "--image: fifo is not a regular file"},
      {{"protect-map", "--flash", "fifo"}, "--flash: fifo is not a regular file"},
      {{"update", "--flash", "folder", "--image", "new.bin", "-q"}, "--flash: folder is not a regular file"},
      {{"update", "--flash", "/dev/null", "--image", "new.bin", "-q"}, "--flash: /dev/null is not a regular file"},
      {{"update", "--flash", "cur.bin", "--image", "sock", "-q"}, "--image: cannot open sock"},
  };
  std::vector<Case> All(std::begin(Cases), std::end(Cases));
  const std::string Short = "/sys/kernel/uevent_seqnum";
  struct stat St;
  if (stat(Short.c_str(), &St) == 0 && S_ISREG(St.st_mode) && St.st_size > 64)
    All.push_back({{"update", "--flash", Short, "--image", "new.bin", "-q", "--out", "out.bin"},
                   "--flash: cannot read " + Short});
  const std::vector<uint8_t> Current = Bytes(Path("cur.bin"));
  for (const Case &C : All) {
    SCOPED_TRACE(C.Says);
    const std::vector<std::string> Before = Listing();
    std::vector<std::string> Argv{Timeout, "20", QUORVEL_TOOL_PATH};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    Result R = Exec(Argv);
    EXPECT_EQ(2, R.Status) << R.Err;
    EXPECT_NE(std::string::npos, R.Err.find(C.Says)) << R.Err;
    EXPECT_EQ(1u, CountLines(R.Err)) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
    EXPECT_EQ(Before, Listing());
  }
  EXPECT_EQ(S_IFIFO, Kind("fifo"));
  EXPECT_EQ(Current, Bytes(Path("cur.bin")));
}

TEST_F(CliFiles, AnOutputThatIsAnInputOrAnotherOutputIsRefused) {
  ASSERT_EQ(0, symlink("new.bin", Path("alias.bin").c_str()));
  ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
  const std::string Absolute = Path("cur.bin");
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  } const Cases[] = {
      {With(kUpdate, {"--log", "cur.bin"}), "--log is the same file as --flash"},
      {With(kUpdate, {"--map", "./cur.bin"}), "--map is the same file as --flash"},
      {With(kUpdate, {"--out", Absolute}), "--out is the same file as --flash"},
      {With(kUpdate, {"--out", "alias.bin"}), "--out is the same file as --image"},
      {With(kUpdate, {"--map", "o.svg", "--out", "sub/../o.svg"}), "--map is the same file as --out"},
      {With(kUpdate, {"--out", "r.bin", "--log", "r.bin"}), "--log is the same file as --out"},
      {{"demo", "--out", "d.bin", "--map", "./d.bin"}, "--map is the same file as --out"},
      {{"image", "inspect", "cur.bin", "--map", "./cur.bin"}, "--map is the same file as FILE"},
      {{"image", "make", "-o", "cur.bin", "--region", "4:0x300000:0x1000:cur.bin"},
       "--output is the same file as --region"},
      {{"protect-map", "--flash", "cur.bin", "--log", "./cur.bin"}, "--log is the same file as --flash"},
      {{"campaign", "--flash", "cur.bin", "--image", "new.bin", "--map", "alias.bin"},
       "--map is the same file as --image"},
      {{"campaign", "--flash", "cur.bin", "--image", "new.bin", "--jobs", "0", "--log", "cur.bin"},
       "--log is the same file as --flash"},
  };
  const std::vector<uint8_t> Current = Bytes(Path("cur.bin")), New = Bytes(Path("new.bin"));
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Says);
    ExpectRefused(C.Args, C.Says);
    EXPECT_EQ(Current, Bytes(Path("cur.bin")));
    EXPECT_EQ(New, Bytes(Path("new.bin")));
  }
}

TEST_F(CliFiles, AResultIsWrittenWholeOnEveryFileSystemAndReplacesTheOldOne) {
  // A large result goes past the page cache where the file system allows it
  // (this folder) and the ordinary way where not (tmpfs): the same bytes.
  const std::vector<uint8_t> New = Bytes(Path("new.bin"));
  const std::string Shm = "/dev/shm/quorvel-result-" + std::to_string(getpid()) + ".bin";
  const bool HaveShm = access("/dev/shm", W_OK) == 0;
  clitest::WriteBytes(Path("old.bin"), std::vector<uint8_t>(5000, 0x33));
  std::vector<std::vector<uint8_t>> Results;
  for (const std::string &Out : {Path("r.bin"), Path("old.bin"), HaveShm ? Shm : std::string()}) {
    if (Out.empty()) continue;
    SCOPED_TRACE(Out);
    Result R = Quorvel(With(kUpdate, {"--whole-region", "--out", Out}));
    ASSERT_EQ(0, R.Status) << R.Err;
    Results.push_back(Bytes(Out));
    const std::vector<uint8_t> &Got = Results.back();
    ASSERT_EQ(New.size(), Got.size());
    // The table and FTPR as the new image has them (the default layout: the
    // ME region at 0x1000, a 4 KB table area, FTPR 448 KB).
    EXPECT_TRUE(std::equal(New.begin() + 0x1000, New.begin() + 0x1000 + 0x1000 + 0x70000, Got.begin() + 0x1000));
    EXPECT_EQ(Results.front(), Got);
  }
  if (HaveShm) unlink(Shm.c_str());
  EXPECT_EQ(Listing(), (std::vector<std::string>{"cur.bin", "new.bin", "old.bin", "r.bin"}));
}

TEST_F(CliFiles, AFileThatCannotBeWrittenHasItsOwnStatusAndLeavesNothing) {
  // A place that cannot be written is found before any work.
  struct Early {
    std::vector<std::string> Args;
    std::string Says;
  } const Cases[] = {
      {With(kUpdate, {"--out", "nowhere/r.bin"}), "cannot write nowhere/r.bin: No such file or directory"},
      {With(kUpdate, {"--log", "nowhere/l.txt"}), "cannot write nowhere/l.txt: No such file or directory"},
      {{"image", "make", "-o", "nowhere/x.bin"}, "cannot write nowhere/x.bin: No such file or directory"},
      {{"campaign", "--flash", "cur.bin", "--image", "new.bin", "--map", "nowhere/m.svg"},
       "cannot write nowhere/m.svg: No such file or directory"},
  };
  for (const Early &C : Cases) {
    SCOPED_TRACE(C.Says);
    ExpectRefused(C.Args, C.Says, 5);
  }

  // A write that fails half-way (a file-size limit stands in for a full
  // disk): the report still comes, then one line, exit 5, no partial file.
  clitest::WriteBytes(Path("keep.bin"), {7, 7, 7});
  const std::vector<std::string> Before = Listing();
  Result R = Exec({"/bin/sh", "-c",
                   "ulimit -f 2048 && trap '' XFSZ && exec " + std::string(QUORVEL_TOOL_PATH) +
                       " update --flash cur.bin --image new.bin -q --json --out keep.bin"});
  EXPECT_EQ(5, R.Status) << R.Err;
  EXPECT_NE(std::string::npos, R.Err.find("quorvel: cannot write keep.bin: File too large")) << R.Err;
  EXPECT_EQ(1u, CountLines(R.Err)) << R.Err;
  ASSERT_FALSE(R.Out.empty());
  nlohmann::json J = R.Json();
  EXPECT_EQ("updated", J["outcome"]);
  EXPECT_EQ(5, J["exitStatus"]);
  EXPECT_TRUE(J["result"].is_null());
  EXPECT_EQ((std::vector<uint8_t>{7, 7, 7}), Bytes(Path("keep.bin")));
  EXPECT_EQ(Before, Listing());
}

} // namespace
