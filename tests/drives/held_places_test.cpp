// The drive tools run as root and write or read where the user points them
// (a virtual disk's file, a file to digest) or in the system's temporary
// folder (the burner's private copy). Another account's link there never
// sends root's writes or reads into a place only root may use.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/settings.h"
#include "core/globals.h"
#include "drives/burner.h"
#include "drives/controller.h"
#include "drives/hash.h"
#include "drives/qemu.h"
#include "drives/tools.h"
#include "fakes.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "root's own bytes\n";

class DriveHeldPlaces : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and the user nobody";
    fs::create_directories(Pf("CFG"));
    fs::permissions(Pf(""), fs::perms(0755));
    secret_ = Pf("rootonly");
    test::WriteFile(secret_ + "/disk.qcow2", kSecret);
    ASSERT_EQ(::chmod(secret_.c_str(), 0700), 0);
    home_ = Pf("home");
    fs::create_directories(home_);
    Chown(home_);
  }
  void Chown(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; }
  void NobodysLink(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    Chown(at);
  }
  bool SecretKept() {
    struct stat st {};
    return test::ReadFile(secret_ + "/disk.qcow2") == kSecret && ::stat(secret_.c_str(), &st) == 0 &&
           (st.st_mode & 07777) == 0700 && fs::directory_iterator(secret_) != fs::directory_iterator() &&
           std::distance(fs::directory_iterator(secret_), fs::directory_iterator()) == 1;
  }
  test::ToolsGuard guard_;
  std::string secret_, home_;
};

// A virtual disk chosen in nobody's folder where nobody has laid a link at
// the disk's name, or made the folder itself a link to root's folder: the
// disk replaces the link as a new file, or is refused, and root's file stays.
TEST_F(DriveHeldPlaces, AVirtualDiskIsNeverWrittenThroughALink) {
  NobodysLink(secret_ + "/disk.qcow2", home_ + "/disk.qcow2");
  ASSERT_TRUE(CreateVirtualDisk("qcow2", home_ + "/disk.qcow2", "512 Mb"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_ + "/disk.qcow2")));
  EXPECT_EQ(DiskImageFormat(home_ + "/disk.qcow2"), "qcow2");
  EXPECT_TRUE(SecretKept());

  NobodysLink(secret_, home_ + "/linked");
  std::string error;
  EXPECT_FALSE(CreateVirtualDisk("raw", home_ + "/linked/disk.qcow2", "512 Mb", &error));
  EXPECT_NE(error.find("which the account nobody may not write into"), std::string::npos) << error;
  EXPECT_TRUE(SecretKept());
  // Root's folder that nobody may read but not write (0755, its disk 0644).
  ASSERT_EQ(::chmod(secret_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((secret_ + "/disk.qcow2").c_str(), 0644), 0);
  error.clear();
  EXPECT_FALSE(CreateVirtualDisk("raw", home_ + "/linked/disk.qcow2", "512 Mb", &error));
  EXPECT_NE(error.find("which the account nobody may not write into"), std::string::npos) << error;
  ASSERT_EQ(::chmod(secret_.c_str(), 0700), 0);
  EXPECT_TRUE(SecretKept());
  for (const auto& e : fs::directory_iterator(home_))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

// A digest is read only where the link rule lets the job read.
TEST_F(DriveHeldPlaces, ADigestIsNotTakenThroughALinkToAFileItsOwnerMayNotRead) {
  NobodysLink(secret_ + "/disk.qcow2", home_ + "/image.iso");
  EXPECT_FALSE(ComputeFileDigests(home_ + "/image.iso"));
  test::WriteFile(home_ + "/own.iso", "nobody's\n");
  NobodysLink(home_ + "/own.iso", home_ + "/link.iso");
  EXPECT_TRUE(ComputeFileDigests(home_ + "/link.iso"));
}

// The burner's private copy with TMPDIR a link of nobody's to root's folder
// is not made there; in nobody's own TMPDIR it is made in a folder of the
// program's own, reached through the held folder, and goes with the copy.
TEST_F(DriveHeldPlaces, TheHelpersPrivateCopyLiesOnlyInAFolderOfItsOwn) {
  test::WriteScript(Pf("helper"), "exit 7\n");
  NobodysLink(secret_, home_ + "/tmp");
  {
    test::EnvVar tmpdir("TMPDIR", (home_ + "/tmp").c_str());
    PrivateHelperCopy copy(Pf("helper"));
    EXPECT_TRUE(copy.Path().empty());
  }
  EXPECT_TRUE(SecretKept());
  fs::remove(home_ + "/tmp");
  fs::create_directories(home_ + "/tmp");
  Chown(home_ + "/tmp");
  test::EnvVar tmpdir("TMPDIR", (home_ + "/tmp").c_str());
  {
    PrivateHelperCopy copy(Pf("helper"));
    ASSERT_EQ(copy.Path().rfind("/proc/", 0), 0u) << copy.Path();
    // Its folder's name changed under it changes nothing: the copy still runs.
    const fs::path made = *fs::directory_iterator(home_ + "/tmp");
    fs::rename(made, home_ + "/tmp/moved");
    NobodysLink(home_, made.string());
    EXPECT_EQ(RunProcess(copy.Path(), {}).exit_code, 7);
    fs::remove(made);
    fs::rename(home_ + "/tmp/moved", made);
  }
  EXPECT_TRUE(fs::is_empty(home_ + "/tmp"));
}

// The test machine gets the image and the virtual disk as the files the
// program opened by the link rule: a link of nobody's to root's file starts
// nothing and says why; nobody's own image reaches the machine, which reads
// it through the program's descriptor even when the name changes.
TEST_F(DriveHeldPlaces, TheTestMachineGetsTheFilesTheProgramOpened) {
  test::WriteScript(Pf("qemu"), "for a; do case \"$a\" in file=*) f=${a#file=}; f=${f%%,*};"
                                " echo \"$f\" >> '" + Pf("seen") + "'; cat \"$f\" >> '" + Pf("seen") + "' 2>&1;; esac; done\n");
  Tools().qemu64 = Pf("qemu");
  test::ScriptedUi ui;
  test::RecordingView view;
  test::RecordingEvents events;
  DriveController c(view, events);
  NobodysLink(secret_ + "/disk.qcow2", home_ + "/image.iso");
  EXPECT_FALSE(c.TestBootImage(home_ + "/image.iso"));
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_NE(ui.shown[0].text.find("may not read"), std::string::npos) << ui.shown[0].text;
  EXPECT_FALSE(fs::exists(Pf("seen")));

  test::WriteFile(home_ + "/own.iso", "nobody's image\n");
  test::WriteFile(home_ + "/disk.raw", "nobody's disk\n");
  WriteSetting("Qemu", "EnableVHD", "1");
  WriteSetting("Qemu", "PositionVirtualHD", home_ + "/disk.raw");
  ASSERT_TRUE(c.TestBootImage(home_ + "/own.iso"));
  c.Qemu().Wait();
  const std::string seen = test::ReadFile(Pf("seen"));
  EXPECT_EQ(seen.find(home_), std::string::npos) << seen;
  EXPECT_NE(seen.find("nobody's image\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("nobody's disk\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;

  fs::remove(Pf("seen"));
  NobodysLink(secret_ + "/disk.qcow2", home_ + "/vhd");
  WriteSetting("Qemu", "PositionVirtualHD", home_ + "/vhd");
  EXPECT_FALSE(c.TestBootImage(home_ + "/own.iso"));
  EXPECT_FALSE(fs::exists(Pf("seen")));
  EXPECT_TRUE(SecretKept());

  // A disk of root's that nobody may read but not write: the machine, which
  // writes to its disk, gets it through nobody's link no more than he could.
  const std::string shared = Pf("rootshared");
  test::WriteFile(shared + "/disk.raw", kSecret);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((shared + "/disk.raw").c_str(), 0644), 0);
  NobodysLink(shared + "/disk.raw", home_ + "/readable-vhd");
  WriteSetting("Qemu", "PositionVirtualHD", home_ + "/readable-vhd");
  ui.shown.clear();
  EXPECT_FALSE(c.TestBootImage(home_ + "/own.iso"));
  EXPECT_FALSE(fs::exists(Pf("seen")));
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_NE(ui.shown[0].text.find("may not write"), std::string::npos) << ui.shown[0].text;
  EXPECT_EQ(test::ReadFile(shared + "/disk.raw"), kSecret);
}

// A disc is burned only from an image the link rule lets the job read.
TEST_F(DriveHeldPlaces, ADiscIsNotBurnedFromALinkToAFileItsOwnerMayNotRead) {
  test::WriteScript(Pf("tools/cdrecord_linux"), "echo \"$*\" >> '" + Pf("calls") + "'\n");
  const std::string device = BurnerDevice;
  BurnerDevice = "1,1,0";
  NobodysLink(secret_ + "/disk.qcow2", home_ + "/image.iso");
  test::RecordingEvents events;
  BurnedTh job(BurnedTh::Mode::Burn, home_ + "/image.iso", "V", "M", "4", events, {});
  job.Execute();
  BurnerDevice = device;
  EXPECT_FALSE(fs::exists(Pf("calls")));
  EXPECT_NE(events.Report().find("may not read"), std::string::npos) << events.Report();
}

}  // namespace
}  // namespace velno
