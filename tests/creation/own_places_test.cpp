// The job runs as root and reaches places by path that another user may
// change: the folder beside his image, the folders of his personal files.
// A link he puts there never sends the job's deletions, mode changes or
// reads into a folder only root may use, and nothing of such a folder
// reaches the image or the drive.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "create_fixture.h"
#include "core/job_folder.h"
#include "creation/create_job.h"
#include "creation/own_folder.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretMark = "ROOT-ONLY-BYTES-51ab07";
constexpr const char* kImageMark = "the-users-own-image-c4e9";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class OwnPlacesTest : public OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped()) return;
    // A folder only root may use, holding files at two levels.
    secret_ = Pf("rootonly");
    WriteFile(secret_ + "/pfile.txt", std::string(kSecretMark) + "\n");
    WriteFile(secret_ + "/sub/deep.txt", std::string(kSecretMark) + " deep\n");
    ASSERT_EQ(::chmod(secret_.c_str(), 0700), 0);
    // nobody's own folder, which all may read.
    WriteFile(Pf("nobodys/pfile.txt"), std::string(kImageMark) + "\n");
    Chown(Pf("nobodys"));
    Chown(Pf("nobodys/pfile.txt"));
    images_ = Pf("images");
    fs::create_directories(images_);
    Chown(images_);
    drive_ = Pf("drive");
    disk_ = Pf("usbdisk");
  }

  // nobody's link at `at` to target.

  void Prepare(CreationJob& job, bool usb) {
    job.Mode = usb ? "USB" : "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = usb ? "" : Pf("out.iso");
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnReport.Bind([this](const LogLine& t) { report_ += t.text() + "\n"; });
    if (usb) {
      job.MountPoint = drive_;
      job.LabelUSB = "VELNO";
      job.FileSystem = "FAT32";
      job.PartitionUSB = disk_ + "1";
    }
  }

  void Fresh() {
    fs::remove_all(Pf("Temp"));
    fs::remove(Pf("out.iso"));
    if (fs::exists(drive_))
      for (const auto& e : fs::directory_iterator(drive_)) fs::remove_all(e.path());
    report_.clear();
  }

  bool OutputHolds(const std::string& mark) {
    return Holds(Pf("Temp"), mark) || Holds(Pf("out.iso"), mark) || Holds(drive_, mark);
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string secret_, images_, drive_, disk_, report_;
};

// A hybrid image in nobody's image folder, where nobody has put the link
// tempFold to the root-only folder. Create ISO and Create USB: the job unpacks
// the image in a folder of its own, so the root-only folder keeps its files
// and its mode, nothing of it reaches the output, and the job is built from
// the image inside; the job's folder goes with the job.
TEST_F(OwnPlacesTest, AHybridImageIsUnpackedInTheJobsOwnFolder) {
  ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  ASSERT_NO_FATAL_FAILURE(HybridItem(images_, kImageMark, derived_));
  Chown(images_ + "/hybrid.img");
  NobodysLink(secret_, images_ + "/tempFold");
  const std::string jobtmp = Pf("jobtmp");
  fs::create_directories(jobtmp);
  EnvVar tmpdir("TMPDIR", jobtmp.c_str());

  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "Create USB" : "Create ISO");
    Fresh();
    auto item = HybridItem(images_, kImageMark, derived_);  // a fresh item for each job
    {
      CreationJob job;
      Prepare(job, usb);
      job.Items.push_back(item);
      job.Execute();
      EXPECT_TRUE(job.Built) << job.Failure();
    }
    EXPECT_EQ(ReadFile(secret_ + "/pfile.txt"), std::string(kSecretMark) + "\n");
    EXPECT_EQ(ReadFile(secret_ + "/sub/deep.txt"), std::string(kSecretMark) + " deep\n");
    EXPECT_EQ(ModeOf(secret_), 0700u);
    EXPECT_FALSE(Exists(secret_ + "/inner.iso"));
    EXPECT_FALSE(OutputHolds(kSecretMark));
    EXPECT_TRUE(Holds(usb ? drive_ + "/road/good.txt" : Pf("out.iso"), kImageMark));
    EXPECT_TRUE(fs::is_empty(jobtmp)) << "the job's own folder stayed";
  }
}

// nobody's personal file and folder (the three forms of CFG/extra.ini) and his menu file, whose
// folder docs nobody has made a link: to the root-only folder, nothing of it
// reaches the image and the report says what was skipped; to nobody's own
// folder, the file is copied.
TEST_F(OwnPlacesTest, PersonalPathsThroughALinkedFolderFollowTheLinkRule) {
  const std::string home = Pf("home");
  fs::create_directories(home);
  Chown(home);
  fs::create_directories(Pf("second"));
  const struct {
    std::string ini;
    std::string copied;  // where the file lands when the link may be followed
  } forms[] = {
      {"[Extra]\npersonal_files=" + home + "/docs/pfile.txt\n", "Temp/Extra/pfile.txt"},
      {"[Extra]\nPersonal_folder=" + home + "/docs\n", "Temp/Extra/docs/pfile.txt"},
      {"[Extra2pFile0]\nPersonal_file=" + home + "/docs/pfile.txt\nDestination_file=" + Pf("second/") + "\n",
       "second/pfile.txt"},
      // A menu file of the user's (the Extra menu's entry that opens it).
      {"[Extra]\nmenu_isolinux=" + home + "/docs/pfile.txt\n", "Temp/ExtraMenu/pfile.txt"},
  };
  for (const auto& form : forms) {
    for (const bool to_root : {true, false}) {
      SCOPED_TRACE(form.ini + (to_root ? " linked to root's folder" : " linked to nobody's folder"));
      Fresh();
      fs::remove_all(Pf("second/pfile.txt"));
      fs::remove(home + "/docs");
      NobodysLink(to_root ? secret_ : Pf("nobodys"), home + "/docs");
      WriteFile(Pf("CFG/extra.ini"), form.ini);
      CreationJob job;
      Prepare(job, false);
      job.Execute();
      EXPECT_TRUE(job.Built) << job.Failure();
      EXPECT_FALSE(OutputHolds(kSecretMark));
      EXPECT_FALSE(Holds(Pf("second"), kSecretMark));
      if (to_root) {
        EXPECT_NE(report_.find(" skipped: " + home + "/docs"), std::string::npos) << report_;
        EXPECT_NE(report_.find("which the account nobody may not read"), std::string::npos) << report_;
      } else {
        EXPECT_EQ(ReadFile(Pf(form.copied)), std::string(kImageMark) + "\n");
      }
    }
  }
  EXPECT_EQ(ModeOf(secret_), 0700u);
}

// The same race on the parent: all the while a job runs, nobody exchanges his
// folder docs with his link to the root-only folder. What the walk checked
// is what is read (a folder is listed through the handle the walk opened),
// so no job lays the root-only bytes.
TEST_F(OwnPlacesTest, APersonalFolderSwappedForALinkIsNeverReadThroughIt) {
  const std::string home = Pf("home");
  WriteFile(home + "/docs/pfile.txt", std::string(kImageMark) + "\n");
  WriteFile(home + "/docs/sub/deep.txt", "deep\n");
  for (const char* p : {"", "/docs", "/docs/pfile.txt", "/docs/sub", "/docs/sub/deep.txt"}) Chown(home + p);
  NobodysLink(secret_, home + "/swap");
  const std::string forms[] = {"[Extra]\npersonal_files=" + home + "/docs/pfile.txt\n",
                               "[Extra]\nPersonal_folder=" + home + "/docs\n"};
  for (const std::string& ini : forms) {
    SCOPED_TRACE(ini);
    WriteFile(Pf("CFG/extra.ini"), ini);
    int leaks = 0;
    long swaps = 0;
    const int jobs = 20;
    for (int i = 0; i < jobs; ++i) {
      Fresh();
      CreationJob job;
      Prepare(job, false);
      {
        Swapper swapper(home + "/docs", home + "/swap");
        job.Execute();
        swaps += swapper.Swaps();
      }
      leaks += OutputHolds(kSecretMark);
    }
    EXPECT_EQ(leaks, 0) << "root-only bytes laid in " << leaks << " of " << jobs << " jobs (" << swaps << " swaps)";
    EXPECT_GT(swaps, 0);
  }
}

// A Create ISO job that the program's end cuts short while it works on a
// hybrid image in nobody's image folder leaves its unpack folder there; the
// job noted the folder first, so the next start's clean-up removes it (and
// the note), and leaves nobody's own folder of that name alone.
TEST_F(OwnPlacesTest, TheUnpackFolderOfAJobCutShortGoesAtTheNextStart) {
  const std::string others = images_ + "/" + create::kHybridFolderPrefix + "Others";
  fs::create_directories(others);
  Chown(others);
  auto item = HybridItem(images_, kImageMark, derived_);
  const std::string jobtmp = Pf("jobtmp");
  fs::create_directories(jobtmp);
  EnvVar tmpdir("TMPDIR", jobtmp.c_str());
  auto unpack_folders = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(images_))
      if (e.path().filename().string().rfind(create::kHybridFolderPrefix, 0) == 0) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    return names;
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    CreationJob job;
    Prepare(job, false);
    job.Items.push_back(item);
    job.AtStep = [](const std::string& at) {
      if (at == "extracted s-lnx-hybrid") ::kill(::getpid(), SIGKILL);
    };
    job.Execute();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the job was not cut short: " << status;
  const std::vector<std::string> left = unpack_folders();
  ASSERT_EQ(left.size(), 2u) << "the ended job's unpack folder is there beside nobody's";
  EXPECT_EQ(RecordedUnpackFolderPlaces(), std::vector<std::string>{images_});

  EXPECT_EQ(RemoveRecordedUnpackFolders(), 1);
  EXPECT_EQ(unpack_folders(), std::vector<std::string>{others});
  EXPECT_TRUE(RecordedUnpackFolderPlaces().empty());
}

// The program folder is nobody's (the user unpacked the program in a folder
// of his own and runs it as root), so he may exchange the tools archive at
// any time: the archiver is never started with it, and the job fails with
// the reason in its report, before anything is built.
TEST_F(OwnPlacesTest, NoToolOfTheJobGetsAPathAnotherAccountCanChange) {
  Chown(Pf(""));
  Fresh();
  CreationJob job;
  Prepare(job, false);
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_NE(report_.find("refused to start " + Pf("7z") + " for a root job: its argument " + Pf("VELNO_1") +
                         " passes through a place another account can change ("),
            std::string::npos)
      << report_;
  EXPECT_FALSE(Exists(Pf("out.iso")));
}

// The size of a file in a folder of the job's own is read from the file that
// lies there: a link (to a file beside it, or a folder on the way) counts as
// no file.
TEST(OwnFolderTest, TheSizeOfALinkIsNone) {
  TempDir dir;
  const HeldFolder in = HeldFolder::Walk(dir.path());
  const std::shared_ptr<create::OwnFolder> own = create::OwnFolder::Make(in, "own-");
  ASSERT_TRUE(own);
  const int fd = ::openat(own->Fd(), "big.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  ASSERT_EQ(::mkdirat(own->Fd(), "sub", 0700), 0);
  ASSERT_EQ(::symlinkat("../big.bin", own->Fd(), "sub/inner.iso"), 0);
  ASSERT_EQ(::symlinkat("big.bin", own->Fd(), "link.iso"), 0);
  ASSERT_EQ(::symlinkat("sub", own->Fd(), "via"), 0);
  ASSERT_EQ(::linkat(own->Fd(), "big.bin", own->Fd(), "sub/real.iso", 0), 0);
  EXPECT_EQ(own->SizeOf("big.bin"), 4096);
  EXPECT_EQ(own->SizeOf("sub/real.iso"), 4096);
  for (const char* rel : {"link.iso", "sub/inner.iso", "via/real.iso"}) EXPECT_EQ(own->SizeOf(rel), 0) << rel;
}

}  // namespace
}  // namespace velno::test
