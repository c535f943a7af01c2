// Lines for the whole-program tests: what a window showed (a message box, a
// dialog, a web page opened), one line each on standard error, written only
// when the environment variable VELNO_TEST_EVENTS is "1" (the test harness
// sets it), so that the user's terminal never shows them:
//   VELNO-BOX title=<title> text=<text>
//   VELNO-DIALOG <name>
//   VELNO-URL <address>
// Every outside value is written escaped as EscapeControls gives it (a line
// break as "\n", ESC as "\x1B", a C1 control as "\u009B"), CRs dropped, so
// that no value can start a line or reach the terminal as a control.
#pragma once

#include <string>
#include <string_view>

namespace velno {

// Whether VELNO_TEST_EVENTS is "1" (read at each call).
bool HarnessEventsOn();

// The line of a message or text box (without its line end).
std::string BoxEventLine(std::string_view title, std::string_view text);
// The line of a dialog of the program's own ("License", "Info").
std::string DialogEventLine(std::string_view name);
// The line of a web page handed to the desktop.
std::string UrlEventLine(std::string_view url);

// Writes line and a line end to standard error, flushed, when HarnessEventsOn.
void WriteHarnessEvent(const std::string& line);

}  // namespace velno
