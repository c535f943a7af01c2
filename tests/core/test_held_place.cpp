#include "core/held_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <vector>

#include "core/link_walk.h"
#include "core/target_path.h"
#include "ntfs_disk.h"
#include "test_support.h"

// What another account does in the moment after MakeOwn made its folder and
// before it opened it (null: nothing). Set only by the test that races it.
std::function<void(int dirfd, const char* name)> g_after_mkdirat;

// mkdirat as the C library's, then the moment above.
extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  const int r = static_cast<int>(::syscall(SYS_mkdirat, dirfd, path, mode));
  if (r == 0 && g_after_mkdirat) {
    const int err = errno;
    g_after_mkdirat(dirfd, path);
    errno = err;
  }
  return r;
}

namespace velno {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class HeldFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velno-held-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/user");
    fs::create_directories(dir_ + "/private");
    std::ofstream(dir_ + "/private/secret") << "root's own";
    fs::permissions(dir_ + "/private", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Whatever is put at a name below the held folder, a writer of the held
// folder never reaches through it, and what it renames or removes is the
// entry itself.
TEST_F(HeldFolderTest, NothingBelowTheHeldFolderIsReachedThroughALink) {
  HeldFolder user = HeldFolder::Walk(dir_ + "/user");
  ASSERT_TRUE(user);
  fs::create_symlink(dir_ + "/private/secret", dir_ + "/user/file");
  fs::create_symlink(dir_ + "/private", dir_ + "/user/folder");

  EXPECT_LT(user.Open("file", O_WRONLY | O_TRUNC), 0);
  EXPECT_LT(user.CreateNew("file"), 0);
  EXPECT_LT(user.Open("folder/secret", O_RDONLY), 0);
  EXPECT_FALSE(user.Sub("folder"));
  EXPECT_FALSE(user.MakeFolder("folder/new"));
  EXPECT_FALSE(user.Chmod("file", 0666));
  EXPECT_FALSE(user.RemoveContents("folder"));
  ASSERT_TRUE(user.RemoveTree("folder"));
  ASSERT_TRUE(user.Remove("file"));
  EXPECT_EQ(test::ReadFile(dir_ + "/private/secret"), "root's own");
  EXPECT_EQ(fs::status(dir_ + "/private").permissions(), fs::perms::owner_all);

  std::string name;
  const int fd = user.CreateTemp(".part-", &name, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_TRUE(user.Rename(name, "done", true));
  EXPECT_EQ(test::ReadFile(dir_ + "/user/done"), "x");
}

// The held folder stays the one walked when its name is changed: a tool given
// ToolPath() and a root given by that path both reach it, not what took the
// name.
TEST_F(HeldFolderTest, TheHeldFolderOutlivesItsName) {
  HeldFolder user = HeldFolder::Walk(dir_ + "/user");
  ASSERT_TRUE(user);
  fs::rename(dir_ + "/user", dir_ + "/moved");
  fs::create_symlink(dir_ + "/private", dir_ + "/user");

  const std::string tool = user.ToolPath();
  EXPECT_EQ(HeldFdOfPath(tool), user.Fd());
  std::string rest;
  EXPECT_EQ(HeldFdOfPath(tool + "/a/b/", &rest), user.Fd());
  EXPECT_EQ(rest, "a/b");
  EXPECT_EQ(HeldFdOfPath(tool + "/a"), -1);
  EXPECT_EQ(HeldFdOfPath("/proc/1/fd/0"), -1);

  ASSERT_TRUE(MakeDirsBeneath(tool, "made/here"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/moved/made/here"));
  const int fd = OpenBeneath(tool, "made/here/f", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(dir_ + "/moved/made/here/f"));
  EXPECT_FALSE(fs::exists(dir_ + "/private/made"));

  LinkWalk walk = WalkPath(tool + "/made/here/f", WalkFor::kFile);
  ASSERT_TRUE(walk.Found());
  EXPECT_EQ(walk.Resolved(), tool + "/made/here/f");
  HeldFolder sub = HeldFolder::Walk(tool + "/made");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub.Exists("here/f"));
}

TEST_F(HeldFolderTest, AnOwnFolderIsPrivateAndMadeFresh) {
  HeldFolder user = HeldFolder::Walk(dir_ + "/user");
  ASSERT_TRUE(user);
  HeldFolder own = HeldFolder::MakeOwn(user, "velno-job-");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own.OnlyOwnerCanChange());
  EXPECT_EQ(fs::path(own.Path()).parent_path(), fs::path(dir_ + "/user"));
  EXPECT_EQ(fs::status(own.Path()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(own.Path()));
  EXPECT_TRUE(user.OnlyOwnerCanChange());
  fs::permissions(dir_ + "/user", fs::perms::all);
  EXPECT_FALSE(user.OnlyOwnerCanChange());

  EXPECT_FALSE(HeldFolder::Walk(dir_ + "/nothing"));
  std::string why;
  fs::create_symlink(dir_ + "/private/secret", dir_ + "/afile");
  EXPECT_FALSE(HeldFolder::Walk(dir_ + "/afile", &why));
  EXPECT_FALSE(why.empty());
}

// A link that another account laid to a folder it may not read is refused
// by the walk, so nothing is made there.
TEST_F(HeldFolderTest, ALinkOfAnotherAccountToAPrivateFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay a link as another account";
  fs::create_symlink(dir_ + "/private", dir_ + "/user/tmp");
  ASSERT_EQ(::lchown((dir_ + "/user/tmp").c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_FALSE(HeldFolder::Walk(dir_ + "/user/tmp", &why));
  EXPECT_NE(why.find("may not read"), std::string::npos) << why;
}

// Relative links laid inside the held folder, each leading to a place beside
// it that is itself inside: none is followed by a call through the handle,
// whether it is the last part of the path or a folder on the way. (An
// absolute link would also climb out of the folder; these do not.)
TEST_F(HeldFolderTest, ARelativeLinkInsideTheHeldFolderIsNeverFollowed) {
  HeldFolder user = HeldFolder::Walk(dir_ + "/user");
  ASSERT_TRUE(user);
  std::ofstream(dir_ + "/user/b") << "b's bytes";
  fs::create_directories(dir_ + "/user/sub");
  std::ofstream(dir_ + "/user/sub/x") << "x's bytes";
  fs::create_symlink("b", dir_ + "/user/a");
  fs::create_symlink("sub", dir_ + "/user/d");
  fs::create_symlink("../user/sub", dir_ + "/user/e");  // out and back in

  for (const char* rel : {"a", "d/x", "e/x"}) {
    SCOPED_TRACE(rel);
    EXPECT_LT(user.Open(rel, O_RDONLY), 0);
    EXPECT_LT(user.Open(rel, O_WRONLY | O_TRUNC), 0);
  }
  EXPECT_LT(user.CreateNew("d/new"), 0);
  EXPECT_FALSE(user.Rename("d/x", "moved"));
  EXPECT_FALSE(user.Rename("b", "d/moved"));
  EXPECT_FALSE(user.Remove("d/x"));
  EXPECT_FALSE(user.Sub("d"));
  EXPECT_FALSE(user.Sub("e"));
  EXPECT_FALSE(user.MakeFolder("d/m"));
  EXPECT_FALSE(user.RemoveContents("d"));
  EXPECT_FALSE(user.Chmod("a", 0666));
  EXPECT_TRUE(user.Names("d").empty());
  EXPECT_EQ(test::ReadFile(dir_ + "/user/b"), "b's bytes");
  EXPECT_EQ(fs::status(dir_ + "/user/b").permissions(), fs::perms(0644));
  EXPECT_EQ(test::ReadFile(dir_ + "/user/sub/x"), "x's bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/user/sub"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir_ + "/user/moved"));
  // The links themselves are the held folder's entries.
  struct stat st;
  ASSERT_TRUE(user.Stat("d", &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(user.Remove("d"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/user/sub"));
}

// In the moment between making its folder and opening it, MakeOwn's folder is
// moved aside by the account that owns the folder it is made in, and another
// put at its name: one of that account's, one of any mode but the private
// one, or one that already holds something. MakeOwn holds none of them.
TEST_F(HeldFolderTest, AFolderPutInPlaceOfTheOwnFolderIsNeverTakenForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(::chown((dir_ + "/user").c_str(), kNobody, kNobody), 0);
  HeldFolder user = HeldFolder::Walk(dir_ + "/user");
  ASSERT_TRUE(user);
  const struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool holds_a_link;
  } cases[] = {
      {"the account's own private folder", kNobody, 0700, false},
      {"the account's folder open to all", kNobody, 0777, false},
      {"root's folder others may read", 0, 0755, false},
      {"root's folder its group may write", 0, 0770, false},
      {"root's private folder holding a link", 0, 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int raced = 0;
    std::string made;
    g_after_mkdirat = [&](int dirfd, const char* name) {
      if (raced++) return;
      made = name;
      ASSERT_EQ(::renameat(dirfd, name, dirfd, (made + ".aside").c_str()), 0);
      ASSERT_EQ(::syscall(SYS_mkdirat, dirfd, name, 0700), 0);
      ASSERT_EQ(::fchownat(dirfd, name, c.owner, c.owner, 0), 0);
      ASSERT_EQ(::fchmodat(dirfd, name, c.mode, 0), 0);
      if (c.holds_a_link) fs::create_symlink(dir_ + "/private", dir_ + "/user/" + made + "/in");
    };
    std::string why;
    HeldFolder own = HeldFolder::MakeOwn(user, "velno-job-", &why);
    const int err = errno;
    g_after_mkdirat = nullptr;
    ASSERT_EQ(raced, 1);
    EXPECT_FALSE(own) << own.Path();
    EXPECT_EQ(err, EEXIST);
    EXPECT_NE(why.find("another account changed " + made), std::string::npos) << why;
    if (c.holds_a_link) {
      EXPECT_TRUE(fs::is_symlink(dir_ + "/user/" + made + "/in"));
    }
    EXPECT_EQ(test::ReadFile(dir_ + "/private/secret"), "root's own");
    fs::remove_all(dir_ + "/user/" + made);
    fs::remove_all(dir_ + "/user/" + made + ".aside");
  }
  // Left alone, MakeOwn makes and holds a folder of its own.
  HeldFolder own = HeldFolder::MakeOwn(user, "velno-job-");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own.OnlyOwnerCanChange());
}

// A folder whose set-group-ID bit passes to every folder made in it (a
// shared image folder) still takes a folder of the program's own.
TEST_F(HeldFolderTest, AFolderOfItsOwnIsMadeWhereTheGroupIdPassesDown) {
  ASSERT_EQ(::chmod((dir_ + "/user").c_str(), 02775), 0);
  HeldFolder user = HeldFolder::Walk(dir_ + "/user");
  ASSERT_TRUE(user);
  std::string why;
  HeldFolder own = HeldFolder::MakeOwn(user, "velno-job-", &why);
  ASSERT_TRUE(own) << why;
  struct stat st;
  ASSERT_TRUE(own.StatSelf(&st));
  EXPECT_TRUE(st.st_mode & S_ISGID);
  EXPECT_TRUE(OwnPrivateFolder(st));
  EXPECT_TRUE(own.OnlyOwnerCanChange());
}

// The rule for a folder root writes into: a link on the way is followed only
// where its owner may search every folder on the way and write into the
// folder at the end. The places: W root's 0755 folder nobody may read, C
// root's closed one, his nobody's own, open root's 0777, group root's 0770
// of nobody's group, shut/in a 0777 folder inside a 0700 one of root's, only
// nobody's 0700 folder, sticky root's shared folder (1777) holding his,
// hissticky nobody's own shared folder; links lie in nobody's folder L and
// daemon's folder D.
class WriteRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay links as other accounts";
    char tmpl[] = "/tmp/velno-write-rule-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    b_ = tmpl;
    ASSERT_EQ(::chmod(b_.c_str(), 0755), 0);
    Folder("W", 0, 0, 0755);
    std::ofstream(b_ + "/W/file") << "root's file";
    ASSERT_EQ(::chmod((b_ + "/W/file").c_str(), 0644), 0);
    Folder("W/his", kNobody, kNobody, 0755);
    Folder("C", 0, 0, 0700);
    Folder("his", kNobody, kNobody, 0755);
    Folder("open", 0, 0, 0777);
    Folder("group", 0, kNobody, 0770);
    Folder("shut", 0, 0, 0700);
    Folder("shut/in", 0, 0, 0777);
    Folder("only", kNobody, kNobody, 0700);
    Folder("L", kNobody, kNobody, 0755);
    Folder("D", 1, 1, 0755);
    Folder("sticky", 0, 0, 01777);
    Folder("sticky/his", kNobody, kNobody, 0755);
    Folder("hissticky", kNobody, kNobody, 01777);
    std::ofstream(b_ + "/his/file") << "his file";
  }
  void TearDown() override {
    if (!b_.empty()) fs::remove_all(b_);
  }
  void Folder(const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directories(b_ + "/" + rel);
    ASSERT_EQ(::chown((b_ + "/" + rel).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod((b_ + "/" + rel).c_str(), mode), 0);
  }
  // A link at rel (below b_) to target, owned by uid.
  void Link(const std::string& target, const std::string& rel, uid_t uid) {
    ASSERT_EQ(::symlink(target.c_str(), (b_ + "/" + rel).c_str()), 0) << rel;
    ASSERT_EQ(::lchown((b_ + "/" + rel).c_str(), uid, uid), 0) << rel;
  }
  std::string b_;
};

TEST_F(WriteRuleTest, ALinkIsFollowedOnlyWhereItsOwnerCouldWriteHimself) {
  const struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, uid_t>> links;  // target, at (below b_), owner
    std::string walked;                                              // below b_
    std::string refusal;  // "" when held; else what the reason says
  } cases[] = {
      {"no link: taken as it stands", {}, "W", ""},
      {"nobody's link to root's folder he may read", {{b_ + "/W", "L/w", kNobody}}, "L/w",
       "it is a link to " + b_ + "/W, which the account nobody may not write into"},
      {"the same as a relative link", {{"../W", "L/w", kNobody}}, "L/w",
       "it is a link to " + b_ + "/W, which the account nobody may not write into"},
      {"nobody's link to root's closed folder", {{b_ + "/C", "L/c", kNobody}}, "L/c", "may not write into"},
      {"nobody's link to his own folder", {{b_ + "/his", "L/h", kNobody}}, "L/h", ""},
      {"the same as a relative link", {{"../his", "L/h", kNobody}}, "L/h", ""},
      {"nobody's link to a folder all may write", {{b_ + "/open", "L/o", kNobody}}, "L/o", ""},
      {"nobody's link to a folder his group may write", {{"../group", "L/g", kNobody}}, "L/g", ""},
      {"nobody's link to a folder he may write but not reach", {{b_ + "/shut/in", "L/s", kNobody}}, "L/s",
       "may not write into"},
      {"nobody's link on the way to his folder inside root's", {{b_ + "/W", "L/w", kNobody}}, "L/w/his", ""},
      {"nobody's link to a file", {{b_ + "/his/file", "L/f", kNobody}}, "L/f", "which is no folder"},
      {"root's link to root's folder", {{b_ + "/W", "r", 0}}, "r", ""},
      {"nobody's link to root's link to his folder",
       {{b_ + "/his", "r", 0}, {b_ + "/r", "L/c1", kNobody}}, "L/c1", ""},
      {"root's link to nobody's link to root's folder",
       {{"../W", "L/w", kNobody}, {b_ + "/L/w", "r", 0}}, "r", "which the account nobody may not write into"},
      {"nobody's link to daemon's link to nobody's private folder",
       {{b_ + "/only", "D/d", 1}, {"../D/d", "L/c2", kNobody}}, "L/c2",
       "it is a link to " + b_ + "/only, reached through the links of two accounts (daemon and nobody)"},
      // The work takes one account's identity: a way through two accounts'
      // links, where the kernel could keep root to only one's rights, is
      // refused even where both could write at its end.
      {"daemon's link to nobody's link to a folder all may write",
       {{"../open", "L/c3", kNobody}, {b_ + "/L/c3", "D/d", 1}}, "D/d",
       "reached through the links of two accounts (daemon and nobody): choose the folder itself, not the link"},
      // A shared folder (sticky, all may write): its owner's entries are his.
      {"nobody's link to root's shared folder", {{b_ + "/sticky", "L/t", kNobody}}, "L/t",
       "it is a link to " + b_ + "/sticky, a shared folder where the account nobody may replace or remove only his "
       "own entries"},
      {"the same with root's link in between", {{b_ + "/sticky", "r", 0}, {"../r", "L/t", kNobody}}, "L/t",
       "a shared folder where the account nobody may replace"},
      {"nobody's link to his own shared folder", {{b_ + "/hissticky", "L/t", kNobody}}, "L/t", ""},
      {"nobody's link to his folder inside root's shared folder", {{b_ + "/sticky/his", "L/t", kNobody}}, "L/t", ""},
      {"root's shared folder chosen with no link", {}, "sticky", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [target, at, owner] : c.links) ASSERT_NO_FATAL_FAILURE(Link(target, at, owner));
    std::string why;
    HeldFolder held = HeldFolder::WalkToWrite(b_ + "/" + c.walked, &why);
    if (c.refusal.empty()) {
      EXPECT_TRUE(held) << why;
      EXPECT_EQ(held.Path(), b_ + "/" + c.walked);
    } else {
      EXPECT_FALSE(held);
      EXPECT_EQ(errno, EACCES);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
    for (const auto& link : c.links) fs::remove(b_ + "/" + std::get<1>(link));
  }
  // The rule for reading is not changed by it: nobody may read W.
  Link(b_ + "/W", "L/w", kNobody);
  EXPECT_TRUE(HeldFolder::Walk(b_ + "/L/w"));
  EXPECT_TRUE(WalkPath(b_ + "/L/w", WalkFor::kFolder).Found());
  EXPECT_FALSE(WalkPath(b_ + "/L/w", WalkFor::kFolderToWrite).Found());
  Link(b_ + "/sticky", "L/t", kNobody);
  EXPECT_TRUE(HeldFolder::Walk(b_ + "/L/t"));
  // The system's temporary folder is walked by the rule for writing.
  test::EnvVar tmpdir("TMPDIR", (b_ + "/L/w").c_str());
  std::string why;
  EXPECT_FALSE(HeldFolder::SystemTemp(&why));
  EXPECT_NE(why.find("may not write into"), std::string::npos) << why;
}

}  // namespace
}  // namespace velno

namespace velno {
namespace {

// NTFS through its FUSE driver, where a mode set does not take: with a umask
// that closes it to others, and with "permissions" on a folder made 0755,
// each as mounted and mounted again, the program's own folder is made there
// (and goes); with the driver's defaults, where every account may write,
// none is made, and why says how to mount that disk.
TEST(FixedModesDiskTest, AnOwnFolderIsMadeWhereTheDiskClosesItToOthers) {
  if (::geteuid() != 0 || !test::PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  const test::TempDir dir;
  const struct {
    const char* options;
    bool closed;
  } cases[] = {{"umask=022", true}, {"permissions", true}, {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mounted with '") + c.options + "'");
    const std::string point = dir.path() + "/m" + std::to_string(++n);
    test::NtfsDisk disk(dir.path() + "/d" + std::to_string(n) + ".img", point, c.options);
    std::string why;
    ASSERT_TRUE(disk.Make(&why)) << why;
    const std::string temp = point + "/Temp";
    fs::create_directories(temp);
    if (std::string(c.options) == "permissions") fs::permissions(temp, fs::perms(0755));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "as mounted" : "mounted again");
      {
      HeldFolder in = HeldFolder::Walk(temp);
      ASSERT_TRUE(in);
      HeldFolder own = HeldFolder::MakeOwn(in, ".velno-selftest-", &why);
      EXPECT_EQ(own.Held(), c.closed) << why;
      if (own) {
        EXPECT_TRUE(OwnFolderAsItsDiskShows(own.Fd()));
        EXPECT_TRUE(own.MakeFolder("sub") && own.Exists("sub"));
        const std::string name = fs::path(own.Path()).filename();
        EXPECT_TRUE(in.RemoveTree(name));
      } else {
        EXPECT_NE(why.find("mount the disk at " + point + " with an owner and a umask"), std::string::npos) << why;
        EXPECT_NE(why.find("-o uid=0,gid=0,umask=022"), std::string::npos) << why;
      }
      }
      EXPECT_TRUE(fs::is_empty(temp));
      ASSERT_TRUE(disk.Remount(&why)) << why;
    }
  }
}

}  // namespace
}  // namespace velno
