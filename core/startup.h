// Start-up and shutdown of the program: the checks and loads that run before
// the main window is first shown, the path test shared with the option and
// file menus, and the clean-up of the Exit command. The window takes part
// through StartupHost; messages go through the Ui port, and a fatal stop ends
// the program through Ui::Terminate(0) (fatal stops exit with status 0).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/program_folder_check.h"
#include "core/services.h"
#include "core/settings.h"

namespace velno {

inline const std::string kStars41(41, '*');
inline const std::string kHyphens41(41, '-');
inline const std::string kEquals41(41, '=');

// A folder counts as writable when a test file can be created in it and
// written to; the test file is removed again. The folder is walked by the
// link rule for a folder written into: one reached through a link that its
// owner could not follow to write there himself is not writable.
bool IsFolderWritable(const std::string& folder);
// The same; refusal receives the link rule's reason when the rule refused
// the folder (a link on the way), and is emptied otherwise (a folder that is
// missing, is no folder, or takes no test file).
bool IsFolderWritable(const std::string& folder, std::string* refusal);
// For tests: called with the folder's path after IsFolderWritable's walk,
// before its probe (an empty function: nothing is called).
void SetWritableProbeSeam(std::function<void(const std::string&)> seam);
// A plain file that can be opened for reading / for writing (not truncated).
bool IsFileReadable(const std::string& path);
bool IsFileWritable(const std::string& path);

// True when every byte of the path is one of "-", ".", "/", "0"-"9", ":",
// "A"-"Z", "\", "_", "a"-"z" and the folder is writable. Otherwise shows the
// reason (special character, blank, not writable, or the link rule's reason
// and "choose the folder itself, not the link" where the rule refused it),
// logs it and returns false.
bool CheckPathUsable(const std::string& path, const std::string& what);
// The character CheckPathUsable reports for a path: "Space" when the path
// holds a blank, else the first byte outside the allowed set; nullopt when
// every byte is allowed.
std::optional<std::string> PathOffendingCharacter(const std::string& path);

// Where the link rule for a folder written into refuses the system's
// temporary folder ($TMPDIR, else /tmp; HeldFolder::SystemTemp), in which
// every creation job makes its own folder: the line that names it, why and
// what to do. Nothing when it is usable.
std::optional<LogLine> SystemTempRefusal();

enum class UefiManager { Grub2, Refind, Clover };
// The UEFI menu item that [Settings] UEFI checks: "GRUB2" or empty GRUB 2,
// "REFIND" rEFInd, "CLOVER" Clover; any other value (also in lower case)
// leaves the items as they are (nullopt).
std::optional<UefiManager> UefiMenuChoice(const std::string& value);

// The window's part in the start-up.
class StartupHost {
 public:
  virtual ~StartupHost() = default;
  // The first-start agreement dialog, shown modally with the window
  // disabled; true only when the user agreed and pressed OK.
  virtual bool ShowAgreement() = 0;
  // The settings' work on the window: the controls that depend on the
  // program's state and the check marks of the option menus.
  virtual void ApplySettings(const SettingsState& state) = 0;
  // The Windows tab is not offered: its page button gets a red cross and is
  // disabled, its counter badge hidden.
  virtual void DisableWindowsTab() = 0;
  // Menu items that this platform does not offer are hidden.
  virtual void HideUnavailableMenuItems() = 0;
  // The download controls at rest; with an empty queue also the start and
  // clear buttons are disabled.
  virtual void SetDownloadControlsIdle(bool queue_empty) = 0;
  // The first page (Antivirus) and the hints of the window's buttons.
  virtual void ShowFirstPage() = 0;
  virtual void LoadHint() = 0;
  virtual void SetUefiManager(UefiManager manager) = 0;
};

struct StartupResult {
  SettingsState settings;
  std::string TempFolder;  // the temporary folder in use for this run
};

// Reads the settings (creating the file with its defaults on the first
// start) and shows the warning when the file cannot be created.
SettingsState LoadConfig();

// The whole start-up. program_folder is the executable's folder without a
// trailing "/"; it becomes ProgramFolder. Returns only when the program goes
// on; a fatal check ends it through Ui::Terminate(0).
StartupResult RunStartup(StartupHost& host, Services& services, const std::string& program_folder);

// The start's check of the program folder (core/program_folder_check.h),
// settled for the run: the outcome kept for RootJobMayStart; where it passes,
// the folder's owner noted (the person who started the program, when it is
// his), what an earlier root run left there given back to him, and the folder
// admitted for the program's own writes (core/log.h); where it does not, the
// folder withdrawn. Shows nothing; RunStartup tells the user. The program's
// first step, before anything in the program folder is read or written; the
// start settles it again.
std::optional<ProgramFolderProblem> SettleProgramFolder(const std::string& program_folder);

// The agreement's text, CFG/license.txt, read as every file of the start is:
// without waiting (a FIFO, a device or a link to one in its place is refused
// unread) and at most 1 MiB. Nothing when it cannot be read; problem then
// receives the line that names the file and why ("<path> is not readable!
// ... (Not a regular file)"), which is also written to both logs.
std::optional<std::string> ReadAgreementText(std::string* problem);

// Hand-over and marker files that Exit removes, relative to the program
// folder, in the order of removal.
const std::vector<std::string>& HandOverFiles();
// Removes the hand-over files that exist; failures are passed over.
void DeleteHandOverFiles();
// The six closing log lines of a confirmed window close.
void LogWindowClosed();

// The question of both exit paths ("Exit from VELNO?", Yes and No).
bool ConfirmExit();
// True from the exit question on, unless it was answered No: the program is
// (perhaps) ending, and no other question may be asked.
bool ExitUnderway();
// The Exit command: on Yes logs "Closing VELNO 1", stops the downloads,
// removes the hand-over files and returns true (the window then ends its
// loop and waits for the running jobs; the program ends with status 0); on
// anything else it returns false and changes nothing.
bool ExitCommand(Services& services);
// Closing the window: on Yes stops the downloads and writes the closing log
// lines and returns true (the window may close; no file is removed).
bool CloseWindowRequested(Services& services);

// Shows the text in a plain box and ends the program with status 0.
[[noreturn]] void ExitMessage(const std::string& text);

// The fatal form of the start-up's checks: "Critical Error!" + " " + path +
// " " + reason to the daily and the critical log (with the detail, when
// given, after it in brackets), an error box titled "Critical Error!" with
// path + " " + reason, and the end with status 0.
[[noreturn]] void CriticalStop(const std::string& path, const LogLine& reason, const std::string& detail = "");
// The end of a start-up that a fault cut short (an exception out of the
// window's creation or the reads before it): the fatal form with the file and
// "is not readable!" when the fault names a file that could not be read, else
// with the fault's own text. Never returns: ends with status 0.
[[noreturn]] void EndStartupOnFault(std::exception_ptr fault);

}  // namespace velno
