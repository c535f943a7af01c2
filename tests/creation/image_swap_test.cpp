// An image folder that another user can write: while a job runs, he swaps
// the image with a link of his to a file only root may read (renameat2 with
// RENAME_EXCHANGE, in a loop). Whatever the job reads of the image must be
// the file it opened and checked, so the root-only bytes never reach the
// working tree, the image or the drive, by any road an image is read on: an
// Extra image copied whole, the CopyImage rule and the Extract rule.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "create_fixture.h"
#include "creation/create_job.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecretMark = "ROOT-ONLY-BYTES-3f9c1e";
constexpr const char* kImageMark = "the-users-own-image-7d2a";

class ImageSwapTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
    // A root-only file of the test's own: a stored 7z archive, so that its
    // bytes show whether it is copied whole or extracted.
    fs::create_directories(Pf("secret/stage"));
    WriteFile(Pf("secret/stage/secret.txt"), std::string(kSecretMark) + "\n");
    Pack(Pf("secret/stage"), "secret.txt", Pf("secret/shadow.7z"));
    fs::rename(Pf("secret/shadow.7z"), Pf("secret/shadow"));
    ASSERT_EQ(::chmod(Pf("secret/shadow").c_str(), 0600), 0);
    ASSERT_NE(ReadFile(Pf("secret/shadow")).find(kSecretMark), std::string::npos);
    // The user's image: a stored 7z archive as well.
    images_ = Pf("images");
    fs::create_directories(Pf("img/stage"));
    WriteFile(Pf("img/stage/good.txt"), std::string(kImageMark) + "\n");
    Pack(Pf("img/stage"), "good.txt", Pf("img/good.7z"));
    drive_ = Pf("drive");
    disk_ = Pf("usbdisk");
  }

  // A fresh image folder of nobody's: the image, and nobody's link to the
  // root-only file beside it.
  void FreshImageFolder(const passwd& nobody) {
    fs::remove_all(images_);
    fs::create_directories(images_);
    fs::copy_file(Pf("img/good.7z"), images_ + "/image.iso");
    ASSERT_EQ(::symlink(Pf("secret/shadow").c_str(), (images_ + "/swap").c_str()), 0);
    for (const std::string& p : {images_, images_ + "/image.iso"})
      ASSERT_EQ(::chown(p.c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    ASSERT_EQ(::lchown((images_ + "/swap").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
  }

  void Prepare(CreationJob& job, bool usb) {
    job.Mode = usb ? "USB" : "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = usb ? "" : Pf("out.iso");
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    if (usb) {
      job.MountPoint = drive_;
      job.LabelUSB = "VELNO";
      job.FileSystem = "FAT32";
      job.PartitionUSB = disk_ + "1";
    }
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string images_, drive_, disk_;
};

enum class Road { kExtraCopy, kCopyImage, kExtract };

// Each road in Create ISO and Create USB, a bounded count of jobs with the
// image swapped all the while: no job lays the root-only bytes anywhere, and
// a job that ends built took the user's image.
TEST_F(ImageSwapTest, AnImageSwappedForALinkIsNeverReadThroughTheLink) {
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  const passwd owner = *nobody;
  ASSERT_NO_FATAL_FAILURE(MakeStandInDrive(drive_, disk_));
  const struct {
    Road road;
    bool usb;
    int jobs;
    std::string output;  // where the road lays the image's content on the drive
  } cases[] = {
      {Road::kExtraCopy, false, 40, "Extra/image.iso"}, {Road::kExtraCopy, true, 15, "Extra/image.iso"},
      {Road::kCopyImage, false, 40, "copied/image.iso"}, {Road::kCopyImage, true, 15, "copied/image.iso"},
      {Road::kExtract, false, 40, "road/good.txt"},      {Road::kExtract, true, 15, "road/good.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usb ? "USB " : "ISO ") + c.output);
    int leaks = 0, built = 0;
    long swaps = 0;
    for (int i = 0; i < c.jobs; ++i) {
      ASSERT_NO_FATAL_FAILURE(FreshImageFolder(owner));
      fs::remove_all(Pf("Temp"));
      fs::remove(Pf("out.iso"));
      for (const auto& e : fs::directory_iterator(drive_)) fs::remove_all(e.path());
      CreationJob job;
      Prepare(job, c.usb);
      SoftwarePtr item;
      if (c.road == Road::kExtraCopy) {
        item = Item("s-ex-swapped", "Swapped", "ZAM_EXT.xml");
        job.ExtraItems.push_back(item);
      } else {
        item = Item("s-ut-swapped", "Swapped", "ZAM_UTI.xml");
        AddRule(*item, c.road == Road::kCopyImage ? "CopyImage" : "Extract",
                c.road == Road::kCopyImage ? "copied/image.iso" : "x|*|road");
        job.Items.push_back(item);
      }
      item->SetPathIso(images_ + "/");
      item->SetIsoFile("image.iso");
      {
        Swapper swapper(images_ + "/image.iso", images_ + "/swap");
        job.Execute();
        swaps += swapper.Swaps();
      }
      const bool leaked = Holds(Pf("Temp"), kSecretMark) || Holds(Pf("out.iso"), kSecretMark) ||
                          Holds(drive_, kSecretMark);
      leaks += leaked;
      if (job.Built) {
        ++built;
        // Stored archives and a file system that stores files whole: the
        // image's own bytes lie in the image or on the drive.
        EXPECT_TRUE(Holds(c.usb ? drive_ + "/" + c.output : Pf("out.iso"), kImageMark))
            << "built without the user's image, job " << i;
      }
    }
    EXPECT_EQ(leaks, 0) << "root-only bytes laid in " << leaks << " of " << c.jobs << " jobs (" << built
                        << " built, " << swaps << " swaps)";
    EXPECT_GT(swaps, 0);
  }
}

}  // namespace
}  // namespace velno::test
