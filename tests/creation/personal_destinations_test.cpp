// The destinations of the personal files and folders ([Extra2pFile<n>]
// Destination_file, [Extra2pFolder<n>] Destination_folder) are the user's
// folders, which the job, run as root, writes into. Another account may make
// the destination, a folder or a file below it a link (or a hard link) to
// root's files, and swap it while the job runs: root's files keep their
// bytes, mode and owner, a refused destination is reported, and a file at
// the name is replaced by the user's bytes, never written through.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "create_fixture.h"
#include "creation/create_job.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretMark = "ROOT-ONLY-BYTES-e5d210";
constexpr const char* kUserMark = "the-users-personal-bytes-71c3";

bool IsPlainFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

enum class Kind { kFile, kFolder };

class PersonalDestinationsTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    root_ = Pf("rootonly");
    ASSERT_NO_FATAL_FAILURE(LayRootsFolder());
    before_ = Snapshot(root_);
    // nobody's home with his personal file and folder and the destination.
    home_ = Pf("home");
    WriteFile(home_ + "/docs/plain2.txt", std::string(kUserMark) + " plain2\n");
    WriteFile(home_ + "/docs/album/photo.txt", std::string(kUserMark) + " photo\n");
    WriteFile(home_ + "/docs/album/deep/note.txt", std::string(kUserMark) + " note\n");
    fs::create_directories(home_ + "/dest");
    for (const auto& e : fs::recursive_directory_iterator(home_)) Chown(e.path().string());
    Chown(home_);
  }

  // R: root's folder, which nobody may not enter, holding files under the
  // names the job writes; laid afresh for each case. With readable, R and
  // its album are open to nobody's reading (0755, the files 0644), never to
  // his writing.
  void LayRootsFolder(bool readable = false) {
    fs::remove_all(root_);
    WriteFile(root_ + "/plain2.txt", std::string(kSecretMark) + " plain2\n");
    WriteFile(root_ + "/album/photo.txt", std::string(kSecretMark) + " photo\n");
    for (const char* f : {"/plain2.txt", "/album/photo.txt"})
      ASSERT_EQ(::chmod((root_ + f).c_str(), readable ? 0644 : 0600), 0);
    ASSERT_EQ(::chmod((root_ + "/album").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root_.c_str(), readable ? 0755 : 0700), 0);
  }

  // CFG/extra.ini naming the personal file or folder, to be copied into dest.
  void Configure(Kind kind, const std::string& dest) {
    WriteFile(Pf("CFG/extra.ini"),
              kind == Kind::kFile
                  ? "[Extra2pFile0]\nPersonal_file=" + home_ + "/docs/plain2.txt\nDestination_file=" + dest + "/\n"
                  : "[Extra2pFolder0]\nPersonal_folder=" + home_ + "/docs/album\nDestination_folder=" + dest + "\n");
  }

  // Runs a Create ISO job; its report lines land in report_.
  bool RunJob() {
    fs::remove_all(Pf("Temp"));
    fs::remove(Pf("out.iso"));
    report_.clear();
    CreationJob job;
    job.Mode = "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = Pf("out.iso");
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnReport.Bind([this](const LogLine& t) { report_ += t.text() + "\n"; });
    job.Execute();
    EXPECT_TRUE(job.Built) << job.Failure() << "\n" << report_;
    return job.Built;
  }

  // Where the copy of the kind lands below dest.
  static std::string Copied(Kind kind, const std::string& dest) {
    return dest + (kind == Kind::kFile ? "/plain2.txt" : "/album/photo.txt");
  }
  static std::string UserBytes(Kind kind) {
    return std::string(kUserMark) + (kind == Kind::kFile ? " plain2\n" : " photo\n");
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string root_, home_, report_;
  std::map<std::string, std::string> before_;  // root's folder as laid
};

// What nobody laid in or as the destination before the job, for each kind
// of personal item: root's files stay as they were; the user's bytes land
// as a plain file of their own where they may, and a refused place is
// reported by name.
TEST_F(PersonalDestinationsTest, LinksInOrAsTheDestinationAreNeverWrittenThrough) {
  const std::string dest = home_ + "/dest";
  const struct Case {
    const char* what;
    Kind kind;
    std::function<void()> lay;
    std::string refused;  // the place the report names as skipped, if any
    bool copied;          // whether the user's file (plain2.txt or album/photo.txt) lands
  } cases[] = {
      {"the destination a link to root's folder", Kind::kFile,
       [&] {
         fs::remove_all(dest);
         NobodysLink(root_, dest);
       },
       dest, false},
      {"the destination a link to root's folder", Kind::kFolder,
       [&] {
         fs::remove_all(dest);
         NobodysLink(root_, dest);
       },
       dest, false},
      {"the file at the name a link to root's file", Kind::kFile,
       [&] { NobodysLink(root_ + "/plain2.txt", dest + "/plain2.txt"); }, "", true},
      {"the sub-folder at the name a link to root's folder", Kind::kFolder,
       [&] { NobodysLink(root_ + "/album", dest + "/album"); }, dest + "/album", false},
      {"a folder deeper in the sub-folder a link to root's folder", Kind::kFolder,
       [&] {
         fs::create_directories(dest + "/album");
         Chown(dest + "/album");
         NobodysLink(root_ + "/album", dest + "/album/deep");
       },
       dest + "/album/deep", true},
      {"the file in the sub-folder a link to root's file", Kind::kFolder,
       [&] {
         fs::create_directories(dest + "/album");
         Chown(dest + "/album");
         NobodysLink(root_ + "/album/photo.txt", dest + "/album/photo.txt");
       },
       "", true},
      {"the file at the name a hard link to root's file", Kind::kFile,
       [&] { fs::create_hard_link(root_ + "/plain2.txt", dest + "/plain2.txt"); }, "", true},
      {"the file in the sub-folder a hard link to root's file", Kind::kFolder,
       [&] {
         fs::create_directories(dest + "/album");
         Chown(dest + "/album");
         fs::create_hard_link(root_ + "/album/photo.txt", dest + "/album/photo.txt");
       },
       "", true},
      {"an older file of the user's at the name", Kind::kFile,
       [&] {
         WriteFile(dest + "/plain2.txt", "older bytes, longer than the new ones will be\n");
         Chown(dest + "/plain2.txt");
       },
       "", true},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(LayRootsFolder());
    SCOPED_TRACE(std::string(c.what) + (c.kind == Kind::kFile ? " (personal file)" : " (personal folder)"));
    fs::remove_all(dest);
    fs::create_directories(dest);
    Chown(dest);
    c.lay();
    Configure(c.kind, dest);
    RunJob();
    EXPECT_EQ(Snapshot(root_), before_);
    if (c.copied) {
      EXPECT_TRUE(IsPlainFile(Copied(c.kind, dest)));
      EXPECT_EQ(ReadFile(Copied(c.kind, dest)), UserBytes(c.kind)) << report_;
    }
    if (!c.refused.empty()) {
      EXPECT_NE(report_.find("Destination skipped: " + c.refused + " ("), std::string::npos) << report_;
    }
  }
}

// All the while each job runs, nobody exchanges the destination (or, for a
// personal folder, the sub-folder the job makes in it) with his link to the
// matching root folder: root's files keep bytes, mode and owner, and each job
// either copied into the folder it walked or said that it skipped the place.
TEST_F(PersonalDestinationsTest, ADestinationSwappedForALinkDuringTheJobLeavesRootsFilesAlone) {
  const std::string dest = home_ + "/dest";
  const struct Case {
    const char* what;
    Kind kind;
    std::string swapped, link_target;
  } cases[] = {
      {"the destination (personal file)", Kind::kFile, dest, root_},
      {"the destination (personal folder)", Kind::kFolder, dest, root_},
      {"the sub-folder in the destination", Kind::kFolder, dest + "/album", root_ + "/album"},
  };
  const int kJobs = 10;
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(LayRootsFolder());
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directories(dest);
    Chown(dest);
    if (c.swapped != dest) {
      fs::create_directories(c.swapped);
      Chown(c.swapped);
    }
    const std::string link = c.swapped + "-swap";
    fs::remove(link);
    NobodysLink(c.link_target, link);
    Configure(c.kind, dest);
    long swaps = 0;
    int changed = 0, unsaid = 0;
    for (int i = 0; i < kJobs; ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      {
        Swapper swapper(c.swapped, link);
        RunJob();
        swaps += swapper.Swaps();
      }
      // The real folder back at its name: the copy, when made, lies in it.
      if (fs::is_symlink(c.swapped)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, c.swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
      }
      const std::string copy = Copied(c.kind, dest);
      const bool copied = IsPlainFile(copy) && ReadFile(copy) == UserBytes(c.kind);
      unsaid += !copied && report_.find("Destination skipped: ") == std::string::npos;
      if (Snapshot(root_) != before_) {
        ++changed;
        ASSERT_NO_FATAL_FAILURE(LayRootsFolder());
      }
      if (IsPlainFile(copy)) fs::remove(copy);
    }
    EXPECT_EQ(changed, 0) << "root's files changed by " << changed << " of " << kJobs << " jobs";
    EXPECT_EQ(unsaid, 0) << unsaid << " of " << kJobs << " jobs neither copied nor said why";
    EXPECT_GT(swaps, 0);
  }
}

// The destination is nobody's link to root's folder that he may read but not
// write (0755, its files 0644): root writes there only where nobody could
// himself, so the place is skipped with the reason, and root's plain2.txt
// and album/photo.txt keep their bytes, mode and owner.
TEST_F(PersonalDestinationsTest, ADestinationLinkedToRootsFolderItsOwnerMayOnlyReadIsRefused) {
  const std::string dest = home_ + "/dest";
  for (const Kind kind : {Kind::kFile, Kind::kFolder}) {
    SCOPED_TRACE(kind == Kind::kFile ? "Destination_file" : "Destination_folder");
    ASSERT_NO_FATAL_FAILURE(LayRootsFolder(true));
    const std::map<std::string, std::string> before = Snapshot(root_);
    fs::remove_all(dest);
    NobodysLink(root_, dest);
    Configure(kind, dest);
    RunJob();
    EXPECT_EQ(Changes(before, Snapshot(root_)), "");
    EXPECT_NE(report_.find("Destination skipped: " + dest + " (it is a link to " + root_ +
                           ", which the account nobody may not write into)"),
              std::string::npos)
        << report_;
  }
}

}  // namespace
}  // namespace velno::test
