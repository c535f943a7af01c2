// Optical discs through the disc-recording tool (tools/cdrecord_linux): burner
// detection, media information, write speeds, and the disc job BurnedTh that
// erases a rewritable disc or burns an image.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/job_events.h"

namespace velno {

// The recorder's address as the tool names it ("1,0,0"); empty while no burner
// is known. Set on the GUI thread only.
extern std::string BurnerDevice;
// Disc class of the last media check ("CD", "DVD" or "BD").
extern std::string MediaClass;

// --- parsing of the tool's output ---
// The address of the last "CD-ROM" line of a bus scan ("" when none), and the
// matching lines in order.
std::string ParseScanBus(const std::string& text, std::vector<std::string>* lines = nullptr);

// A drive check: the recorder tool names a burner by the write modes it
// supports ("Supported modes: TAO SAO"); older tools said "DVD-R/DVD-RW".
struct DriveCheck {
  bool burner = false;   // a write mode or a "D-RW" line was seen
  std::string vendor;    // trimmed
  std::string model;     // trimmed
};
DriveCheck ParseCheckDrive(const std::string& text);

struct MediaInfo {
  std::string media_class;   // "" when the output had none
  std::string type;
  bool erasable = false;     // a line says the disc is erasable ("Is not erasable" is no such line)
  double size = 0;           // remaining writable bytes
  std::string status;        // "empty", "complete", ...
  std::vector<std::string> report;  // the report lines in order
};
MediaInfo ParseMediaInfo(const std::string& text);

// Speed factors of a speed listing for a disc class. The recorder tool lists
// each offered speed as "Write speed  :  11080k , 8.0xD" (its closing guesses
// "Write speed L:", "Write speed H:" ... repeat the list and are not taken);
// older tools wrote "  Write speed # 0:  8467 kB/s ...", whose fifth word is
// the speed. A positive whole number of kB/s gives round(speed / 176) for CD,
// / 1385 for DVD, / 5645 for BD (ties to even); other classes count as CD.
// Lines with no number are skipped.
std::vector<int> ParseWriteSpeeds(const std::string& text, const std::string& media_class);

// --- commands (the tool's path is ProgramFolder/tools/cdrecord_linux) ---
std::string BurnerToolPath();
// Runs the tool as the user with standard error merged; "" when it cannot run.
std::string RunBurnerTool(const std::vector<std::string>& args);
// Runs the tool as root from a private copy; returns its output.
std::string RunBurnerToolAsRoot(const std::vector<std::string>& args);

// Argument lists. The drive's address is always one "dev=<address>"
// argument: the tool reads a lone "dev=" as no drive at all.
std::vector<std::string> CheckDriveArgs(const std::string& device);
std::vector<std::string> MediaInfoArgs(const std::string& device);
std::vector<std::string> SpeedListArgs(const std::string& device);
std::vector<std::string> EraseArgs(const std::string& device);
std::vector<std::string> BurnArgs(const std::string& device, const std::string& speed, const std::string& image);

// The disc job.
class BurnedTh final : public Job {
 public:
  enum class Mode { Erase, Burn };
  static constexpr const char* kName = "BurnedTh";
  // on_end runs on the GUI thread at the end (OnErased / OnBurned).
  BurnedTh(Mode mode, std::string image, std::string vendor, std::string model, std::string speed,
           JobEvents& events, std::function<void()> on_end);
  ~BurnedTh() override;

 protected:
  void Body() override;

 private:
  Mode mode_;
  std::string image_, vendor_, model_, speed_;
  std::string device_, media_class_;  // taken on the GUI thread when the job is made
  WorkerEvents events_;
  std::function<void()> on_end_;
};

}  // namespace velno
