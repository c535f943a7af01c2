/*
 * Imports an update into the program folder, either as a signed package archive or as a plain-text
 * server answer. ImportUpdate chooses the path: a file that is or tests as an archive goes to
 * ImportPackage, and a regole.zip that is no archive is read line by line by ImportText.
 * ImportPackage checks the key, the last applied number and any pending journal, then stages and
 * checks the package. ApplyStagedPackage then installs every file through one UpdateJournal, which
 * is committed on success or rolled back on any exception. Messages and notes wait as deferred
 * callbacks that run only after the commit.
 */
#include "downloads/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "core/archive7z.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/regular_file.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/ui_port.h"
#include "downloads/archive_check.h"
#include "downloads/update_journal.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// Names of the catalogues the backup and the reload look for.
constexpr const char* kCatalogueMarker = "ZAM_";
// Both names are passed to 7z by BackupOldCatalogue, together with the other catalogues it lists.
constexpr const char* kBackupNameA = "ZAM_WIN.xml";
constexpr const char* kBackupNameB = "ZAM_SOF.xml";

// Takes the text from the last dot, dot included, so "a.tar.ex3" gives ".ex3"; a name without a
// dot gives an empty string.
std::string Extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Takes the text after the last '/', or the whole string when there is none.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What an apply shows (message files, notes) waits until every file is in place.
using Deferred = std::vector<std::function<void()>>;

// Every plain file at the top level of folder, by name (so that of several
// notes the same one is shown last on every machine).
std::vector<std::string> TopFiles(const std::string& folder) {
  std::vector<std::string> files;
  ListFilesRecursive(files, folder, "*", false);
  std::sort(files.begin(), files.end());
  return files;
}

// Goes through the journal, so a rollback also undoes the created folders and replaced files;
// sub-folders of from are not copied.
void CopyTopFiles(UpdateJournal& journal, const std::string& from, const std::string& to) {
  journal.MakeFolders(to);
  for (const std::string& f : TopFiles(from)) journal.Install(f, to + "/" + BaseName(f));
}

// Adds the files of the update folder's VELNO_1 sub-folder to the tools
// archive, paths relative to that sub-folder, through a copy that replaces
// the archive only when 7z succeeded.
void RefreshToolsArchive(UpdateJournal& journal, const std::string& sub) {
  std::error_code ec;
  // The languages sub-folder is dropped from staging first, so its files never reach the tools
  // archive.
  fs::remove_all(sub + "/languages", ec);
  std::vector<std::string> files;
  ListFilesRecursive(files, sub, "*", true);
  std::vector<std::string> rel;
  for (std::string f : files) {
    // A staged ".ex3" becomes ".exe" before it is archived: "tool.ex3" keeps "tool." and gains
    // "exe".
    if (Extension(f) == ".ex3") {
      std::string renamed = f.substr(0, f.size() - 3) + "exe";
      fs::rename(f, renamed);
      f = renamed;
    }
    // With sub "/s/VELNO_1" and f "/s/VELNO_1/bin/a.exe" this gives "bin/a.exe"; 7z runs in sub,
    // so the archive stores these relative paths.
    rel.push_back(f.substr(sub.size() + 1));
  }
  const std::string archive = ProgramPath("VELNO_1");
  const std::string work = journal.Folder() + "/VELNO_1.7z";
  // 7z appends to a copy in the journal folder; with no archive yet, 7z creates the copy from
  // nothing.
  if (PathPresent(archive)) fs::copy_file(archive, work);
  ProcessOptions opts;
  opts.workdir = sub;
  opts.out = Stream::Discard;
  for (const std::string& r : rel) {
    TryWriteLog("%s/%s", {sub, r});
    // "--" ends the switches, so a staged name that begins with '-' is still taken as a file.
    ProcessResult res = RunProcess(ProgramPath("7z"), {"a", "-t7z", work, "--", r}, opts);
    // The half-built copy is deleted and the installed archive is left as it was.
    if (res.exit_code != 0) {
      fs::remove(work, ec);
      throw std::runtime_error("tools archive refresh failed for " + r);
    }
  }
  // With nothing added and no earlier archive, work never exists and nothing is replaced.
  if (PathPresent(work)) {
    ::chmod(work.c_str(), 0644);
    // The earlier archive is set aside before the rename, so a rollback can restore it.
    journal.KeepAside(archive);
    fs::rename(work, archive);
  }
}

// Replaces the report with the note's lines, with trailing CRs dropped. An empty note still leaves
// one empty line. An unreadable note only appends an error line and leaves the report as it was.
void ApplyNote(ImportHost& host, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    host.AddReportLine(LogLine(MsgWords("rsfileerror"), {"EInOutError", std::strerror(errno)}));
    return;
  }
  host.ClearReport();
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    host.AddReportLine(LogLine("%s", {line}));
    any = true;
  }
  if (!any) host.AddReportLine(LogLine(""));
}

// One update folder of the staging tree. Its messages and notes are shown
// later, in their order, once the whole package is in place.
void ApplyUpdateFolder(ImportHost& host, UpdateJournal& journal, const std::string& folder, Deferred& shows) {
  // Files go in name order. Those named license.txt go to CFG, .ini and .inc files wait in shows,
  // .xml files are skipped, and any other file lands in the program folder under its own name.
  for (const std::string& f : TopFiles(folder)) {
    const std::string name = BaseName(f);
    const std::string ext = Extension(name);
    if (name == "license.txt") {
      journal.Install(f, ProgramPath("CFG/license.txt"));
    } else if (ext == ".ini") {
      // f is captured by value and host by reference; ImportPackage runs shows before it returns,
      // so host is still alive. A failing message file is only logged, so later shows still run.
      shows.push_back([&host, f] {
        try {
          ApplyMessageFile(host, f);
        } catch (const std::exception& e) {
          TryWriteLog("message file not applied: %s", {e.what()});
        }
      });
    } else if (ext == ".xml") {
      // catalogues come through the CFG sub-folder only
    } else if (ext == ".inc") {
      shows.push_back([&host, f] { ApplyNote(host, f); });
    } else {
      journal.Install(f, ProgramPath(name));
    }
  }
  // The sub-folders follow the loose files, and the tools archive comes last.
  if (IsRealFolder(folder + "/CFG")) CopyTopFiles(journal, folder + "/CFG", ProgramPath("CFG"));
  if (IsRealFolder(folder + "/languages")) CopyTopFiles(journal, folder + "/languages", ProgramPath("languages"));
  if (IsRealFolder(folder + "/VELNO_1")) RefreshToolsArchive(journal, folder + "/VELNO_1");
}

// Top-level entries of the staging tree that are no update folder go to CFG/.
void InstallIntoCfg(UpdateJournal& journal, const std::string& from, const std::string& to) {
  // Mirrors the tree under to; symlinks are skipped, and entries that are neither folders nor
  // regular files are ignored.
  journal.MakeFolders(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    const std::string src = entry.path().string();
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      InstallIntoCfg(journal, src, to + "/" + name);
    } else if (entry.is_regular_file()) {
      journal.Install(src, to + "/" + name);
    }
  }
}

// Puts every file of the staged package in place and records its sequence
// number; throws at the first failure (the journal then holds what to undo).
void ApplyStagedPackage(ImportHost& host, UpdateJournal& journal, const std::string& staging, uint64_t sequence,
                        std::vector<std::string>& notes_put, Deferred& shows) {
  // Notes go to log/ as 7z would put them there; only these are removed later.
  std::vector<std::string> all;
  // Notes are looked for in every folder of the staging tree, not just the top one.
  ListFilesRecursive(all, staging, "*.inc", true);
  journal.MakeFolders(ProgramPath("log"));
  for (const std::string& f : all) {
    const std::string dst = ProgramPath("log/" + BaseName(f));
    if (PathPresent(dst)) continue;  // never touch a note that was there before
    // Of two notes with the same base name, only the first one listed is put in place, because the
    // second then finds dst present.
    journal.Install(f, dst);
    notes_put.push_back(dst);
  }

  std::vector<std::string> update_folders;
  for (const auto& entry : fs::directory_iterator(staging)) {
    const std::string name = entry.path().filename().string();
    // The manifest files stay in staging and are never installed.
    if (name == "MANIFEST.sha256" || name == "MANIFEST.sig") continue;
    if (entry.is_symlink()) continue;
    // A folder whose name contains "regole" in any case is an update folder, except one named
    // exactly "regole", which is not installed at all.
    if (entry.is_directory() && ContainsNoCase(name, "regole")) {
      if (name != "regole") update_folders.push_back(entry.path().string());
      continue;
    }
    if (entry.is_directory())
      InstallIntoCfg(journal, entry.path().string(), ProgramPath("CFG/" + name));
    else if (entry.is_regular_file())
      journal.Install(entry.path().string(), ProgramPath("CFG/" + name));
  }
  // Removed through the journal, so a rollback brings it back.
  journal.RemoveFolder(ProgramPath("CFG/regole"));
  for (const std::string& folder : update_folders) ApplyUpdateFolder(host, journal, folder, shows);

  // The package's number, last: a later failure must not leave it recorded.
  const std::string number = journal.Folder() + "/sequence";
  {
    // The number is written inside the journal folder first; checking the stream after close turns
    // a short write into a throw.
    std::ofstream out(number);
    out << sequence << "\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write " + number);
  }
  // Installed through the journal like any other file, so a rollback restores the earlier number.
  journal.Install(number, UpdateSequencePath());
}

// Checks run in order: public key, last number, pending journal, journal creation, staging folder,
// package check. The first failure refuses, and nothing in the program folder has been changed at
// that point.
ImportResult ImportPackage(ImportHost& host, const std::string& file) {
  TryWriteLog("-=-=-0A-=-=-");
  ImportResult result;
  // Reasons and failures may name files of the package or the user's
  // choice: every line they reach is escaped to one printable line.
  auto refuse = [&](const std::string& why) {
    const std::string reason = EscapeControls(why);
    result.outcome = ImportOutcome::Refused;
    result.reason = reason;
    TryWriteLog("Update package refused: %s", {reason});
    host.AddReportLine(LogLine("Update refused: %s", {reason}));
    host.SetPanelText("Update refused", 1);
    // Only the downloaded regole.zip is deleted on refusal; a file the user chose is kept.
    if (file == ProgramPath("regole.zip")) std::remove(file.c_str());
    return result;
  };

  std::string key;
  {
    // A missing or empty key file leaves key empty and leads to a refusal.
    std::ifstream in(UpdatePublicKeyPath());
    std::ostringstream s;
    s << in.rdbuf();
    key = s.str();
  }
  if (key.empty()) return refuse("no public key " + UpdatePublicKeyPath());
  // A missing sequence file counts as 0; a damaged one gives no value and a refusal.
  const std::optional<uint64_t> last = LastAppliedSequence();
  if (!last)
    return refuse("the number of the last update applied cannot be read from " + UpdateSequencePath() +
                  " (empty or damaged), so an older package cannot be told from a newer one");
  const std::string pending = PendingUpdateFolder();
  if (!pending.empty())
    return refuse("an earlier update is still being applied or could not be undone whole (" + pending +
                  "); restart VELNO to undo it first");
  // The apply's journal holds the staging folder too: a kill leaves one
  // folder, which the next start undoes and removes.
  std::optional<UpdateJournal> journal;
  try {
    // The constructor can throw; the optional lets that be turned into a refusal.
    journal.emplace();
  } catch (const std::exception& e) {
    return refuse(std::string("cannot create the update's backup folder: ") + e.what());
  }
  const std::string staging = journal->Folder() + "/staging";
  if (::mkdir(staging.c_str(), 0700) != 0) return refuse("cannot create a staging folder");
  // Given the last applied number; the sequence in its result is what ApplyStagedPackage records.
  PackageCheck check = CheckAndStagePackage(file, staging, key, DataKey, *last);
  if (!check.ok) return refuse(check.reason);

  // A stray license.txt in the program folder is moved into CFG outside the journal, and any
  // failure is ignored.
  if (PathPresent(ProgramPath("license.txt"))) {
    try {
      InstallFile(ProgramPath("license.txt"), ProgramPath("CFG/license.txt"));
      std::remove(ProgramPath("license.txt").c_str());
    } catch (const std::exception&) {
    }
  }
  TryWriteLog("Files update are correct --");
  // Decides whether the host reloads its catalogues once the apply has finished.
  const bool has_catalogue = ListArchive(kCatalogueMarker, file);
  // Runs before any file is replaced, so the backup holds the earlier catalogues.
  BackupOldCatalogue();

  host.SetPanelText(Msg("rsloadupdate"), 1);
  host.AddReportLine(LogLine("%s%s", {MsgWords("rsextractingfrom"), file}));
  std::vector<std::string> notes_put;
  Deferred shows;
  try {
    ApplyStagedPackage(host, *journal, staging, check.sequence, notes_put, shows);
    // Commit follows only once every file and the sequence number are in place.
    journal->Commit();
  } catch (const std::exception& e) {
    // A write failed midway (disk full, permissions): every file the
    // package had replaced or added is put back; nothing is shown as done.
    std::string problems;
    LogLine report("Update not completed: %s", {e.what()});
    // On false, Rollback has filled problems with the files it could not restore.
    if (journal->Rollback(problems))
      report += LogLine("; the earlier files are back");
    else
      report += LogLine("; these could not be put back: %s (their earlier copies are in %s)",
                        {problems, journal->Folder()});
    const std::string line = report.text();
    TryWriteLog(report);
    host.AddReportLine(report);
    host.SetPanelText("Update not completed", 1);
    if (file == ProgramPath("regole.zip")) std::remove(file.c_str());
    result.outcome = ImportOutcome::Failed;
    result.reason = line;
    return result;
  }
  // The package file is deleted after the commit, whether it was downloaded or chosen by the user.
  std::remove(file.c_str());
  // Messages and notes appear in the order they were queued, and only after a committed apply.
  for (const auto& show : shows) show();

  host.UpdateLanguage();
  if (has_catalogue) host.ReloadCatalogues();
  host.SetPanelText(Msg("rsready"), 0);
  host.SetPanelText(Msg("rsupdatecomplete"), 1);
  host.AddReportLine(LogLine(" ...%s", {MsgWords("rsupdatecomplete")}));
  host.SetStatusCaption("");
  host.ShowReportPage();
  // Only notes this apply put in log/ are deleted, and only when no process still holds them.
  for (const std::string& note : notes_put)
    if (!IsFileInUse(note)) std::remove(note.c_str());
  TryWriteLog("-=-=-0AF-=-=-");
  result.outcome = ImportOutcome::Applied;
  return result;
}

// Logs the answer's size and drops CFG/ISO.ini when it is not in use. Each line then goes through
// ApplyServerMessageLine, and the answer file is deleted afterwards.
void ImportText(ImportHost& host, const std::string& answer) {
  struct stat st;
  const bool sized = ::stat(answer.c_str(), &st) == 0;
  TryWriteLog("-=-=-0B-=-=-");
  TryWriteLog("=== FILE UPDATE regole.zip SIZE (%s)", {(sized ? FormatByteSize(static_cast<double>(st.st_size)) : std::string("unknown"))});
  if (PathPresent(ProgramPath("CFG/ISO.ini")) && !IsFileInUse(ProgramPath("CFG/ISO.ini")))
    std::remove(ProgramPath("CFG/ISO.ini").c_str());
  host.SetPanelText("... " + Msg("rsdownloadedupdates") + " ....", 1);
  {
    std::ifstream in(answer);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      host.SetPanelText(Msg("rsloadupdate"), 1);
      TryWriteLog("server message: %s", {line});
      ApplyServerMessageLine(host, line);
    }
  }
  if (PathPresent(answer) && !IsFileInUse(answer)) std::remove(answer.c_str());
  TryWriteLog("-=-=-0BF-=-=-");
}

// Removes every case-sensitive occurrence: "velnostatusbarReady" becomes "Ready".
void ReplaceAllExact(std::string& s, const std::string& what) {
  for (size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
}

}  // namespace

std::string UpdatePublicKeyPath() { return ProgramPath(std::string("CFG/") + kUpdateKeyName); }

std::string UpdateSequencePath() { return ProgramPath("CFG/update_sequence.txt"); }

std::optional<uint64_t> LastAppliedSequence() {
  const std::string path = UpdateSequencePath();
  struct stat st;
  // Only ENOENT means a first package; any other lstat failure falls through to the read and ends
  // in nullopt.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;  // the first package
  // A FIFO or a folder in the file's place is refused unread, never waited on.
  if (std::optional<std::string> text = ReadRegularFile(path, 4096)) {
    // Only the first line counts: "42\r\nrest" is read as "42".
    std::string line = text->substr(0, text->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto n = ReadDecimal(line, 1)) return *n;
  }
  TryWriteLog("the last update's number cannot be read: %s", {path});
  return std::nullopt;
}

// Turns each "@crlf", in any case, into a newline: "a@CRLFb" gives "a\nb".
std::string ExpandCrlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (i + 5 <= text.size() && LowerAscii(std::string_view(text).substr(i, 5)) == "@crlf") {
      out += '\n';
      i += 5;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Each of the five keys that has a value shows a box, in table order. Status-bar panels 0 to 3 and
// one report line follow, each only when its value is not empty.
void ApplyMessageFile(ImportHost& host, const std::string& path) {
  struct Box {
    const char* section;
    const char* key;
    MsgKind kind;
  };
  IniFile ini(path);
  const Box boxes[] = {{"ShowMessage", "ShowMessage", MsgKind::Plain},
                       {"MessageDlg", "Info", MsgKind::Info},
                       {"MessageDlg", "Error", MsgKind::Error},
                       {"MessageDlg", "Warning", MsgKind::Warning},
                       {"MessageDlg", "Confirmation", MsgKind::Question}};
  for (const Box& b : boxes) {
    std::string v = ini.ReadString(b.section, b.key);
    if (!v.empty()) CurrentUi().MessageBox("", ExpandCrlf(v), b.kind, MsgButtons::Ok);
  }
  for (int panel = 0; panel < 4; ++panel) {
    std::string v = ini.ReadString("StatusBarPanels", std::to_string(panel));
    if (!v.empty()) host.SetPanelText(v, panel);
  }
  std::string report = ini.ReadString("ReportEdit", "ReportEdit");
  if (!report.empty()) host.AddReportLine(LogLine("%s", {report}));
}

// The keywords are tested in turn on the same text, each one being removed when found, so one line
// can trigger several actions. The "nessun" check looks at what is left.
void ApplyServerMessageLine(ImportHost& host, const std::string& line) {
  std::string rest = line;
  auto take = [&](const char* keyword) {
    if (!ContainsNoCase(rest, keyword)) return false;
    ReplaceAllExact(rest, keyword);
    return true;
  };
  if (take("velnoerrore")) ShowMessage(ExpandCrlf(rest));
  if (take("velnoshowmessage")) ShowMessage(ExpandCrlf(rest));
  if (take("velnoreportedit")) {
    host.AddReportLine(LogLine(""));
    // The server's own line breaks stay; each of its lines is one value.
    const std::string text = ExpandCrlf(rest);
    LogLine message("");
    size_t start = 0;
    // Each server line becomes its own "%s" value, so its text is never read as a format.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      message += LogLine("%s\n", {text.substr(start, nl - start)});
    message += LogLine("%s", {text.substr(start)});
    host.AddReportLine(message);
  }
  if (take("velnostatusbar")) host.SetPanelText(rest, 1);
  if (ContainsNoCase(rest, "nessun aggiornamento") || ContainsNoCase(rest, "nessun software VELNO_1 da aggiornare"))
    host.SetStatusCaption(Msg("rsnoupdateav"));
}

// 7z adds the listed CFG files to ZAM_old.bak. A ProcessError is swallowed, and the log only
// records whether the .bak exists, which an earlier backup also satisfies.
void BackupOldCatalogue() {
  TryWriteLog("backup old files");
  ProcessOptions opts;
  opts.workdir = ProgramFolder;
  opts.out = Stream::Discard;
  try {
    RunProcess(ProgramPath("7z"),
               {"a", "-t7z", "CFG/ZAM_old.bak", "CFG/license.txt", std::string("CFG/") + kBackupNameA,
                "CFG/ZAM_AVR.xml", "CFG/ZAM_DER.xml", "CFG/ZAM_LNX.xml", "CFG/ZAM_UTI.xml",
                std::string("CFG/") + kBackupNameB},
               opts);
  } catch (const ProcessError&) {
  }
  TryWriteLog(PathPresent(ProgramPath("CFG/ZAM_old.bak")) ? LogWords("backup file exist") : LogWords("backup file not create"));
}

// An existing file that looks like or tests as an archive is imported as a package. Otherwise a
// regole.zip that is no archive is read as text. In every case the banner, tab filters and
// ForceUpdate.txt steps run afterwards.
ImportResult ImportUpdate(ImportHost& host, const std::string& file) {
  TryWriteLog("-=-=-0-=-=-");
  ImportResult result;
  const std::string answer = ProgramPath("regole.zip");
  if (PathPresent(file) && (LooksLikeArchive(file) || TestArchive(file))) {
    result = ImportPackage(host, file);
  } else if (PathPresent(answer) && !LooksLikeArchive(answer) && !TestArchive(answer)) {
    // An answer that begins like an archive is never read as text.
    ImportText(host, answer);
    result.outcome = ImportOutcome::Text;
  }

  SleepMs(100);
  TryWriteLog("Fine End UpdateZAM");
  if (PathPresent(ProgramPath("CFG/banner.ini"))) host.ApplyBanner(ProgramPath("CFG/banner.ini"));
  host.ApplyTabFilters();
  std::remove(ProgramPath("CFG/ForceUpdate.txt").c_str());
  return result;
}

ImportResult ImportUpdateFromDialog(ImportHost& host) {
  auto chosen = CurrentUi().OpenFileDialog(Msg("rsloadupdatefile"), ProgramFolder, "",
                                           {{"archive file format", "*.zip"}});
  // A cancelled or empty choice returns a default ImportResult and changes nothing.
  if (!chosen || chosen->empty()) return {};
  host.SetPanelText(Msg("rsloadupdate"), 1);
  return ImportUpdate(host, *chosen);
}

}  // namespace velno
