// Every place where root writes, replaces or removes for the user, reached
// through another account's (nobody's) link to a folder of root's: a shared
// one (root:root 1777, like /tmp), where nobody could replace or remove only
// his own entries, and one he may read but not write (0755). Root's entries
// there (files 0600 and 0644, folders 0700) are neither replaced nor removed,
// whatever name nobody laid there (his own temporary-folder mark included),
// and the user is told why.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/globals.h"
#include "core/housekeeping.h"
#include "core/job_folder.h"
#include "create_fixture.h"
#include "creation/create_job.h"
#include "creation/selftests.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUserMark = "the-users-personal-bytes-4b90";

class SharedFolderTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    fs::permissions(places_.path(), fs::perms(0755));
    // nobody's folder, where his links lie, and his personal files.
    user_ = places_ / "user";
    WriteFile(user_ + "/docs/plain2.txt", std::string(kUserMark) + " plain2\n");
    WriteFile(user_ + "/docs/album/photo.txt", std::string(kUserMark) + " photo\n");
    for (const auto& e : fs::recursive_directory_iterator(user_)) Chown(e.path().string());
    Chown(user_);
    fs::create_directories(Pf("out"));
    ASSERT_TRUE(MakeTempFolder(Pf("Temp")));
  }

  // Root's folder of the case with root's entries under every name a writer
  // uses, and nobody's own file named as the temporary folder's mark.
  std::string LayRootsFolder(const std::string& name, mode_t mode) {
    const std::string r = places_ / name;
    fs::remove_all(r);
    for (const char* f : {"/out.iso", "/plain2.txt", "/album/photo.txt", "/secret.txt", "/x.temp", "/x.iso.old",
                          "/keep/inner.txt", "/velno-job-rootAA/file", "/velno-unpack-rootAA/file"}) {
      WriteFile(r + f, "root's");
      fs::permissions(r + f, fs::perms(0600));
    }
    fs::permissions(r + "/secret.txt", fs::perms(0644));
    for (const char* d : {"/album", "/keep", "/velno-job-rootAA", "/velno-unpack-rootAA"})
      fs::permissions(r + d, fs::perms(0700));
    WriteFile(r + "/" + kTempMarkerName, "");
    Chown(r + "/" + kTempMarkerName);
    EXPECT_EQ(::chmod(r.c_str(), mode), 0);
    return r;
  }

  // A Create ISO job writing into out; its failure and report in what it tells.
  bool RunJob(const std::string& temp, const std::string& iso, std::string* told) {
    CreationJob job;
    job.Mode = "ISO";
    job.TempFolder = temp;
    job.ISOFileName = iso;
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnReport.Bind([told](const LogLine& t) { *told += t.text() + "\n"; });
    job.Execute();
    *told += job.Failure();
    return job.Built;
  }

  TempDir places_;  // nobody's folder and root's, outside the program folder
  std::string user_;
  QueuedEventLoop loop_;
  SoftwareList derived_;
};

TEST_F(SharedFolderTest, NoWriterOrRemoverWorksInRootsFolderThroughAnotherAccountsLink) {
  if (IsSkipped()) return;
  const struct Writer {
    const char* what;
    std::function<std::string(const std::string& at)> run;  // what the user is told
  } writers[] = {
      {"the output folder",
       [&](const std::string& at) {
         std::string told;
         EXPECT_FALSE(RunJob(Pf("Temp"), at + "/out.iso", &told));
         return told;
       }},
      {"the destination of a personal file",
       [&](const std::string& at) {
         WriteFile(Pf("CFG/extra.ini"),
                   "[Extra2pFile0]\nPersonal_file=" + user_ + "/docs/plain2.txt\nDestination_file=" + at + "/\n");
         std::string told;
         EXPECT_TRUE(RunJob(Pf("Temp"), Pf("out/out.iso"), &told)) << told;
         fs::remove(Pf("CFG/extra.ini"));
         return told;
       }},
      {"the destination of a personal folder",
       [&](const std::string& at) {
         WriteFile(Pf("CFG/extra.ini"),
                   "[Extra2pFolder0]\nPersonal_folder=" + user_ + "/docs/album\nDestination_folder=" + at + "\n");
         std::string told;
         EXPECT_TRUE(RunJob(Pf("Temp"), Pf("out/out.iso"), &told)) << told;
         fs::remove(Pf("CFG/extra.ini"));
         return told;
       }},
      {"Delete temporary files", [](const std::string& at) { return DeleteTempFiles(at); }},
      {"the job's first emptying",
       [&](const std::string& at) {
         std::string told;
         EXPECT_FALSE(RunJob(at, Pf("out/out.iso"), &told));
         return told;
       }},
      {"the self-tests",
       [](const std::string& at) {
         std::string told;
         SelfTestOutput out;
         out.report = [&told](const LogLine& t) { told += t.text() + "\n"; };
         EXPECT_FALSE(TestFileOperations({at, "", ""}, out));
         return told;
       }},
      {"the removal of the image folder's *.temp",
       [&](const std::string& at) {
         IsoFolder = at;
         return DeleteTempFiles(Pf("Temp"));
       }},
      {"Delete old images",
       [&](const std::string& at) {
         IsoFolder = at;
         WriteFile(Pf("CFG/older"), at + "/x.iso.old\n");
         std::string told;
         DeleteOldImages([&told](const LogLine& t) { told += t.text() + "\n"; });
         return told;
       }},
  };
  const struct Target {
    const char* name;
    mode_t mode;
    std::string reason;
  } targets[] = {
      {"shared", 01777, "a shared folder where its owner nobody may replace or remove only his own entries"},
      {"open", 0755, "which its owner nobody may not write into"},
  };
  for (const Target& t : targets) {
    const std::string r = LayRootsFolder(t.name, t.mode);
    const auto before = Snapshot(r);
    const std::string at = user_ + "/link-" + t.name;
    NobodysLink(r, at);
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::string(w.what) + " through the link to root's " + t.name + " folder");
      const std::string told = w.run(at);
      EXPECT_EQ(Changes(before, Snapshot(r)), "");
      EXPECT_NE(told.find("a link to " + r + ", " + t.reason), std::string::npos) << told;
    }
    // What ended jobs left in TMPDIR, and the job folder of a new one.
    SCOPED_TRACE(std::string("TMPDIR through the link to root's ") + t.name + " folder");
    EnvVar tmpdir("TMPDIR", at.c_str());
    EXPECT_EQ(RemoveEndedJobFolders(), 0);
    std::string why;
    EXPECT_EQ(JobFolder::Make(&why), nullptr);
    EXPECT_NE(why.find(t.reason), std::string::npos) << why;
    EXPECT_EQ(Changes(before, Snapshot(r)), "");
  }
}

// Where nobody's link leads to his own shared folder, or the user chose
// root's shared folder itself (no link on the way), the writers work there.
TEST_F(SharedFolderTest, AnAccountsOwnSharedFolderAndADirectChoiceStillWork) {
  if (IsSkipped()) return;
  const std::string his = places_ / "his-shared";
  fs::create_directories(his);
  Chown(his);
  ASSERT_EQ(::chmod(his.c_str(), 01777), 0);
  NobodysLink(his, user_ + "/link");
  const std::string roots = places_ / "roots-shared";
  fs::create_directories(roots);
  ASSERT_EQ(::chmod(roots.c_str(), 01777), 0);
  for (const std::string& out : {user_ + "/link", roots}) {
    SCOPED_TRACE(out);
    std::string told;
    EXPECT_TRUE(RunJob(Pf("Temp"), out + "/out.iso", &told)) << told;
    EXPECT_TRUE(Exists(out + "/out.iso"));
    WriteFile(out + "/y.temp", "partial");
    IsoFolder = out;
    EXPECT_EQ(DeleteTempFiles(Pf("Temp")), "temp files deleted");
    EXPECT_FALSE(Exists(out + "/y.temp"));
  }
}

}  // namespace
}  // namespace velno::test
