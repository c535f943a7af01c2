// The target path rule: lexical climbing, links out of the root, the root
// itself for removals, and the link-safe operations.
#include "core/target_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace velno;
using velno::test::ReadFile;
using velno::test::WriteFile;

namespace {

class TargetPathTest : public velno::test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    root_ = Pf("target");
    sentinel_ = Pf("sentinel");
    fs::create_directories(root_ + "/boot/grub");
    fs::create_directories(sentinel_ + "/sub");
    WriteFile(sentinel_ + "/keep.txt", "keep");
    WriteFile(root_ + "/boot/grub/grub.cfg", "menu");
    fs::create_directory_symlink(sentinel_, root_ + "/out");          // leads out
    fs::create_directory_symlink("../sentinel", root_ + "/outrel");   // leads out, relative
    fs::create_directory_symlink("boot", root_ + "/inside");          // stays inside
    fs::create_symlink(sentinel_ + "/keep.txt", root_ + "/outfile");  // file link out
  }
  std::string root_, sentinel_;
};

TEST_F(TargetPathTest, ResolvesAndRefusesTable) {
  struct Case {
    const char* param;
    PathUse use;
    bool ok;
    const char* rel;
  } cases[] = {
      {"boot/grub/grub.cfg", PathUse::Read, true, "boot/grub/grub.cfg"},
      {"/boot//grub/./grub.cfg", PathUse::Write, true, "boot/grub/grub.cfg"},
      {"\\boot\\grub\\x.cfg", PathUse::Write, true, "boot/grub/x.cfg"},
      {"boot/../boot/new", PathUse::Write, true, "boot/new"},
      {"missing/deeper/file", PathUse::Write, true, "missing/deeper/file"},
      {"inside/grub/grub.cfg", PathUse::Read, true, "inside/grub/grub.cfg"},
      {"", PathUse::Read, true, ""},
      {"/", PathUse::Write, true, ""},
      {"../sentinel/keep.txt", PathUse::Read, false, ""},
      {"..\\sentinel", PathUse::Remove, false, ""},
      {"boot/../../x", PathUse::Write, false, ""},
      {"/", PathUse::Remove, false, ""},
      {".", PathUse::Remove, false, ""},
      {"boot/..", PathUse::Remove, false, ""},
      {"out/keep.txt", PathUse::Read, false, ""},
      {"out/new.txt", PathUse::Write, false, ""},
      {"outrel/sub", PathUse::Remove, false, ""},
      {"outfile", PathUse::Write, false, ""},
      {"out", PathUse::Read, false, ""},
      // removing the link itself does not follow it
      {"out", PathUse::Remove, true, "out"},
      {"outfile", PathUse::Remove, true, "outfile"},
  };
  for (const Case& c : cases) {
    TargetPath t = ResolveTargetPath(root_, c.param, c.use);
    EXPECT_EQ(t.ok, c.ok) << c.param << " " << t.reason;
    if (c.ok) {
      EXPECT_EQ(t.rel, c.rel) << c.param;
      EXPECT_EQ(t.full, root_ + "/" + c.rel) << c.param;
    } else {
      EXPECT_FALSE(t.reason.empty()) << c.param;
    }
  }
}

TEST_F(TargetPathTest, RefusalIsLoggedToErrorLogAndDailyLog) {
  LogRefusedPath(root_ + "/", "FileCopy", "../x");
  EXPECT_EQ(ReadFile(root_ + "/error.log"), "FileCopy: path outside the target refused: ../x\n");
  EXPECT_NE(velno::test::TodaysLog().find("FileCopy: path outside the target refused: ../x"), std::string::npos);
}

TEST_F(TargetPathTest, OperationsStayBeneathTheRoot) {
  // open: a link out is refused even when no check ran before
  EXPECT_LT(OpenBeneath(root_, "out/keep.txt", O_RDONLY), 0);
  EXPECT_LT(OpenBeneath(root_, "out/new", O_WRONLY | O_CREAT), 0);
  EXPECT_FALSE(fs::exists(sentinel_ + "/new"));
  int fd = OpenBeneath(root_, "inside/grub/grub.cfg", O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // folders: made level by level, never through a link out
  EXPECT_TRUE(MakeDirsBeneath(root_, "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  EXPECT_FALSE(MakeDirsBeneath(root_, "out/made"));
  EXPECT_FALSE(fs::exists(sentinel_ + "/made"));
  // removal of a tree that holds a link out removes the link, not its target
  fs::create_directory_symlink(sentinel_, root_ + "/a/b/link");
  WriteFile(root_ + "/a/b/c/f", "x");
  EXPECT_TRUE(RemoveTreeBeneath(root_, "a"));
  EXPECT_FALSE(fs::exists(root_ + "/a"));
  EXPECT_TRUE(fs::exists(sentinel_ + "/keep.txt"));
  EXPECT_TRUE(fs::exists(sentinel_ + "/sub"));
  EXPECT_FALSE(RemoveTreeBeneath(root_, ""));
  // a removal through a link out fails
  EXPECT_FALSE(RemoveTreeBeneath(root_, "out/sub"));
  EXPECT_TRUE(fs::exists(sentinel_ + "/sub"));
  // rename and listing do not follow links
  EXPECT_TRUE(RenameBeneath(root_, "out", "renamed"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/renamed"));
  EXPECT_EQ(ListFilesBeneath(root_, ""), std::vector<std::string>{"boot/grub/grub.cfg"});
}

TEST_F(TargetPathTest, OpenToAllUsersNeverFollowsLinksNorGivesWorldWrite) {
  WriteFile(root_ + "/boot/run.sh", "x");
  ::chmod((root_ + "/boot/run.sh").c_str(), 0700);
  ::chmod((root_ + "/boot/grub/grub.cfg").c_str(), 0600);
  ::chmod((sentinel_ + "/keep.txt").c_str(), 0600);
  OpenTreeToAllBeneath(root_, "");
  auto mode = [](const std::string& p) { return fs::status(p).permissions(); };
  EXPECT_EQ(static_cast<int>(mode(root_ + "/boot/run.sh")), 0755);
  EXPECT_EQ(static_cast<int>(mode(root_ + "/boot/grub/grub.cfg")), 0644);
  EXPECT_EQ(static_cast<int>(mode(sentinel_ + "/keep.txt")), 0600);
  EXPECT_TRUE(ChmodBeneath(root_, "boot/run.sh", 0700));
  EXPECT_FALSE(ChmodBeneath(root_, "outfile", 0777));
  EXPECT_EQ(static_cast<int>(mode(sentinel_ + "/keep.txt")), 0600);
}

// A root named through a link that another user (nobody) made is taken only
// when nobody could reach the folder himself: through his link to a folder
// only root may use, no operation lists, removes, makes, renames or opens
// anything there, nor changes its mode; the same link of root's works.
TEST_F(TargetPathTest, ARootReachedThroughALinkFollowsTheLinkRule) {
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  fs::permissions(Pf(""), fs::perms(0755));
  const std::string owned = Pf("rootonly");
  WriteFile(owned + "/keep.txt", "keep");
  ASSERT_EQ(::chmod(owned.c_str(), 0700), 0);
  fs::create_directories(Pf("users"));
  ASSERT_EQ(::chown(Pf("users").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string linked = Pf("users/tempFold");
  fs::create_directory_symlink(owned, linked);
  ASSERT_EQ(::lchown(linked.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  EXPECT_TRUE(ListFilesBeneath(linked, "").empty());
  EXPECT_FALSE(RemoveFileBeneath(linked, "keep.txt"));
  EXPECT_FALSE(MakeDirsBeneath(linked, "made"));
  EXPECT_FALSE(RenameBeneath(linked, "keep.txt", "moved.txt"));
  EXPECT_LT(OpenBeneath(linked, "new", O_WRONLY | O_CREAT), 0);
  EXPECT_FALSE(RemoveTreeBeneath(linked, "keep.txt"));
  OpenTreeToAllBeneath(linked, "");
  struct stat st {};
  EXPECT_FALSE(StatBeneath(linked, "keep.txt", &st));
  EXPECT_EQ(ReadFile(owned + "/keep.txt"), "keep");
  EXPECT_EQ(static_cast<int>(fs::status(owned).permissions()), 0700);
  EXPECT_EQ(std::distance(fs::directory_iterator(owned), fs::directory_iterator()), 1);

  ASSERT_EQ(::lchown(linked.c_str(), 0, 0), 0);
  EXPECT_EQ(ListFilesBeneath(linked, ""), std::vector<std::string>{"keep.txt"});
}

}  // namespace
