// Root working in another account's place with that account's identity: the
// kernel keeps it to what he may do (the sticky bit, ACLs, each sub-folder),
// what it makes there is his, and the process's other threads stay root.
#include "core/fs_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/atomic_file.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/link_walk.h"
#include "core/log.h"
#include "core/process.h"
#include "core/program_folder_check.h"
#include "core/target_path.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kUnknown = 54321;

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class FsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another account's identity";
    char tmpl[] = "/tmp/velno-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // The account's own folder, where he lays his links.
    Folder("his", 0755, kNobody);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Folder(const std::string& rel, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    const std::string path = dir_ + "/" + rel;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string File(const std::string& rel, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + rel;
    std::ofstream(path) << "root's " << rel;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A link laid by owner in his folder, to target.
  std::string Link(const std::string& name, const std::string& target, uid_t owner = kNobody) {
    const std::string path = dir_ + "/his/" + name;
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(FsIdentityTest, TheThreadWorksWithTheAccountsRightsAndItsOthersStayRoot) {
  const std::string shared = Folder("shared", 01777);
  const std::string roots = File("shared/roots.txt");
  const std::string open = Folder("open", 0777);
  Folder("open/album", 0755);
  File("open/album/photo.txt");
  const std::optional<Account> nobody = AccountOf(kNobody);
  ASSERT_TRUE(nobody);
  std::promise<void> go;
  std::thread other([this, started = go.get_future()]() mutable {
    started.wait();
    const int fd = ::open((dir_ + "/by-another-thread").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  });
  {
    const ActingAs as(&*nobody);
    EXPECT_TRUE(as.Taken());
    EXPECT_EQ(ActingAccount(), &*nobody);
    // The sticky bit: root's file stays.
    EXPECT_NE(::unlink(roots.c_str()), 0);
    EXPECT_EQ(errno, EPERM);
    // A sub-folder of root's in an open folder.
    EXPECT_LT(::open((open + "/album/photo.txt").c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EACCES);
    // What is made is his.
    const int fd = ::open((shared + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Another thread of the process (started before: a thread takes the
    // identity of the one that starts it) is still root.
    go.set_value();
    other.join();
    // The program's own identity nests inside it and gives it back.
    {
      const ActingAs own(nullptr);
      EXPECT_EQ(ActingAccount(), nullptr);
      const int mine = ::open((dir_ + "/own").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(mine, 0);
      if (mine >= 0) ::close(mine);
    }
    EXPECT_NE(::unlink(roots.c_str()), 0);
  }
  EXPECT_EQ(ActingAccount(), nullptr);
  EXPECT_EQ(OwnerOf(shared + "/made"), kNobody);
  EXPECT_EQ(OwnerOf(dir_ + "/by-another-thread"), 0u);
  EXPECT_EQ(OwnerOf(dir_ + "/own"), 0u);
  EXPECT_EQ(::unlink(roots.c_str()), 0) << "root again after the scope";
}

// Root's 0777 folder with root's sub-folders, reached through the account's
// link: the held folder works as him, so the kernel refuses below it what he
// could not do, and what is made there is his.
TEST_F(FsIdentityTest, AHeldFolderReachedThroughAnAccountsLinkWorksAsHim) {
  const std::string open = Folder("open", 0777);
  Folder("open/album", 0755);
  const std::string photo = File("open/album/photo.txt");
  Folder("open/private", 0700);
  File("open/private/p.txt", 0600);
  std::string why;
  const HeldFolder held = HeldFolder::WalkToWrite(Link("to-open", open), &why);
  ASSERT_TRUE(held) << why;
  ASSERT_TRUE(held.ActsAs());
  EXPECT_EQ(held.ActsAs()->uid, kNobody);

  const int made = held.CreateNew("new.txt");
  ASSERT_GE(made, 0);
  ::close(made);
  EXPECT_EQ(OwnerOf(open + "/new.txt"), kNobody);
  const HeldFolder album = held.Sub("album");
  ASSERT_TRUE(album);
  EXPECT_LT(album.CreateNew("photo2.txt"), 0);
  EXPECT_FALSE(album.Remove("photo.txt"));
  EXPECT_FALSE(held.RemoveTree("private"));
  EXPECT_FALSE(held.RemoveTree("album"));
  EXPECT_TRUE(fs::exists(photo));
  EXPECT_TRUE(fs::exists(open + "/private/p.txt"));
  // Reached again through the path a tool is given, it still works as him.
  const HeldFolder again = HeldFolder::WalkToWrite(album.ToolPath());
  ASSERT_TRUE(again);
  EXPECT_LT(again.CreateNew("photo3.txt"), 0);

  // A folder of the program's own made there is root's, closed and empty, so
  // tools may work in it as root.
  const HeldFolder own = HeldFolder::MakeOwn(held, "velno-job-", &why);
  ASSERT_TRUE(own) << why;
  EXPECT_FALSE(own.ActsAs());
  struct stat st {};
  ASSERT_TRUE(own.StatSelf(&st));
  EXPECT_TRUE(OwnPrivateFolder(st));
  const int inside = own.CreateNew("work");
  EXPECT_GE(inside, 0);
  if (inside >= 0) ::close(inside);

  // The account's own link to root's folder, with the program not acting as
  // anyone: a folder reached with no link works as root.
  const HeldFolder direct = HeldFolder::WalkToWrite(open);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct.ActsAs());
}

// A held folder reached again by its /proc name (the path tools and the
// *Beneath calls are given) works as the account it was reached through, for
// every call: root's 0777 folder through nobody's link, holding root's
// error.log (0600) and root's closed sub-folder, takes no line in root's
// file and nothing of root's is made there; through his link to his own
// folder, error.log is his. A link at error.log is never written through.
TEST_F(FsIdentityTest, TheProcNameOfAHeldFolderKeepsItsIdentityForEveryCall) {
  const std::string open = Folder("open", 0777);
  const std::string roots_log = File("open/error.log", 0600);
  Folder("open/closed", 0755);
  const std::string keep = File("open/closed/keep");
  const std::string his = Folder("his/own", 0755, kNobody, kNobody);
  const std::string elsewhere = File("elsewhere.log", 0600);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (his + "/error.log").c_str()), 0);
  ASSERT_EQ(::lchown((his + "/error.log").c_str(), kNobody, kNobody), 0);
  std::string why;
  const HeldFolder held = HeldFolder::WalkToWrite(Link("to-open", open), &why);
  ASSERT_TRUE(held) << why;
  for (const std::string& proc : {held.ToolPath(), "/proc/self/fd/" + std::to_string(held.Fd())}) {
    SCOPED_TRACE(proc);
    AppendErrorLogBeneath(proc + "/", "Copy Folder: Folder %s not found", {"/gone"});
    EXPECT_THROW(AppendErrorLog(proc + "/", "x"), std::system_error);
    EXPECT_LT(OpenErrorLogBeneath(proc + "/"), 0);
    EXPECT_LT(OpenBeneath(proc, "closed/new", O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_FALSE(MakeDirsBeneath(proc, "closed/sub"));
    EXPECT_FALSE(RemoveFileBeneath(proc, "closed/keep"));
    ASSERT_TRUE(MakeDirsBeneath(proc, "made"));
    const int made = OpenBeneath(proc, "made/file", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(made, 0);
    ::close(made);
    EXPECT_EQ(OwnerOf(open + "/made"), kNobody);
    EXPECT_EQ(OwnerOf(open + "/made/file"), kNobody);
    EXPECT_TRUE(RemoveTreeBeneath(proc, "made"));
    // Walked again from its /proc name, by the link rule and as a held folder.
    const HeldFolder again = HeldFolder::WalkToWrite(proc);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again.ActsAs());
    EXPECT_EQ(again.ActsAs()->uid, kNobody);
    const LinkWalk walk = WalkPath(proc + "/closed", WalkFor::kFolder);
    ASSERT_TRUE(walk.Found());
    ASSERT_TRUE(walk.ActsAs());
    EXPECT_EQ(walk.ActsAs()->uid, kNobody);
  }
  EXPECT_EQ(test::ReadFile(roots_log), "root's open/error.log");
  EXPECT_EQ(OwnerOf(roots_log), 0u);
  EXPECT_EQ(test::ReadFile(keep), "root's open/closed/keep");
  EXPECT_FALSE(fs::exists(open + "/closed/new"));
  EXPECT_FALSE(fs::exists(open + "/closed/sub"));

  // His link to his own folder: error.log is made his; his link at
  // error.log is refused, its target untouched.
  const HeldFolder own = HeldFolder::WalkToWrite(Link("to-own", his), &why);
  ASSERT_TRUE(own) << why;
  AppendErrorLogBeneath(own.ToolPath() + "/", "Copy Folder: Folder %s not found", {"/gone"});
  EXPECT_EQ(test::ReadFile(elsewhere), "root's elsewhere.log");
  EXPECT_TRUE(fs::is_symlink(his + "/error.log"));
  fs::remove(his + "/error.log");
  AppendErrorLogBeneath(own.ToolPath() + "/", "Copy Folder: Folder %s not found", {"/gone"});
  EXPECT_EQ(test::ReadFile(his + "/error.log"), "Copy Folder: Folder /gone not found\n");
  EXPECT_EQ(OwnerOf(his + "/error.log"), kNobody);
}

// What the kernel says of the account counts too, and a way the rule cannot
// vouch for is refused with its reason.
TEST_F(FsIdentityTest, TheKernelsAnswerAndUnknownOrTwoAccountsRefuseTheLink) {
  const std::string acl = Folder("acl", 0777);
  ASSERT_EQ(RunProcess("setfacl", {"-m", "u:nobody:r-x", acl}).exit_code, 0);
  const std::string users_open = Folder("users-open", 0775, 0, 100);
  const std::string setgid = Folder("setgid-users", 02777, 0, 100);
  const std::string unknown = setgid + "/link";
  ASSERT_EQ(::symlink(users_open.c_str(), unknown.c_str()), 0);
  ASSERT_EQ(::lchown(unknown.c_str(), kUnknown, 100), 0);
  // Two accounts: the account's link to a link of another's.
  const std::string daemon_link = dir_ + "/daemons-link";
  ASSERT_EQ(::symlink(Folder("open", 0777).c_str(), daemon_link.c_str()), 0);
  ASSERT_EQ(::lchown(daemon_link.c_str(), 1, 1), 0);

  const struct {
    std::string path;
    WalkFor what;
    std::string reason;
  } cases[] = {
      {Link("to-acl", acl), WalkFor::kFolderToWrite, "which the account nobody may not write into (Permission denied)"},
      {unknown, WalkFor::kFolderToWrite, "the user number 54321, an account the system does not know"},
      {Link("to-daemons", daemon_link), WalkFor::kFolder, "the links of two accounts"},
  };
  for (const auto& c : cases) {
    const LinkWalk walk = WalkPath(c.path, c.what);
    EXPECT_FALSE(walk.Found()) << c.path;
    EXPECT_NE(walk.Refusal().find(c.reason), std::string::npos) << c.path << ": " << walk.Refusal();
    EXPECT_EQ(walk.Refusal().find("/proc/"), std::string::npos) << walk.Refusal();
  }
  // A file an ACL closes to the account is not read as his.
  const std::string secret = File("users-open/secret");
  ASSERT_EQ(RunProcess("setfacl", {"-m", "u:nobody:---", secret}).exit_code, 0);
  ::chmod(secret.c_str(), 0644);
  const LinkWalk read = WalkPath(Link("to-secret", secret), WalkFor::kFile);
  EXPECT_FALSE(read.Found());
  EXPECT_NE(read.Refusal().find("which the account nobody may not read"), std::string::npos) << read.Refusal();
}

// One trust for the person who started the program: his 0700 home and his
// link are what root's are to the tool rule, the link rule and the start's
// check, exactly while he is the starter; another account stays refused.
TEST_F(FsIdentityTest, ThePersonWhoStartedTheProgramIsTrustedAsRootByEveryRule) {
  struct Forget {
    ~Forget() { SetStartingUserForTests(std::nullopt); }
  } forget;
  const std::string home = Folder("home", 0700, kNobody, kNobody);
  const std::string pf = Folder("home/pf", 0755, kNobody, kNobody);
  File("home/pf/VELNO_1");
  const std::string target = Folder("target", 0755);
  const std::string link = Link("to-target", target);
  struct Case {
    const char* what;
    std::optional<uid_t> starter;
    bool trusted;
  } cases[] = {
      {"no one started it", std::nullopt, false},
      {"nobody started it", kNobody, true},
      {"another account started it", kUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetStartingUserForTests(c.starter);
    EXPECT_EQ(TrustedAsRoot(kNobody), c.trusted);
    EXPECT_TRUE(TrustedAsRoot(0));
    // The tool rule: an argument in his program folder in his 0700 home.
    EXPECT_EQ(ToolPathRefusal(pf + "/VELNO_1").empty(), c.trusted) << ToolPathRefusal(pf + "/VELNO_1");
    // The link rule: his link is followed as root's, and the work there is not done as him.
    LinkWalk walk = WalkPath(link, WalkFor::kFolderToWrite);
    // Another's link to root's folder he may not write into is refused.
    EXPECT_EQ(walk.Found(), c.trusted) << walk.Refusal();
    if (c.trusted) {
      EXPECT_EQ(walk.ActsAs(), nullptr);
    }
    // The start's check, as the start asks it.
    EXPECT_EQ(!CheckProgramFolder(pf, 0, StartingUser()).has_value(), c.trusted);
  }
  (void)home;
}

// What root made in his program folder is given to him, through descriptors
// and no link followed: folders, files of one name and links themselves;
// a second name of a file, and what a link names, stay as they were.
TEST_F(FsIdentityTest, WhatRootMadeInTheStartersFolderIsGivenToHimNoLinkFollowed) {
  struct Forget {
    ~Forget() { SetStartingUserForTests(std::nullopt); }
  } forget;
  Folder("pf", 0755, kNobody, kNobody);
  Folder("pf/CFG/sub", 0700);
  const std::string ini = File("pf/CFG/VELNO.ini", 0600);
  const std::string outside = File("outside", 0600);
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/pf/CFG/link").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), (dir_ + "/pf/CFG/second-name").c_str()), 0);
  const int pf = ::open((dir_ + "/pf").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(pf, 0);
  SetStartingUserForTests(std::nullopt);
  EXPECT_EQ(GiveTreeToStarter(pf, "CFG"), 0);  // no one started it: nothing changes
  SetStartingUserForTests(kNobody);
  EXPECT_EQ(GiveTreeToStarter(pf, "CFG"), 4);
  ::close(pf);
  for (const char* rel : {"pf/CFG", "pf/CFG/sub", "pf/CFG/VELNO.ini", "pf/CFG/link"})
    EXPECT_EQ(OwnerOf(dir_ + "/" + rel), kNobody) << rel;
  EXPECT_EQ(OwnerOf(outside), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, kNobody);
  // A new file the program writes into a folder of his is his.
  SetStartingUserForTests(kNobody);
  struct stat folder {};
  ASSERT_EQ(::stat((dir_ + "/pf").c_str(), &folder), 0);
  EXPECT_TRUE(StarterOwning(folder));
  ReplaceFileAtomically(dir_ + "/pf/new.ini", "x", 0600);
  EXPECT_EQ(OwnerOf(dir_ + "/pf/new.ini"), kNobody);
  ASSERT_EQ(::stat(dir_.c_str(), &folder), 0);
  EXPECT_FALSE(StarterOwning(folder));  // root's folder: what root makes there stays root's
}

// Beneath the program folder of the person who started the program (and only
// there), what root makes is made as him or given to him: the log's folder
// and file, a tree a root tool left.
TEST_F(FsIdentityTest, WhatRootMakesBeneathHisProgramFolderIsHis) {
  struct Forget {
    std::string folder = ProgramFolder;
    ~Forget() {
      SetStartingUserForTests(std::nullopt);
      NoteProgramFolderOwner(std::nullopt);
      ProgramFolder = folder;
    }
  } forget;
  const std::string pf = Folder("pf", 0700, kNobody, kNobody);
  ProgramFolder = pf;
  NoteProgramFolderOwner(kNobody);
  struct Case {
    std::optional<uid_t> starter;
    std::string path;
    bool his;
  };
  for (const Case& c : {Case{kNobody, pf + "/log", true}, Case{kNobody, pf + "/cache/boot-files/x", true},
                        Case{kNobody, pf, false}, Case{kNobody, pf + "/", false}, Case{kNobody, pf + "x/log", false},
                        Case{kNobody, dir_ + "/log", false}, Case{std::nullopt, pf + "/log", false},
                        Case{kUnknown, pf + "/log", false}}) {
    SetStartingUserForTests(c.starter);
    const std::shared_ptr<const Account> as = ProgramFolderAccountFor(c.path);
    EXPECT_EQ(as != nullptr, c.his) << c.path;
    if (as) {
      EXPECT_EQ(as->uid, kNobody);
    }
  }
  SetStartingUserForTests(kNobody);
  AdmitProgramFolder();  // the start's check passed
  WriteLog(LogLine("a line"));
  EXPECT_EQ(OwnerOf(pf + "/log"), kNobody);
  for (const auto& entry : fs::directory_iterator(pf + "/log")) EXPECT_EQ(OwnerOf(entry.path()), kNobody) << entry.path();
  // A tree a root tool made: given whole; the same outside his program folder: nothing.
  Folder("pf/cache/.run-x/boot", 0755);
  File("pf/cache/.run-x/boot/f");
  Folder("other/.run-x", 0755);
  EXPECT_EQ(GiveToStarterInProgramFolder(dir_ + "/other/.run-x"), 0);
  EXPECT_EQ(GiveToStarterInProgramFolder(pf + "/cache/.run-x"), 3);
  for (const char* rel : {"pf/cache/.run-x", "pf/cache/.run-x/boot", "pf/cache/.run-x/boot/f"})
    EXPECT_EQ(OwnerOf(dir_ + "/" + rel), kNobody) << rel;
  EXPECT_EQ(OwnerOf(dir_ + "/other/.run-x"), 0u);
}

}  // namespace
}  // namespace velno
