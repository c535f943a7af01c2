#include "core/job_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/globals.h"
#include "core/log.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;

class JobFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay a link as another account";
    char tmpl[] = "/tmp/velno-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    temp_ = dir_ + "/temp";
    fs::create_directories(temp_);
    ASSERT_EQ(::chown(temp_.c_str(), 65534, 65534), 0);
    fs::create_directories(dir_ + "/private");
    std::ofstream(dir_ + "/private/secret") << "root's own";
    fs::permissions(dir_ + "/private", fs::perms::owner_all);
    // The program's record lies in a program folder of the test's own.
    saved_program_ = ProgramFolder;
    ProgramFolder = dir_ + "/program";
    fs::create_directories(ProgramFolder + "/CFG");
    AdmitProgramFolder();
  }
  void TearDown() override {
    if (!dir_.empty()) {
      WithdrawProgramFolder();
      ProgramFolder = saved_program_;
      fs::remove_all(dir_);
    }
  }
  std::string saved_program_;
  // The name of the job folder that a job in a child process makes in
  // temp_, with a file in a folder of its own, before SIGTERM ends it.
  std::string FolderOfAKilledJob(const std::string& where = "") {
    int ready[2];
    if (::pipe(ready) != 0) return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const HeldFolder in = HeldFolder::WalkToWrite(where.empty() ? temp_ : where);
      std::unique_ptr<JobFolder> job = JobFolder::MakeIn(in);
      if (!job || !job->Folder().MakeFolder("velno-hybrid-x", 0700)) ::_exit(1);
      const int fd = job->Folder().CreateNew("velno-hybrid-x/inner.iso");
      if (fd < 0 || ::write(fd, "unpacked", 8) != 8) ::_exit(1);
      const std::string name = job->Folder().Path().substr(job->Folder().Path().rfind('/') + 1) + "\n";
      if (::write(ready[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string name;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') name += c;
    ::close(ready[0]);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    return name;
  }
  std::string dir_, temp_;
};

// A job folder is the program's user's own (0700) and goes with everything
// in it; in a system temporary folder that is another account's link to a
// folder he may not read, none is made.
TEST_F(JobFolderTest, AJobFolderIsPrivateAndNeverMadeThroughARefusedLink) {
  const HeldFolder in = HeldFolder::Walk(temp_);
  std::string path;
  {
    std::unique_ptr<JobFolder> job = JobFolder::MakeIn(in);
    ASSERT_TRUE(job);
    path = job->Folder().Path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(temp_));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(job->Folder().MakeFolders("a/b"));
    EXPECT_EQ(::symlinkat((dir_ + "/private").c_str(), job->Folder().Fd(), "a/b/out"), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(test::ReadFile(dir_ + "/private/secret"), "root's own");

  ASSERT_EQ(::symlink((dir_ + "/private").c_str(), (temp_ + "/link").c_str()), 0);
  ASSERT_EQ(::lchown((temp_ + "/link").c_str(), 65534, 65534), 0);
  std::string why;
  {
    test::EnvVar tmpdir("TMPDIR", (temp_ + "/link").c_str());
    EXPECT_FALSE(JobFolder::Make(&why));
  }
  EXPECT_NE(why.find("is refused"), std::string::npos) << why;
  EXPECT_EQ(fs::status(dir_ + "/private").permissions(), fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/private"), fs::directory_iterator()), 1);
}

// A job ended by SIGTERM leaves its folder, with what it unpacked; the next
// start removes it, and only it: a running job's folder, another account's
// folder and link under such a name, and a folder that others may change
// stay, and nothing is followed.
TEST_F(JobFolderTest, WhatAKilledJobLeftGoesAtTheNextStartARunningJobsStays) {
  const std::string killed = FolderOfAKilledJob();
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(fs::exists(temp_ + "/" + killed + "/velno-hybrid-x/inner.iso")) << "the killed job's folder stayed";
  const HeldFolder in = HeldFolder::Walk(temp_);
  std::unique_ptr<JobFolder> running = JobFolder::MakeIn(in);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->Folder().MakeFolder("velno-image-y", 0700));
  fs::create_directory(temp_ + "/velno-job-hisown");
  std::ofstream(temp_ + "/velno-job-hisown/file") << "his";
  ASSERT_EQ(::chown((temp_ + "/velno-job-hisown").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((temp_ + "/velno-job-hisown").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ + "/private").c_str(), (temp_ + "/velno-job-link").c_str()), 0);
  ASSERT_EQ(::lchown((temp_ + "/velno-job-link").c_str(), 65534, 65534), 0);
  fs::create_directory(temp_ + "/velno-job-open");
  std::ofstream(temp_ + "/velno-job-open/file") << "open";
  ASSERT_EQ(::chmod((temp_ + "/velno-job-open").c_str(), 0777), 0);

  int removed = 0;
  {
    test::EnvVar tmpdir("TMPDIR", temp_.c_str());
    removed = RemoveEndedJobFolders();
  }
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ + "/" + killed)));
  EXPECT_TRUE(running->Folder().Exists("velno-image-y"));
  EXPECT_TRUE(fs::exists(running->Folder().Path()));
  EXPECT_EQ(test::ReadFile(temp_ + "/velno-job-hisown/file"), "his");
  EXPECT_EQ(test::ReadFile(temp_ + "/velno-job-open/file"), "open");
  EXPECT_TRUE(fs::is_symlink(temp_ + "/velno-job-link"));
  EXPECT_EQ(test::ReadFile(dir_ + "/private/secret"), "root's own");
  const std::string path = running->Folder().Path();
  running.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// TMPDIR is nobody's link to root's folder Q, one nobody may read (0755) or
// one closed to him (0700), holding root's velno-job-rootkeep: no job folder
// is made in Q, and the start's clean-up leaves root's folder there alone,
// as nobody may not write into Q himself.
TEST_F(JobFolderTest, ATemporaryFolderLinkedToRootsFolderIsNeitherWrittenNorEmptied) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const mode_t mode : {0755, 0700}) {
    SCOPED_TRACE(mode == 0755 ? "Q of mode 0755" : "Q of mode 0700");
    const std::string q = dir_ + "/q" + std::to_string(mode);
    fs::create_directories(q + "/velno-job-rootkeep");
    std::ofstream(q + "/velno-job-rootkeep/file") << "root's own";
    ASSERT_EQ(::chmod((q + "/velno-job-rootkeep").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(q.c_str(), mode), 0);
    const std::string link = temp_ + "/link" + std::to_string(mode);
    ASSERT_EQ(::symlink(q.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    test::EnvVar tmpdir("TMPDIR", link.c_str());
    std::string why;
    EXPECT_FALSE(JobFolder::Make(&why));
    EXPECT_NE(why.find("the temporary folder " + link + " is refused: it is a link to " + q +
                       ", which the account nobody may not write into"),
              std::string::npos)
        << why;
    EXPECT_EQ(RemoveEndedJobFolders(), 0);
    EXPECT_EQ(test::ReadFile(q + "/velno-job-rootkeep/file"), "root's own");
    EXPECT_EQ(std::distance(fs::directory_iterator(q), fs::directory_iterator()), 1);
  }
}

// Root's 0700 folders that the account renamed in R3 (root's 0777 folder,
// his TMPDIR through his link, and a folder where unpack folders are made)
// to the names of job and unpack folders are not the program's: the start
// leaves them and what they hold. A job folder the program made there and
// that an ended job left goes: taken as the program's own, emptied, and its
// entry removed with his identity.
TEST_F(JobFolderTest, FoldersRenamedToTheProgramsNamesAreNotTakenForItsOwn) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string r3 = dir_ + "/R3";
  for (const char* d : {"/private", "/keep"}) {
    fs::create_directories(r3 + d);
    std::ofstream(r3 + d + "/file") << "root's own";
    ASSERT_EQ(::chmod((r3 + d).c_str(), 0700), 0);
  }
  ASSERT_EQ(::chmod(r3.c_str(), 0777), 0);
  const std::string link = temp_ + "/tmpdir";
  ASSERT_EQ(::symlink(r3.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  test::EnvVar tmpdir("TMPDIR", link.c_str());
  ASSERT_TRUE(RecordUnpackFolderPlace(r3));
  // A job of the program's, made through his link, that SIGTERM ended.
  const std::string left = FolderOfAKilledJob(link);
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(fs::exists(r3 + "/" + left + "/velno-hybrid-x/inner.iso"));
  ASSERT_EQ(::rename((r3 + "/private").c_str(), (r3 + "/velno-job-evil01").c_str()), 0);
  ASSERT_EQ(::rename((r3 + "/keep").c_str(), (r3 + "/velno-unpack-evil01").c_str()), 0);

  EXPECT_EQ(RemoveEndedJobFolders(), 1);
  EXPECT_EQ(RemoveRecordedUnpackFolders(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(r3 + "/" + left)));
  EXPECT_EQ(test::ReadFile(r3 + "/velno-job-evil01/file"), "root's own");
  EXPECT_EQ(test::ReadFile(r3 + "/velno-unpack-evil01/file"), "root's own");
  EXPECT_EQ(RecordedUnpackFolderPlaces(), std::vector<std::string>{}) << "no unpack folder of the program's is left";
  // The record no longer names the folder that went: a folder of root's
  // renamed to its name later is not taken either.
  ASSERT_EQ(::rename((r3 + "/velno-job-evil01").c_str(), (r3 + "/" + left).c_str()), 0);
  EXPECT_EQ(RemoveEndedJobFolders(), 0);
  EXPECT_EQ(test::ReadFile(r3 + "/" + left + "/file"), "root's own");
}

}  // namespace
}  // namespace velno
