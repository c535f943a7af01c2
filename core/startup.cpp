#include "core/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/file_error.h"
#include "core/fs_identity.h"
#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/ini.h"
#include "core/job_folder.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/program_folder_check.h"
#include "core/regular_file.h"
#include "core/settings_keys.h"
#include "core/ui_port.h"
#include "core/version.h"

namespace velno {

namespace {

void LogBoth(const LogLine& line) {
  TryWriteLog(line);
  try {
    WriteCriticalLog(line);
  } catch (...) {
  }
}
void LogBoth(LogWords words, std::initializer_list<LogValue> values = {}) { LogBoth(LogLine(words, values)); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Terminate never returns; the compiler cannot see that through the Ui port's
// virtual call, so the end is made explicit.
[[noreturn]] void EndProgram() {
  CurrentUi().Terminate(0);
  std::abort();
}

// What the user reads of a folder that the link rule refused: the rule's
// reason and what to do.
LogLine FolderRefusedText(const std::string& folder, const std::string& refusal) {
  return LogLine(GuardedWords("rsfolderrefused", "%s %s",
                              "%s is refused: %s.\n\nChoose the folder itself, not the link."),
                 {folder, refusal});
}

// The report of a folder that the link rule refused, in both logs and a box.
void ReportRefused(const std::string& folder, const std::string& refusal) {
  const std::string& attention = Msg("rsattentionplease");
  const LogLine text = FolderRefusedText(folder, refusal);
  LogBoth(LogLine("%s ", {MsgWords("rsattentionplease")}) + text);
  ShowError(attention, text.text());
}

// The non-fatal report of a folder that is not writable: the link rule's
// reason where it refused the folder, else the plain sentence.
void ReportNotWritable(const std::string& folder, const std::string& refusal) {
  if (!refusal.empty()) return ReportRefused(folder, refusal);
  const std::string& attention = Msg("rsattentionplease");
  LogBoth("%s %s %s", {attention, folder, MsgWords("rsnotwritable")});
  ShowError(attention, folder + " " + Msg("rsnotwritable"));
}

// The folder checks of the start that say why: not writable, or refused by
// the link rule.
void CheckWritable(const std::string& folder) {
  std::string refusal;
  if (!IsFolderWritable(folder, &refusal)) ReportNotWritable(folder, refusal);
}

std::string CurrentDirectory() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  return cwd;
}

std::function<void(const std::string&)> g_writable_probe_seam;

}  // namespace

void SetWritableProbeSeam(std::function<void(const std::string&)> seam) { g_writable_probe_seam = std::move(seam); }

bool IsFolderWritable(const std::string& folder) { return IsFolderWritable(folder, nullptr); }

bool IsFolderWritable(const std::string& folder, std::string* refusal) {
  if (refusal) refusal->clear();
  if (folder.empty()) return false;
  // The folder is walked once by the link rule for a folder written into, and
  // the test file made and removed through what the walk held. The walk
  // tells a refusal of the rule (EACCES) from a folder that is not there
  // (ENOENT) or is no folder (ENOTDIR).
  std::string why;
  const HeldFolder held = HeldFolder::WalkToWrite(folder, &why);
  if (!held) {
    if (errno == EACCES && refusal) *refusal = why;
    return false;
  }
  if (g_writable_probe_seam) g_writable_probe_seam(folder);
  std::string name;
  const int fd = held.CreateTemp(".velno-write-test-", &name);
  if (fd < 0) return false;
  bool ok = ::write(fd, "x", 1) == 1;
  ok = (::close(fd) == 0) && ok;
  held.Remove(name);
  return ok;
}

bool IsFileReadable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool IsFileWritable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> PathOffendingCharacter(const std::string& path) {
  for (unsigned char c : path) {
    bool ok = c == '-' || c == '.' || c == '/' || (c >= '0' && c <= '9') || c == ':' || (c >= 'A' && c <= 'Z') ||
              c == '\\' || c == '_' || (c >= 'a' && c <= 'z');
    if (ok) continue;
    if (path.find(' ') != std::string::npos) return std::string("Space");
    return std::string(1, static_cast<char>(c));
  }
  return std::nullopt;
}

bool CheckPathUsable(const std::string& path, const std::string& what) {
  TryWriteLog("%s", {kHyphens41});
  TryWriteLog("Il controllo= %s", {what});
  TryWriteLog("il path da controllare= %s", {path});
  if (auto bad = PathOffendingCharacter(path)) {
    std::string solution;
    if (*bad == "Space") {
      solution = Msg("rssolspecchar");
    } else {
      solution = Msg("rssolspeccharl");
      LogBoth("Check %s fail = %s %s", {what, path, *bad});
    }
    const std::string lfcr = "\n\r";
    std::string text = what + lfcr + Msg("rsspecialcharacters") + lfcr + lfcr + path + lfcr + lfcr + "--> " + *bad +
                       " <--" + lfcr + lfcr + solution;
    ShowError("ERROR!", text);
    return false;
  }
  std::string refusal;
  if (IsFolderWritable(path, &refusal)) {
    TryWriteLog("%s is Writable", {path});
    TryWriteLog("%s --> OK", {path});
    TryWriteLog("%s", {kHyphens41});
    return true;
  }
  if (!refusal.empty()) {
    ReportRefused(path, refusal);
    return false;
  }
  const std::string& attention = Msg("rsattentionplease");
  LogBoth("%s %s not Writable", {attention, path});
  ShowError(attention, path + " " + Msg("rsnotwritable"));
  return false;
}

std::optional<LogLine> SystemTempRefusal() {
  std::string why;
  if (HeldFolder::SystemTemp(&why)) return std::nullopt;
  const char* env = std::getenv("TMPDIR");
  const std::string tmp = env && *env ? env : "/tmp";
  return LogLine(GuardedWords("rstmpdirrefused", "%s %s",
                              "The system's temporary folder %s is refused: %s.\n\nStart VELNO with TMPDIR naming a "
                              "folder itself, not a link to it, or without TMPDIR (then /tmp is used)."),
                 {tmp, why.empty() ? std::string(std::strerror(errno)) : why});
}

std::optional<UefiManager> UefiMenuChoice(const std::string& value) {
  if (value.empty() || value == "GRUB2") return UefiManager::Grub2;
  if (value == "REFIND") return UefiManager::Refind;
  if (value == "CLOVER") return UefiManager::Clover;
  return std::nullopt;
}

SettingsState LoadConfig() {
  SettingsState state = LoadConfigState();
  if (state.CreateFailed) ShowMessage(Msg("rswarningfnw"));
  return state;
}

std::optional<ProgramFolderProblem> SettleProgramFolder(const std::string& program_folder) {
  std::string pf = program_folder;
  while (pf.size() > 1 && pf.back() == '/') pf.pop_back();
  const std::optional<ProgramFolderProblem> unsafe = CheckProgramFolder(pf, ::geteuid(), StartingUser());
  SetProgramFolderProblem(unsafe);
  if (unsafe) {
    WithdrawProgramFolder();
    return unsafe;
  }
  // Started with sudo or pkexec in a program folder of the person who did
  // it: what root makes there is his, and what an earlier root run left as
  // root's is given back to him before anything there is read or written.
  if (::geteuid() == 0) {
    struct stat pf_st {};
    const HeldFolder held = HeldFolder::Walk(pf);
    std::optional<uid_t> owner;
    if (held && held.StatSelf(&pf_st)) owner = pf_st.st_uid;
    NoteProgramFolderOwner(owner);
    GiveProgramPlacesToStarter();
  }
  AdmitProgramFolder();
  return std::nullopt;
}

StartupResult RunStartup(StartupHost& host, Services& services, const std::string& program_folder) {
  StartupResult result;
  // The program folder and the current folder.
  const std::string cwd_cfg = CurrentDirectory() + "/CFG/";
  ProgramFolder = program_folder;
  while (ProgramFolder.size() > 1 && ProgramFolder.back() == '/') ProgramFolder.pop_back();
  const std::string& pf = ProgramFolder;

  // Running as root, the program folder must be one that no other account
  // can change; otherwise the user is told which folder and why, and no job
  // runs as root (each asks RootJobMayStart).
  const std::optional<ProgramFolderProblem> unsafe = SettleProgramFolder(pf);
  // Until it passes, root writes nothing into the program folder: the logs'
  // lines go to standard error, and the box tells the user.
  if (unsafe) {
    const LogLine text = ProgramFolderProblemText(*unsafe);
    LogBoth(LogLine("%s ", {MsgWords("rsattentionplease")}) + text);
    ShowError(Msg("rsattentionplease"), text.text());
  }
  // What the start does in and for root's work (the write probes, the
  // folders it makes, the clean-ups its records name) is left out where the
  // check refused the program folder: no job runs as root then.
  const bool work_as_root = !unsafe;

  // The program folder's path must be usable.
  if (work_as_root && !CheckPathUsable(pf, Msg("rspathofvelno"))) EndProgram();

  // The run's state and the log header.
  SudoPassword.clear();
  ProgramBuild = 19;
  VersionText = ProgramVersion();
  TryWriteLog("%s", {kStars41});
  TryWriteLog("Start VELNO in %s", {pf});
  TryWriteLog("OS Version: %s", {OsVersionText()});
  TryWriteLog("VELNO Version %s", {VersionText});
  TryWriteLog("%s", {kStars41});
  TryWriteLog("GetCurrentPath=%s -=- GetCurrentDirUTF8=%s", {pf, CurrentDirectory()});
  // A system temporary folder that the link rule refuses would fail every
  // creation job; Create USB and Create ISO say so before they start.
  if (const std::optional<LogLine> refused = SystemTempRefusal()) TryWriteLog(*refused);

  // Folder checks; none of them ends the program.
  if (work_as_root && !IsDirectory(pf)) {
    const std::string& attention = Msg("rsattentionplease");
    std::string text = GuardedMsg("rsfilenotfound", "%s", "%s not found", {pf});
    LogBoth("%s with %s", {attention, text});
    ShowError(attention, text);
  } else if (work_as_root) {
    CheckWritable(pf);
    CheckWritable(pf + "/CFG");
  }
  for (const char* sub : {"tools", "Temp", "languages"}) {
    if (!work_as_root) break;
    std::string folder = pf + "/" + sub;
    if (!IsDirectory(folder)) {
      // Made as the person who started the program where the folder is his,
      // below the folder the check passed (he need not reach it by its path).
      const HeldFolder held = HeldFolder::Walk(pf);
      const ActingAs as(ProgramFolderAccount());
      if (held && as.Taken()) ::mkdirat(held.Fd(), sub, 0755);
    }
    CheckWritable(folder);
  }

  if (work_as_root) {
    // Temporary copies that killed writes left beside the settings go first.
    if (int stale = RemoveStaleTemporaries(pf + "/CFG"); stale > 0)
      TryWriteLog("Removed %s stale temporary files from %s/CFG", {std::to_string(stale), pf});
    // So do the temporary folders of jobs that ended without their clean-up
    // (the program killed); a running job's folder stays.
    if (int left = RemoveEndedJobFolders(); left > 0)
      TryWriteLog("Removed %s temporary folders that ended jobs left", {std::to_string(left)});
    // And the folders beside the user's images in which they unpacked one.
    if (int left = RemoveRecordedUnpackFolders(); left > 0)
      TryWriteLog("Removed %s unpack folders that ended jobs left", {std::to_string(left)});
  }

  // The settings file of the current folder.
  const std::string cwd_ini = cwd_cfg + "VELNO.ini";
  if (Exists(cwd_ini)) {
    if (!IsFileWritable(cwd_ini)) CriticalStop(cwd_ini, MsgWords("rsnotwritable"));
    if (!IsFileReadable(cwd_ini)) CriticalStop(cwd_ini, MsgWords("rsnotreadable"));
  }
  // The catalogues of the current folder.
  for (const std::string name : {"ZAM_AVR.xml", "ZAM_LNX.xml", "ZAM_UTI.xml", "ZAM_WIN.xml"}) {
    if (IsFileReadable(cwd_cfg + name)) continue;
    // A catalogue that could not be deciphered last time was kept as .bak.
    const std::string bak = cwd_cfg + name.substr(0, name.size() - 4) + ".bak";
    if (Exists(bak)) CriticalStop(cwd_cfg + name, LogLine("%s (its damaged copy is %s)", {MsgWords("rsnotreadable"), bak}));
    CriticalStop(cwd_cfg + "*ZAM Files", MsgWords("rsnotreadable"));
  }
  // The tools archive, the archiver and the agreement text.
  if (!Exists(pf + "/VELNO_1")) {
    ShowMessage(GuardedMsg("rsfilespnotfound", "%s", "File %s not found", {"VELNO_1"}));
    TryWriteLog("VELNO_1 not found in %s/VELNO_1", {pf});
    EndProgram();
  }
  if (!Exists(pf + "/7z") || !Exists(pf + "/7z.so")) {
    ShowMessage(GuardedMsg("rsfilenotfound", "%s", "%s not found", {"7zip"}));
    EndProgram();
  }
  if (!Exists(pf + "/CFG/license.txt")) {
    ShowMessage(GuardedMsg("rsfilespnotfound", "%s", "File %s not found", {"license"}));
    EndProgram();
  }

  // The first start asks for the agreement before any setting exists.
  if (!SettingsFileExists()) {
    if (!host.ShowAgreement()) EndProgram();
  }

  // The data key, in memory only.
  DataKey = BuildDataKey();

  // The settings.
  TryWriteLog("Load configuration");
  result.settings = LoadConfig();
  host.ApplySettings(result.settings);
  result.TempFolder = result.settings.TempFolder;
  try {
    LanguageCode = ReadSettingString("Settings", "language", "");
  } catch (...) {
  }
  TryWriteLog("VELNO have been configured");
  TryWriteLog("The Temp folder is %s", {result.TempFolder});
  TryWriteLog("The ISOs Directory is %s", {IsoFolder});

  // Folder settings that cannot be used are reset for the next run.
  if (work_as_root && !CheckPathUsable(result.TempFolder, "Temp Folder")) {
    try {
      WriteSetting("USB", "TempFolder", pf + "/Temp");
    } catch (...) {
    }
    ShowMessage(Msg("rssolved"));
  }
  if (std::string why; work_as_root && !AdoptTempFolder(result.TempFolder, &why))
    TryWriteLog("The Temp folder %s is not taken as VELNO's: it is %s; VELNO will not empty it",
                {result.TempFolder, why});
  if (work_as_root && !CheckPathUsable(IsoFolder, "ISO Directory")) {
    try {
      WriteSetting(setting::IsoDirectory, SettingDefault(setting::IsoDirectory));
    } catch (...) {
    }
    ShowMessage(Msg("rssolved"));
  }
  if (work_as_root && !IsoFolder.empty()) CheckWritable(IsoFolder);

  // The catalogues.
  CatalogueService& cat = *services.catalogue;
  TryWriteLog("Load Section Files...");
  cat.LoadDerived();
  TryWriteLog("Load Derivates %s", {cat.Dates().DER});
  cat.LoadAntivirus();
  TryWriteLog("Load Antivirus %s", {cat.Dates().AV});
  cat.LoadUtility();
  TryWriteLog("Load Utility %s", {cat.Dates().UT});
  cat.LoadLinux();
  TryWriteLog("Load Linux %s", {cat.Dates().LNX});
  cat.ClearWindows();
  TryWriteLog("Load Windows %s", {cat.Dates().WIN});
  cat.LoadExtra();
  TryWriteLog("Load Extra");
  cat.LoadUseful();
  TryWriteLog("Load Useful Softwares %s", {cat.Dates().SOF});

  // The Windows tab, the menu items this build does not offer, old logs.
  host.DisableWindowsTab();
  host.HideUnavailableMenuItems();
  try {
    DeleteOldLog();
  } catch (...) {
  }

  // The download queue, the Extra content, the saved selection.
  services.downloads->LoadDownloadList(pf + "/CFG/d_list.xml");
  TryWriteLog("Load Downloads");
  cat.LoadExtraFiles();
  TryWriteLog("Extra Files loaded");
  cat.LoadSelectionList(pf + "/CFG/charger.xml");
  host.SetDownloadControlsIdle(services.downloads->QueueEmpty());

  // The first page, the hint and the stored UEFI boot manager.
  host.ShowFirstPage();
  host.LoadHint();
  std::string uefi;
  try {
    uefi = ReadSettingString("Settings", "UEFI", "");
  } catch (...) {
  }
  if (auto choice = UefiMenuChoice(uefi)) host.SetUefiManager(*choice);

  // Ready.
  TryWriteLog("Run!");
  TryWriteLog("%s", {kStars41});
  SleepMs(100);
  return result;
}

std::optional<std::string> ReadAgreementText(std::string* problem) {
  // Far above any agreement text; a larger file is no agreement of ours.
  constexpr size_t kMaxAgreementBytes = size_t{1} << 20;
  const std::string path = ProgramPath("CFG/license.txt");
  int err = 0;
  std::optional<std::string> text = ReadRegularFile(path, kMaxAgreementBytes, &err);
  if (text) return text;
  const std::string reason = err == EINVAL ? std::string("not a regular file") : std::strerror(err);
  const std::string line = path + " " + Msg("rsnotreadable") + " (" + reason + ")";
  LogBoth("%s %s %s (%s)", {MsgWords("rscriticalerror"), path, MsgWords("rsnotreadable"), reason});
  if (problem) *problem = line;
  return std::nullopt;
}

const std::vector<std::string>& HandOverFiles() {
  static const std::vector<std::string> files = {
      "CFG/banner.ini",  "CheckContiguous.txt",   "CFG/TestoNomeISO.txt", "CFG/uninstalled.ini",
      "CFG/VociMenu.ini", "CFG/ForceUpdate.txt", "CFG/ping.txt",
  };
  return files;
}

void DeleteHandOverFiles() {
  for (const auto& rel : HandOverFiles()) {
    std::string path = ProgramPath(rel);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) ::unlink(path.c_str());
  }
}

void LogWindowClosed() {
  for (const std::string& line :
       {std::string("Closing VELNO"), kEquals41, kStars41, kHyphens41, kStars41, kEquals41})
    TryWriteLog("%s", {line});
}

namespace {
std::atomic<bool> g_exit_underway{false};
}  // namespace

bool ExitUnderway() { return g_exit_underway; }

bool ConfirmExit() {
  // Nothing else asks while the question is open, nor after a Yes.
  g_exit_underway = true;
  const bool yes = AskYesNo(Msg("rsexit"), Msg("rsexitfromvelno"));
  if (!yes) g_exit_underway = false;
  return yes;
}

bool ExitCommand(Services& services) {
  if (!ConfirmExit()) return false;
  TryWriteLog("Closing VELNO 1");
  services.downloads->CloseAll();
  DeleteHandOverFiles();
  return true;
}

bool CloseWindowRequested(Services& services) {
  if (!ConfirmExit()) return false;
  services.downloads->CloseAll();
  LogWindowClosed();
  return true;
}

void ExitMessage(const std::string& text) {
  ShowMessage(text);
  EndProgram();
}

namespace {

// The account's name, else its number.
std::string AccountName(uid_t uid) {
  if (const std::optional<Account> account = AccountOf(uid); account && !account->name.empty()) return account->name;
  return std::to_string(uid);
}

// Where path (in the program folder) cannot be read by this ordinary run
// because it, or a folder on its way down from the program folder, belongs
// to another account (what a run as root left): the true cause and remedy.
std::optional<LogLine> NotYoursText(const std::string& path) {
  const uid_t me = ::geteuid();
  if (me == 0 || ProgramFolder.empty() || path.compare(0, ProgramFolder.size() + 1, ProgramFolder + "/") != 0)
    return std::nullopt;
  std::string at = ProgramFolder;
  std::string rest = path.substr(ProgramFolder.size() + 1);
  for (;;) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != me && ::access(at.c_str(), S_ISDIR(st.st_mode) ? X_OK : R_OK | W_OK) != 0)
      return LogLine(GuardedWords("rsnotyours", "%s %s %s %s %s",
                                  "%s cannot be used: it belongs to %s, and VELNO runs as %s (a run as root left it "
                                  "there).\n\nGive the program folder back to yourself: sudo chown -R %s %s"),
                     {path, AccountName(st.st_uid), AccountName(me), AccountName(me), ProgramFolder});
    if (rest.empty()) return std::nullopt;
    const size_t slash = rest.find('/');
    at += "/" + rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
  }
}

}  // namespace

void CriticalStop(const std::string& path, const LogLine& reason, const std::string& detail) {
  if (const std::optional<LogLine> not_yours = NotYoursText(path)) {
    LogBoth(LogLine("%s ", {MsgWords("rscriticalerror")}) + *not_yours);
    ShowError(Msg("rscriticalerror"), not_yours->text());
    EndProgram();
  }
  const std::string& critical = Msg("rscriticalerror");
  LogBoth(LogLine("%s %s ", {MsgWords("rscriticalerror"), path}) + reason +
          (detail.empty() ? LogLine("") : LogLine(" (%s)", {detail})));
  ShowError(critical, path + " " + reason.text());
  EndProgram();
}

void EndStartupOnFault(std::exception_ptr fault) {
  std::string path, detail;
  try {
    std::rethrow_exception(fault);
  } catch (const FileError& e) {
    path = e.path();
    detail = e.code().message();
  } catch (const IniError& e) {
    path = e.path();
    detail = e.what();
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
    detail = "unknown fault";
  }
  if (!path.empty()) CriticalStop(path, MsgWords("rsnotreadable"), detail);
  const std::string& critical = Msg("rscriticalerror");
  LogBoth("%s %s", {critical, detail});
  ShowError(critical, detail);
  EndProgram();
}

}  // namespace velno
