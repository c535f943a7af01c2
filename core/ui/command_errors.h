// A command of the window that fails with an error (a settings file that
// cannot be written on a full disk or a read-only folder, a file that cannot
// be read) is shown in a box and logged; the program goes on. The menu road
// of the main window catches its handlers' errors itself; CommandErrorNet
// catches what any other handler run by the toolkit lets escape (buttons,
// lists, timers, idle calls), which would otherwise end the program.
#pragma once

#include <sigc++/connection.h>

#include <string>

namespace velno::ui {

// Logs "Command failed: <what>" and shows it in an error box.
void ReportCommandError(const std::string& what);

// While it lives, an error escaping a toolkit signal handler on this thread
// is reported through ReportCommandError instead of ending the program.
class CommandErrorNet {
 public:
  CommandErrorNet();
  ~CommandErrorNet();
  CommandErrorNet(const CommandErrorNet&) = delete;
  CommandErrorNet& operator=(const CommandErrorNet&) = delete;

 private:
  sigc::connection connection_;
};

}  // namespace velno::ui
