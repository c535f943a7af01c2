// The logic's only road to the user: message boxes, the password box, text
// input, file and folder dialogs, web pages, and ending the program. The
// window installs its GTK implementation at start; tests install a scripted one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velno {

enum class MsgKind { Plain, Info, Warning, Error, Question };
enum class MsgButtons { Ok, YesNo, OkCancel, YesNoCancel };
enum class MsgAnswer { Ok, Yes, No, Cancel };

struct FileFilter {
  std::string name;     // "ISO image (*.iso)"
  std::string pattern;  // "*.iso;*.ISO"
};

class Ui {
 public:
  virtual ~Ui() = default;
  virtual MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgKind kind,
                               MsgButtons buttons) = 0;
  // A box whose input is hidden; nullopt when cancelled.
  virtual std::optional<std::string> PasswordBox(const std::string& caption, const std::string& prompt) = 0;
  virtual std::optional<std::string> InputBox(const std::string& caption, const std::string& prompt,
                                              const std::string& initial) = 0;
  // An open dialog in folder; a non-empty name is proposed (the file of
  // that name is selected when it is there).
  virtual std::optional<std::string> OpenFileDialog(const std::string& title, const std::string& folder,
                                                    const std::string& name,
                                                    const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& folder,
                                                    const std::string& name,
                                                    const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> FolderDialog(const std::string& title, const std::string& folder) = 0;
  // Opens an http(s) page in the desktop's browser.
  virtual void OpenUrl(const std::string& url) = 0;
  // Ends the program with the exit status (fatal start-up stops use 0).
  [[noreturn]] virtual void Terminate(int code) = 0;
};

// The installed Ui; without one, a console Ui that prints messages to stderr,
// answers No/Cancel to every question and exits on Terminate.
Ui& CurrentUi();
void SetUi(Ui* ui);

// Short forms for the common boxes.
void ShowMessage(const std::string& text);  // plain box, no title
void ShowInfo(const std::string& title, const std::string& text);
void ShowError(const std::string& title, const std::string& text);
bool AskYesNo(const std::string& title, const std::string& text);

}  // namespace velno
