// The tools of a root job: the runner refuses a path that passes through a
// place another account can change, and the kernel confines each tool to
// writing beneath the places its job holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/confinement.h"
#include "core/process.h"
#include "test_support.h"

namespace velno {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Root among folders of the account nobody, who lays the links.
class RootJobToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and the user nobody";
    nobody_ = *::getpwnam("nobody");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  void Folder(const std::string& rel, mode_t mode, bool nobodys = false) {
    const std::string path = dir_ / rel;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (nobodys) Chown(path);
  }
  void Chown(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), nobody_.pw_uid, nobody_.pw_gid), 0) << path; }
  void Link(const std::string& rel, const std::string& target, bool nobodys) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / rel).c_str()), 0);
    if (nobodys) Chown(dir_ / rel);
  }
  // The folder held open, as a job holds it, and its /proc path.
  std::string Held(const std::string& rel, bool self = false) {
    const int fd = ::open((dir_ / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 3);
    fds_.push_back(fd);
    return (self ? std::string("/proc/self") : "/proc/" + std::to_string(::getpid())) + "/fd/" + std::to_string(fd);
  }

  TempDir dir_;
  passwd nobody_{};
  std::vector<int> fds_;
};

TEST_F(RootJobToolsTest, APathThroughAPlaceAnotherAccountCanChangeIsRefused) {
  Folder("user", 0755, true);
  Folder("open", 0777);
  Folder("sticky", 01777);
  Folder("sticky/roots", 0755);
  Folder("sticky/nobodys", 0755, true);
  Folder("root", 0700);
  Folder("root/inner", 0755);
  Folder("groupw", 0775);
  ASSERT_EQ(::chown((dir_ / "groupw").c_str(), 0, nobody_.pw_gid), 0);
  Link("root/nobodys-link", dir_ / "root/inner", true);
  Link("root/roots-link", dir_ / "root/inner", false);
  Link("root/to-user", dir_ / "user", false);
  Link("root/relative-link", "inner", true);
  const std::string held_user = Held("user");
  const std::string self_user = Held("user", true);
  struct Case {
    std::string path;
    bool passes;
  } cases[] = {
      {dir_ / "user/x", false},
      {dir_ / "user", false},
      {dir_ / "open/x", false},
      {dir_ / "groupw/x", false},
      {dir_ / "sticky/roots/x", true},
      {dir_ / "sticky/nobodys/x", false},
      {dir_ / "sticky/missing", false},
      {dir_ / "sticky", false},
      {dir_ / "root/x", true},
      {dir_ / "root/inner", true},
      {dir_ / "root/./inner/../inner/x", true},
      {dir_ / "root/nobodys-link/x", false},
      {dir_ / "root/relative-link/x", false},
      {dir_ / "root/roots-link/x", true},
      {dir_ / "root/to-user/x", false},
      {dir_ / "root/missing/deeper", true},
      {held_user + "/x", true},
      {held_user, true},
      {self_user + "/a/b", true},
      {held_user + "/../x", false},
      {"/proc/1/fd/0/x", false},
      {"/dev/null", true},
  };
  for (const Case& c : cases) {
    const std::string why = ToolPathRefusal(c.path);
    EXPECT_EQ(why.empty(), c.passes) << c.path << ": " << why;
  }
  // The places a job names pass, and what lies below them.
  EXPECT_EQ(ToolPathRefusal(dir_ / "user/x", {dir_ / "user"}), "");
  EXPECT_NE(ToolPathRefusal(dir_ / "user/x", {dir_ / "use"}), "");
}

// Every form of an argument that hands a tool a path is read; a refused one
// stops the tool before it starts, naming the argument, only in a root job.
TEST_F(RootJobToolsTest, ARootJobsToolIsNotStartedWithAnotherAccountsPlace) {
  Folder("user", 0755, true);
  Folder("root", 0700);
  const std::string user = dir_ / "user/out";
  const std::string root = dir_ / "root/out";
  EXPECT_EQ(PathInArgument("-o" + user), user);
  EXPECT_EQ(PathInArgument("-O" + user), user);
  EXPECT_EQ(PathInArgument("--output-document=" + user), user);
  EXPECT_EQ(PathInArgument("of=" + user), user);
  EXPECT_EQ(PathInArgument(user), user);
  EXPECT_EQ(PathInArgument("--x"), "");
  EXPECT_EQ(PathInArgument("http://127.0.0.1/a?x=/y"), "");
  EXPECT_EQ(PathInArgument("VELNO_1"), "");

  const RootJobTools scope;
  for (const std::string& arg : {user, "-o" + user, "-O" + user, "--dir=" + user, "if=" + user, "of=" + user}) {
    try {
      RunProcess("true", {"-y", arg});
      ADD_FAILURE() << arg << " was handed to the tool";
    } catch (const ProcessError& e) {
      EXPECT_NE(std::string(e.what()).find("its argument " + arg), std::string::npos) << e.what();
    }
  }
  ProcessOptions in_user;
  in_user.workdir = dir_ / "user";
  EXPECT_THROW(RunProcess("true", {}, in_user), ProcessError);
  ProcessOptions env;
  env.env = {"TMPDIR=" + user};
  EXPECT_THROW(RunProcess("true", {}, env), ProcessError);
  for (const std::string& arg : {root, "-o" + root, "--dir=" + root, "of=" + root})
    EXPECT_EQ(RunProcess("true", {arg}).exit_code, 0) << arg;
}

// A command line handed to a shell hands its tools paths inside one
// argument: each of its words is read as an argument, however it is quoted,
// redirected or joined, and behind sudo or env too.
TEST_F(RootJobToolsTest, AShellLineIsReadWordByWord) {
  Folder("user", 0755, true);
  Folder("root", 0700);
  const std::string user = dir_ / "user/x";
  const std::string root = dir_ / "root/x";
  const RootJobTools scope;
  const std::vector<std::vector<std::string>> refused = {
      {"sh", "-c", "chmod 0777 " + user},
      {"/bin/bash", "-ec", "true; echo x >'" + user + "'"},
      {"sh", "-c", "echo x>" + user + "&&true"},
      {"sh", "-c", "cp --target-directory=\"" + user + "\" /dev/null"},
      {"env", "A=1", "sh", "-c", "rm -f " + user},
  };
  for (const auto& command : refused) {
    const std::vector<std::string> args(command.begin() + 1, command.end());
    try {
      RunProcess(command[0], args);
      ADD_FAILURE() << command.back() << " was run";
    } catch (const ProcessError& e) {
      EXPECT_NE(std::string(e.what()).find(" of its shell line"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(test::Exists(dir_ / "user")) << "nothing ran";
  EXPECT_FALSE(test::Exists(user));
  // a line that names root's own place runs
  EXPECT_EQ(RunProcess("sh", {"-c", "test ! -e '" + root + "'"}).exit_code, 0);
}

TEST_F(RootJobToolsTest, OutsideARootJobNoPathIsRefused) {
  Folder("user", 0755, true);
  EXPECT_EQ(RunProcess("true", {dir_ / "user/x"}).exit_code, 0);
  {
    const RootJobTools scope;
    EXPECT_THROW(RunProcess("true", {dir_ / "user/x"}), ProcessError);
  }
  EXPECT_EQ(RunProcess("true", {dir_ / "user/x"}).exit_code, 0);
}

// A tool handed a held folder of another account's follows a link laid
// there by that account to root's folder, closed to the account (0700) or
// readable by it (0755): the kernel refuses the write, and the tool's failure
// ("Permission denied") reaches its caller; root's files stay. What it
// writes into the held folder itself, and into its TMPDIR, lands.
TEST_F(RootJobToolsTest, AConfinedToolWritesOnlyBeneathThePlacesItWasGiven) {
  ASSERT_GT(confinement::Abi(), 0) << "this machine's kernel offers Landlock";
  Folder("user", 0755, true);
  Folder("closed", 0700);
  Folder("readable", 0755);
  Folder("job", 0700);
  WriteFile(dir_ / "closed/keep", "root's");
  WriteFile(dir_ / "readable/keep", "root's");
  Link("user/closed", dir_ / "closed", true);
  Link("user/readable", dir_ / "readable", true);
  const std::string held = Held("user");
  const ToolTemporaryFolder temporary(Held("job"));
  const RootJobTools scope;
  ProcessOptions opts;
  opts.err = Stream::Capture;
  opts.input = "the tool's";

  for (const char* folder : {"closed", "readable"}) {
    SCOPED_TRACE(folder);
    ProcessResult r = RunProcess("tee", {held + "/" + folder + "/keep"}, opts);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.errors.find("Permission denied"), std::string::npos) << r.errors;
    r = RunProcess("rm", {"-f", held + "/" + folder + "/keep"}, opts);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(ReadFile(dir_ / folder + "/keep"), "root's");
  }
  // By its own path too, a folder of root's that the tool's arguments do not
  // name as a private one of the job's (mode 0700) is no place of the tool's.
  ProcessResult r = RunProcess("tee", {held + "/x", dir_ / "readable/new"}, opts);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(test::Exists(dir_ / "readable/new"));
  r = RunProcess("rm", {"-f", dir_ / "readable/keep"}, opts);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "readable/keep"), "root's");

  r = RunProcess("tee", {held + "/written"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(ReadFile(dir_ / "user/written"), "the tool's");
  r = RunProcess("sh", {"-c", "echo made > \"$TMPDIR/temporary\""}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(ReadFile(dir_ / "job/temporary"), "made\n");
  // A private folder the arguments name is the tool's.
  r = RunProcess("tee", {dir_ / "closed/named"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(ReadFile(dir_ / "closed/named"), "the tool's");
  // The tool got its places as its own descriptors.
  r = RunProcess("sh", {"-c", "printf %s \"$1|$TMPDIR\"", "sh", held}, opts);
  EXPECT_EQ(r.output.rfind("/proc/self/fd/", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("/proc/" + std::to_string(::getpid())), std::string::npos) << r.output;
}

// A list file a tool reads names a held folder by /proc/self/fd/N: the
// descriptors a ToolDescriptors scope gives reach the tool, which may write
// beneath them.
TEST_F(RootJobToolsTest, DescriptorsGivenForToolsReachThemAndAreTheirs) {
  ASSERT_GT(confinement::Abi(), 0);
  Folder("tree", 0755, true);
  Folder("other", 0755);
  const int fd = ::open((dir_ / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  fds_.push_back(fd);
  WriteFile(dir_ / "list", "/proc/self/fd/" + std::to_string(fd) + "/file");
  const std::vector<std::string> args = {"-c", "echo patched > \"$(cat \"$0\")\"", dir_ / "list"};
  const RootJobTools scope;
  EXPECT_NE(RunProcess("sh", args).exit_code, 0);
  {
    const ToolDescriptors given({fd});
    EXPECT_EQ(RunProcess("sh", args).exit_code, 0);
    EXPECT_NE(RunProcess("sh", {"-c", "echo x > \"$0\"", dir_ / "other/file"}).exit_code, 0);
  }
  EXPECT_EQ(ReadFile(dir_ / "tree/file"), "patched\n");
  EXPECT_FALSE(test::Exists(dir_ / "other/file"));
}

// The places a job names (the drive's device and mount point) are the
// tool's to write; a tool outside a root job is not confined.
TEST_F(RootJobToolsTest, ANamedPlaceIsTheToolsAndToolsOutsideARootJobAreNotConfined) {
  ASSERT_GT(confinement::Abi(), 0);
  Folder("mount", 0755, true);
  Folder("root", 0755);
  ProcessOptions opts;
  opts.input = "x";
  {
    const RootJobTools scope({dir_ / "mount"});
    EXPECT_EQ(RunProcess("tee", {dir_ / "mount/file"}, opts).exit_code, 0);
    EXPECT_NE(RunProcess("tee", {dir_ / "root/file"}, opts).exit_code, 0);
  }
  EXPECT_EQ(ReadFile(dir_ / "mount/file"), "x");
  EXPECT_EQ(RunProcess("tee", {dir_ / "root/file"}, opts).exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "root/file"), "x");
}

// Without the kernel's confinement the log says so once, and the tools run
// as before.
class ConfinementFallbackTest : public test::ProgramFolderTest {
 protected:
  void TearDown() override {
    confinement::SetAbiForTest(-1);
    ProgramFolderTest::TearDown();
  }
};

TEST_F(ConfinementFallbackTest, WithoutLandlockTheLogSaysSoOnceAndToolsRunAsBefore) {
  TempDir dir;
  confinement::SetAbiForTest(0);
  ProcessOptions opts;
  opts.input = "x";
  {
    const RootJobTools scope;
    EXPECT_EQ(RunProcess("tee", {dir / "one"}, opts).exit_code, 0);
    EXPECT_EQ(RunProcess("tee", {dir / "two"}, opts).exit_code, 0);
  }
  EXPECT_EQ(ReadFile(dir / "two"), "x");
  const std::string log = test::TodaysLog();
  const std::string line = "The tools of root jobs run without the kernel's confinement: the kernel offers no Landlock";
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace velno
