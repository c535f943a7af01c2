// Logic of the small drive dialogs: the persistence size (TSetPersistence),
// the shutdown countdown (TFormSD) with the shutdown sequence, and the drive
// blacklist (TFormBL). The gtkmm dialogs in drives/ui/ only draw these.
#pragma once

#include <string>
#include <vector>

namespace velno {

// --- persistence size ---
// The hand-over file CFG/persistence.txt: lines "ID|size in MB|overwrite".
std::string PersistenceFilePath();

class PersistenceDialogModel {
 public:
  static constexpr int kMin = 256, kMax = 4000, kDefault = 512;
  explicit PersistenceDialogModel(std::string item_id);

  // On show: deletes an earlier hand-over file.
  void OnShow();
  int Position() const { return position_; }
  // The track bar moved (the bar keeps its range).
  void SetPosition(int mb);
  // The edit's text: "512 Mb" while not typing, the bare number while typing.
  const std::string& EditText() const { return edit_text_; }
  // Entering the edit: the bare position, ready for typing.
  void EnterEdit();
  // Leaving the edit with its text: a whole number moves the bar (kept within
  // the range); any other text stays as typed.
  void EditingDone(const std::string& text);
  bool overwrite = false;
  // Save: appends the record and reports success; the dialog then closes.
  bool Save();

 private:
  std::string item_id_;
  int position_ = kDefault;
  std::string edit_text_;
};

// The record of the hand-over file for an item: size text and overwrite flag;
// the file is deleted when a record was read (the reader of item selection).
struct PersistenceRecord {
  std::string size;
  bool overwrite = false;
};
bool TakePersistenceRecord(const std::string& item_id, PersistenceRecord& out);

// --- shutdown countdown ---
class CountdownModel {
 public:
  static constexpr int kSeconds = 10;
  int SecondsLeft() const { return left_; }
  std::string TimeText() const;   // "Time remaining: %d"
  // One timer tick; true when the count reached zero (then shut down).
  bool Tick();

 private:
  int left_ = kSeconds;
};

// Runs the shutdown attempts of Tools().shutdown_commands in order, each
// followed by the pause; their results are not examined.
void ShutdownSystem();

// Runs a program with an argument list and returns its exit code in decimal,
// or the error's message when it cannot start.
std::string RunAndWait(const std::string& program, const std::vector<std::string>& args);

// --- blacklist ---
// The letters A..Z checked by [USB] BLUnit (26 flags).
std::vector<bool> ReadBlacklist();
// Writes the checked letters in order to [USB] BLUnit.
void SaveBlacklist(const std::vector<bool>& checked);

}  // namespace velno
