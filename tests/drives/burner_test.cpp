// Burners and discs through a fake cdrecord_linux that records its arguments
// and answers in the shipped recorder tool's own format and error texts; the
// real tool checks the argument lists the program gives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/globals.h"
#include "core/process.h"
#include "core/program_folder_check.h"
#include "drives/burner.h"
#include "drives/controller.h"
#include "drives/tools.h"
#include "fakes.h"

namespace velno {
namespace {

// What the recorder tool (Debian's cdrskin, shipped as cdrecord_linux) prints
// after its banner and its scanning lines, for a machine with a reader at
// 1,0,0 and a DVD burner at 1,1,0. The no-drive answers and the error texts
// of the fake below are the real tool's, as it answers without a drive.
const char* kScan =
    "scsibus1:\n"
    "\t1,0,0\t  100) 'QEMU    ' 'QEMU DVD-ROM    ' '2.5+' Removable CD-ROM\n"
    "\t1,1,0\t  101) 'HL-DT-ST' 'DVDRAM GH24NSD1 ' 'LG00' Removable CD-ROM\n"
    "Using libburn version '1.5.4'.\n";
const char* kCheck =
    "Device type    : Removable CD-ROM\n"
    "Vendor_info    : 'HL-DT-ST'\n"
    "Identifikation : 'DVDRAM GH24NSD1'\n"
    "Revision       : 'LG00'\n"
    "Driver flags   : BURNFREE\n"
    "Supported modes: TAO SAO\n";
const char* kMediaEmpty =
    "cdrskin: status 1 burn_disc_blank \"The drive holds a blank disc\"\n"
    "Device type    : Removable CD-ROM\n"
    "Vendor_info    : 'HL-DT-ST'\n"
    "Identifikation : 'DVDRAM GH24NSD1'\n"
    "Revision       : 'LG00'\n"
    "Driver flags   : BURNFREE\n"
    "Supported modes: TAO SAO\n"
    "cdrskin: burn_drive_get_write_speed = 22160  (16.0x)\n"
    "\n"
    "Mounted media class:      DVD\n"
    "Mounted media type:       DVD+RW\n"
    "Disk Is erasable\n"
    "disk status:              empty\n"
    "session status:           empty\n"
    "first track:              1\n"
    "number of sessions:       1\n"
    "first track in last sess: 1\n"
    "last track in last sess:  1\n"
    "Disk Is unrestricted\n"
    "Disk type: DVD, HD-DVD or BD\n"
    "\n"
    "Track  Sess Type   Start Addr End Addr   Size\n"
    "==============================================\n"
    "\n"
    "Next writable address:              0         \n"
    "Remaining writable size:            2295104   \n";
const char* kSpeeds =
    "Write speed  :   8467k ,  6.1xD\n"
    "Write speed  :   5540k ,  4.0xD\n"
    "Write speed L:   5540k ,  4.0xD\n"
    "Write speed H:   8467k ,  6.1xD\n";

class Burner : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("tools"));
    std::filesystem::create_directories(Pf("CFG"));
    // The fake tool logs its arguments and the mode of its folder and answers
    // as the real one: a drive command needs one "dev=<address>" argument
    // naming a drive of the bus scan, an option the tool does not have is
    // ignored with its note, and the fixture of the command follows the
    // banner. A burn or erase exits with the status in fixture.status.
    test::WriteScript(Pf("tools/cdrecord_linux"),
                      "pf='" + dir_.path() + "'\n"
                      "echo \"$(stat -L -c %a \"$(dirname \"$0\")\") $*\" >> \"$pf/calls\"\n"
                      "echo 'cdrskin 1.5.4 : limited cdrecord compatibility wrapper for libburn'\n"
                      "f=''; dev=''\n"
                      "for a in \"$@\"; do\n"
                      "  case \"$a\" in\n"
                      "    -scanbus) f=scan ;; -checkdrive) f=check ;; -media-info|-minfo) f=media ;;\n"
                      "    --list_speeds) f=speeds ;; blank=*|-blank=*) f=blank ;;\n"
                      "    dev=*) dev=${a#dev=} ;;\n"
                      "    -v|-dao|-eject|-dummy|speed=*|driveropts=*|-driveropts=*) ;;\n"
                      "    -*) echo \"cdrskin: NOTE : ignoring unimplemented option : '-${a#${a%%[!-]*}}'\"\n"
                      "        echo 'cdrskin: NOTE : option is waiting for a volunteer to implement it.' ;;\n"
                      "    *) f=burn ;;\n"
                      "  esac\n"
                      "done\n"
                      "scanning() { echo 'cdrskin: scanning for devices ...'; "
                      "echo 'cdrskin: ... scanning for devices done'; }\n"
                      "[ -z \"$f\" ] && exit 0\n"
                      "if [ \"$f\" = scan ]; then scanning; cat \"$pf/fixture.scan\"; exit 0; fi\n"
                      "if [ -z \"$dev\" ]; then scanning\n"
                      "  echo 'cdrskin: NOTE : No usable drive detected.'\n"
                      "  echo 'cdrskin: FATAL : No drive found. Cannot perform desired operation.'; exit 3; fi\n"
                      "if ! grep -q \"^\t$dev\t\" \"$pf/fixture.scan\"; then\n"
                      "  echo \"cdrskin: FATAL : Cannot find /dev/* with Bus,Target,Lun = $dev\"\n"
                      "  echo 'cdrskin: HINT : This drive may be in use by another program currently'; exit 11; fi\n"
                      "scanning\n"
                      "case $f in\n"
                      "  check) echo \"scsidev: '$dev'\"; echo 'cdrskin: pseudo-checkdrive on drive 0' ;;\n"
                      "  media) echo \"scsidev: '$dev'\"; echo 'cdrskin: pseudo-atip on drive 0' ;;\n"
                      "esac\n"
                      "[ -f \"$pf/fixture.$f\" ] && cat \"$pf/fixture.$f\"\n"
                      "case $f in blank|burn) exit $(cat \"$pf/fixture.status\" 2>/dev/null || echo 0) ;; esac\n");
    test::WriteFile(Pf("fixture.scan"), kScan);
    test::WriteFile(Pf("fixture.check"), kCheck);
    test::WriteFile(Pf("fixture.media"), kMediaEmpty);
    test::WriteFile(Pf("fixture.speeds"), kSpeeds);
    test::WriteFile(Pf("fixture.blank"), "cdrskin: blanking done\n");
    // The progress count is rewritten in place ("\r"), as the tool does on a terminal.
    test::WriteFile(Pf("fixture.burn"),
                    "Track 01:    6 of   12 MB written (fifo 100%) [buf  50%]   4.1x.\r"
                    "Track 01:   12 of   12 MB written (fifo 100%) [buf  50%]   4.1x.\n"
                    "cdrskin: burning done\n");
    BurnerDevice.clear();
    MediaClass.clear();
  }
  void TearDown() override {
    SetProgramFolderProblem(std::nullopt);
    ProgramFolderTest::TearDown();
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
  EXPECT_NE(calls.find("755 -checkdrive dev=1,1,0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("755 -media-info dev=1,1,0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("700 --list_speeds dev=1,1,0\n"), std::string::npos) << calls;
}

TEST_F(Burner, AReaderWithAFullDiscOffersNoSpeeds) {
  // The reader names no write mode; its pressed CD is no erasable disc.
  test::WriteFile(Pf("fixture.scan"), "scsibus1:\n\t1,0,0\t  100) 'QEMU    ' 'QEMU DVD-ROM    ' '2.5+' Removable CD-ROM\n");
  test::WriteFile(Pf("fixture.check"),
                  "Device type    : Removable CD-ROM\nVendor_info    : 'QEMU'\nIdentifikation : 'QEMU DVD-ROM'\n"
                  "Revision       : '2.5+'\nDriver flags   : \nSupported modes:\n");
  test::WriteFile(Pf("fixture.media"),
                  "ATIP info from disk:\n  Is not erasable\nMounted media class:      CD\n"
                  "Mounted media type:       CD-ROM\nDisk Is not erasable\ndisk status:              complete\n");
  DriveController c(view_, events_);
  c.DetectBurners();
  EXPECT_NE(events_.Report().find("\n Burner not found\n"), std::string::npos);
  EXPECT_NE(events_.Report().find(" Status: complete"), std::string::npos);  // the media check still ran
  EXPECT_EQ(view_.burner_entry, "");
  EXPECT_TRUE(view_.speeds.empty());
  EXPECT_FALSE(view_.burner.burn);
  EXPECT_FALSE(view_.burner.erase);
  EXPECT_EQ(Calls().find("--list_speeds"), std::string::npos);
}

TEST_F(Burner, NoRecorderIsTold) {
  test::WriteFile(Pf("fixture.scan"), "cdrskin: NOTE : No usable drive detected.\n");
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
    EXPECT_EQ(ui.proposed_names, std::vector<std::string>{"velno.iso"});
  }
  events_.WhilePumping([&] { c.WaitForJobs(); });
  // The tool gets the image as the file the program opened, not by its name.
  EXPECT_NE(Calls().find("700 speed=6 -v -dao -driveropts=burnfree -eject dev=1,1,0 /proc/"), std::string::npos)
      << Calls();
  EXPECT_EQ(Calls().find(image), std::string::npos) << Calls();
  std::string r = events_.Report();
  // Each line the tool prints is a report line of its own, as it printed it.
  for (const char* line : {"Track 01:    6 of   12 MB written (fifo 100%) [buf  50%]   4.1x.",
                           "Track 01:   12 of   12 MB written (fifo 100%) [buf  50%]   4.1x.",
                           "cdrskin: burning done"})
    EXPECT_NE(std::find(events_.report.begin(), events_.report.end(), line), events_.report.end()) << r;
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

// With a program folder that another account can change, neither disc job
// starts: the recorder is never run to blank or burn, no dialog is opened,
// and the one box says which job and why.
TEST_F(Burner, NoDiscJobStartsFromAProgramFolderAnotherAccountCanChange) {
  std::filesystem::create_directories(Pf("tmp"));
  test::EnvVar tmpdir("TMPDIR", Pf("tmp").c_str());
  DriveController c(view_, events_);
  c.DetectBurners();
  ASSERT_EQ(view_.SelectedSpeed(), "6 X");
  ASSERT_TRUE(view_.burner.burn && view_.burner.erase);
  const std::string image = Pf("my image.iso");
  test::WriteFile(image, "iso");
  const std::string calls_before = Calls();
  const ProgramFolderProblem problem{"/opt/velno", UnsafeReason::kOthersWrite, ""};
  SetProgramFolderProblem(problem);
  struct Case {
    const char* what;
    std::function<bool()> start;
    std::string job;
  };
  const Case cases[] = {
      {"Erase", [&] { return c.EraseDisc(); }, "Erase disc"},
      {"Burn ISO of a given image", [&] { return c.BurnImage(image); }, "Burn ISO"},
      {"Burn ISO by its dialog", [&] { return c.BurnImage(); }, "Burn ISO"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::ScriptedUi ui;
    ui.texts.push_back(image);  // the dialog's answer, were it opened
    EXPECT_FALSE(k.start());
    events_.WhilePumping([&] { c.WaitForJobs(); });
    EXPECT_EQ(Calls(), calls_before);
    ASSERT_EQ(ui.shown.size(), 1u) << (ui.shown.empty() ? "" : ui.shown.back().what + ": " + ui.shown.back().text);
    EXPECT_EQ(ui.shown[0].text, k.job + " is not started.\n\n" + ProgramFolderProblemText(problem).text());
  }
  EXPECT_TRUE(std::filesystem::is_empty(Pf("tmp")));  // no private copy of the tool was made
  EXPECT_EQ(events_.Report().find("Burned"), std::string::npos);
  EXPECT_EQ(events_.Report().find("Erased"), std::string::npos);
}

// Every argument list the program gives the recorder reaches the real tool as
// a command for the drive at the address, with no option it ignores. The
// address names no device, so that no drive of the machine is ever touched.
TEST(BurnerTool, TheRealToolTakesEveryCommandForTheDrive) {
  const std::string tool = "/usr/bin/cdrskin";
  ASSERT_TRUE(std::filesystem::exists(tool)) << "the recorder tool is installed by scripts/install-deps.sh";
  const std::string drive = "/dev/velno-no-such-drive";
  ASSERT_FALSE(std::filesystem::exists(drive));
  auto run = [&](const std::vector<std::string>& args) {
    ProcessOptions o;
    o.err = Stream::ToStdout;
    return RunProcess(tool, args, o).output;
  };
  const std::string taken = "cannot find '" + drive + "'";
  for (const std::vector<std::string>& args : {CheckDriveArgs(drive), MediaInfoArgs(drive), SpeedListArgs(drive),
                                               EraseArgs(drive), BurnArgs(drive, "4", "/nonexistent/velno.iso")}) {
    const std::string out = run(args);
    EXPECT_NE(out.find(taken), std::string::npos) << args[0] << ": " << out;
    EXPECT_EQ(out.find("unimplemented option"), std::string::npos) << args[0] << ": " << out;
  }
  // What the tool says to the forms it does not take: the address as an
  // argument of its own is no drive, and --prcap is not one of its options.
  EXPECT_EQ(run({"-checkdrive", "dev=", drive}).find(taken), std::string::npos);
  EXPECT_NE(run({"--prcap", "dev=" + drive}).find("unimplemented option"), std::string::npos);
}

TEST(BurnerParse, DriveCheckAndMediaOfTheRecorder) {
  EXPECT_TRUE(ParseCheckDrive(kCheck).burner);
  EXPECT_EQ(ParseCheckDrive(kCheck).model, "DVDRAM GH24NSD1");
  EXPECT_FALSE(ParseCheckDrive("Vendor_info    : 'QEMU'\nSupported modes:\n").burner);
  EXPECT_TRUE(ParseCheckDrive("Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n").burner);  // older tools
  // A blank CD-R: both of the tool's lines say it cannot be erased.
  MediaInfo cdr = ParseMediaInfo(
      "ATIP info from disk:\n  Is not erasable\nMounted media class:      CD\nMounted media type:       CD-R\n"
      "Disk Is not erasable\ndisk status:              empty\nRemaining writable size:            359844    \n");
  EXPECT_FALSE(cdr.erasable);
  EXPECT_EQ(cdr.status, "empty");
  EXPECT_EQ(cdr.media_class, "CD");
  EXPECT_EQ(cdr.size, 359844.0 * 1024);
  EXPECT_TRUE(ParseMediaInfo("ATIP info from disk:\n  Is erasable\nDisk Is erasable\n").erasable);
}

TEST(BurnerParse, WriteSpeedsPerClass) {
  // The recorder's list, without its closing guesses.
  EXPECT_EQ(ParseWriteSpeeds(kSpeeds, "DVD"), (std::vector<int>{6, 4}));
  EXPECT_EQ(ParseWriteSpeeds("Write speed  :   ????k ,  0.0xD\nWrite speed  :  k\nWrite speed 0:  1385k\n", "DVD"),
            std::vector<int>{});
  // Older tools' listing.
  const char* prcap =
      "  Write speed # 0:  8467 kB/s CLV/PCAV (CD  48x, DVD  6x, BD  0x)\n"
      "  Write speed # 1:  5540 kB/s CLV/PCAV (CD  31x, DVD  4x, BD  0x)\n"
      "  Write speed # 2:  ???? kB/s CLV/PCAV\n";
  EXPECT_EQ(ParseWriteSpeeds(prcap, "CD"), (std::vector<int>{48, 31}));
  EXPECT_EQ(ParseWriteSpeeds(prcap, "BD"), (std::vector<int>{1, 1}));
  EXPECT_EQ(ParseWriteSpeeds(prcap, "HD"), (std::vector<int>{48, 31}));  // other classes count as CD
  EXPECT_EQ(ParseWriteSpeeds("  Write speed # 0:  264 kB/s\n", "CD"), (std::vector<int>{2}));  // 1.5 -> 2
  EXPECT_EQ(ParseWriteSpeeds("  Write speed # 0:  440 kB/s\n", "CD"), (std::vector<int>{2}));  // 2.5 -> 2
  EXPECT_TRUE(ParseWriteSpeeds("Write speed # 0: 8467 kB/s\n", "CD").empty());  // needs two blanks first
}

}  // namespace
}  // namespace velno
