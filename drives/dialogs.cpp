/*
 * Holds the state behind the persistence-size, shutdown-countdown and blacklist dialogs, and
 * passes the chosen persistence size to a later reader through a text file. PersistenceDialogModel
 * keeps a clamped position and the text its edit shows. OnShow deletes any old file, Save appends
 * one "ID|MB|1 or 0" line, and TakePersistenceRecord reads the line for its item and then deletes
 * the file. ShutdownSystem runs the configured commands through RunAndWait, and the blacklist
 * functions turn the letters of the [USB] BLUnit setting into 26 flags and back.
 */
#include "drives/dialogs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/settings.h"
#include "drives/tools.h"

namespace velno {

namespace fs = std::filesystem;

std::string PersistenceFilePath() { return ProgramPath("CFG/persistence.txt"); }

PersistenceDialogModel::PersistenceDialogModel(std::string item_id) : item_id_(std::move(item_id)) {
  edit_text_ = std::to_string(position_) + " Mb";
}

void PersistenceDialogModel::OnShow() {
  std::error_code ec;
  // Deleted first because Save only appends, so each showing starts a fresh file; the error_code
  // overload keeps a missing file from being an error.
  fs::remove(PersistenceFilePath(), ec);
  edit_text_ = std::to_string(position_) + " Mb";
}

void PersistenceDialogModel::SetPosition(int mb) {
  // Clamps to kMin..kMax, so 100 becomes 256 and 5000 becomes 4000.
  position_ = mb < kMin ? kMin : (mb > kMax ? kMax : mb);
  edit_text_ = std::to_string(position_) + " Mb";
}

void PersistenceDialogModel::EnterEdit() { edit_text_ = std::to_string(position_); }

void PersistenceDialogModel::EditingDone(const std::string& text) {
  // A whole number that fits 32 bits (leading blanks and a sign allowed).
  std::string t = text;
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  size_t j = i;
  if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
  bool digits = j < t.size();
  for (size_t k = j; k < t.size(); ++k) digits = digits && t[k] >= '0' && t[k] <= '9';
  // More than ten characters after the sign cannot fit 32 bits, and this limit also keeps stoll in
  // range; rejected text is shown as typed and the position stays unchanged.
  if (!digits || t.size() - j > 10) {
    edit_text_ = text;
    return;
  }
  // Example: "  -5" passes, gives -5, and SetPosition raises it to 256.
  long long v = std::stoll(t.substr(i));
  if (v < INT32_MIN || v > INT32_MAX) {
    edit_text_ = text;
    return;
  }
  SetPosition(static_cast<int>(v));
}

bool PersistenceDialogModel::Save() {
  std::error_code ec;
  fs::create_directories(fs::path(PersistenceFilePath()).parent_path(), ec);
  std::ofstream out(PersistenceFilePath(), std::ios::app | std::ios::binary);
  out << item_id_ << '|' << position_ << '|' << (overwrite ? '1' : '0') << '\n';
  return static_cast<bool>(out);
}

bool TakePersistenceRecord(const std::string& item_id, PersistenceRecord& out) {
  std::ifstream in(PersistenceFilePath(), std::ios::binary);
  if (!in) return false;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string piece; std::getline(ss, piece, '|');) f.push_back(piece);
    // getline drops an empty last field, so "ID|512|" would give only two fields; adding one keeps
    // three fields, with overwrite false.
    if (!line.empty() && line.back() == '|') f.push_back("");
    // A later matching line overwrites an earlier one, so the last record for the item wins.
    if (f.size() == 3 && f[0] == item_id) {
      out.size = f[1];
      out.overwrite = f[2] == "1";
      found = true;
    }
  }
  in.close();
  std::error_code ec;
  // The file is deleted whenever it could be opened, whether or not a record matched, so each
  // record is taken only once.
  fs::remove(PersistenceFilePath(), ec);
  return found;
}

std::string CountdownModel::TimeText() const {
  return GuardedMsg("rstimerem", "%d", "Time remaining: %d", {left_});
}

bool CountdownModel::Tick() {
  if (left_ > 0) --left_;
  // The count stays at zero, so every later tick also returns true.
  return left_ == 0;
}

std::string RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  try {
    ProcessOptions o;
    o.out = Stream::Discard;
    // The output is discarded and only the exit code is kept, as decimal text.
    return std::to_string(RunProcess(program, args, o).exit_code);
  } catch (const ProcessError& e) {
    return e.what();
  }
}

void ShutdownSystem() {
  WriteLog("Shutdown the system");
  for (const std::vector<std::string>& cmd : Tools().shutdown_commands) {
    // An empty command is skipped, and its pause is skipped with it.
    if (cmd.empty()) continue;
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    WriteLog("Shutdown attempt: %s -> %s", {CommandText(cmd[0], args), RunAndWait(cmd[0], args)});
    SleepMs(Tools().shutdown_pause_ms);
  }
}

std::vector<bool> ReadBlacklist() {
  std::vector<bool> checked(26, false);
  // Only capital letters count; lower case and other characters are ignored, and a repeated letter
  // just sets its flag again.
  for (char c : ReadSettingString("USB", "BLUnit"))
    if (c >= 'A' && c <= 'Z') checked[c - 'A'] = true;
  return checked;
}

void SaveBlacklist(const std::vector<bool>& checked) {
  std::string letters;
  // Flags past the 26th are ignored; with flags 0 and 2 set, the text is "AC".
  for (size_t i = 0; i < checked.size() && i < 26; ++i)
    if (checked[i]) letters += static_cast<char>('A' + i);
  WriteSetting("USB", "BLUnit", letters);
}

}  // namespace velno
