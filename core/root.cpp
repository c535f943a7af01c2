/*
 * Reads the kernel's mount tables, picks a free mount point for the program, and asks for and
 * proves the sudo password. The three table and base paths are process-wide and guarded by one
 * mutex. Each reader copies its path under the lock and reads the file after releasing it.
 * FreeMountPoint and IsMountPoint both rest on MountedDevicePoints, and every point read is
 * decoded by UnescapeMountField.
 */
#include "core/root.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/globals.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/regular_file.h"
#include "core/ui_port.h"

namespace velno {

namespace {

// Guards the three strings below; no file is read while it is held.
std::mutex g_mount_mutex;
std::string g_mount_table = "/proc/self/mounts";
std::string g_mount_info = "/proc/self/mountinfo";
std::string g_mount_base = "/mnt/VELNO";
// Far above any real table; a larger one is not believed.
constexpr size_t kMaxMountInfoBytes = size_t{16} << 20;

}  // namespace

std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded; a shorter or non-octal tail is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() &&
        field[i + 1] >= '0' && field[i + 1] <= '7' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

void SetMountTablePath(const std::string& path) {
  std::lock_guard lock(g_mount_mutex);
  g_mount_table = path;
}

std::vector<std::string> MountedDevicePoints() {
  std::string table;
  {
    std::lock_guard lock(g_mount_mutex);
    table = g_mount_table;
  }
  std::vector<std::string> points;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    // The test looks at the whole line, not only the device field. A table that cannot be opened
    // gives no lines and so an empty list.
    if (line.find("/dev/") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string device, point;
    // Lines with fewer than two fields are skipped.
    if (fields >> device >> point) points.push_back(UnescapeMountField(point));
  }
  return points;
}

void SetMountInfoPath(const std::string& path) {
  std::lock_guard lock(g_mount_mutex);
  g_mount_info = path;
}

std::optional<std::vector<std::string>> AllMountPoints() {
  std::string table;
  {
    std::lock_guard lock(g_mount_mutex);
    table = g_mount_info;
  }
  const std::optional<std::string> text = ReadRegularFile(table, kMaxMountInfoBytes);
  if (!text) return std::nullopt;
  // "id parent major:minor root mount-point options ...": the fifth field.
  std::vector<std::string> points;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // Lines with fewer than five fields are skipped.
    if (fields >> id >> parent >> device >> root >> point) points.push_back(UnescapeMountField(point));
  }
  return points;
}

std::string MountPointBase() {
  std::lock_guard lock(g_mount_mutex);
  return g_mount_base;
}

void SetMountPointBase(const std::string& base) {
  std::lock_guard lock(g_mount_mutex);
  g_mount_base = base;
}

std::string FreeMountPoint() {
  const std::vector<std::string> points = MountedDevicePoints();
  const std::string base = MountPointBase();
  std::string candidate = base;
  // With points "/mnt/VELNO" and "/mnt/VELNO1", the loop tries the base, then base1, and returns
  // base2. It ends because the list is finite.
  for (int n = 1;; ++n) {
    bool taken = false;
    for (const std::string& p : points) taken = taken || p == candidate;
    if (!taken) return candidate;
    candidate = base + std::to_string(n);
  }
}

bool IsMountPoint(const std::string& path) {
  for (const std::string& p : MountedDevicePoints())
    if (p == path) return true;
  return false;
}

void AskSudoPassword() {
  for (bool first = true;; first = false) {
    std::optional<std::string> answer =
        CurrentUi().PasswordBox(Msg(first ? "rsinsertpwd" : "rsinsertpwdret"), Msg("rsinsertpwdadmin"));
    if (!answer || answer->empty()) {
      CurrentUi().MessageBox(Msg("rsattentionplease"), Msg("rsneedsudo"), MsgKind::Error, MsgButtons::Ok);
      CurrentUi().Terminate(0);
    }
    // -k: a cached ticket must not prove a wrong password.
    ProcessResult r;
    try {
      // A process error counts as empty output, so the answer is rejected.
      r = RunAsRoot("date", {}, *answer);
    } catch (const ProcessError&) {
      r = ProcessResult{};
    }
    bool accepted = false;
    std::istringstream lines(r.output);
    // Any non-empty output line proves the password.
    for (std::string line; std::getline(lines, line);) accepted = accepted || !line.empty();
    if (accepted) {
      SudoPassword = std::move(*answer);
      return;
    }
    // A rejected answer is wiped before the next ask, which uses the retry text.
    WipeString(*answer);
  }
}

}  // namespace velno
