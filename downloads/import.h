// The import of catalogue updates: the update service's answer
// <program folder>/regole.zip, or a package file the user picks.
//
// A package (a signed zip, see downloads/archive_check.h) is checked whole
// before anything changes; then it is extracted into a private staging
// folder, the catalogues are backed up into CFG/ZAM_old.bak, and each file
// reaches its place as a temporary file beside the target renamed over it.
// The apply is all or nothing: when a file cannot be put in place, every
// file the package had replaced or added before is put back, and neither its
// messages nor "VELNO updated!" are shown; an apply cut short by a kill is
// undone at the next start (downloads/update_journal.h), and no package is
// applied while an earlier apply is not undone. Its messages and notes are
// shown once every file is in place; its sequence number is recorded last.
// Its top-level entries go to CFG/; top-level folders whose name contains
// "regole" (any case, but not exactly "regole") are update folders:
//   license.txt        -> CFG/license.txt
//   *.ini              message file: its boxes, panels and report line
//   *.xml              ignored (catalogues travel in the CFG sub-folder)
//   *.inc              note: the report is cleared and the note shown
//   any other file     -> the program folder
//   CFG/, languages/   their top-level files -> CFG/, languages/
//   VELNO_1/           added to the tools archive VELNO_1 with relative paths
// A refused or damaged package changes nothing; regole.zip is deleted and the
// report and the log say why.
//
// An answer that is no archive (and does not even begin like one) is read as
// text lines with server messages (keywords "velnoerrore",
// "velnoshowmessage", "velnoreportedit", "velnostatusbar", "nessun
// aggiornamento"). GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace velno {

// What the import needs of the main window.
class ImportHost {
 public:
  virtual ~ImportHost() = default;
  virtual void AddReportLine(const LogLine& line) = 0;
  virtual void ClearReport() = 0;
  virtual void ShowReportPage() = 0;
  virtual void SetPanelText(const std::string& text, int panel) = 0;
  virtual void SetStatusCaption(const std::string& text) = 0;
  // The interface language and the hints again (translations may have changed).
  virtual void UpdateLanguage() = 0;
  // The derived list and the six catalogue lists loaded again.
  virtual void ReloadCatalogues() = 0;
  // The six tabs' filters applied again.
  virtual void ApplyTabFilters() = 0;
  // Applies (and deletes) a banner file.
  virtual void ApplyBanner(const std::string& path) = 0;
};

// Failed: the package passed its checks but could not be put in place
// whole; every file it had replaced or added is back as it was.
enum class ImportOutcome { Nothing, Applied, Refused, Failed, Text };

struct ImportResult {
  ImportOutcome outcome = ImportOutcome::Nothing;
  std::string reason;  // for Refused and Failed
};

// Imports the file: a signed package, or (when neither the file nor
// regole.zip is an archive) the server messages of regole.zip. Ends with the
// banner file, the tab filters and the forced-update marker deleted.
ImportResult ImportUpdate(ImportHost& host, const std::string& file);

// Backs up the catalogues into CFG/ZAM_old.bak (7z adds to an existing one).
void BackupOldCatalogue();

// The public key that proves packages: CFG/update_key.pem. No package may
// replace it; a new key comes with a new build.
std::string UpdatePublicKeyPath();

// The sequence number of the last package applied, kept in
// CFG/update_sequence.txt (one decimal line, 1 or more); 0 when the file is
// missing (no package applied yet). nullopt when it is there but empty,
// damaged or unreadable: no package is applied then, since an older one
// might pass. A package is applied only when its own number is larger.
std::string UpdateSequencePath();
std::optional<uint64_t> LastAppliedSequence();

// Shows the messages of a message file (the table order: ShowMessage, Info,
// Error, Warning, Confirmation, status-bar panels 0 to 3, report line).
void ApplyMessageFile(ImportHost& host, const std::string& path);

// Applies one line of a text answer.
void ApplyServerMessageLine(ImportHost& host, const std::string& line);

// "@crlf" in any case becomes a line feed.
std::string ExpandCrlf(const std::string& text);

// The offline import ("Import update file"): asks for the file with the open
// dialog and imports it. Returns the result (Nothing when cancelled).
ImportResult ImportUpdateFromDialog(ImportHost& host);

}  // namespace velno
