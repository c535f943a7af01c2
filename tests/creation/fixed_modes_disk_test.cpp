// The program folder, its image folder, its temporary folder and TMPDIR on a
// disk that keeps no modes (NTFS through its FUSE driver): mounted with a
// umask that closes it to others, or with "permissions" and the program
// folder made 0755, Create ISO with a hybrid item builds, the job's own
// folders there are taken as its own, the self-tests that work in the
// temporary folder pass, and Delete temporary files empties the temporary
// folder; the same after the disk is mounted again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "create_fixture.h"
#include "core/log.h"
#include "creation/create_job.h"
#include "creation/selftests.h"
#include "ntfs_disk.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kImageMark = "the-image-on-the-ntfs-disk-5d21";

class FixedModesDiskTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    if (::geteuid() != 0 || !PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
    fs::permissions(Pf(""), fs::perms(0755));
  }
  void TearDown() override {
    ProgramFolder = dir_.path();  // before the disk goes
    CreationTest::TearDown();
  }

  // The program folder laid on the disk mounted at point.
  std::string LayProgramFolder(const std::string& point, bool chmod_go_w) {
    const std::string pf = point + "/VELNO";
    fs::create_directories(pf + "/CFG");
    if (chmod_go_w)  // chmod go-w, from the disk's root down
      for (const std::string& f : {point, pf, pf + "/CFG"}) fs::permissions(f, fs::perms(0755));
    for (const char* f : {"7z", "7z.so"}) fs::copy_file(Pf(f), pf + "/" + f);
    fs::copy_file(RealToolsArchive(), pf + "/VELNO_1");
    return pf;
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
};

TEST_F(FixedModesDiskTest, CreateIsoWithAHybridItemAndTheSelfTestsWorkThereSlowTest) {
  const struct {
    const char* options;
    bool chmod_go_w;
  } mounts[] = {{"umask=022", false}, {"permissions", true}};
  int n = 0;
  for (const auto& m : mounts) {
    SCOPED_TRACE(std::string("mounted with ") + m.options);
    const std::string point = Pf("disk" + std::to_string(++n));
    NtfsDisk disk(Pf("disk" + std::to_string(n) + ".img"), point, m.options, "512M");
    std::string why;
    ASSERT_TRUE(disk.Make(&why)) << why;
    const std::string pf = LayProgramFolder(point, m.chmod_go_w);
    ProgramFolder = pf;
    const std::string images = pf + "/ISO", temp = pf + "/Temp", tmp = pf + "/tmp";
    fs::create_directories(images);
    fs::create_directories(tmp);
    if (m.chmod_go_w)
      for (const std::string& f : {images, tmp}) fs::permissions(f, fs::perms(0755));
    EnvVar tmpdir("TMPDIR", tmp.c_str());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "as mounted" : "mounted again");
      AdmitProgramFolder();  // the start's check passed for the disk as mounted now
      fs::remove(images + "/out.iso");
      std::string report;
      {
        CreationJob job;
        job.Mode = "ISO";
        job.TempFolder = temp;
        job.ISOFileName = images + "/out.iso";
        job.Loop = &loop_;
        job.Sources.der = &derived_;
        job.OnReport.Bind([&report](const LogLine& t) { report += t.text() + "\n"; });
        job.Items.push_back(HybridItem(images, kImageMark, derived_));
        job.Execute();
        EXPECT_TRUE(job.Built) << job.Failure() << "\n" << report << TodaysLog();
      }
      EXPECT_TRUE(Holds(images + "/out.iso", kImageMark));
      EXPECT_EQ(report.find("another account changed"), std::string::npos) << report;
      EXPECT_TRUE(fs::is_empty(tmp)) << "the job's own folder stayed in TMPDIR";
      // The self-tests that work in a folder of their own in the temporary folder.
      std::string shown;
      const SelfTestOutput out{[&shown](const std::string& t) { shown += t + "\n"; },
                               [&shown](const LogLine& t) { shown += t.text() + "\n"; }};
      EXPECT_TRUE(TestFileOperations({temp, "", ""}, out)) << shown << TodaysLog();
      EXPECT_TRUE(TestGenisoimage({temp, "", ""}, out)) << shown << TodaysLog();
      // Delete temporary files: the temporary folder keeps only its mark.
      WriteFile(temp + "/work/item.bin", "x");
      EXPECT_EQ(DeleteTempFiles(temp), "temp files deleted");
      EXPECT_FALSE(Exists(temp + "/work"));
      EXPECT_TRUE(Exists(temp + "/" + kTempMarkerName));
      WithdrawProgramFolder();  // the held program folder would keep the disk busy
      ASSERT_TRUE(disk.Remount(&why)) << why;
    }
    ProgramFolder = dir_.path();
  }
}

// The temporary folder on NTFS mounted with the driver's defaults, where
// every account may write: the job makes no folder of its own there, builds
// nothing, and says how to mount the disk.
TEST_F(FixedModesDiskTest, WhereEveryAccountMayWriteTheJobSaysHowToMountTheDisk) {
  fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
  const std::string point = Pf("disk");
  NtfsDisk disk(Pf("disk.img"), point, "");
  std::string why;
  ASSERT_TRUE(disk.Make(&why)) << why;
  fs::create_directories(Pf("ISO"));
  std::string report;
  CreationJob job;
  job.Mode = "ISO";
  job.TempFolder = point + "/Temp";
  job.ISOFileName = Pf("ISO/out.iso");
  job.Loop = &loop_;
  job.Sources.der = &derived_;
  job.OnReport.Bind([&report](const LogLine& t) { report += t.text() + "\n"; });
  job.Items.push_back(HybridItem(Pf("ISO"), kImageMark, derived_));
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_NE(report.find("mount the disk at " + point + " with an owner and a umask (for example "
                        "\"-o uid=0,gid=0,umask=022\")"),
            std::string::npos)
      << report;
  EXPECT_FALSE(Exists(Pf("ISO/out.iso")));
}

}  // namespace
}  // namespace velno::test
