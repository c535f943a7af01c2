#include "drives/burner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/globals.h"
#include "core/helpers.h"
#include "core/link_walk.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/output_lines.h"
#include "drives/drive_parse.h"
#include "drives/drive_show.h"
#include "drives/tools.h"

namespace velno {

std::string BurnerDevice;
std::string MediaClass;

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string RemoveChars(std::string s, const std::string& chars) {
  std::string out;
  for (char c : s)
    if (chars.find(c) == std::string::npos) out += c;
  return out;
}

// The second piece of the text split at sep ("" when there is none).
std::string SecondPiece(const std::string& text, char sep) {
  size_t a = text.find(sep);
  if (a == std::string::npos) return {};
  size_t b = text.find(sep, a + 1);
  return text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

}  // namespace

std::string ParseScanBus(const std::string& text, std::vector<std::string>* lines) {
  std::string device;
  for (const std::string& line : SplitLines(text)) {
    if (line.find("CD-ROM") == std::string::npos) continue;
    std::vector<std::string> w = Words(line);
    device = w.empty() ? std::string() : RemoveChars(w[0], "\t)'");
    if (lines) lines->push_back(line);
  }
  return device;
}

DriveCheck ParseCheckDrive(const std::string& text) {
  DriveCheck c;
  for (const std::string& line : SplitLines(text)) {
    if (line.find("D-RW") != std::string::npos) c.burner = true;
    // A drive that writes names its write modes (TAO, SAO, ...); a reader none.
    if (size_t at = line.find("Supported modes:"); at != std::string::npos && !Words(line.substr(at + 16)).empty())
      c.burner = true;
    if (line.find("Vendor_info") != std::string::npos) c.vendor = Trim(RemoveChars(SecondPiece(line, '\''), "'"));
    if (line.find("Identification") != std::string::npos || line.find("Identifikation") != std::string::npos)
      c.model = Trim(RemoveChars(SecondPiece(line, '\''), "'"));
  }
  return c;
}

MediaInfo ParseMediaInfo(const std::string& text) {
  MediaInfo m;
  for (const std::string& line : SplitLines(text)) {
    if (line.find("Mounted media class:") != std::string::npos) {
      m.media_class = SecondPiece(RemoveChars(line, " \t"), ':');
      m.report.push_back(" Class: " + m.media_class);
    } else if (line.find("Mounted media type:") != std::string::npos) {
      std::vector<std::string> w = Words(SecondPiece(line, ':'));
      m.type = w.empty() ? std::string() : w[0];
      m.report.push_back(" Type: " + m.type);
    } else if (line.find("erasable") != std::string::npos) {
      if (line.find("not erasable") == std::string::npos) m.erasable = true;
      m.report.push_back(" " + line);
    } else if (line.find("Remaining writable size:") != std::string::npos) {
      std::string n = SecondPiece(RemoveChars(line, " \t"), ':');
      m.size = static_cast<double>(ReadDecimal(n).value_or(0)) * 1024.0;
      m.report.push_back(" Size: " + FormatByteSize(m.size));
    } else if (line.find("disk status:") != std::string::npos) {
      m.status = SecondPiece(RemoveChars(line, " \t"), ':');
      m.report.push_back(" Status: " + m.status);
    }
  }
  return m;
}

std::vector<int> ParseWriteSpeeds(const std::string& text, const std::string& media_class) {
  double divisor = 176;
  if (media_class == "DVD") divisor = 1385;
  else if (media_class == "BD") divisor = 5645;
  std::vector<int> out;
  for (const std::string& line : SplitLines(text)) {
    std::string number;
    if (line.rfind("Write speed", 0) == 0) {
      // "Write speed  :  11080k , 8.0xD": only the list's own lines.
      size_t colon = line.find(':');
      if (colon == std::string::npos || !Trim(line.substr(11, colon - 11)).empty()) continue;
      std::vector<std::string> w = Words(line.substr(colon + 1));
      if (w.empty() || w[0].size() < 2 || w[0].back() != 'k') continue;
      number = w[0].substr(0, w[0].size() - 1);
    } else if (line.find("  Write speed") != std::string::npos) {
      std::vector<std::string> w = Words(line);
      if (w.size() < 5) continue;
      number = w[4];
    } else {
      continue;
    }
    const std::optional<uint64_t> kbytes = ReadDecimal(number, 0, 1u << 30);
    if (!kbytes) continue;
    const double speed = static_cast<double>(*kbytes);
    if (speed <= 0) continue;
    out.push_back(static_cast<int>(RoundEven(speed / divisor)));
  }
  return out;
}

std::string BurnerToolPath() { return ProgramPath(Tools().cdrecord); }

std::string RunBurnerTool(const std::vector<std::string>& args) {
  try {
    ProcessOptions o;
    o.err = Stream::ToStdout;
    o.workdir = ProgramFolder;
    return RunProcess(BurnerToolPath(), args, o).output;
  } catch (const ProcessError& e) {
    WriteLog("cdrecord not run: %s", {e.what()});
    return {};
  }
}

std::string RunBurnerToolAsRoot(const std::vector<std::string>& args) {
  PrivateHelperCopy copy(BurnerToolPath());
  if (copy.Path().empty()) return {};
  try {
    ProcessOptions o;
    o.err = Stream::ToStdout;
    o.workdir = ProgramFolder;
    return RunRoot(copy.Path(), args, o).output;
  } catch (const ProcessError& e) {
    WriteLog("cdrecord not run: %s", {e.what()});
    return {};
  }
}

std::vector<std::string> CheckDriveArgs(const std::string& device) { return {"-checkdrive", "dev=" + device}; }
std::vector<std::string> MediaInfoArgs(const std::string& device) { return {"-media-info", "dev=" + device}; }
std::vector<std::string> SpeedListArgs(const std::string& device) { return {"--list_speeds", "dev=" + device}; }

std::vector<std::string> EraseArgs(const std::string& device) { return {"-blank=minimal", "dev=" + device}; }

std::vector<std::string> BurnArgs(const std::string& device, const std::string& speed, const std::string& image) {
  return {"speed=" + speed, "-v", "-dao", "-driveropts=burnfree", "-eject", "dev=" + device, image};
}

BurnedTh::BurnedTh(Mode mode, std::string image, std::string vendor, std::string model, std::string speed,
                   JobEvents& events, std::function<void()> on_end)
    : mode_(mode),
      image_(std::move(image)),
      vendor_(std::move(vendor)),
      model_(std::move(model)),
      speed_(std::move(speed)),
      device_(BurnerDevice),
      media_class_(MediaClass),
      events_(events),
      on_end_(std::move(on_end)) {}

BurnedTh::~BurnedTh() { Join(); }

void BurnedTh::Body() {
  const bool erase = mode_ == Mode::Erase;
  events_.Report("");
  events_.Status("");
  events_.Panel("");
  bool ok = false;
  if (!device_.empty()) {
    // The image goes to the tool as the file the program opened by the link
    // rule, never by its name, which another account could change meanwhile.
    int image_fd = -1;
    std::string refused;
    if (!erase) {
      const LinkWalk walk = WalkPath(image_, WalkFor::kFile);
      if (!walk.Found()) refused = walk.Missing() ? "it does not exist" : walk.Refusal();
      else image_fd = walk.Open(O_RDONLY);
      if (refused.empty() && image_fd < 0) refused = std::strerror(errno);
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } image_closer{image_fd};
    const std::string image =
        erase ? image_ : "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(image_fd);
    std::vector<std::string> args = erase ? EraseArgs(device_) : BurnArgs(device_, speed_, image);
    PrivateHelperCopy copy(BurnerToolPath());
    if (!refused.empty()) {
      events_.Report("%s not burned: %s", {image_, refused});
    } else if (copy.Path().empty()) {
      events_.Report("cdrecord_linux not found");
    } else {
      try {
        ProcessOptions o;
        o.err = Stream::ToStdout;
        o.workdir = ProgramFolder;
        Process p = StartRoot(copy.Path(), args, o);
        events_.Status(Msg(erase ? "rserasedisk" : "rsburndisk"));
        WriteLog("%s disk with CDrecord", {erase ? "erase" : "burn"});
        // Each line the tool prints is one report line, whatever its chunks.
        OutputLines lines([&](const std::string& line) { events_.Report("%s", {line}); });
        for (;;) {
          std::optional<std::string> chunk = p.ReadChunk(std::chrono::milliseconds(100));
          if (!chunk) break;
          lines.Feed(*chunk);
        }
        lines.Finish();
        int status = p.Wait();
        ok = status == 0;
        WriteLog("Ending CDRecord process (status %s)", {std::to_string(status)});
      } catch (const ProcessError& e) {
        events_.Report("cdrecord_linux not run: %s", {e.what()});
      }
    }
  }
  // The end line tells the truth: a tool that failed (or no burner) is no erased or burned disc.
  if (ok) events_.Report("\n%s%s\n", {media_class_, (erase ? " Erased" : " Burned")});
  else events_.Report("\n%s%s\n", {media_class_, (erase ? " Erase failed" : " Burn failed")});
  if (on_end_) events_.OnGui(on_end_);
  events_.Status(Msg("rsfinish"));
  events_.Panel(Msg("rsready"));
}

}  // namespace velno
