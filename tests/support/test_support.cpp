/*
 * Implements the shared test helpers. EnvVar and TempDir tie a change to an object's lifetime:
 * EnvVar sets an environment variable and puts the old state back, and TempDir makes a unique
 * folder and removes it. ProgramFolderTest builds on TempDir. Its dir_ member exists before SetUp
 * points ProgramFolder at it, and it is removed only after TearDown has restored the old value.
 * ScriptedUi installs itself as the Ui, answers boxes and dialogs from queues the test fills
 * beforehand, and records every request in shown.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"

namespace velno::test {

namespace fs = std::filesystem;

EnvVar::EnvVar(const std::string& name, const char* value) : name_(name) {
  // Only a variable that exists is saved, even one with an empty value. For a variable that was
  // unset, old_ stays empty and the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  Set(value);
}

EnvVar::~EnvVar() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void EnvVar::Set(const char* value) {
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  std::string templ = (fs::path(base) / "velno-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards templ holds the created folder's
  // name, for example /tmp/velno-test-a1B2c3.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec so the destructor never throws, and a folder the test already removed is not
  // an error.
  fs::remove_all(path_, ec);
}

void ProgramFolderTest::SetUp() {
  // Saves the old ProgramFolder before replacing it. TearDown undoes the steps in reverse order:
  // it withdraws the admission first, then restores the folder.
  saved_ = ProgramFolder;
  ProgramFolder = dir_.path();
  // As the start does once its check of the program folder passed.
  AdmitProgramFolder();
}

void ProgramFolderTest::TearDown() {
  WithdrawProgramFolder();
  ProgramFolder = saved_;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Streaming the whole buffer copies the file byte for byte, and a file that cannot be opened
  // gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Creates missing parent folders first so tests can write deep paths directly, and trunc
  // replaces any earlier content.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code form makes an unreadable path count as absent instead of throwing.
  return fs::exists(path, ec);
}

void WriteScript(const std::string& path, const std::string& body) {
  // The shebang line lets the script run by its path once chmod has made it executable with mode
  // 0755.
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

std::string TodaysLog() {
  // Builds the file name from today's local date in YYYY-MM-DD form, under the current program
  // folder.
  return ReadFile(ProgramPath("log/log_" + FormatLocalTime(Now(), "%Y-%m-%d") + ".log"));
}

std::string ProcLines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  // getline strips each line end, so a newline is added back to every kept line to keep the lines
  // separate.
  for (std::string line; std::getline(in, line);)
    if (line.find("/proc/") != std::string::npos) out += line + "\n";
  return out;
}

ScriptedUi::ScriptedUi() { SetUi(this); }
ScriptedUi::~ScriptedUi() { SetUi(nullptr); }

MsgAnswer ScriptedUi::MessageBox(const std::string& title, const std::string& text, MsgKind,
                                 MsgButtons buttons) {
  shown.push_back({"message", title, text});
  // Scripted answers are used first, in order. Once they run out, a box with only an Ok button
  // gets Ok and any other box gets No.
  if (!answers.empty()) {
    MsgAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  return buttons == MsgButtons::Ok ? MsgAnswer::Ok : MsgAnswer::No;
}

std::optional<std::string> ScriptedUi::NextText(const std::string& what, const std::string& title,
                                                const std::string& text) {
  shown.push_back({what, title, text});
  // Each call is recorded in shown before this check, so an empty script still leaves a transcript
  // entry and the caller gets nullopt.
  if (texts.empty()) return std::nullopt;
  auto t = texts.front();
  texts.pop_front();
  return t;
}

std::optional<std::string> ScriptedUi::PasswordBox(const std::string& caption, const std::string& prompt) {
  return NextText("password", caption, prompt);
}
std::optional<std::string> ScriptedUi::InputBox(const std::string& caption, const std::string& prompt,
                                                const std::string&) {
  return NextText("input", caption, prompt);
}
std::optional<std::string> ScriptedUi::OpenFileDialog(const std::string& title, const std::string& folder,
                                                      const std::string& name, const std::vector<FileFilter>&) {
  // The proposed name is recorded whether or not an answer is scripted.
  proposed_names.push_back(name);
  // The folder, not the proposed name, is what is recorded as the shown text.
  return NextText("open", title, folder);
}
std::optional<std::string> ScriptedUi::SaveFileDialog(const std::string& title, const std::string& folder,
                                                      const std::string& name, const std::vector<FileFilter>&) {
  proposed_names.push_back(name);
  return NextText("save", title, folder);
}
std::optional<std::string> ScriptedUi::FolderDialog(const std::string& title, const std::string& folder) {
  return NextText("folder", title, folder);
}
// The URL is only recorded, with an empty title.
void ScriptedUi::OpenUrl(const std::string& url) { shown.push_back({"url", "", url}); }
// Throws instead of exiting, so the test unwinds and can catch ProgramExit to check the exit code.
void ScriptedUi::Terminate(int code) { throw ProgramExit{code}; }

}  // namespace velno::test
