/*
 * Routes every box, dialog, web page and program exit through one replaceable Ui object. SetUi
 * stores a pointer it does not own, so the installed object must outlive its use. Until one is
 * installed, or after SetUi(nullptr), CurrentUi falls back to a console implementation that prints
 * to stderr and declines every question and dialog. The short forms at the end each call
 * MessageBox on whatever CurrentUi returns at that moment.
 */
#include "core/ui_port.h"

#include <cstdio>
#include <cstdlib>

namespace velno {

namespace {

class ConsoleUi final : public Ui {
 public:
  MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgKind,
                       MsgButtons buttons) override {
    // Prints "title: text", or just the text when the title is empty.
    std::fprintf(stderr, "%s%s%s\n", title.c_str(), title.empty() ? "" : ": ", text.c_str());
    // Picks the most negative answer the buttons allow: Ok for Ok, No for YesNo, and Cancel for
    // OkCancel and YesNoCancel.
    switch (buttons) {
      case MsgButtons::Ok: return MsgAnswer::Ok;
      case MsgButtons::YesNo: return MsgAnswer::No;
      default: return MsgAnswer::Cancel;
    }
  }
  std::optional<std::string> PasswordBox(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::string> InputBox(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> OpenFileDialog(const std::string&, const std::string&, const std::string&,
                                            const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::string> SaveFileDialog(const std::string&, const std::string&, const std::string&,
                                            const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::string> FolderDialog(const std::string&, const std::string&) override { return std::nullopt; }
  void OpenUrl(const std::string&) override {}
  [[noreturn]] void Terminate(int code) override { std::exit(code); }
};

ConsoleUi g_console;
Ui* g_ui = nullptr;

}  // namespace

Ui& CurrentUi() { return g_ui ? *g_ui : g_console; }
void SetUi(Ui* ui) { g_ui = ui; }

void ShowMessage(const std::string& text) { CurrentUi().MessageBox("", text, MsgKind::Plain, MsgButtons::Ok); }
void ShowInfo(const std::string& title, const std::string& text) {
  CurrentUi().MessageBox(title, text, MsgKind::Info, MsgButtons::Ok);
}
void ShowError(const std::string& title, const std::string& text) {
  CurrentUi().MessageBox(title, text, MsgKind::Error, MsgButtons::Ok);
}
bool AskYesNo(const std::string& title, const std::string& text) {
  // Only an explicit Yes counts, so the console Ui always makes this false.
  return CurrentUi().MessageBox(title, text, MsgKind::Question, MsgButtons::YesNo) == MsgAnswer::Yes;
}

}  // namespace velno
