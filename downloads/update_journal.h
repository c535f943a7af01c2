// The written record of one update's apply, so that an apply cut short (a
// failure midway, or the program killed) is always undone: the program folder
// never stays half-updated.
//
// Each apply has a private folder <program folder>/.update-backup-XXXXXX with
// a text file `journal`. Before each change one line is appended to it (and
// flushed); only then is the change made:
//   F <n> <target>   the file target is linked (or copied whole) to <n> first
//   N <target>       target did not exist: the apply adds it
//   D <n> <target>   the folder target is moved to <n>
//   M <target>       the folder target is made
//   C                every file is in place (the last line of an apply)
// Targets are relative to the program folder; <n> is a file of the private
// folder. Undoing reads the lines newest first: F and D put their saved copy
// back, N removes the added file, M removes the folder when it is empty. A
// step whose saved copy is already back is skipped, so an undo that is itself
// killed is finished by the next one. A journal ending in C is complete: its
// folder is only removed.
//
// The journal is locked while its apply runs; the start never touches a
// locked one (another running copy of the program is applying it).
#pragma once

#include <string>
#include <vector>

namespace velno {

// Copies src over dst: a temporary file beside dst, flushed, then renamed
// over it. A new file takes the source's permission bits (without set-id
// bits and writable by the owner only); an existing one keeps its own.
// Throws std::system_error.
void InstallFile(const std::string& src, const std::string& dst);

// One line of a journal.
struct UpdateJournalStep {
  char kind = 0;       // F, N, D, M
  std::string saved;   // F and D: the copy's name in the private folder
  std::string target;  // relative to the program folder
};

class UpdateJournal {
 public:
  // Makes the private folder and its locked journal; throws std::system_error.
  UpdateJournal();
  // An apply neither committed nor rolled back is rolled back here. The
  // folder goes unless an undo left something it could not put back.
  ~UpdateJournal();
  UpdateJournal(const UpdateJournal&) = delete;
  UpdateJournal& operator=(const UpdateJournal&) = delete;

  // Keeps the present state of path (a file, or nothing) before it changes.
  void KeepAside(const std::string& path);
  // InstallFile, with the previous dst kept aside.
  void Install(const std::string& src, const std::string& dst);
  // Moves a folder out of the way (nothing when it is no folder).
  void RemoveFolder(const std::string& path);
  // Makes the folder and its missing parents.
  void MakeFolders(const std::string& path);
  // The private folder: room for the apply's own work files, gone with it.
  const std::string& Folder() const { return folder_; }

  // Records that every file is in place and removes the private folder:
  // from here on nothing undoes the apply.
  void Commit();
  // Puts everything back; false when something could not be put back (its
  // names in problems; the private folder and its journal then stay for the
  // next start to try again).
  bool Rollback(std::string& problems);

 private:
  void Append(const std::string& line);
  std::string NextSavedName();
  std::string Relative(const std::string& path) const;

  std::string folder_;
  std::vector<UpdateJournalStep> steps_;  // as written, oldest first
  int fd_ = -1;  // the journal, locked
  int saved_ = 0;
  bool done_ = false;
  bool keep_ = false;
};

// The private folder of an apply that is running (in another copy of the
// program) or that could not be undone whole; "" when there is none. No new
// apply starts while one is there: undoing that one later would put its
// earlier files over the newer ones.
std::string PendingUpdateFolder();

// The start's part, before anything reads the program folder's files: every
// apply that was cut short is undone and every completed one's folder
// removed. A private folder without a journal is dropped when empty; one
// that holds copies (kept by an older build that could not put them back)
// is renamed .update-kept-XXXXXX and named to the user. Returns the text to
// tell the user ("" when there is nothing to tell); each outcome is logged.
std::string RestoreInterruptedUpdates();

// Tests only: called at each point where a kill leaves a different state
// ("apply" around each change, "commit" once the apply is recorded complete,
// "undo" after each step of an undo). nullptr: none.
using UpdateJournalHook = void (*)(const char* point);
void SetUpdateJournalHook(UpdateJournalHook hook);

}  // namespace velno
