// The small dialogs' logic, the shutdown sequence (replaced programs), the
// tool self-test, the menu update, and the root-command road.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "drives/controller.h"
#include "drives/dialogs.h"
#include "drives/selftest.h"
#include "drives/tools.h"
#include "fakes.h"

namespace velno {
namespace {

// Each test starts with a CFG folder inside the program folder, so settings writes have a folder
// to land in.
class SmallDialogs : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    std::filesystem::create_directories(Pf("CFG"));
  }
  // Copies Tools() when the fixture is built and writes the copy back when it is destroyed, so a
  // test's replaced shutdown programs or fdisk never reach the next test.
  test::ToolsGuard guard_;
};

TEST_F(SmallDialogs, PersistenceSizeEditAndHandOver) {
  // A stale record from an earlier answer is planted first, and OnShow must delete it before the
  // dialog asks again.
  test::WriteFile(PersistenceFilePath(), "old|1000|1\n");
  PersistenceDialogModel m("linuxlive_22");
  m.OnShow();
  EXPECT_FALSE(test::Exists(PersistenceFilePath()));  // an earlier answer is gone
  // With no earlier answer the size starts at 512 and shows with the " Mb" suffix.
  EXPECT_EQ(m.EditText(), "512 Mb");
  // The cases run in order and share one model, so each starts from the position the last one
  // left. "100" clamps up to 256 and "5000" down to 4000. " 1024" is accepted despite its leading
  // space. "12a", the empty text and the overflowing "99999999999" leave the position at 1024 and
  // show the typed text as it was.
  struct Case {
    std::string typed;
    int position;
    std::string shown;
  } cases[] = {{"100", 256, "256 Mb"}, {"5000", 4000, "4000 Mb"}, {" 1024", 1024, "1024 Mb"},
               {"12a", 1024, "12a"},   {"", 1024, ""},          {"99999999999", 1024, "99999999999"}};
  for (const Case& c : cases) {
    m.EnterEdit();
    m.EditingDone(c.typed);
    EXPECT_EQ(m.Position(), c.position) << c.typed;
    EXPECT_EQ(m.EditText(), c.shown) << c.typed;
  }
  m.EnterEdit();
  // In edit mode the number shows bare, without the " Mb" suffix.
  EXPECT_EQ(m.EditText(), "1024");
  m.SetPosition(512);
  ASSERT_TRUE(m.Save());
  // The record is one line of name|size|overwrite flag, and the flag is 0 because overwrite is
  // still false.
  EXPECT_EQ(test::ReadFile(PersistenceFilePath()), "linuxlive_22|512|0\n");

  PersistenceRecord r;
  // A record for another name is not handed over, yet the read still deletes the file, so the
  // model has to save again before the matching take.
  EXPECT_FALSE(TakePersistenceRecord("other", r));
  EXPECT_FALSE(test::Exists(PersistenceFilePath()));  // the reader deletes the file
  m.overwrite = true;
  m.Save();
  ASSERT_TRUE(TakePersistenceRecord("linuxlive_22", r));
  // The size comes back as the text "512", with the flag now true.
  EXPECT_EQ(r.size, "512");
  EXPECT_TRUE(r.overwrite);
}

// The countdown starts at 10. Tick returns false nine times and true on the tenth, when the text
// reaches 0.
TEST_F(SmallDialogs, CountdownRunsOutAndTheShutdownCommandsRun) {
  CountdownModel cd;
  EXPECT_EQ(cd.TimeText(), "Time remaining: 10");
  int ticks = 0;
  while (!cd.Tick()) ++ticks;
  EXPECT_EQ(ticks + 1, 10);
  EXPECT_EQ(cd.TimeText(), "Time remaining: 0");

  // The shutdown programs are replaced: each attempt runs in order, results ignored.
  test::WriteScript(Pf("sd1"), "echo \"1 $*\" >> '" + Pf("sd.log") + "'; exit 1\n");
  test::WriteScript(Pf("sd2"), "echo \"2 $*\" >> '" + Pf("sd.log") + "'\n");
  // sd1 logs and exits 1, the middle program cannot start, and sd2 logs. Both log lines in order
  // show every attempt runs whatever the one before it did.
  Tools().shutdown_commands = {{Pf("sd1"), "--system", "poweroff"}, {Pf("missing-program")}, {Pf("sd2"), "-h", "now"}};
  // Keeps the pause between attempts to 1 ms so the test stays quick.
  Tools().shutdown_pause_ms = 1;
  ShutdownSystem();
  EXPECT_EQ(test::ReadFile(Pf("sd.log")), "1 --system poweroff\n2 -h now\n");
  // sd1's echo goes to the log, not to its output, so the "1" here matches its exit status. A
  // program that cannot start gives a text holding "cannot start".
  EXPECT_EQ(RunAndWait(Pf("sd1"), {}), "1");
  EXPECT_NE(RunAndWait(Pf("missing-program"), {}).find("cannot start"), std::string::npos);
}

TEST_F(SmallDialogs, BlacklistLetters) {
  // Only the upper-case letters C and Q count; the lower-case z and a and the dash are ignored.
  WriteSetting("USB", "BLUnit", "zCa-QC");
  std::vector<bool> checked = ReadBlacklist();
  std::string letters;
  for (int i = 0; i < 26; ++i)
    if (checked[i]) letters += static_cast<char>('A' + i);
  EXPECT_EQ(letters, "CQ");
  // Index 25 is Z and index 0 is A, and the save writes the checked letters upper-case in
  // alphabetical order: "ACQZ".
  checked[25] = true;
  checked[0] = true;
  SaveBlacklist(checked);
  EXPECT_EQ(ReadSettingString("USB", "BLUnit"), "ACQZ");
}

TEST_F(SmallDialogs, SelfTestSequenceAndSummary) {
  test::RecordingView view;
  std::vector<std::string> ran;
  // Each closure records its name in ran, captured by reference, and returns a fixed result, so
  // the test sees both which checks ran and in what order.
  auto test = [&](const std::string& name, bool result) {
    return [&ran, name, result] {
      ran.push_back(name);
      return result;
    };
  };
  SelfTests t{test("files", true), test("usb", true),  test("7z", true),
              test("wget", false), test("syslinux", true), test("mkisofs", true)};
  test::RecordingEvents events;
  // With no drive, the usb and syslinux checks are skipped. The one failing check, wget, makes the
  // whole run false, but the checks after it still run.
  EXPECT_FALSE(RunToolSelfTest(t, false, events, view));
  EXPECT_EQ(ran, (std::vector<std::string>{"files", "7z", "wget", "mkisofs"}));  // no drive: no drive tests
  EXPECT_EQ(view.status_caption, "Verification was negative!!");
  // Only the files check adds a line before its result; each tool line names the tool in a
  // capitalised form.
  EXPECT_EQ(events.report, (std::vector<std::string>{"Check if create, modify, copy files..",
                                                     "Test files operations went well",
                                                     "Test operation on 7z went well",
                                                     "Test operation on Wget went wrong",
                                                     "Test operation on Mkisofs went well"}));
  EXPECT_EQ(events.panels[1], "");
  std::string log = test::TodaysLog();
  // The log gets an OK or KO line for each check, whatever the report shows.
  EXPECT_NE(log.find("Result test wget: KO"), std::string::npos);

  // A translation without its "%s" drops the tool lines but not the log lines.
  ASSERT_TRUE(SetMsgTranslation("rschecksofok", "Test went well"));
  t.Wget = test("wget", true);
  test::RecordingEvents ev2;
  EXPECT_TRUE(RunToolSelfTest(t, true, ev2, view));
  // Translations are reset right after the run so the checks below and later tests see the default
  // messages.
  ResetTranslations();
  EXPECT_EQ(ev2.report, (std::vector<std::string>{"Check if create, modify, copy files..",
                                                  "Test files operations went well",
                                                  "Test operations on USB went well"}));
  EXPECT_EQ(view.status_caption, "Verification successful!!");
  // syslinux ran this time, because a drive is present, even though its report line was dropped.
  EXPECT_NE(test::TodaysLog().find("Result test syslinux: OK"), std::string::npos);
}

// A scan that finds no drive, through a replaced fdisk.
class NoDrive : public SmallDialogs {
 protected:
  void SetUp() override {
    SmallDialogs::SetUp();
    // The scripted fdisk lists only a virtual disk, so the scan finds no drive to offer.
    test::WriteScript(Pf("fdisk"), "echo 'Disk /dev/vda: 256 GiB, 274877906944 bytes, 536870912 sectors'\n");
    Tools().fdisk = Pf("fdisk");
  }
  test::ScriptedUi ui_;
  test::RecordingView view_;
  test::RecordingEvents events_;
};

TEST_F(NoDrive, ScanShowsTheUsbItemAndReady) {
  test::RecordingServices rec;
  DriveController c(view_, events_, rec.services);
  c.SearchDrives();
  // With no drive, the list holds just the "USB" placeholder, the drive commands stay disabled and
  // the usage bar reads 0 of 100.
  EXPECT_EQ(view_.items, (std::vector<std::string>{"USB"}));
  EXPECT_FALSE(view_.commands_enabled);
  EXPECT_EQ(view_.bar_pos, 0);
  EXPECT_EQ(view_.bar_max, 100);
  EXPECT_EQ(view_.colour, DriveSpaceColour::Default);
  EXPECT_EQ(events_.panels[0], " Ready");
  // The scan removes the installed-items filter exactly once.
  EXPECT_EQ(rec.catalogue.filter_removed, 1);
  EXPECT_EQ(c.SelectedDrive(), nullptr);
}

TEST_F(NoDrive, FormatWithoutADriveSaysSoAndScans) {
  test::RecordingServices rec;
  DriveController c(view_, events_, rec.services);
  // With nothing selected, the format shows a single Info box, then scans again and reapplies the
  // category filters once.
  EXPECT_FALSE(c.FormatSelected());
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].title, "Info");
  // rfind with position 0 checks the text starts with the phrase.
  EXPECT_EQ(ui_.shown[0].text.rfind("No USB ready!", 0), 0u);
  EXPECT_EQ(view_.items, (std::vector<std::string>{"USB"}));  // scanned
  EXPECT_EQ(rec.catalogue.filters_applied, 1);
}

TEST_F(NoDrive, MenuUpdateWithoutInventoryEndsWithFinish) {
  test::RecordingServices rec;
  DriveController c(view_, events_, rec.services);
  c.UpdateMenu();
  // WorkMode is set to "USB" even though the update stops early, at the missing software.xml, with
  // no menu rebuilt.
  EXPECT_EQ(WorkMode, "USB");
  EXPECT_TRUE(rec.bootmenus.targets.empty());
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].text, "File software.xml not found");
  EXPECT_EQ(events_.panels[1], "Finish");
}

// A persistence file on a drive becomes ext2 (guard_test.cpp); one outside any drive is refused.
TEST_F(NoDrive, PersistenceFileOutsideADriveIsRefused) {
  // The check runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for sudo without a password";
  std::string file = Pf("casper-rw.dat");
  // An 8 MiB file with no file system, lying outside any mounted drive.
  test::Sh("truncate -s 8M '" + file + "'");
  DriveController c(view_, events_);
  EXPECT_FALSE(c.FormatPersistence(file));
  // blkid prints no type, so the file was left unformatted.
  EXPECT_EQ(test::Sh("blkid -c /dev/null -s TYPE -o value '" + file + "'", false), "");
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].text, "The persistence file cannot be formatted: no drive is mounted.");
  // Cancelling the file dialog formats nothing.
  EXPECT_FALSE(c.FormatPersistence());
  // The file dialog counts as a second shown window.
  ASSERT_EQ(ui_.shown.size(), 2u);
  EXPECT_EQ(ui_.shown[1].title, "Load persistence file");
}

}  // namespace
}  // namespace velno
