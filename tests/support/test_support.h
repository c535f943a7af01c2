// Shared test support: a throw-away program folder, a scripted Ui, and small
// file helpers.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ui_port.h"

namespace velno::test {

// A fresh folder under the system's temporary folder (or under base), removed
// at the end.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A test fixture whose program folder (velno::ProgramFolder) is a fresh
// temporary folder, admitted for root's writes as the start admits one its
// check passed; the previous value is restored afterwards.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Pf(const std::string& rel) const { return dir_ / rel; }
  TempDir dir_;

 private:
  std::string saved_;
};

// Sets an environment variable (removes it for a null value) for as long as it
// lives, and puts back what was there before: unset stays unset, a value
// (even an empty one) comes back as it was. Set() changes it again meanwhile.
class EnvVar {
 public:
  EnvVar(const std::string& name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  void Set(const char* value);
  void Set(const std::string& value) { Set(value.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
// Writes an executable shell script (a fake outside program).
void WriteScript(const std::string& path, const std::string& body);
// The daily log of today in the current program folder ("" when missing).
std::string TodaysLog();
// The lines of text that hold "/proc/" (a name the user never chose), each
// with its line end: "" when none does.
std::string ProcLines(const std::string& text);

// Thrown by ScriptedUi::Terminate so that a test sees the program's end.
struct ProgramExit {
  int code;
};

// A Ui that answers from a script and keeps a transcript of what was shown.
class ScriptedUi final : public Ui {
 public:
  struct Shown {
    std::string what;  // "message", "password", "input", "open", "save", "folder", "url"
    std::string title;
    std::string text;
  };
  ScriptedUi();  // installs itself
  ~ScriptedUi() override;  // uninstalls itself

  // Answers, taken in order; a box without a scripted answer gets Ok/No/nullopt.
  std::deque<MsgAnswer> answers;
  std::deque<std::optional<std::string>> texts;  // password, input and dialog answers
  std::vector<Shown> shown;
  // The file name each open and save dialog proposed, in order ("" for none).
  std::vector<std::string> proposed_names;

  MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgKind kind,
                       MsgButtons buttons) override;
  std::optional<std::string> PasswordBox(const std::string& caption, const std::string& prompt) override;
  std::optional<std::string> InputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& initial) override;
  std::optional<std::string> OpenFileDialog(const std::string& title, const std::string& folder,
                                            const std::string& name,
                                            const std::vector<FileFilter>& filters) override;
  std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& folder,
                                            const std::string& name,
                                            const std::vector<FileFilter>& filters) override;
  std::optional<std::string> FolderDialog(const std::string& title, const std::string& folder) override;
  void OpenUrl(const std::string& url) override;
  [[noreturn]] void Terminate(int code) override;

 private:
  std::optional<std::string> NextText(const std::string& what, const std::string& title,
                                      const std::string& text);
};

}  // namespace velno::test
