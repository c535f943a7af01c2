#include "core/ui/command_errors.h"

#include <glibmm/error.h>
#include <glibmm/exceptionhandler.h>

#include <exception>

#include "core/log.h"
#include "core/messages.h"
#include "core/ui_port.h"

namespace velno::ui {

namespace {

// Called by the toolkit inside its catch block: rethrows to learn the error.
// What is not an error of ours or of the toolkit goes on to the default end.
void HandlerFailed() {
  try {
    throw;
  } catch (const std::exception& e) {
    ReportCommandError(e.what());
  } catch (const Glib::Error& e) {
    ReportCommandError(e.what());
  }
}

}  // namespace

void ReportCommandError(const std::string& what) {
  TryWriteLog("Command failed: %s", {what});
  try {
    ShowError(Msg("rsattentionplease"), what);
  } catch (...) {
    // The box itself failed (no display left): the log line stays.
  }
}

CommandErrorNet::CommandErrorNet() : connection_(Glib::add_exception_handler(sigc::ptr_fun(&HandlerFailed))) {}

CommandErrorNet::~CommandErrorNet() { connection_.disconnect(); }

}  // namespace velno::ui
