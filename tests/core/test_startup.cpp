// The start-up sequence, the path check and the exit clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fs_identity.h"
#include "core/cipherfile.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/ini.h"
#include "core/job_folder.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/startup.h"
#include "test_support.h"

namespace velno {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ProgramExit;
using test::ReadFile;
using test::ScriptedUi;
using test::WriteFile;

// Records what the start-up asks of the window.
class FakeHost : public StartupHost {
 public:
  bool agree = true;
  std::vector<std::string> calls;
  SettingsState applied;
  bool ShowAgreement() override {
    calls.push_back("agreement");
    return agree;
  }
  void ApplySettings(const SettingsState& s) override {
    calls.push_back("settings");
    applied = s;
    if (on_settings) on_settings();
  }
  std::function<void()> on_settings;  // what happens once the start's check is behind it
  void DisableWindowsTab() override { calls.push_back("windows"); }
  void HideUnavailableMenuItems() override { calls.push_back("hide"); }
  void SetDownloadControlsIdle(bool empty) override { calls.push_back(empty ? "downloads-empty" : "downloads"); }
  void ShowFirstPage() override { calls.push_back("page"); }
  void LoadHint() override { calls.push_back("hint"); }
  void SetUefiManager(UefiManager m) override {
    calls.push_back(m == UefiManager::Grub2 ? "uefi-grub" : m == UefiManager::Refind ? "uefi-refind" : "uefi-clover");
  }
};

// A complete program folder, the current folder while the test runs.
class StartupTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    pf_ = dir_.path();
    for (const char* f : {"VELNO_1", "7z", "7z.so", "CFG/license.txt", "CFG/ZAM_AVR.xml", "CFG/ZAM_LNX.xml",
                          "CFG/ZAM_UTI.xml", "CFG/ZAM_WIN.xml"})
      WriteFile(Pf(f), "x\n");
    saved_cwd_ = fs::current_path();
    fs::current_path(pf_);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    ProgramFolderTest::TearDown();
  }
  // Runs the start-up; the exit code when it ended the program, else -1.
  int Run() {
    try {
      RunStartup(host_, NullServices(), pf_);
      return -1;
    } catch (const ProgramExit& e) {
      return e.code;
    }
  }
  std::string CriticalLog() const {
    return ReadFile(Pf("log/critical_log_" + FormatLocalTime(Now(), "%Y-%m-%d") + ".log"));
  }
  std::string pf_;
  fs::path saved_cwd_;
  FakeHost host_;
  ScriptedUi ui_;
};

TEST_F(StartupTest, FirstStartWithAgreementLoadsEverythingInOrder) {
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"agreement", "settings", "windows", "hide", "downloads-empty",
                                                    "page", "hint", "uefi-grub"}));
  EXPECT_TRUE(host_.applied.Created);
  EXPECT_TRUE(Exists(Pf("CFG/VELNO.ini")));
  for (const char* folder : {"tools", "Temp", "languages", "ISO"}) EXPECT_TRUE(fs::is_directory(Pf(folder))) << folder;
  EXPECT_EQ(VersionText, "4.0.0");
  EXPECT_EQ(ProgramBuild, 19);
  EXPECT_FALSE(DataKey.empty());
  std::string log = test::TodaysLog();
  for (const char* line : {"Start VELNO in ", "VELNO Version 4.0.0", "GetCurrentPath=", "Load configuration",
                           "VELNO have been configured", "The Temp folder is ", "Load Section Files...",
                           "Load Useful Softwares", "Load Downloads", "Extra Files loaded", "Run!"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_TRUE(ui_.shown.empty());
}

// The temporary folder that a job ended by a kill left, with what it had
// unpacked, goes at the next start.
TEST_F(StartupTest, AFolderThatAKilledJobLeftGoesAtTheStart) {
  const std::string temp = Pf("systemtemp");
  WriteFile(temp + "/velno-job-Ab12Cd/velno-hybrid-Ef34Gh/inner.iso", "unpacked");
  fs::permissions(temp + "/velno-job-Ab12Cd", fs::perms::owner_all);
  test::EnvVar tmpdir("TMPDIR", temp.c_str());
  {  // as the job recorded it when it made it
    const std::string saved = ProgramFolder;
    ProgramFolder = pf_;
    const HeldFolder in = HeldFolder::Walk(temp);
    ASSERT_TRUE(RecordOwnFolder(kJobFolderPrefix, in.Sub("velno-job-Ab12Cd"), in));
    ProgramFolder = saved;
  }
  EXPECT_EQ(Run(), -1);
  EXPECT_FALSE(Exists(temp + "/velno-job-Ab12Cd"));
}

// The folders beside the user's images in which jobs unpacked, as the
// record names them: nobody's image folder holding the unpack folder a job
// that the program's end cut short left (root's, 0700, unlocked), a running
// job's (locked) and nobody's own of that name; an image folder that became
// nobody's link to root's folder Q (0755) holding root's folder of that name;
// a folder that is gone. The start removes only the ended job's; Q is never
// entered (nobody may not write there). A line goes once nothing of the
// program's own is left in its folder or the folder is gone.
TEST_F(StartupTest, AnUnpackFolderThatAnEndedJobLeftGoesAtTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  fs::permissions(pf_, fs::perms(0755));
  const std::string images = Pf("images"), linked = Pf("user/linked"), q = Pf("q"), gone = Pf("gone");
  auto own = [](const std::string& folder, uid_t uid) {
    WriteFile(folder + "/inner.iso", "unpacked");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
  };
  const std::string killed = images + "/" + kUnpackFolderPrefix + "Killed";
  const std::string running = images + "/" + kUnpackFolderPrefix + "Runnin";
  const std::string others = images + "/" + kUnpackFolderPrefix + "Others";
  const std::string roots = q + "/" + kUnpackFolderPrefix + "Rootkp";
  own(killed, 0);
  own(running, 0);
  own(others, 65534);
  own(roots, 0);
  fs::create_directories(Pf("user"));
  for (const std::string& p : {images, Pf("user")}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(q, linked);
  ASSERT_EQ(::lchown(linked.c_str(), 65534, 65534), 0);
  const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ProgramFolder = pf_;
  {  // the program's own, as the jobs recorded them when they made them
    const HeldFolder in = HeldFolder::Walk(images);
    for (const std::string& made : {killed, running})
      ASSERT_TRUE(RecordOwnFolder(kUnpackFolderPrefix, in.Sub(fs::path(made).filename()), in));
  }
  for (const std::string& folder : {images, linked, gone, images + "/"}) ASSERT_TRUE(RecordUnpackFolderPlace(folder));
  ASSERT_EQ(RecordedUnpackFolderPlaces(), (std::vector<std::string>{images, linked, gone}));

  EXPECT_EQ(Run(), -1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
  EXPECT_EQ(ReadFile(running + "/inner.iso"), "unpacked");
  EXPECT_EQ(ReadFile(others + "/inner.iso"), "unpacked");
  EXPECT_EQ(ReadFile(roots + "/inner.iso"), "unpacked");
  EXPECT_EQ(RecordedUnpackFolderPlaces(), (std::vector<std::string>{images, linked}));
  EXPECT_NE(test::TodaysLog().find("Removed 1 unpack folders that ended jobs left"), std::string::npos);
  EXPECT_NE(test::TodaysLog().find("Unpack folders not looked for in " + linked + ": it is a link to " + q),
            std::string::npos)
      << test::TodaysLog();

  // The running job ends: its folder goes at the next start, and with it the line.
  ::close(lock);
  EXPECT_EQ(Run(), -1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(running)));
  EXPECT_EQ(ReadFile(others + "/inner.iso"), "unpacked");
  EXPECT_EQ(ReadFile(roots + "/inner.iso"), "unpacked");
  EXPECT_EQ(RecordedUnpackFolderPlaces(), (std::vector<std::string>{linked}));
}

// Running as root, a program folder that another account can change is said
// at the start (which folder, why, what to do) in a box and on standard
// error (never in its own logs), and
// root's jobs are refused with that reason; the start goes on. The folder of
// the account that started the program (SUDO_UID), writable by it alone, is
// fine.
TEST_F(StartupTest, AProgramFolderAnotherAccountCanChangeIsSaidAndRefusesRootJobs) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check is made for root only";
  test::EnvVar sudo("SUDO_UID", nullptr), pkexec("PKEXEC_UID", nullptr);
  struct Reset {
    ~Reset() {
      SetProgramFolderProblem(std::nullopt);
      SetStartingUserForTests(std::nullopt);
      NoteProgramFolderOwner(std::nullopt);
    }
  } reset;
  const std::string todo = ".\n\nMake it yours or root's and writable only by its owner: ";
  const std::string then = "\nUntil then VELNO runs no job as root.";
  const std::string owned = pf_ + " can be changed by an account other than root and you: it belongs to nobody (uid "
                            "65534)" + todo + "chown root " + pf_ + then;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    const char* sudo_uid;
    std::string text;  // of the start's box, "" for none
  };
  const Case cases[] = {
      {"writable by every account", 0777, 0, nullptr,
       pf_ + " can be changed by an account other than root and you: every account may write to it" + todo +
           "chmod go-w " + pf_ + then},
      {"root's, writable by root alone", 0755, 0, nullptr, ""},
      {"the starter's, writable by him alone", 0755, 65534, "65534", ""},
      {"another account's", 0755, 65534, "1000", owned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(pf_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(pf_.c_str(), c.mode), 0);
    sudo.Set(c.sudo_uid);
    SetStartingUserForTests(c.sudo_uid ? std::optional<uid_t>(std::stoul(c.sudo_uid)) : std::nullopt);
    ui_.shown.clear();
    EXPECT_EQ(Run(), -1);
    if (c.text.empty()) {
      EXPECT_TRUE(ui_.shown.empty()) << ui_.shown.front().text;
      EXPECT_TRUE(RootJobMayStart("Create USB"));
      continue;
    }
    ASSERT_FALSE(ui_.shown.empty());
    EXPECT_EQ(ui_.shown[0].title, "Attention please!");
    EXPECT_EQ(ui_.shown[0].text, c.text);
    // Nothing is written into the folder the check refused: the lines go to
    // standard error.
    EXPECT_EQ(test::TodaysLog().find("Attention please!"), std::string::npos) << test::TodaysLog();
    EXPECT_EQ(CriticalLog().find("Attention please!"), std::string::npos) << CriticalLog();
    ui_.shown.clear();
    EXPECT_FALSE(RootJobMayStart("Create USB"));
    ASSERT_EQ(ui_.shown.size(), 1u);
    EXPECT_EQ(ui_.shown[0].text, "Create USB is not started.\n\n" + c.text);
  }
}

// The program folder's logs where another account laid his links to root's
// files: log/ of a program folder the start's check refuses (nobody's own;
// root's inside a folder nobody's group may write) holds nobody's links to
// root's 0600 files in root's 0700 folder, and CFG/VELNO.ini is his link to
// another. A start as root writes none of them, and makes nothing in the
// folder. In a program folder the check passes (the starter's own), a link
// laid at the day's log after the check is not written through either.
TEST_F(StartupTest, RootWritesNoLogThroughALinkInTheProgramFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay links as another account";
  test::EnvVar sudo("SUDO_UID", nullptr), pkexec("PKEXEC_UID", nullptr);
  struct Reset {
    ~Reset() {
      SetProgramFolderProblem(std::nullopt);
      SetStartingUserForTests(std::nullopt);
      NoteProgramFolderOwner(std::nullopt);
    }
  } reset;
  constexpr uid_t kNobody = 65534;
  test::TempDir roots;  // root's 0700 folder with root's files
  ASSERT_EQ(::chmod(roots.path().c_str(), 0700), 0);
  const std::string day = FormatLocalTime(Now(), "%Y-%m-%d");
  const std::vector<std::string> files = {"log", "critical", "spec", "settings"};
  for (const std::string& f : files) {
    WriteFile(roots.path() + "/" + f, "root's " + f + "\n");
    ASSERT_EQ(::chmod((roots.path() + "/" + f).c_str(), 0600), 0);
  }
  auto link = [&](const std::string& target, const std::string& at) {
    fs::remove(at);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0) << at;
  };
  // A program folder as the start wants it, whose log/ holds nobody's links.
  auto lay = [&](const std::string& pf) {
    for (const char* f : {"VELNO_1", "7z", "7z.so", "CFG/license.txt", "CFG/ZAM_AVR.xml", "CFG/ZAM_LNX.xml",
                          "CFG/ZAM_UTI.xml", "CFG/ZAM_WIN.xml"})
      WriteFile(pf + "/" + f, "x\n");
    fs::create_directories(pf + "/log");
    link(roots.path() + "/log", pf + "/log/log_" + day + ".log");
    link(roots.path() + "/critical", pf + "/log/critical_log_" + day + ".log");
    link(roots.path() + "/spec", pf + "/log/log_spec_" + day + ".log");
    link(roots.path() + "/settings", pf + "/CFG/VELNO.ini");
  };
  // Every entry below pf with its owner and size.
  auto snapshot = [](const std::string& pf) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(pf)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[e.path().string()] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_size);
    }
    return out;
  };
  auto roots_unchanged = [&] {
    for (const std::string& f : files) {
      EXPECT_EQ(ReadFile(roots.path() + "/" + f), "root's " + f + "\n") << f;
      struct stat st {};
      EXPECT_EQ(::stat((roots.path() + "/" + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
  };
  auto start = [&](const std::string& pf) {
    fs::current_path(pf);
    try {
      RunStartup(host_, NullServices(), pf);
    } catch (const ProgramExit&) {
    }
    fs::current_path(pf_);
  };

  // Refused: nobody's own program folder, and root's inside a folder whose
  // group (nobody's) may write.
  const std::string his = Pf("his/velno");
  lay(his);
  for (const auto& e : fs::recursive_directory_iterator(Pf("his")))
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::lchown(Pf("his").c_str(), kNobody, kNobody), 0);
  const std::string grouped = Pf("group/velno");
  lay(grouped);
  ASSERT_EQ(::chown(Pf("group").c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(Pf("group").c_str(), 0775), 0);
  for (const std::string& pf : {his, grouped}) {
    SCOPED_TRACE(pf);
    const auto before = snapshot(pf);
    ui_.shown.clear();
    start(pf);
    ASSERT_FALSE(ui_.shown.empty());
    EXPECT_NE(ui_.shown[0].text.find("Until then VELNO runs no job as root."), std::string::npos)
        << ui_.shown[0].text;
    EXPECT_FALSE(RootJobMayStart("Create USB"));
    roots_unchanged();
    EXPECT_EQ(snapshot(pf), before) << "nothing of root's made or changed in the refused folder";
  }

  // Passing: the starter's own folder; nobody lays his link once the check
  // is behind the start.
  sudo.Set("65534");
  SetStartingUserForTests(kNobody);
  fs::remove(his + "/log/log_" + day + ".log");
  host_.on_settings = [&] { link(roots.path() + "/log", his + "/log/log_" + day + ".log"); };
  ui_.shown.clear();
  start(his);
  host_.on_settings = nullptr;
  EXPECT_TRUE(ui_.shown.empty()) << ui_.shown.front().text;
  EXPECT_TRUE(RootJobMayStart("Create USB"));
  roots_unchanged();
  EXPECT_TRUE(fs::is_symlink(his + "/log/log_" + day + ".log"));
  ProgramFolder = pf_;
}

// A folder of the program that another account's link names, to root's
// folder that he may not write into: the start's box and both logs give the
// link rule's reason and what to do. A system temporary folder (TMPDIR) that
// the rule refuses is named in the log with why.
TEST_F(StartupTest, AFolderTheLinkRuleRefusesIsSaidWithTheRulesReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay a link as another account";
  ASSERT_EQ(::chmod(pf_.c_str(), 0755), 0);
  const std::string root_folder = Pf("rootonly");
  fs::create_directories(root_folder);
  fs::create_directory_symlink(root_folder, Pf("Temp"));
  ASSERT_EQ(::lchown(Pf("Temp").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(root_folder, Pf("tmpdir"));
  ASSERT_EQ(::lchown(Pf("tmpdir").c_str(), 65534, 65534), 0);
  test::EnvVar tmpdir("TMPDIR", Pf("tmpdir").c_str());
  EXPECT_EQ(Run(), -1);
  ASSERT_FALSE(ui_.shown.empty());
  EXPECT_EQ(ui_.shown[0].title, "Attention please!");
  const std::string& text = ui_.shown[0].text;
  const std::string refused = Pf("Temp") + " is refused: it is a link to " + root_folder;
  EXPECT_EQ(text.rfind(refused, 0), 0u) << text;
  EXPECT_EQ(text.find(Msg("rsnotwritable")), std::string::npos) << text;
  const std::string todo = ".\n\nChoose the folder itself, not the link.";
  ASSERT_GT(text.size(), todo.size());
  EXPECT_EQ(text.substr(text.size() - todo.size()), todo);
  EXPECT_NE(test::TodaysLog().find(" - Attention please! " + text), std::string::npos) << test::TodaysLog();
  EXPECT_NE(CriticalLog().find(" - Attention please! " + text), std::string::npos) << CriticalLog();
  EXPECT_NE(test::TodaysLog().find("The system's temporary folder " + Pf("tmpdir") + " is refused: it is a link to " +
                                   root_folder),
            std::string::npos)
      << test::TodaysLog();
  EXPECT_TRUE(fs::is_empty(root_folder));
}

TEST_F(StartupTest, RefusedAgreementEndsWithZeroAndWritesNoSettings) {
  host_.agree = false;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(host_.calls, std::vector<std::string>{"agreement"});
  EXPECT_FALSE(Exists(Pf("CFG/VELNO.ini")));
}

TEST_F(StartupTest, ExistingSettingsSkipTheAgreement) {
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nUEFI=CLOVER\n");
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(host_.calls.front(), "settings");
  EXPECT_EQ(host_.calls.back(), "uefi-clover");
}

TEST_F(StartupTest, FatalChecksShowTheirMessageAndEndWithZero) {
  const std::string unreadable = Msg("rsnotreadable");
  test::TempDir other;  // a current folder without CFG
  struct Case {
    const char* what;
    std::function<void()> make;  // makes the fault
    std::function<void()> undo;  // and takes it back
    std::string title;           // of the one box
    std::string text;            // of the box, whole
    std::string log;             // a line in the daily log ("" none)
    std::string critical;        // a line in the critical log ("" none)
  };
  auto taken = [&](const char* rel) { return [this, rel] { fs::remove(Pf(rel)); }; };
  auto back = [&](const char* rel) { return [this, rel] { WriteFile(Pf(rel), "x\n"); }; };
  const Case cases[] = {
      {"VELNO_1", taken("VELNO_1"), back("VELNO_1"), "", "File VELNO_1 not found", "VELNO_1 not found in " + pf_ + "/VELNO_1",
       ""},
      {"7z", taken("7z"), back("7z"), "", "7zip not found", "", ""},
      {"7z.so", taken("7z.so"), back("7z.so"), "", "7zip not found", "", ""},
      {"license", taken("CFG/license.txt"), back("CFG/license.txt"), "", "File license not found", "", ""},
      // An unreadable catalogue names the group.
      {"catalogue", taken("CFG/ZAM_UTI.xml"), back("CFG/ZAM_UTI.xml"), "Critical Error!",
       pf_ + "/CFG/*ZAM Files " + unreadable, "",
       // The message's own line breaks stay line breaks in the log.
       " - Critical Error! " + pf_ + "/CFG/*ZAM Files is not readable!\n\nThis problem might be due to read only "
       "attributes, Antivirus or firewall settings!\n"},
      // A catalogue that did not decipher was moved to .bak last time: the
      // next start names that copy.
      {"catalogue kept as .bak", [&] { fs::rename(Pf("CFG/ZAM_UTI.xml"), Pf("CFG/ZAM_UTI.bak")); },
       [&] { fs::rename(Pf("CFG/ZAM_UTI.bak"), Pf("CFG/ZAM_UTI.xml")); }, "Critical Error!",
       pf_ + "/CFG/ZAM_UTI.xml " + unreadable + " (its damaged copy is " + pf_ + "/CFG/ZAM_UTI.bak)", "", ""},
      // A settings file that exists but cannot be written (a folder).
      {"settings not writable", [&] { fs::create_directories(Pf("CFG/VELNO.ini")); },
       [&] { fs::remove(Pf("CFG/VELNO.ini")); }, "Critical Error!", pf_ + "/CFG/VELNO.ini " + Msg("rsnotwritable"), "",
       "Critical Error! " + pf_ + "/CFG/VELNO.ini is not writable!"},
      // The settings and the catalogues are looked for in the current folder.
      {"current folder", [&] { fs::current_path(other.path()); }, [&] { fs::current_path(pf_); }, "Critical Error!",
       other.path() + "/CFG/*ZAM Files " + unreadable, "", ""},
  };
  // Each row's fault is taken back when the row ends, however it ends: an
  // ASSERT ends its row alone, and the next row starts from a whole program
  // folder.
  struct Undo {
    const std::function<void()>& undo;
    ~Undo() { undo(); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const Undo undo{c.undo};
    [&] {
      ui_.shown.clear();
      host_.calls.clear();
      EXPECT_EQ(Run(), 0);
      ASSERT_EQ(ui_.shown.size(), 1u);
      EXPECT_EQ(ui_.shown[0].title, c.title);
      EXPECT_EQ(ui_.shown[0].text, c.text);
      EXPECT_TRUE(host_.calls.empty());
      EXPECT_FALSE(fs::is_regular_file(Pf("CFG/VELNO.ini")));
      if (!c.log.empty()) {
        EXPECT_NE(test::TodaysLog().find(c.log), std::string::npos) << test::TodaysLog();
      }
      if (!c.critical.empty()) {
        EXPECT_NE(CriticalLog().find(c.critical), std::string::npos) << CriticalLog();
      }
    }();
  }
}

// A read that fails during the start-up (a folder in a file's place) ends
// the program in the fatal form, naming the file; any other fault shows its
// own text. Never an abort.
TEST_F(StartupTest, AFaultOfTheStartUpEndsInTheFatalForm) {
  fs::create_directories(Pf("CFG/ZAM_DER.xml"));
  fs::create_directories(Pf("CFG/extra.ini"));
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\n");
  fs::resize_file(Pf("CFG/VELNO.ini"), 200u << 20);
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string text;  // of the box
    std::string log;   // in both logs
  };
  const std::string unreadable = Msg("rsnotreadable");
  const Case cases[] = {
      {"data file", [&] { ReadCipheredFile(Pf("CFG/ZAM_DER.xml")); }, Pf("CFG/ZAM_DER.xml") + " " + unreadable,
       "Critical Error! " + Pf("CFG/ZAM_DER.xml") + " is not readable!"},
      {"settings file", [&] { IniFile ini(Pf("CFG/extra.ini")); }, Pf("CFG/extra.ini") + " " + unreadable,
       "Critical Error! " + Pf("CFG/extra.ini") + " is not readable!"},
      // 200 MB where a few lines belong: refused unread, never parsed.
      {"settings file far too large", [&] { IniFile ini(Pf("CFG/VELNO.ini")); }, Pf("CFG/VELNO.ini") + " " + unreadable,
       "Critical Error! " + Pf("CFG/VELNO.ini") + " is not readable!"},
      {"other fault", [] { throw std::runtime_error("no memory left"); }, "no memory left",
       "Critical Error! no memory left"},
      {"not even an exception", [] { throw 7; }, "unknown fault", "Critical Error! unknown fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_.shown.clear();
    try {
      try {
        c.fault();
        FAIL() << "no fault";
      } catch (...) {
        EndStartupOnFault(std::current_exception());
      }
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.code, 0);
    }
    ASSERT_EQ(ui_.shown.size(), 1u);
    EXPECT_EQ(ui_.shown[0].title, "Critical Error!");
    EXPECT_EQ(ui_.shown[0].text, c.text);
    EXPECT_NE(CriticalLog().find(c.log), std::string::npos) << CriticalLog();
    EXPECT_NE(test::TodaysLog().find(c.log), std::string::npos);
  }
  // The log names the system's reason as well.
  EXPECT_NE(CriticalLog().find("(Is a directory)"), std::string::npos) << CriticalLog();
  EXPECT_NE(CriticalLog().find(Pf("CFG/VELNO.ini") + " is not readable!"), std::string::npos) << CriticalLog();
  EXPECT_NE(CriticalLog().find("File too large"), std::string::npos) << CriticalLog();
}

// The agreement's text is read without waiting and within a limit: whatever
// stands in its place, the window gets either the text or the line that names
// the file and why, also in both logs.
TEST_F(StartupTest, TheAgreementTextIsReadBoundedAndWithoutWaiting) {
  const std::string path = Pf("CFG/license.txt");
  const std::string unreadable = path + " " + Msg("rsnotreadable");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string problem;  // "" when the text is read
  };
  const Case cases[] = {
      {"a named pipe no one writes", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       unreadable + " (not a regular file)"},
      {"a link to the standard input", [&] { fs::create_symlink("/dev/stdin", path); },
       unreadable + " (not a regular file)"},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", path); },
       unreadable + " (not a regular file)"},
      {"a folder", [&] { fs::create_directories(path); }, unreadable + " (Is a directory)"},
      {"more than 1 MiB", [&] { WriteFile(path, std::string((1u << 20) + 1, 'x')); },
       unreadable + " (File too large)"},
      {"the agreement", [&] { WriteFile(path, "Terms\n"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    c.make();
    std::string problem;
    const std::optional<std::string> text = ReadAgreementText(&problem);
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(text.has_value(), c.problem.empty());
    if (!c.problem.empty()) {
      EXPECT_NE(CriticalLog().find("Critical Error! " + c.problem), std::string::npos) << CriticalLog();
    } else {
      EXPECT_EQ(text.value_or(""), "Terms\n");
    }
  }
}

TEST_F(StartupTest, UnusableTempFolderIsResetForTheNextRun) {
  fs::create_directories(Pf("my temp"));
  WriteFile(Pf("CFG/VELNO.ini"), "[USB]\nTempFolder=" + Pf("my temp") + "\n");
  StartupResult r = RunStartup(host_, NullServices(), pf_);
  EXPECT_EQ(r.TempFolder, Pf("my temp"));  // this run keeps the old value
  EXPECT_EQ(ReadSettingString("USB", "TempFolder", ""), Pf("Temp"));
  ASSERT_EQ(ui_.shown.size(), 2u);
  EXPECT_EQ(ui_.shown[0].title, "ERROR!");
  EXPECT_NE(ui_.shown[0].text.find("--> Space <--"), std::string::npos);
  EXPECT_EQ(ui_.shown[1].text, "Solved!");
}

TEST_F(StartupTest, ProgramFolderWithABlankEndsTheProgram) {
  fs::create_directories(Pf("with blank"));
  EXPECT_EQ([&] {
    try {
      RunStartup(host_, NullServices(), Pf("with blank"));
      return -1;
    } catch (const ProgramExit& e) {
      return e.code;
    }
  }(), 0);
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].text.rfind("Path of VELNO\n\rSpecial characters not allowed!", 0), 0u);
}

class PathCheckTest : public test::ProgramFolderTest {
 protected:
  ScriptedUi ui_;
};

TEST_F(PathCheckTest, ReportsTheOffendingCharacter) {
  EXPECT_EQ(PathOffendingCharacter("/tmp/a(b"), "(");
  EXPECT_EQ(PathOffendingCharacter("/tmp/a(b c"), "Space");  // a blank anywhere wins
  EXPECT_EQ(PathOffendingCharacter("/tmp/\xc3\xa9t\xc3\xa9"), "\xc3");
  EXPECT_EQ(PathOffendingCharacter("C:\\VELNO/x-y_z.9:"), std::nullopt);

  fs::create_directories(Pf("a(b"));
  EXPECT_FALSE(CheckPathUsable(Pf("a(b"), "Temp Folder"));
  ASSERT_EQ(ui_.shown.size(), 1u);
  const std::string& text = ui_.shown[0].text;
  EXPECT_EQ(text, "Temp Folder\n\rSpecial characters not allowed!\n\r\n\r" + Pf("a(b") + "\n\r\n\r--> ( <--\n\r\n\r" +
                      Msg("rssolspeccharl"));
  const std::string line = "Check Temp Folder fail = " + Pf("a(b") + " (";
  EXPECT_NE(test::TodaysLog().find(line), std::string::npos);
  EXPECT_NE(ReadFile(Pf("log/critical_log_" + FormatLocalTime(Now(), "%Y-%m-%d") + ".log")).find(line),
            std::string::npos);
}

TEST_F(PathCheckTest, AMissingFolderIsNotWritable) {
  EXPECT_FALSE(CheckPathUsable(Pf("gone"), "ISO Directory"));
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].title, "Attention please!");
  EXPECT_EQ(ui_.shown[0].text, Pf("gone") + " " + Msg("rsnotwritable"));
  EXPECT_NE(test::TodaysLog().find("Attention please! " + Pf("gone") + " not Writable"), std::string::npos);
  EXPECT_TRUE(CheckPathUsable(dir_.path(), "ISO Directory"));
}

// The probe of a folder that another account's link names: the link leads to
// a folder of root's that the account may read but not write (0755), or not
// even enter (0700). The folder counts as not writable, and no probe file is
// ever made there: its change time stays as the test set it.
TEST_F(PathCheckTest, NoProbeFileIsMadeThroughAnotherAccountsLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::create_directories(Pf("user"));
  ASSERT_EQ(::chown(Pf("user").c_str(), 65534, 65534), 0);
  for (const fs::perms mode : {fs::perms(0755), fs::perms(0700)}) {
    const std::string root_folder = Pf("root" + std::to_string(static_cast<int>(mode)));
    fs::create_directories(root_folder);
    fs::permissions(root_folder, mode);
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root_folder.c_str(), long_ago, 0), 0);
    const std::string link = Pf("user/link");
    fs::remove(link);
    fs::create_directory_symlink(root_folder, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(IsFolderWritable(link)) << root_folder;
    struct stat st {};
    ASSERT_EQ(::stat(root_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << root_folder << ": a probe file was made and removed there";
    EXPECT_TRUE(fs::is_empty(root_folder));
  }
  // The account's own folder, and root's folder named without a link, are writable.
  EXPECT_TRUE(IsFolderWritable(Pf("user")));
  EXPECT_TRUE(IsFolderWritable(Pf("root448")));
  EXPECT_TRUE(fs::is_empty(Pf("root448")));
}

// Between the walk and the probe, the account swaps his folder for his link
// to root's folder R (0700): the probe is made in the folder walked, never
// again by its path, so R is never written (its change time stays as the
// test set it) and the folder counts as writable.
TEST_F(PathCheckTest, TheProbeIsMadeInTheFolderWalkedNotAtItsPathAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  fs::permissions(dir_.path(), fs::perms(0755));
  const std::string place = Pf("user/place"), root_folder = Pf("root");
  fs::create_directories(place);
  fs::create_directories(root_folder);
  fs::permissions(root_folder, fs::perms(0700));
  for (const std::string& p : {Pf("user"), place}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, root_folder.c_str(), long_ago, 0), 0);
  bool swapped = false;
  SetWritableProbeSeam([&](const std::string& folder) {
    if (folder != place) return;
    fs::rename(place, place + ".away");
    fs::create_directory_symlink(root_folder, place);
    swapped = ::lchown(place.c_str(), 65534, 65534) == 0;
  });
  const bool writable = IsFolderWritable(place);
  SetWritableProbeSeam(nullptr);
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(writable);
  struct stat st {};
  ASSERT_EQ(::stat(root_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "a probe file was made and removed in root's folder";
  EXPECT_TRUE(fs::is_empty(root_folder));
  EXPECT_TRUE(fs::is_empty(place + ".away"));
}

TEST(UefiChoice, MatchesTheStoredValueExactly) {
  EXPECT_EQ(UefiMenuChoice(""), UefiManager::Grub2);
  EXPECT_EQ(UefiMenuChoice("GRUB2"), UefiManager::Grub2);
  EXPECT_EQ(UefiMenuChoice("REFIND"), UefiManager::Refind);
  EXPECT_EQ(UefiMenuChoice("CLOVER"), UefiManager::Clover);
  EXPECT_EQ(UefiMenuChoice("clover"), std::nullopt);
}

class ExitTest : public test::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    for (const auto& f : HandOverFiles()) WriteFile(Pf(f), "x");
    for (const char* f : {"CFG/charger.xml", "CFG/VELNO.ini", "regole.zip", "CFG/d_list.xml"}) WriteFile(Pf(f), "x");
  }
  ScriptedUi ui_;
};

TEST_F(ExitTest, ExitRemovesExactlyTheHandOverFiles) {
  ui_.answers.push_back(MsgAnswer::Yes);
  EXPECT_TRUE(ExitCommand(NullServices()));
  ASSERT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.shown[0].title, "Exit");
  EXPECT_EQ(ui_.shown[0].text, "Exit from VELNO?");
  for (const auto& f : HandOverFiles()) EXPECT_FALSE(Exists(Pf(f))) << f;
  for (const char* f : {"CFG/charger.xml", "CFG/VELNO.ini", "regole.zip", "CFG/d_list.xml"})
    EXPECT_TRUE(Exists(Pf(f))) << f;
  EXPECT_NE(test::TodaysLog().find("Closing VELNO 1"), std::string::npos);
}

TEST_F(ExitTest, AnsweringNoChangesNothing) {
  ui_.answers.push_back(MsgAnswer::No);
  EXPECT_FALSE(ExitCommand(NullServices()));
  for (const auto& f : HandOverFiles()) EXPECT_TRUE(Exists(Pf(f))) << f;
}

TEST_F(ExitTest, ClosingTheWindowLogsButRemovesNothing) {
  ui_.answers.push_back(MsgAnswer::Yes);
  EXPECT_TRUE(CloseWindowRequested(NullServices()));
  for (const auto& f : HandOverFiles()) EXPECT_TRUE(Exists(Pf(f))) << f;
  std::string log = test::TodaysLog();
  size_t at = log.find("Closing VELNO\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find(std::string(41, '=') + "\n", at), std::string::npos);
}

}  // namespace
}  // namespace velno
