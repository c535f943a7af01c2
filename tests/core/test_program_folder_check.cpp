// The check of the program folder when the program runs as root, and what
// the user reads of it: at the start and when a root job is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/globals.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/program_folder_check.h"
#include "ntfs_disk.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::WriteFile;

constexpr uid_t kNobody = 65534;

TEST(StarterUid, TakesSudoThenPkexecWhenTheyNameAnAccount) {
  struct Case {
    const char* sudo;
    const char* pkexec;
    std::optional<uid_t> starter;
  };
  const Case cases[] = {
      {"1000", nullptr, 1000u},     {nullptr, "1001", 1001u},    {"1000", "1000", 1000u},
      {"0", nullptr, 0u},           {"1000", "1001", std::nullopt},  // two accounts name no one
      {"-1", nullptr, std::nullopt}, {"12a", nullptr, std::nullopt}, {" 5", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},  {"4294967295", nullptr, std::nullopt},
      {"99999999999", nullptr, std::nullopt}, {"abc", "7", 7u}, {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StarterUid(c.sudo, c.pkexec), c.starter)
        << (c.sudo ? c.sudo : "(unset)") << " " << (c.pkexec ? c.pkexec : "(unset)");
}

// A program folder at base/a/b/pf with its own places, all root's with
// mode 0755 unless a case changes them; base lies in the system's temporary
// folder (root's, sticky), which the check accepts above a program folder.
class ProgramFolderCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(base_.path(), fs::perms(0755));
    for (const char* f : {"a/b/pf/CFG/VELNO.ini", "a/b/pf/languages/VELNO.it.po", "a/b/pf/7z", "a/b/pf/VELNO_1",
                          "elsewhere/7z", "x/pf2/CFG/VELNO.ini"})
      WriteFile(At(f), "x\n");
  }
  std::string At(const std::string& rel) const { return base_ / rel; }
  void Own(const std::string& rel, uid_t uid, gid_t gid, bool link = false) {
    ASSERT_EQ((link ? ::lchown : ::chown)(At(rel).c_str(), uid, gid), 0) << rel;
  }
  void Mode(const std::string& rel, mode_t mode) { ASSERT_EQ(::chmod(At(rel).c_str(), mode), 0) << rel; }
  // Adds entries to the access control list of rel (setfacl -m).
  void Acl(const std::string& rel, const std::string& entries) {
    const ProcessResult set = RunProcess("setfacl", {"-m", entries, At(rel)});
    ASSERT_EQ(set.exit_code, 0) << rel << ": " << set.output << set.errors;
  }
  test::TempDir base_;
};

TEST_F(ProgramFolderCheckTest, NamesTheFirstPlaceAnotherAccountCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give places to another account";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string folder;                    // the program folder checked
    std::optional<uid_t> starter;
    std::optional<ProgramFolderProblem> problem;
  };
  const std::string pf = At("a/b/pf");
  const Case cases[] = {
      {"root's 0755 folders", [] {}, pf, std::nullopt, std::nullopt},
      {"a folder above writable by nobody's group", [&] { Own("a", 0, kNobody), Mode("a", 0775); }, pf, std::nullopt,
       ProgramFolderProblem{At("a"), UnsafeReason::kGroupWrites, "nogroup (gid 65534)"}},
      {"a folder above writable by others", [&] { Mode("a/b", 0757); }, pf, std::nullopt,
       ProgramFolderProblem{At("a/b"), UnsafeReason::kOthersWrite, ""}},
      // The first from "/" down is named.
      {"two folders", [&] { Mode("a", 0777), Mode("a/b", 0777); }, pf, std::nullopt,
       ProgramFolderProblem{At("a"), UnsafeReason::kOthersWrite, ""}},
      {"root's sticky 1777 folder above", [&] { Mode("a", 01777); }, pf, std::nullopt, std::nullopt},
      // Its owner may change any entry in it: it must be trusted.
      {"nobody's sticky 1777 folder above", [&] { Own("a", kNobody, kNobody), Mode("a", 01777); }, pf, std::nullopt,
       ProgramFolderProblem{At("a"), UnsafeReason::kOwner, "nobody (uid 65534)"}},
      // The program folder takes no new names from others, sticky or not.
      {"a sticky 1777 program folder", [&] { Mode("a/b/pf", 01777); }, pf, std::nullopt,
       ProgramFolderProblem{pf, UnsafeReason::kOthersWrite, ""}},
      {"a group-writable program folder", [&] { Mode("a/b/pf", 0775); }, pf, std::nullopt,
       ProgramFolderProblem{pf, UnsafeReason::kGroupWrites, "root (gid 0)"}},
      {"owned by SUDO_UID's account", [&] { Own("a/b", kNobody, kNobody), Own("a/b/pf", kNobody, kNobody); }, pf,
       kNobody, std::nullopt},
      {"owned by another account", [&] { Own("a/b/pf", kNobody, kNobody); }, pf, 1000u,
       ProgramFolderProblem{pf, UnsafeReason::kOwner, "nobody (uid 65534)"}},
      {"an own place writable by others", [&] { Mode("a/b/pf/CFG", 0777); }, pf, std::nullopt,
       ProgramFolderProblem{pf + "/CFG", UnsafeReason::kOthersWrite, ""}},
      {"an own file of another account", [&] { Own("a/b/pf/7z", kNobody, kNobody); }, pf, std::nullopt,
       ProgramFolderProblem{pf + "/7z", UnsafeReason::kOwner, "nobody (uid 65534)"}},
      {"an own file that root links elsewhere",
       [&] { fs::remove(At("a/b/pf/7z")), fs::create_symlink(At("elsewhere/7z"), At("a/b/pf/7z")); }, pf,
       std::nullopt, std::nullopt},
      {"an own file linked into a folder others may write",
       [&] {
         fs::remove(At("a/b/pf/7z")), fs::create_symlink("../../../elsewhere/7z", At("a/b/pf/7z"));
         Mode("elsewhere", 0777);
       },
       pf, std::nullopt, ProgramFolderProblem{At("elsewhere"), UnsafeReason::kOthersWrite, ""}},
      // Reached through links: every link's owner and every folder on the way count.
      {"root's link to the program folder", [&] { fs::create_directory_symlink("a/b/pf", At("l")); }, At("l"),
       std::nullopt, std::nullopt},
      {"nobody's link to the program folder",
       [&] { fs::create_directory_symlink(At("a/b/pf"), At("l")), Own("l", kNobody, kNobody, true); }, At("l"),
       std::nullopt, ProgramFolderProblem{At("l"), UnsafeReason::kLinkOwner, "nobody (uid 65534)"}},
      {"root's link through a folder others may write",
       [&] { fs::create_directory_symlink(At("x/pf2"), At("l")), Mode("x", 0777); }, At("l") + "/", std::nullopt,
       ProgramFolderProblem{At("x"), UnsafeReason::kOthersWrite, ""}},
      {"a link that leads to itself", [&] { fs::create_symlink("loop", At("loop")); }, At("loop"), std::nullopt,
       ProgramFolderProblem{At("loop"), UnsafeReason::kTooManyLinks, ""}},
      {"a file in the folder's place", [] {}, At("a/b/pf/7z"), std::nullopt,
       ProgramFolderProblem{At("a/b/pf/7z"), UnsafeReason::kNotFolder, ""}},
      // An access control list: its mask shows as the group's bits, and its
      // entries say who may write.
      {"a folder above that an ACL lets nobody write", [&] { Acl("a", "u:nobody:rwx"); }, pf, std::nullopt,
       ProgramFolderProblem{At("a"), UnsafeReason::kAclUser, "nobody (uid 65534)", "u:nobody"}},
      {"the same in the program folder", [&] { Acl("a/b/pf", "u:nobody:rwx"); }, pf, std::nullopt,
       ProgramFolderProblem{pf, UnsafeReason::kAclUser, "nobody (uid 65534)", "u:nobody"}},
      {"an ACL that lets a group write", [&] { Acl("a/b", "u:nobody:r-x,g:nogroup:rwx"); }, pf, std::nullopt,
       ProgramFolderProblem{At("a/b"), UnsafeReason::kAclGroup, "nogroup (gid 65534)", "g:nogroup"}},
      {"an ACL whose owning group's entry may write", [&] { Acl("a", "g::rwx,u:nobody:rwx"); }, pf, std::nullopt,
       ProgramFolderProblem{At("a"), UnsafeReason::kGroupWrites, "root (gid 0)"}},
      {"an ACL that lets the starter write", [&] { Acl("a", "u:nobody:rwx"); }, pf, kNobody, std::nullopt},
      {"an ACL that lets root write", [&] { Acl("a", "u:root:rwx"); }, pf, std::nullopt, std::nullopt},
      {"an ACL that lets nobody read only", [&] { Acl("a", "u:nobody:r-x"); }, pf, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the whole tree of root's 0755 folders.
    fs::remove_all(At("l"));
    fs::remove_all(At("loop"));
    for (const char* rel : {"a", "a/b", "a/b/pf", "a/b/pf/CFG", "elsewhere", "x"}) {
      ASSERT_EQ(RunProcess("setfacl", {"-b", At(rel)}).exit_code, 0) << rel;
      Own(rel, 0, 0);
      Mode(rel, 0755);
    }
    fs::remove(At("a/b/pf/7z"));
    WriteFile(At("a/b/pf/7z"), "x\n");
    c.make();
    EXPECT_EQ(CheckProgramFolder(c.folder, 0, c.starter), c.problem);
    // An ordinary user's program folder is not checked.
    EXPECT_EQ(CheckProgramFolder(c.folder, 1000, c.starter), std::nullopt);
  }
}

TEST(ProgramFolderProblemText, SaysWhichPlaceWhyAndWhatToDo) {
  ResetTranslations();
  const std::string tail = "\nUntil then VELNO runs no job as root.";
  const std::string head = " can be changed by an account other than root and you: ";
  const std::string todo = ".\n\nMake it yours or root's and writable only by its owner: ";
  struct Case {
    ProgramFolderProblem problem;
    std::string text;
  };
  const Case cases[] = {
      {{"/opt/velno", UnsafeReason::kGroupWrites, "staff (gid 50)"},
       "/opt/velno" + head + "its group staff (gid 50) may write to it" + todo + "chmod go-w /opt/velno" + tail},
      {{"/opt", UnsafeReason::kOthersWrite, ""},
       "/opt" + head + "every account may write to it" + todo + "chmod go-w /opt" + tail},
      {{"/home/ann's files", UnsafeReason::kOwner, "bob (uid 1001)"},
       "/home/ann's files" + head + "it belongs to bob (uid 1001)" + todo + "chown root '/home/ann'\\''s files'" +
           tail},
      {{"/opt/v", UnsafeReason::kLinkOwner, "bob (uid 1001)"},
       "/opt/v" + head + "it is a link of bob (uid 1001)" + todo + "chown -h root /opt/v" + tail},
      {{"/srv", UnsafeReason::kAclUser, "nobody (uid 65534)", "u:nobody"},
       "/srv" + head + "an access control list lets nobody (uid 65534) write to it" + todo +
           "setfacl -x u:nobody /srv" + tail},
      {{"/srv/a b", UnsafeReason::kAclGroup, "users (gid 100)", "g:users"},
       "/srv/a b" + head + "an access control list lets the group users (gid 100) write to it" + todo +
           "setfacl -x g:users '/srv/a b'" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramFolderProblemText(c.problem).text(), c.text);
  // In the interface language.
  ASSERT_TRUE(SetMsgTranslation("rsunsafeothers", "ogni account può scriverci"));
  EXPECT_NE(ProgramFolderProblemText({"/opt", UnsafeReason::kOthersWrite, ""}).text().find(
                "/opt" + head + "ogni account può scriverci"),
            std::string::npos);
  ResetTranslations();
}

// The program folder on NTFS through its FUSE driver, mounted with its
// defaults (every file 0777, a chmod does nothing): the check finds that
// every account may write, and the box says how to mount that disk, as
// mounted and mounted again. With a umask that closes it, nothing is found.
TEST(ProgramFolderProblemText, OnADiskThatKeepsNoModesSaysHowToMountIt) {
  if (::geteuid() != 0 || !test::PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  ResetTranslations();
  const test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  for (const char* options : {"", "umask=022"}) {
    SCOPED_TRACE(std::string("mounted with '") + options + "'");
    const std::string point = dir.path() + "/m" + (*options ? "-umask" : "");
    test::NtfsDisk disk(point + ".img", point, options);
    std::string why;
    ASSERT_TRUE(disk.Make(&why)) << why;
    const std::string folder = point + "/VELNO";
    fs::create_directories(folder + "/CFG");
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "as mounted" : "mounted again");
      const std::optional<ProgramFolderProblem> problem = CheckProgramFolder(folder, 0, std::nullopt);
      if (*options) {
        EXPECT_EQ(problem, std::nullopt);
      } else {
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->reason, UnsafeReason::kOthersWrite);
        const std::string text = ProgramFolderProblemText(*problem).text();
        EXPECT_NE(text.find("The disk mounted at " + point + " keeps no modes, so a chmod does nothing there. "
                            "Mount it with an owner and a umask (for example \"-o uid=0,gid=0,umask=022\"), or "
                            "with \"permissions\" and then run: chmod go-w " + problem->place),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Make it yours"), std::string::npos) << text;
      }
      ASSERT_TRUE(disk.Remount(&why)) << why;
    }
  }
}

// A failing test shows a problem in words, not as the bytes of the object.
TEST(ProgramFolderProblemPrint, ShowsThePlaceTheReasonAndTheDetail) {
  const std::optional<ProgramFolderProblem> found =
      ProgramFolderProblem{"/opt/velno", UnsafeReason::kGroupWrites, "staff (gid 50)"};
  EXPECT_EQ(::testing::PrintToString(found), "({place \"/opt/velno\", group writes \"staff (gid 50)\"})");
  EXPECT_EQ(::testing::PrintToString(ProgramFolderProblem{"/opt", UnsafeReason::kOthersWrite, ""}),
            "{place \"/opt\", others write}");
}

// A root job asks the start's outcome: refused, it says the same reason in
// a box and the log, and nothing else happens.
class RootJobTest : public test::ProgramFolderTest {
 protected:
  void TearDown() override {
    SetProgramFolderProblem(std::nullopt);
    ProgramFolderTest::TearDown();
  }
  test::ScriptedUi ui_;
};

TEST_F(RootJobTest, ARefusedJobSaysTheStartsReason) {
  EXPECT_TRUE(RootJobMayStart("Format USB FAT32"));
  EXPECT_TRUE(ui_.shown.empty());
  const ProgramFolderProblem problem{"/opt/velno", UnsafeReason::kOthersWrite, ""};
  SetProgramFolderProblem(problem);
  EXPECT_FALSE(RootJobMayStart("Format USB FAT32"));
  const std::string text = "Format USB FAT32 is not started.\n\n" + ProgramFolderProblemText(problem).text();
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].title, "Attention please!");
  EXPECT_EQ(ui_.shown[0].text, text);
  EXPECT_NE(test::TodaysLog().find(text), std::string::npos) << test::TodaysLog();
}

}  // namespace
}  // namespace velno
