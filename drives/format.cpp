#include "drives/format.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"
#include "core/root.h"
#include "drives/drive_parse.h"
#include "drives/tools.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

bool DeviceNumber(const std::string& path, dev_t& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  out = st.st_rdev;
  return true;
}

}  // namespace

bool IsSystemPartition(const std::string& device) {
  dev_t dev = 0;
  const bool have_dev = DeviceNumber(device, dev);
  static const char* kSystemPoints[] = {"/", "/boot", "/boot/efi", "/home"};

  std::ifstream mi(Tools().mountinfo);
  for (std::string line; std::getline(mi, line);) {
    // id parent major:minor root mount-point options ... - type source super-options
    std::vector<std::string> w = Words(line);
    if (w.size() < 5) continue;
    std::string point = UnescapeMountField(w[4]);
    bool system_point = false;
    for (const char* p : kSystemPoints) system_point = system_point || point == p;
    if (!system_point) continue;
    std::string source;
    for (size_t i = 5; i + 2 < w.size(); ++i)
      if (w[i] == "-") source = UnescapeMountField(w[i + 2]);
    if (source == device) return true;
    unsigned maj = 0, min = 0;
    if (have_dev && std::sscanf(w[2].c_str(), "%u:%u", &maj, &min) == 2 && maj == major(dev) &&
        min == minor(dev))
      return true;
    dev_t src = 0;
    if (have_dev && !source.empty() && DeviceNumber(source, src) && src == dev) return true;
  }

  std::ifstream sw(Tools().swaps);
  std::string line;
  std::getline(sw, line);  // header
  while (std::getline(sw, line)) {
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    std::string name = UnescapeMountField(w[0]);
    dev_t src = 0;
    if (name == device || (have_dev && DeviceNumber(name, src) && src == dev)) return true;
  }
  return false;
}

bool FormatSucceeded(const FormatOutcome& outcome) {
  if (outcome.refused || !outcome.format_ok || outcome.mount_folder.empty()) return false;
  if (!IsMountPoint(outcome.mount_folder)) return false;
  std::vector<std::string> files;
  ListFilesRecursive(files, outcome.mount_folder, "*", true);
  return files.empty();
}

TExec::TExec(std::string device, std::string unit_name, JobEvents& events, EndEvent on_format_ended)
    : events_(events), on_format_ended_(std::move(on_format_ended)) {
  outcome_.device = std::move(device);
  outcome_.unit_name = std::move(unit_name);
}

TExec::~TExec() { Join(); }

void TExec::Body() {
  const std::string& device = outcome_.device;
  if (IsSystemPartition(device)) {
    outcome_.refused = true;
    WriteLog("Format refused: " + device + " is used by the running system");
  } else {
    try {
      RunRoot(Tools().umount, {device});
      ProcessOptions o;
      o.err = Stream::ToStdout;
      ProcessResult r = RunRoot(Tools().mkfs_vfat, {"-F", "32", "-n", "VELNO", "-I", device}, o);
      outcome_.format_ok = r.Ok();
      if (!r.Ok()) WriteLog("mkfs.vfat failed on " + device + ": " + Trim(r.output));
      outcome_.mount_folder = FreeMountPoint();
      std::error_code ec;
      if (!fs::exists(outcome_.mount_folder, ec))
        RunRoot(Tools().mkdir, {"-p", "-m", "0755", outcome_.mount_folder});
      RunRoot(Tools().mount, {"-o", "umask=0,uid=nobody", device, outcome_.mount_folder});
    } catch (const ProcessError& e) {
      WriteLog(std::string("Format command not run: ") + e.what());
      outcome_.format_ok = false;
    }
  }
  if (on_format_ended_) {
    FormatOutcome copy = outcome_;
    events_.OnGui([&] { on_format_ended_(copy); });
  }
}

bool FormatPersistenceFile(const std::string& file) {
  std::string label = fs::path(file).stem().string();
  try {
    return RunRoot(Tools().mke2fs, {"-F", "-L", label, file}).Ok();
  } catch (const ProcessError&) {
    return false;
  }
}

}  // namespace velno
