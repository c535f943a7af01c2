#include "core/held_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/link_walk.h"
#include "core/target_path.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace velno
