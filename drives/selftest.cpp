/*
 * Runs the tool self-tests in a fixed order, the drive tests only when a drive is listed. Each
 * result is shown in panel 1 of the view, added to the report and written to the log. The combined
 * outcome then sets the status caption.
 */
#include "drives/selftest.h"

#include <optional>
#include <string>

#include "core/log.h"
#include "core/messages.h"

namespace velno {

namespace {

// A test that was never set counts as failed.
bool Run(const std::function<bool()>& test) { return test ? test() : false; }

void Show(JobEvents& events, const LogLine& line) {
  events.SetPanelText(line.text(), 1);
  events.AddReportLine(line);
}

// Tests 3 to 6: a guarded line with the test's name, and the log line always.
bool Tool(JobEvents& events, const std::function<bool()>& test, const std::string& name,
          const std::string& log_name) {
  // The guarded line is shown only when GuardedLineOrNone yields one; the log line is written
  // either way.
  bool ok = Run(test);
  std::optional<LogLine> line = GuardedLineOrNone(ok ? "rschecksofok" : "rschecksofko", "%s", {name});
  if (line) Show(events, *line);
  WriteLog("Result test %s: %s", {log_name, (ok ? "OK" : "KO")});
  return ok;
}

}  // namespace

bool RunToolSelfTest(const SelfTests& tests, bool drive_listed, JobEvents& events, DriveView& view) {
  const LogLine rule("=======================");
  WriteLog(rule);
  WriteLog("Check Elementary Actions");
  Show(events, LogLine(MsgWords("rscheckcopy")));

  // The overall outcome starts from the file-operations test; each later test can only lower it.
  bool outcome = Run(tests.FileOperations);
  Show(events, LogLine(MsgWords(outcome ? "rscheckcmcok" : "rscheckcmcko")));
  WriteLog(outcome ? LogWords("Check CMC done") : LogWords("Check CMC fail"));

  if (drive_listed) {
    bool ok = Run(tests.CopyAndIni);
    Show(events, LogLine(MsgWords(ok ? "rscheckusbok" : "rscheckusbko")));
    outcome = outcome && ok;
  }
  // Tool comes before && so that every test still runs after an earlier failure; written the other
  // way round, the first failure would skip the rest.
  outcome = Tool(events, tests.SyslinuxTool, "7z", "7z") && outcome;
  outcome = Tool(events, tests.Wget, "Wget", "wget") && outcome;
  if (drive_listed) outcome = Tool(events, tests.Syslinux, "Syslinux", "syslinux") && outcome;
  outcome = Tool(events, tests.Genisoimage, "Mkisofs", "mkisofs") && outcome;

  // Panel 1 is cleared once all tests have run.
  events.SetPanelText("", 1);
  view.SetStatusCaption(Msg(outcome ? "rscheckok" : "rscheckko"));
  WriteLog(rule);
  return outcome;
}

}  // namespace velno
