#include "creation/create_job.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/globals.h"
#include "create_fixture.h"

namespace velno::test {
namespace {

namespace fs = std::filesystem;

std::string Output(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.err = Stream::ToStdout;
  return RunProcess(program, args, o).output;
}

class CreateJobTest : public CreationTest {
 protected:
  void SetUp() override {
    CreationTest::SetUp();
    fs::copy_file(RealToolsArchive(), Pf("VELNO_1"));
    images_ = Pf("my images");
    fs::create_directories(images_);
  }

  // An ISO job of the given items, bound to a recorder.
  void PrepareIso(CreationJob& job, const std::string& iso) {
    job.Mode = "ISO";
    job.TempFolder = Pf("Temp");
    job.ISOFileName = iso;
    job.Loop = &loop_;
    job.Sources.der = &derived_;
    job.OnStatus.Bind([this](const std::string& t) { status_.push_back(t); });
    job.OnReport.Bind([this](const std::string& t) { report_.push_back(t); });
    job.OnISOBuilt.Bind([this](const std::string& p) { ended_ = "ISOBuilt " + p; });
    job.OnUSBBuilt.Bind([this](bool) { ended_ = "USBBuilt"; });
    job.OnExtractError.Bind([this] { ended_ = "ExtractError"; });
    job.OnStopTimer.Bind([this](bool ok) { timer_ok_ = ok; });
  }

  // A Linux item whose image is a 7z archive holding memtest/memtest.
  SoftwarePtr MemtestItem() {
    const std::string stage = Pf("img");
    fs::create_directories(stage + "/memtest");
    fs::copy_file("/boot/memtest86+x64.bin", stage + "/memtest/memtest");
    ProcessOptions o;
    o.workdir = stage;
    RunProcess(Pf("7z"), {"a", "-t7z", "-bd", "-y", Pf("memtest.7z"), "memtest"}, o);
    fs::remove_all(stage);
    auto item = Item("s-lnx-mt", "Memtest", "ZAM_LNX.xml");
    item->SetPathIso(Pf(""));
    item->SetIsoFile("memtest.7z");
    AddRule(*item, "Extract", "x|memtest");
    AddRule(*item, "PathMenuISO", "LINUX /memtest/memtest");
    return item;
  }

  QueuedEventLoop loop_;
  SoftwareList derived_;
  std::string images_;
  std::vector<std::string> status_, report_;
  std::string ended_;
  bool timer_ok_ = false;
};

TEST_F(CreateJobTest, IsoOfOneItemIsBuiltUnderItsChosenName) {
  const std::string iso = images_ + "/velno test.iso";
  CreationJob job;
  PrepareIso(job, iso);
  job.Items.push_back(MemtestItem());
  job.Execute();
  EXPECT_EQ(job.Failure(), "");
  EXPECT_TRUE(job.Built);
  EXPECT_TRUE(timer_ok_);
  EXPECT_EQ(ended_, "ISOBuilt " + iso);
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.back(), " Finish");
  EXPECT_EQ(ReadFile(Pf("Temp/.disk/info")), "VELNO\n");
  EXPECT_TRUE(Exists(Pf("Temp/memtest/memtest")));
  EXPECT_TRUE(Exists(Pf("Temp/isolinux.cfg")));
  EXPECT_FALSE(Exists(Pf("Temp/VELNO/software.xml"))) << "an image has no inventory";

  struct stat st {};
  ASSERT_EQ(::stat(iso.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string info = Output("isoinfo", {"-d", "-i", iso});
  EXPECT_NE(info.find("Volume id: velno"), std::string::npos) << info;
  EXPECT_NE(info.find("El Torito"), std::string::npos) << info;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(images_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"velno test.iso"}) << "no partial file left";
}

TEST_F(CreateJobTest, FailedImageKeepsTheOlderOne) {
  const std::string iso = images_ + "/old.iso";
  WriteFile(iso, "an older image");
  // A tools archive without the isolinux boot file: genisoimage fails.
  fs::rename(Pf("VELNO_1"), Pf("tools.7z"));
  ASSERT_EQ(RunProcess(Pf("7z"), {"d", Pf("tools.7z"), "ISO/isolinux/VELNO/isolinux.bin"}).exit_code, 0);
  fs::rename(Pf("tools.7z"), Pf("VELNO_1"));
  CreationJob job;
  PrepareIso(job, iso);
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_FALSE(timer_ok_);
  EXPECT_EQ(status_.back(), "ISO not created!");
  EXPECT_EQ(ended_, "ISOBuilt " + iso);
  EXPECT_TRUE(ReadFile(iso) == "an older image");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(images_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"old.iso"});
}

TEST_F(CreateJobTest, AnErrorNoStepHandlesEndsAsAFailedBuild) {
  const std::string iso = images_ + "/x.iso";
  CreationJob job;
  PrepareIso(job, iso);
  job.TempFolder = Pf("no/such/parent/Temp");  // the tree cannot be made
  job.Execute();
  EXPECT_FALSE(job.Built);
  EXPECT_NE(job.Failure().find("extraction: "), std::string::npos) << job.Failure();
  EXPECT_EQ(status_.back(), "ISO not created!");
  EXPECT_EQ(ended_, "ISOBuilt " + iso);
  EXPECT_FALSE(Exists(iso));
  bool reported = false;
  for (auto& l : report_) reported = reported || l.find("Error at extraction") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(CreateJobTest, SlowIsoBootsUnderSeaBios) {
  const std::string iso = images_ + "/boot test.iso";
  CreationJob job;
  PrepareIso(job, iso);
  job.Items.push_back(MemtestItem());
  job.Execute();
  ASSERT_TRUE(job.Built) << job.Failure();
  WriteFile(Pf("sercon"), std::string("\xf8\x03", 2));
  const std::string serial = Pf("serial.txt");
  ProcessResult r = RunProcess("timeout", {"25", "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-cdrom", iso,
                                           "-vga", "none", "-display", "none", "-no-reboot", "-fw_cfg",
                                           "name=etc/sercon-port,file=" + Pf("sercon"), "-serial", "file:" + serial});
  const std::string out = ReadFile(serial);
  EXPECT_NE(out.find("ISOLINUX 6.04"), std::string::npos) << out.substr(0, 2000);
}

}  // namespace
}  // namespace velno::test
