// The update import with real 7z and real signatures: a package with every
// kind of entry, hostile and damaged packages refused with every shipped file
// byte-identical, an apply killed at every step, and the server-message
// answers.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "archive_package_support.h"
#include "core/archive7z.h"
#include "core/cipherfile.h"
#include "downloads/update_journal.h"

namespace velno {
namespace {

using test::Exists;
using test::MustRun;
using test::ReadFile;
using test::ScriptedUi;
using test::WriteFile;

class ImportPackageTest : public test::PackageTest {
 protected:
  // The source tree of a package with every kind of entry.
  void FillFullPackage(const std::string& src) {
    WriteFile(src + "/top.txt", "top level\n");
    WriteFile(src + "/banner.ini", "[Banner]\nBannerVisible=False\n");
    const std::string u = src + "/regole_2026";
    WriteFile(u + "/license.txt", "new agreement\n");
    WriteFile(u + "/msg.ini",
              "[ReportEdit]\nReportEdit=report line\n[StatusBarPanels]\n0=p0\n3=p3@crlf\n"
              "[MessageDlg]\nConfirmation=conf\nWarning=warn\nError=err\nInfo=info@CrLfsecond\n"
              "[ShowMessage]\nShowMessage=plain\n");
    WriteFile(u + "/stray.xml", "<x/>\n");
    WriteFile(u + "/a_note.inc", "first note\n");
    WriteFile(u + "/b_note.inc", "second note\nline two\n");
    WriteFile(u + "/helper.bin", "new helper\n");
    WriteCatalogue(u + "/CFG/ZAM_AVR.xml", "New Rescue");
    WriteFile(u + "/languages/velno.de.po", "new translation\n");
    WriteFile(u + "/VELNO_1/efi/boot/grub.cod", "new template\n");
    WriteFile(u + "/VELNO_1/tool.ex3", "windows tool\n");
    WriteFile(u + "/VELNO_1/languages/skip.po", "not for the archive\n");
    WriteFile(src + "/regole/never.txt", "an update folder of exactly this name never applies\n");
  }
  // A package that replaces files, adds files and folders, removes CFG/regole
  // and refreshes the tools archive.
  void FillMixedPackage() {
    const std::string u = Pf("pkgsrc/regole_2026");
    WriteFile(Pf("pkgsrc/top.txt"), "top level\n");
    WriteFile(Pf("pkgsrc/sub/deep.txt"), "deep\n");
    WriteFile(u + "/license.txt", "new agreement\n");
    WriteFile(u + "/msg.ini", "[ShowMessage]\nShowMessage=only after the whole apply\n");
    WriteFile(u + "/note.inc", "a note\n");
    WriteFile(u + "/helper.bin", "new helper\n");
    WriteFile(u + "/velno", "new executable\n");
    WriteCatalogue(u + "/CFG/ZAM_AVR.xml", "New Rescue");
    WriteFile(u + "/languages/velno.de.po", "new translation\n");
    WriteFile(u + "/languages/velno.it.po", "nuova traduzione\n");
    WriteFile(u + "/VELNO_1/efi/boot/grub.cod", "new template\n");
  }
  std::string SignedPackage(const std::string& name, const std::string& key = "", uint64_t sequence = 0) {
    const std::string zip = Pf(name);
    ZipFolder(Pf("pkgsrc"), zip);
    Sign(zip, key.empty() ? Pf("private.pem") : key, sequence);
    return zip;
  }
};

TEST_F(ImportPackageTest, SignedPackageAppliesEveryKindOfEntry) {
  FillFullPackage(Pf("pkgsrc"));
  std::filesystem::rename(SignedPackage("pkg.zip"), Pf("regole.zip"));
  WriteFile(Pf("Temp/x.inc"), "a running job's note\n");
  WriteFile(Pf("log/older.inc"), "kept\n");
  WriteFile(Pf("CFG/ForceUpdate.txt"), "");
  ScriptedUi ui;
  test::RecordingImportHost host;

  ImportResult r = ImportUpdate(host, Pf("regole.zip"));
  ASSERT_EQ(r.outcome, ImportOutcome::Applied) << r.reason;

  // The boxes in the table's order, "@crlf" in any case a line feed.
  std::vector<std::string> boxes;
  for (const auto& s : ui.shown) boxes.push_back(s.text);
  EXPECT_EQ(boxes, (std::vector<std::string>{"plain", "info\nsecond", "err", "warn", "conf"}));
  // Panels as they stand; of the two notes only the last remains, followed
  // by the message file's report line and the end line.
  EXPECT_TRUE(host.Called("panel3:p3@crlf"));
  EXPECT_TRUE(host.Called("panel0:p0"));
  EXPECT_EQ(host.report, (std::vector<std::string>{"second note", "line two", "report line", " ...VELNO updated!"}));
  EXPECT_EQ(host.panels[1], "VELNO updated!");
  EXPECT_TRUE(host.Called("reload"));  // the package carries a catalogue
  EXPECT_TRUE(host.Called("banner"));
  EXPECT_TRUE(host.Called("filters"));

  EXPECT_EQ(ReadFile(Pf("CFG/top.txt")), "top level\n");
  EXPECT_EQ(ReadFile(Pf("CFG/license.txt")), "new agreement\n");
  EXPECT_EQ(ReadFile(Pf("helper.bin")), "new helper\n");
  EXPECT_EQ(ReadFile(Pf("languages/velno.de.po")), "new translation\n");
  EXPECT_NE(ReadCipheredFileWithKey(Pf("CFG/ZAM_AVR.xml"), DataKey).find("New Rescue"), std::string::npos);
  EXPECT_FALSE(Exists(Pf("CFG/stray.xml")));
  EXPECT_FALSE(Exists(Pf("stray.xml")));
  EXPECT_FALSE(Exists(Pf("never.txt")));
  EXPECT_FALSE(Exists(Pf("CFG/regole")));
  EXPECT_FALSE(Exists(Pf("CFG/regole_2026")));
  EXPECT_FALSE(Exists(Pf("regole.zip")));
  EXPECT_FALSE(Exists(Pf("CFG/ForceUpdate.txt")));
  EXPECT_FALSE(Exists(Pf("log/a_note.inc")));
  EXPECT_TRUE(Exists(Pf("log/older.inc")));
  EXPECT_TRUE(Exists(Pf("Temp/x.inc")));
  EXPECT_TRUE(Exists(Pf("CFG/ZAM_old.bak")));
  // The backup holds the old catalogue.
  EXPECT_TRUE(ListArchive("ZAM_AVR.xml", Pf("CFG/ZAM_old.bak")));

  // The tools archive: the template replaced at its own path, the renamed
  // Windows tool added, the skipped languages folder absent, old members kept.
  const std::string listing = MustRun(Pf("7z"), {"l", Pf("VELNO_1")});
  EXPECT_NE(listing.find("efi/boot/grub.cod"), std::string::npos);
  EXPECT_NE(listing.find("tool.exe"), std::string::npos);
  EXPECT_NE(listing.find("menu.lst"), std::string::npos);
  EXPECT_EQ(listing.find("skip.po"), std::string::npos);
  EXPECT_EQ(listing.find(" grub.cod"), std::string::npos);  // no top-level copy
  MustRun(Pf("7z"), {"e", Pf("VELNO_1"), "-y", "-o" + Pf("check"), "efi/boot/grub.cod"});
  EXPECT_EQ(ReadFile(Pf("check/grub.cod")), "new template\n");
}

TEST_F(ImportPackageTest, HostileAndDamagedPackagesChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the package path
    const char* reason;                 // a part of the refusal's reason
  };
  auto base = [&] {
    std::filesystem::remove_all(Pf("pkgsrc"));
    WriteFile(Pf("pkgsrc/regole_x/CFG/license.txt"), "hostile agreement\n");
    WriteFile(Pf("pkgsrc/regole_x/velno"), "replaced executable\n");
  };
  const std::vector<Case> cases = {
      {"truncated",
       [&] {
         base();
         std::string p = SignedPackage("pkg1.zip");
         Tool({"truncate", p, std::to_string(std::filesystem::file_size(p) / 2)});
         return p;
       },
       "archive test"},
      {"unsigned",
       [&] {
         base();
         ZipFolder(Pf("pkgsrc"), Pf("pkg2.zip"));
         return Pf("pkg2.zip");
       },
       "not signed"},
      {"bad signature", [&] { base(); return SignedPackage("pkg3.zip", Pf("other.pem")); }, "bad signature"},
      {"digest mismatch",
       [&] {
         base();
         std::string p = SignedPackage("pkg4.zip");
         Tool({"replace", p, "regole_x/velno", "tampered\n"});
         return p;
       },
       "digest mismatch"},
      {"unlisted member",
       [&] {
         base();
         std::string p = SignedPackage("pkg5.zip");
         Tool({"add", p, "regole_x/extra.bin", "smuggled\n"});
         return p;
       },
       "not in the manifest"},
      {"parent member",
       [&] {
         base();
         std::string p = SignedPackage("pkg6.zip");
         Tool({"add", p, "../evil.txt", "out\n"});
         return p;
       },
       "unsafe member path"},
      {"absolute member",
       [&] {
         base();
         std::string p = SignedPackage("pkg7.zip");
         Tool({"add", p, "/tmp/velno-abs.txt", "out\n"});
         return p;
       },
       "unsafe member path"},
      {"symlink member",
       [&] {
         base();
         std::string p = SignedPackage("pkg8.zip");
         Tool({"symlink", p, "regole_x/velno_link", "/etc/passwd"});
         return p;
       },
       "link member"},
      {"update key among the files",
       [&] {
         base();
         std::string p = SignedPackage("pkg10.zip");
         Tool({"add", p, "regole_x/CFG/update_key.pem", "-----BEGIN PUBLIC KEY-----\n"});
         return p;
       },
       "update key"},
      {"update key at the top",
       [&] {
         base();
         std::string p = SignedPackage("pkg11.zip");
         Tool({"add", p, "Update_Key.PEM", "-----BEGIN PUBLIC KEY-----\n"});
         return p;
       },
       "update key"},
      {"unsigned zip that unpacks to 1 GiB",
       [&] {
         base();
         ZipFolder(Pf("pkgsrc"), Pf("pkg12.zip"));
         Tool({"bomb", Pf("pkg12.zip"), "regole_x/big.bin", "1024"});
         return Pf("pkg12.zip");
       },
       "unpacks to more than"},
      {"manifest too large",
       [&] {
         base();
         ZipFolder(Pf("pkgsrc"), Pf("pkg13.zip"));
         Tool({"bomb", Pf("pkg13.zip"), "MANIFEST.sha256", "2"});
         Tool({"add", Pf("pkg13.zip"), "MANIFEST.sig", std::string(64, 's')});
         return Pf("pkg13.zip");
       },
       "manifest is too large"},
      {"manifest longer than its listed size",
       [&] {
         base();
         ZipFolder(Pf("pkgsrc"), Pf("pkg14.zip"));
         Tool({"lie", Pf("pkg14.zip"), "MANIFEST.sha256", "4", "100"});
         Tool({"add", Pf("pkg14.zip"), "MANIFEST.sig", std::string(64, 's')});
         return Pf("pkg14.zip");
       },
       "archive test"},
      {"catalogue that does not decipher",
       [&] {
         base();
         WriteFile(Pf("pkgsrc/regole_x/CFG/ZAM_AVR.xml"), "<?xml version=\"1.0\"?><plain/>\n");
         return SignedPackage("pkg9.zip");
       },
       "does not decipher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = c.make();
    std::filesystem::rename(pkg, Pf("regole.zip"));
    const auto before = Snapshot();
    ScriptedUi ui;
    test::RecordingImportHost host;
    ImportResult r = ImportUpdate(host, Pf("regole.zip"));
    EXPECT_EQ(r.outcome, ImportOutcome::Refused);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_FALSE(Exists(Pf("regole.zip")));
    auto after = Snapshot();
    EXPECT_EQ(after.erase("regole.zip"), 0u);
    auto expected = before;
    expected.erase("regole.zip");
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(Exists("/tmp/velno-abs.txt"));
    EXPECT_FALSE(host.report.empty());
    EXPECT_NE(test::TodaysLog().find("Update package refused: " + r.reason), std::string::npos);
    EXPECT_TRUE(ui.shown.empty());
  }
}

TEST_F(ImportPackageTest, OlderOrRepeatedPackageIsRefused) {
  WriteFile(Pf("pkgsrc/regole_a/CFG/license.txt"), "agreement 200\n");
  const std::string p200 = SignedPackage("pkg200.zip", "", 20261201120000);
  std::filesystem::remove_all(Pf("pkgsrc"));
  WriteFile(Pf("pkgsrc/regole_a/CFG/license.txt"), "agreement 100\n");
  const std::string p100 = SignedPackage("pkg100.zip", "", 20261101120000);
  std::filesystem::copy_file(p200, Pf("pkg200-again.zip"));

  ScriptedUi ui;
  test::RecordingImportHost host;
  ASSERT_EQ(ImportUpdate(host, p200).outcome, ImportOutcome::Applied);
  EXPECT_EQ(LastAppliedSequence(), 20261201120000u);
  EXPECT_EQ(ReadFile(Pf("CFG/update_sequence.txt")), "20261201120000\n");

  for (const std::string& replay : {p100, Pf("pkg200-again.zip")}) {
    SCOPED_TRACE(replay);
    test::RecordingImportHost again;
    ImportResult r = ImportUpdate(again, replay);
    EXPECT_EQ(r.outcome, ImportOutcome::Refused);
    EXPECT_NE(r.reason.find("not newer than the last update applied"), std::string::npos) << r.reason;
    EXPECT_FALSE(again.Called("report: ...VELNO updated!"));
    EXPECT_EQ(ReadFile(Pf("CFG/license.txt")), "agreement 200\n");
    EXPECT_EQ(LastAppliedSequence(), 20261201120000u);
  }

  // A newer one passes.
  std::filesystem::remove_all(Pf("pkgsrc"));
  WriteFile(Pf("pkgsrc/regole_a/CFG/license.txt"), "agreement 300\n");
  test::RecordingImportHost newer;
  ASSERT_EQ(ImportUpdate(newer, SignedPackage("pkg300.zip", "", 20261215000000)).outcome, ImportOutcome::Applied);
  EXPECT_EQ(ReadFile(Pf("CFG/license.txt")), "agreement 300\n");
  EXPECT_EQ(LastAppliedSequence(), 20261215000000u);
}

// The number of the last update applied, damaged or emptied, refuses every
// package (an older one could pass); only a missing file lets the first in.
TEST_F(ImportPackageTest, DamagedSequenceFileRefusesEveryPackage) {
  WriteFile(Pf("pkgsrc/regole_a/CFG/license.txt"), "agreement 100\n");
  const std::string pkg = SignedPackage("pkg100.zip", "", 20261101120000);
  for (const char* text : {"", "abc\n", "-5\n", "0\n", "200x\n", "\n20261201120000\n"}) {
    SCOPED_TRACE(text);
    WriteFile(Pf("CFG/update_sequence.txt"), text);
    EXPECT_EQ(LastAppliedSequence(), std::nullopt);
    ScriptedUi ui;
    test::RecordingImportHost host;
    ImportResult r = ImportUpdate(host, pkg);
    EXPECT_EQ(r.outcome, ImportOutcome::Refused);
    EXPECT_NE(r.reason.find("cannot be read from " + Pf("CFG/update_sequence.txt")), std::string::npos) << r.reason;
    EXPECT_TRUE(host.Called("report:Update refused: " + r.reason));
    EXPECT_EQ(ReadFile(Pf("CFG/license.txt")), "old agreement\n");
    EXPECT_EQ(ReadFile(Pf("CFG/update_sequence.txt")), text);
  }
  // A folder or a named pipe that no one writes in its place: refused at once.
  for (const std::string kind : {"folder", "fifo"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove_all(Pf("CFG/update_sequence.txt"));
    if (kind == "folder")
      std::filesystem::create_directory(Pf("CFG/update_sequence.txt"));
    else
      ASSERT_EQ(::mkfifo(Pf("CFG/update_sequence.txt").c_str(), 0644), 0);
    EXPECT_EQ(LastAppliedSequence(), std::nullopt);
  }
  std::filesystem::remove_all(Pf("CFG/update_sequence.txt"));
  EXPECT_EQ(LastAppliedSequence(), 0u);
  ScriptedUi ui;
  test::RecordingImportHost host;
  ASSERT_EQ(ImportUpdate(host, pkg).outcome, ImportOutcome::Applied);
  EXPECT_EQ(ReadFile(Pf("CFG/update_sequence.txt")), "20261101120000\n");
}

// A member name with a carriage return and an escape sequence reaches the
// report and the daily log as one printable line.
TEST_F(ImportPackageTest, ControlBytesInAMemberNameAreEscapedInTheReportAndTheLog) {
  WriteFile(Pf("pkgsrc/regole_a/CFG/license.txt"), "agreement\n");
  const std::string pkg = SignedPackage("pkg.zip", "", 20261101120000);
  Tool({"add", pkg, "regole_a/x\rForged: update applied\x1b[2Jy.txt", "text"});
  ScriptedUi ui;
  test::RecordingImportHost host;
  ImportResult r = ImportUpdate(host, pkg);
  ASSERT_EQ(r.outcome, ImportOutcome::Refused);
  std::string reported;
  for (const std::string& line : host.report) reported += line + "\n";
  const std::string log = test::TodaysLog();
  for (const std::string& text : {reported, r.reason, log}) {
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
  EXPECT_NE(reported.find("x\\rForged: update applied\\x1B[2Jy.txt"), std::string::npos) << reported;
  EXPECT_EQ(ReadFile(Pf("CFG/license.txt")), "old agreement\n");
}

TEST_F(ImportPackageTest, SignedManifestWithoutSequenceIsRefused) {
  // Signed by hand as an older signing tool did: digests only.
  WriteFile(Pf("pkgsrc/regole_a/CFG/license.txt"), "no number\n");
  WriteFile(Pf("sig/MANIFEST.sha256"),
            FileSha256(Pf("pkgsrc/regole_a/CFG/license.txt")) + "  regole_a/CFG/license.txt\n");
  MustRun("openssl", {"pkeyutl", "-sign", "-inkey", Pf("private.pem"), "-rawin", "-in", Pf("sig/MANIFEST.sha256"),
                      "-out", Pf("sig/MANIFEST.sig")});
  ZipFolder(Pf("pkgsrc"), Pf("pkg.zip"));
  MustRun(Pf("7z"), {"a", "-tzip", Pf("pkg.zip"), "MANIFEST.sha256", "MANIFEST.sig"}, Pf("sig"));
  ScriptedUi ui;
  test::RecordingImportHost host;
  ImportResult r = ImportUpdate(host, Pf("pkg.zip"));
  EXPECT_EQ(r.outcome, ImportOutcome::Refused);
  EXPECT_EQ(r.reason, "the package carries no sequence number");
  EXPECT_EQ(ReadFile(Pf("CFG/license.txt")), "old agreement\n");
}

TEST_F(ImportPackageTest, ApplyThatFailsMidwayPutsTheEarlierFilesBack) {
  struct Case {
    const char* name;
    std::function<void()> break_it;  // makes one step of the apply fail
    std::function<void()> mend;
  };
  std::vector<Case> cases = {
      // The tools archive is refreshed last: every other file was in place.
      {"tools archive refresh fails",
       [&] {
         std::filesystem::rename(Pf("VELNO_1"), Pf("VELNO_1.good"));
         WriteFile(Pf("VELNO_1"), "no archive\n");
       },
       [&] { std::filesystem::rename(Pf("VELNO_1.good"), Pf("VELNO_1")); }},
      // A folder where a translation goes.
      {"a translation cannot be written",
       [&] { std::filesystem::create_directories(Pf("languages/velno.it.po")); },
       [&] { std::filesystem::remove(Pf("languages/velno.it.po")); }},
  };
  // A file that cannot be replaced (root and a file system with the
  // immutable flag): the apply never changed it, and the undo neither
  // reports it nor keeps a backup folder that would block later updates.
  WriteFile(Pf("probe"), "");
  if (RunProcess("chattr", {"+i", Pf("probe")}).exit_code == 0) {
    MustRun("chattr", {"-i", Pf("probe")});
    cases.push_back({"the agreement is immutable", [&] { MustRun("chattr", {"+i", Pf("CFG/license.txt")}); },
                     [&] { MustRun("chattr", {"-i", Pf("CFG/license.txt")}); }});
  }
  std::filesystem::remove(Pf("probe"));
  FillMixedPackage();
  const std::string pkg = SignedPackage("pkg.zip", "", 20261215000000);
  WriteFile(Pf("CFG/regole/kept.txt"), "a folder the apply removes\n");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    auto before = Snapshot();
    std::filesystem::copy_file(pkg, Pf("regole.zip"));
    ScriptedUi ui;
    test::RecordingImportHost host;
    ImportResult r = ImportUpdate(host, Pf("regole.zip"));
    EXPECT_EQ(r.outcome, ImportOutcome::Failed) << r.reason;
    EXPECT_NE(r.reason.find("the earlier files are back"), std::string::npos) << r.reason;
    auto after = Snapshot();
    after.erase("CFG/ZAM_old.bak");  // the catalogue backup is made before the apply
    before.erase("CFG/ZAM_old.bak");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(ui.shown.empty());
    EXPECT_FALSE(host.Called("report: ...VELNO updated!"));
    EXPECT_NE(host.panels[1], "VELNO updated!");
    EXPECT_FALSE(host.Called("language"));
    EXPECT_FALSE(Exists(Pf("log/note.inc")));
    EXPECT_EQ(LastAppliedSequence(), 0u);
    EXPECT_NE(test::TodaysLog().find("Update not completed"), std::string::npos);
    c.mend();
    EXPECT_EQ(PendingUpdateFolder(), "");  // nothing blocks the next update
  }

  // Mended, the same package applies whole, its message shown after.
  std::filesystem::copy_file(pkg, Pf("regole.zip"));
  ScriptedUi ui;
  test::RecordingImportHost host;
  ASSERT_EQ(ImportUpdate(host, Pf("regole.zip")).outcome, ImportOutcome::Applied);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "only after the whole apply");
  EXPECT_EQ(ReadFile(Pf("velno")), "new executable\n");
  EXPECT_EQ(ReadFile(Pf("languages/velno.it.po")), "nuova traduzione\n");
  EXPECT_EQ(ReadFile(Pf("CFG/sub/deep.txt")), "deep\n");
  EXPECT_FALSE(Exists(Pf("CFG/regole")));
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".update-", 0), std::string::npos) << e.path();
}

// A process that the journal's hook kills at its n-th point.
int g_kill_at = 0;
int g_points = 0;
std::string g_point_file;  // where the child names the point it was killed at

void KillAtPoint(const char* point) {
  if (++g_points != g_kill_at) return;
  WriteFile(g_point_file, point);
  ::raise(SIGKILL);
}

// Runs fn in a child process killed at the hook's kill_at-th point (0: never);
// true when the kill came.
bool RunInChild(int kill_at, const std::function<void()>& fn) {
  const pid_t child = ::fork();
  if (child == 0) {
    ScriptedUi ui;  // the boxes of a whole apply
    g_points = 0;
    g_kill_at = kill_at;
    SetUpdateJournalHook(&KillAtPoint);
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> LeftoverUpdateFolders(const std::string& folder) {
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(".update-", 0) == 0) left.push_back(e.path().filename());
  return left;
}

// The apply killed at each point in turn (and the undo at the next start
// killed too): the start after it gives the program folder back exactly as
// before the update, or exactly as a whole apply leaves it when the kill came
// after the last step.
TEST_F(ImportPackageTest, KillDuringTheApplyIsUndoneAtTheNextStart) {
  namespace fs = std::filesystem;
  FillMixedPackage();
  const std::string pkg = SignedPackage("pkg.zip", "", 20261215000000);
  WriteFile(Pf("CFG/regole/kept.txt"), "a folder the apply removes\n");
  test::TempDir side;
  g_point_file = side / "point";
  auto comparable = [](std::map<std::string, std::string> snapshot) {
    snapshot.erase("CFG/ZAM_old.bak");  // made before the apply
    snapshot.erase("regole.zip");       // the package stays when the apply did not end
    return snapshot;
  };
  // What a whole apply leaves, in a copy of the program folder.
  const std::string whole = side / "whole";
  fs::copy(dir_.path(), whole, fs::copy_options::recursive);
  fs::copy_file(pkg, whole + "/regole.zip");
  ASSERT_FALSE(RunInChild(0, [&] {
    ProgramFolder = whole;
    test::RecordingImportHost host;
    ::_exit(ImportUpdate(host, whole + "/regole.zip").outcome == ImportOutcome::Applied ? 0 : 1);
  }));
  const auto updated = comparable(Snapshot(whole));
  ASSERT_EQ(updated.at("velno"), FileSha256(Pf("pkgsrc/regole_2026/velno")));
  const auto before = comparable(Snapshot());

  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed at point " + std::to_string(k));
    fs::copy_file(pkg, Pf("regole.zip"), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(RunInChild(k, [&] {
      test::RecordingImportHost host;
      ImportUpdate(host, Pf("regole.zip"));
    }));
    const bool after_last_step = test::ReadFile(g_point_file) == "commit";
    if (k == 1) {  // no apply starts over one that is not undone yet
      test::RecordingImportHost host;
      ImportResult r = ImportUpdate(host, pkg);
      EXPECT_EQ(r.outcome, ImportOutcome::Refused);
      EXPECT_NE(r.reason.find("restart VELNO to undo it first"), std::string::npos) << r.reason;
    }
    // The undo killed after its first, middle and last step: each start
    // takes it up again.
    const auto folders = LeftoverUpdateFolders(dir_.path());
    ASSERT_EQ(folders.size(), 1u);
    const std::string journal = test::ReadFile(Pf(folders[0] + "/journal"));
    const int steps = static_cast<int>(std::count(journal.begin(), journal.end(), '\n')) - (after_last_step ? 1 : 0);
    if (!after_last_step) {
      for (int j : std::set<int>{1, (steps + 1) / 2, steps})
        EXPECT_TRUE(RunInChild(j, [] { RestoreInterruptedUpdates(); })) << "undo killed at " << j;
    }

    const std::string told = RestoreInterruptedUpdates();
    EXPECT_TRUE(LeftoverUpdateFolders(dir_.path()).empty());
    EXPECT_EQ(RestoreInterruptedUpdates(), "");  // told once
    if (after_last_step) {
      EXPECT_EQ(told, "");
      EXPECT_EQ(comparable(Snapshot()), updated);
      EXPECT_EQ(LastAppliedSequence(), 20261215000000u);
      break;
    }
    EXPECT_NE(told.find("back as they were before it"), std::string::npos) << told;
    ASSERT_EQ(comparable(Snapshot()), before);
    // The number is back too: the same package can be applied again.
    EXPECT_EQ(LastAppliedSequence(), 0u);
  }
  EXPECT_NE(test::TodaysLog().find("an update was cut short"), std::string::npos);
}

// A backup folder without a journal: empty, it is dropped; with copies (an
// older build kept them when it could not put them back), nothing says where
// they belong, so they stay for the user under another name, and updates
// are not held up by them.
TEST_F(ImportPackageTest, BackupFolderWithoutAJournal) {
  std::filesystem::create_directories(Pf(".update-backup-empty1"));
  WriteFile(Pf(".update-backup-old123/0"), "a copy of the old agreement\n");
  const std::string told = RestoreInterruptedUpdates();
  EXPECT_NE(told.find("kept in " + Pf(".update-kept-old123")), std::string::npos) << told;
  EXPECT_EQ(ReadFile(Pf(".update-kept-old123/0")), "a copy of the old agreement\n");
  EXPECT_FALSE(Exists(Pf(".update-backup-empty1")));
  EXPECT_EQ(PendingUpdateFolder(), "");
  EXPECT_EQ(RestoreInterruptedUpdates(), "");
}

TEST_F(ImportPackageTest, OfflinePackageThroughTheOpenDialog) {
  WriteFile(Pf("pkgsrc/regole_off/CFG/license.txt"), "offline agreement\n");
  const std::string pkg = SignedPackage("pkgoff.zip");
  ScriptedUi ui;
  ui.texts.push_back(pkg);
  test::RecordingImportHost host;
  ImportResult r = ImportUpdateFromDialog(host);
  EXPECT_EQ(r.outcome, ImportOutcome::Applied) << r.reason;
  ASSERT_FALSE(ui.shown.empty());
  EXPECT_EQ(ui.shown[0].what, "open");
  EXPECT_EQ(ui.shown[0].title, "Load update file");
  EXPECT_EQ(ReadFile(Pf("CFG/license.txt")), "offline agreement\n");
  EXPECT_FALSE(host.Called("reload"));  // no catalogue in this package
  EXPECT_FALSE(Exists(pkg));

  // Cancelled: nothing happens.
  test::RecordingImportHost idle;
  EXPECT_EQ(ImportUpdateFromDialog(idle).outcome, ImportOutcome::Nothing);
  EXPECT_TRUE(idle.calls.empty());
}

TEST_F(ImportPackageTest, TextAnswers) {
  WriteFile(Pf("CFG/ISO.ini"), "[NotISO]\n");
  WriteFile(Pf("regole.zip"),
            "velnoshowmessage Hello@CRLFworld\r\n"
            "VELNOSHOWMESSAGE Loud\n"
            "velnoreportedit note@crlfline\n"
            "velnostatusbar on the bar velnoerrore oops\n"
            "nessun aggiornamento\n"
            "just text\n");
  ScriptedUi ui;
  test::RecordingImportHost host;
  EXPECT_EQ(ImportUpdate(host, Pf("regole.zip")).outcome, ImportOutcome::Text);
  std::vector<std::string> boxes;
  for (const auto& s : ui.shown) boxes.push_back(s.text);
  // A capitalised keyword is detected but stays in the text; a line with two
  // keywords acts on both.
  EXPECT_EQ(boxes, (std::vector<std::string>{" Hello\nworld", "VELNOSHOWMESSAGE Loud", "velnostatusbar on the bar  oops"}));
  EXPECT_EQ(host.report, (std::vector<std::string>{"", " note\nline"}));
  EXPECT_TRUE(host.Called("panel1: on the bar  oops"));
  EXPECT_EQ(host.status, "no update available");
  EXPECT_FALSE(Exists(Pf("regole.zip")));
  EXPECT_FALSE(Exists(Pf("CFG/ISO.ini")));
  EXPECT_NE(test::TodaysLog().find("server message: just text"), std::string::npos);
}

TEST_F(ImportPackageTest, DamagedZipIsNoTextAndMissingAnswerOnlyRunsTheEnd) {
  // Begins like a zip, fails the test: refused, never shown as messages.
  WriteFile(Pf("regole.zip"), std::string("PK\x03\x04", 4) + "velnoshowmessage gotcha\n");
  WriteFile(Pf("CFG/ISO.ini"), "[NotISO]\n");
  ScriptedUi ui;
  test::RecordingImportHost host;
  EXPECT_EQ(ImportUpdate(host, Pf("regole.zip")).outcome, ImportOutcome::Refused);
  EXPECT_TRUE(ui.shown.empty());
  EXPECT_TRUE(Exists(Pf("CFG/ISO.ini")));
  EXPECT_FALSE(Exists(Pf("regole.zip")));

  test::RecordingImportHost end;
  WriteFile(Pf("CFG/ForceUpdate.txt"), "");
  EXPECT_EQ(ImportUpdate(end, Pf("regole.zip")).outcome, ImportOutcome::Nothing);
  EXPECT_EQ(end.calls, std::vector<std::string>{"filters"});
  EXPECT_FALSE(Exists(Pf("CFG/ForceUpdate.txt")));
}

TEST(ManifestTest, LinesAndPaths) {
  Manifest m;
  const std::string d(64, 'a');
  EXPECT_TRUE(ParseManifest(d + "  a/b.txt\n" + d + " *c\n\n", m));
  EXPECT_EQ(m.size(), 2u);
  for (const std::string& bad : std::vector<std::string>{d + "  a\n" + d + "  a\n", d + " a\n", "xyz  a\n", d + "  ../a\n", d + "  /a\n",
                                d + "  a//b\n", d + "  a\\b\n"}) {
    EXPECT_FALSE(ParseManifest(bad, m)) << bad;
    EXPECT_TRUE(m.empty());
  }
  // The sequence line: once, a plain number from 1.
  uint64_t seq = 7;
  EXPECT_TRUE(ParseManifest(d + "  a\n", m, nullptr, &seq));
  EXPECT_EQ(seq, 0u);
  EXPECT_TRUE(ParseManifest("# sequence 20261215054000\r\n" + d + "  a\n", m, nullptr, &seq));
  EXPECT_EQ(seq, 20261215054000u);
  for (const char* bad : {"# sequence 0\n", "# sequence -1\n", "# sequence $ff\n", "# sequence 1x\n",
                          "# sequence 99999999999999999999\n", "# sequence 1\n# sequence 2\n", "# note\n"})
    EXPECT_FALSE(ParseManifest(bad + d + "  a\n", m, nullptr, &seq)) << bad;
  EXPECT_TRUE(IsSafeMemberPath("regole_x/CFG/ZAM_AVR.xml"));
  for (const char* bad : {"", ".", "a/./b", "a/../b", "..", "/x", "x/", "a\\b", "a\nb"})
    EXPECT_FALSE(IsSafeMemberPath(bad)) << bad;
}

}  // namespace
}  // namespace velno
