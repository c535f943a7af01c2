// Burners and discs through a fake cdrecord_linux that records its arguments
// and prints fixture output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/globals.h"
#include "drives/burner.h"
#include "drives/controller.h"
#include "drives/tools.h"
#include "fakes.h"

namespace velno {
namespace {

const char* kScan =
    "scsibus1:\n"
    "\t1,0,0\t100) 'QEMU    ' 'QEMU DVD-ROM    ' '2.5+' Removable CD-ROM\n"
    "\t1,1,0\t101) 'HL-DT-ST' 'DVDRAM GH24NSD1 ' 'LG00' Removable CD-ROM\n"
    "\t1,2,0\t102) *\n";
const char* kCheck =
    "Device type    : Removable CD-ROM\n"
    "Vendor_info    : 'HL-DT-ST'\n"
    "Identification : 'DVDRAM GH24NSD1 '\n"
    "Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n";
const char* kMediaEmpty =
    "Mounted media class:      DVD\n"
    "Mounted media type:       DVD+RW (rewritable)\n"
    "Disk Is erasable\n"
    "disk status:              empty\n"
    "Remaining writable size:  2295104\n";
const char* kSpeeds =
    "  Write speed # 0:  8467 kB/s CLV/PCAV (CD  48x, DVD  6x, BD  0x)\n"
    "  Write speed # 1:  5540 kB/s CLV/PCAV (CD  31x, DVD  4x, BD  0x)\n"
    "  Write speed # 2:  ???? kB/s CLV/PCAV\n";

class Burner : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("tools"));
    std::filesystem::create_directories(Pf("CFG"));
    // The fake tool: logs its arguments and the mode of its folder, prints the
    // fixture of its command and exits with the status in fixture.status.
    test::WriteScript(Pf("tools/cdrecord_linux"),
                      "pf='" + dir_.path() + "'\n"
                      "echo \"$(stat -c %a \"$(dirname \"$0\")\") $*\" >> \"$pf/calls\"\n"
                      "case \"$*\" in\n"
                      "  -scanbus*) f=scan ;; -checkdrive*) f=check ;; -media-info*) f=media ;;\n"
                      "  --prcap*) f=speeds ;; -blank*) f=blank ;; *) f=burn ;;\n"
                      "esac\n"
                      "[ -f \"$pf/fixture.$f\" ] && cat \"$pf/fixture.$f\"\n"
                      "exit $(cat \"$pf/fixture.status\" 2>/dev/null || echo 0)\n");
    test::WriteFile(Pf("fixture.scan"), kScan);
    test::WriteFile(Pf("fixture.check"), kCheck);
    test::WriteFile(Pf("fixture.media"), kMediaEmpty);
    test::WriteFile(Pf("fixture.speeds"), kSpeeds);
    test::WriteFile(Pf("fixture.blank"), "Blanking time: 2.345s\n");
    test::WriteFile(Pf("fixture.burn"), "Track 01: 12 of 12 MB written.\nFixating...\n");
    BurnerDevice.clear();
    MediaClass.clear();
  }
  std::string Calls() { return test::ReadFile(Pf("calls")); }

  test::ToolsGuard guard_;
  test::ScriptedUi ui_;
  test::RecordingView view_;
  test::RecordingEvents events_;
};

TEST_F(Burner, SearchFindsTheLastRecorderAndAWritableDisc) {
  DriveController c(view_, events_);
  c.DetectBurners();
  EXPECT_EQ(BurnerDevice, "1,1,0");
  EXPECT_EQ(MediaClass, "DVD");
  EXPECT_TRUE(view_.media_info);
  EXPECT_EQ(view_.burner_entry, "HL-DT-ST DVDRAM GH24NSD1");
  EXPECT_EQ(view_.vendor, "HL-DT-ST");
  EXPECT_EQ(view_.speeds, (std::vector<std::string>{"6 X", "4 X"}));
  EXPECT_TRUE(view_.burner.erase);
  EXPECT_TRUE(view_.burner.burn);
  EXPECT_TRUE(view_.burner.speeds);
  std::string r = events_.Report();
  EXPECT_NE(r.find("\n Burner found in 1,1,0\n Vendor: HL-DT-ST\n Model: DVDRAM GH24NSD1\n"), std::string::npos) << r;
  EXPECT_NE(r.find(" Class: DVD\n Type: DVD+RW\n Disk Is erasable\n Status: empty\n Size: 2.19 Gb\n"), std::string::npos)
      << r;
  EXPECT_NE(r.find(" DVD 6 X\n DVD 4 X\n"), std::string::npos) << r;
  // User commands from the tools folder; the root one from a private 0700 copy.
  std::string calls = Calls();
  EXPECT_NE(calls.find("755 -scanbus\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("755 -checkdrive dev= 1,1,0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("755 -media-info dev=1,1,0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("700 --prcap dev= 1,1,0\n"), std::string::npos) << calls;
}

TEST_F(Burner, AReaderWithAFullDiscOffersNoSpeeds) {
  test::WriteFile(Pf("fixture.check"), "Vendor_info    : 'QEMU'\nIdentification : 'QEMU DVD-ROM'\n");
  test::WriteFile(Pf("fixture.media"), "Mounted media class:      CD\ndisk status:              complete\n");
  DriveController c(view_, events_);
  c.DetectBurners();
  EXPECT_NE(events_.Report().find("\n Burner not found\n"), std::string::npos);
  EXPECT_NE(events_.Report().find(" Status: complete"), std::string::npos);  // the media check still ran
  EXPECT_EQ(view_.burner_entry, "");
  EXPECT_TRUE(view_.speeds.empty());
  EXPECT_FALSE(view_.burner.burn);
  EXPECT_EQ(Calls().find("--prcap"), std::string::npos);
}

TEST_F(Burner, NoRecorderIsTold) {
  test::WriteFile(Pf("fixture.scan"), "scsibus1:\n\t1,0,0\t100) *\n");
  DriveController c(view_, events_);
  c.DetectBurners();
  EXPECT_EQ(BurnerDevice, "");
  EXPECT_FALSE(view_.media_info);
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].text, "Burner not found");
}

TEST_F(Burner, BurnAndEraseJobs) {
  // Private copies of the tool go to this test's own temporary folder.
  std::filesystem::create_directories(Pf("tmp"));
  std::string saved_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", Pf("tmp").c_str(), 1);
  DriveController c(view_, events_);
  c.DetectBurners();
  ASSERT_EQ(view_.SelectedSpeed(), "6 X");
  std::string image = Pf("my image.iso");
  test::WriteFile(image, "iso");
  {
    // Chosen in an open dialog: the image exists, nothing asks to replace it.
    test::ScriptedUi ui;
    ui.texts.push_back(image);
    ASSERT_TRUE(c.BurnImage());
    ASSERT_FALSE(ui.shown.empty());
    EXPECT_EQ(ui.shown.back().what, "open");
  }
  events_.WhilePumping([&] { c.WaitForJobs(); });
  EXPECT_NE(Calls().find("700 speed=6 -v -dao -driveropts=burnfree -eject dev=1,1,0 " + image + "\n"),
            std::string::npos)
      << Calls();
  std::string r = events_.Report();
  EXPECT_NE(r.find("Track 01: 12 of 12 MB written."), std::string::npos);
  EXPECT_NE(r.find("\nDVD Burned\n"), std::string::npos) << r;
  EXPECT_FALSE(view_.burner.burn);  // the end event turns the burn controls off
  EXPECT_TRUE(view_.speeds.empty());
  EXPECT_EQ(events_.status.back(), "Finish");
  EXPECT_EQ(events_.panels[1], " Ready");

  // Erasing, then the end event reads the disc again.
  size_t media_checks = 0;
  for (size_t p = 0; (p = Calls().find("-media-info", p)) != std::string::npos; ++p) ++media_checks;
  ASSERT_TRUE(c.EraseDisc());
  events_.WhilePumping([&] { c.WaitForJobs(); });
  EXPECT_NE(Calls().find("700 -blank=minimal dev=1,1,0\n"), std::string::npos);
  EXPECT_NE(events_.Report().find("\nDVD Erased\n"), std::string::npos);
  size_t after = 0;
  for (size_t p = 0; (p = Calls().find("-media-info", p)) != std::string::npos; ++p) ++after;
  EXPECT_EQ(after, media_checks + 1);

  // A tool that fails is not reported as a burned disc.
  test::WriteFile(Pf("fixture.status"), "1\n");
  ASSERT_TRUE(c.BurnImage(image));
  events_.WhilePumping([&] { c.WaitForJobs(); });
  EXPECT_NE(events_.Report().find("\nDVD Burn failed\n"), std::string::npos);
  // No private copy is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(Pf("tmp")));
  if (saved_tmp.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", saved_tmp.c_str(), 1);
}

TEST(BurnerParse, WriteSpeedsPerClass) {
  EXPECT_EQ(ParseWriteSpeeds(kSpeeds, "CD"), (std::vector<int>{48, 31}));
  EXPECT_EQ(ParseWriteSpeeds(kSpeeds, "BD"), (std::vector<int>{1, 1}));
  EXPECT_EQ(ParseWriteSpeeds(kSpeeds, "HD"), (std::vector<int>{48, 31}));  // other classes count as CD
  EXPECT_EQ(ParseWriteSpeeds("  Write speed # 0:  264 kB/s\n", "CD"), (std::vector<int>{2}));  // 1.5 -> 2
  EXPECT_EQ(ParseWriteSpeeds("  Write speed # 0:  440 kB/s\n", "CD"), (std::vector<int>{2}));  // 2.5 -> 2
  EXPECT_TRUE(ParseWriteSpeeds("Write speed # 0: 8467 kB/s\n", "CD").empty());  // needs two blanks first
}

}  // namespace
}  // namespace velno
