#include "creation/selftests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/globals.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/housekeeping.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/process.h"
#include "core/root.h"
#include "core/tools_archive.h"
#include "core/ui_port.h"
#include "creation/create_fs.h"
#include "creation/create_text.h"

namespace velno {

namespace fs = std::filesystem;

void SelfTestOutput::Show(const LogLine& line) const {
  if (panel) panel(line.text());
  if (report) report(line);
}

namespace {

std::string ToolsArchive() { return ProgramPath("VELNO_1"); }

void RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The report line of a temporary folder that the tests may not use: it is
// not VELNO's own, or the link rule refuses the way to it.
void ShowTempRefusal(const std::string& folder, const std::string& why, const SelfTestOutput& out) {
  WriteLog("Temporary folder %s not used: it is %s", {folder, why});
  out.Show(LogLine(GuardedWords("rstempnotdeleted", "%s %s", "Temporary folder %s not emptied: it is %s"),
                   {folder, why}));
}

// A temporary folder that exists and is not VELNO's own fails the test with
// the reason in the report.
bool TempFolderUsable(const HeldFolder& temp, const SelfTestOutput& out) {
  const std::string why = HeldTempFolderRefusal(temp);
  if (why.empty()) return true;
  ShowTempRefusal(temp.Path(), why, out);
  return false;
}

// Plain files (not folders) directly in the held folder, its mark aside.
int CountFiles(const HeldFolder& folder) {
  int n = 0;
  for (const std::string& name : folder.Names()) {
    struct stat st;
    if (name != kTempMarkerName && folder.Stat(name, &st) && !S_ISDIR(st.st_mode)) ++n;
  }
  return n;
}

// The lines of a regular file in the held folder (no link followed), each
// without its line end.
std::vector<std::string> ReadLinesIn(const HeldFolder& folder, const std::string& name) {
  std::vector<std::string> lines;
  const int fd = folder.Open(name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return lines;
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Appends text to a regular file in the held folder (no link followed).
bool AppendIn(const HeldFolder& folder, const std::string& name, const std::string& text) {
  const int fd = folder.Open(name, O_WRONLY | O_APPEND | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// Makes the folders above folder that are missing: the nearest one that
// exists is walked by the link rule for a folder written into and the rest
// made through it.
void MakeMissingParents(const std::string& folder) {
  fs::path above = fs::path(folder).parent_path();
  std::vector<std::string> missing;
  while (!above.empty()) {
    const HeldFolder held = HeldFolder::WalkToWrite(above.string());
    if (held) {
      std::string rel;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) rel += (rel.empty() ? "" : "/") + *it;
      if (!rel.empty()) held.MakeFolders(rel, 0755);
      return;
    }
    if (errno != ENOENT || above == above.root_path() || !above.has_parent_path()) return;
    missing.push_back(above.filename().string());
    above = above.parent_path();
  }
}

// The place of one self-test: the chosen temporary folder walked once by the
// link rule for a folder written into and held, and a folder of the test's
// own inside it (mode 0700, root's), where the test and its tools work
// through the handle: another account that may change the chosen folder
// cannot change what lies in it, whatever it lays there meanwhile. The own
// folder goes with its files when the place ends.
class TestPlace {
 public:
  TestPlace() = default;
  TestPlace(const TestPlace&) = delete;
  TestPlace& operator=(const TestPlace&) = delete;
  ~TestPlace() { DropOwn(); }

  // Holds the temporary folder: true when it exists (held) or is missing
  // (why empty); false when the link rule refuses it or it is no folder.
  bool Hold(const std::string& folder, std::string* why) {
    temp_ = HoldTempFolder(folder, why);
    return temp_ || why->empty();
  }
  // Makes the missing temporary folder (marked) and holds it.
  bool Make(const std::string& folder) {
    temp_ = MakeHeldTempFolder(folder);
    return temp_.Held();
  }
  const HeldFolder& Temp() const { return temp_; }
  // The test's own folder, made on the first call.
  const HeldFolder& Own() {
    if (!own_ && temp_) {
      std::string why;
      own_ = HeldFolder::MakeOwn(temp_, ".velno-selftest-", &why);
      if (!own_) WriteLog("Self-test folder not made in %s: %s", {temp_.Path(), why});
    }
    return own_;
  }
  void DropOwn() {
    if (!own_) return;
    own_.RemoveContents();
    const std::string& path = own_.Path();
    const std::string name = path.substr(path.rfind('/') + 1);
    own_ = HeldFolder();
    // Only an empty folder goes by the name: whatever another account put there meanwhile keeps its files.
    temp_.RemoveFolder(name);
  }

 private:
  HeldFolder temp_;
  HeldFolder own_;
};

}  // namespace

std::vector<std::string> GenisoimageArgs(const std::string& output, const std::string& tree) {
  return {"-v", "-r", "-iso-level", "4", "-volid", "velno", "-b", "VELNO/isolinux.bin", "-c", "boot.cat",
          "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", "-m", kTempMarkerName,
          "-m", create::kJobTreeMarkerName, "-o", output, tree};
}

bool TestFileOperations(const SelfTestTarget& target, const SelfTestOutput& out) {
  const std::string& folder = target.temp_folder;
  bool result = true;
  TestPlace place;
  std::string why;
  if (!place.Hold(folder, &why)) {
    ShowTempRefusal(folder, why, out);
    return false;
  }
  if (place.Temp()) {
    WriteLog("Deleting files from %s", {folder});
    // Nothing is written into, or deleted from, a folder that is not VELNO's own.
    if (!TempFolderUsable(place.Temp(), out)) return false;
    EmptyHeldTempFolder(place.Temp());
    const int left = CountFiles(place.Temp());
    if (left > 0) {
      WriteLog("%d files not removed from %s", {left, folder});
      out.Show(LogLine(MsgWords("rsfoldernoremove")));
      result = false;
    } else {
      WriteLog("All files deleted");
    }
  } else {
    WriteLog("Create %s directory", {folder});
    if (place.Make(folder)) {
      WriteLog("Directory created");
    } else {
      WriteLog("Directory not created");
      out.Show(LogLine(MsgWords("rsfoldernocreate")));
      result = false;
    }
  }
  if (place.Temp()) {
    WriteLog("Extract file from %s", {ToolsArchive()});
    const HeldFolder& own = place.Own();
    if (own) ExtractWith7z(ToolsArchive(), "menu.lst", own.ToolPath());
    struct stat st;
    if (own && own.Stat("menu.lst", &st) && S_ISREG(st.st_mode)) {
      WriteLog("File extracted, modyfing...");
      AppendIn(own, "menu.lst", "test text VELNO\n");
      SleepMs(100);
      bool found = false;
      for (const std::string& line : ReadLinesIn(own, "menu.lst")) found = found || line == "test text VELNO";
      if (found) {
        WriteLog("File menu.lst modified");
      } else {
        WriteLog("File menu.lst not modified");
        if (auto text = GuardedLineOrNone("rsfilenotmod", "%s", {folder})) out.Show(*text);
        result = false;
      }
    } else {
      WriteLog("File not extracted");
      if (auto text = GuardedLineOrNone("rsfilenotext", "%s", {folder})) out.Show(*text);
      result = false;
    }
    if (own) own.Remove("menu.lst");
  }
  return result;
}

bool TestCopyAndIni(const SelfTestTarget& target, const SelfTestOutput& out) {
  const std::string& root = target.drive_root;
  TestPlace place;
  std::string why;
  if (place.Hold(target.temp_folder, &why) && place.Temp()) why = HeldTempFolderRefusal(place.Temp());
  else if (why.empty() && !place.Make(target.temp_folder)) why = "a folder that cannot be made";
  if (!why.empty()) {
    WriteLog("Copy test skipped: the temporary folder %s is %s", {target.temp_folder, why});
    return false;
  }
  // The test file lies in the test's own folder, which only root can change.
  const HeldFolder& own = place.Own();
  if (own) ExtractWith7z(ToolsArchive(), "menu.lst", own.ToolPath());
  bool copy_ok = false;
  const std::string copy = root + create::FreeName(root, "menu", ".lst");
  if (own && create::CopyPlainFile(own.ToolPath("menu.lst"), copy, true)) {
    WriteLog("File copied in %s", {root});
    RemoveFile(copy);
    if (create::PathExists(copy)) {
      WriteLog("File not deleted from %s", {root});
      out.Show(LogLine(MsgWords("rsfilenoremoveusb")));
    } else {
      WriteLog("File deleted from %s", {root});
      copy_ok = true;
    }
  } else {
    WriteLog("File not copied in %s", {root});
    out.Show(LogLine(MsgWords("rsfilenocopyusb")));
  }

  bool ini_ok = false;
  WriteLog("Creation INI file in %s", {root});
  const std::string ini_path = root + create::FreeName(root, "test_velno", ".ini");
  try {
    IniFile(ini_path).WriteString("test_sec", "test_ide", "test_text");
  } catch (const IniError&) {
  }
  if (create::PathExists(ini_path)) {
    WriteLog("File INI created");
    try {
      IniFile(ini_path).WriteString("test_sec", "test_ide", "test_text2");
      ini_ok = IniFile(ini_path).ReadString("test_sec", "test_ide") == "test_text2";
    } catch (const IniError&) {
    }
    if (ini_ok) {
      WriteLog("File INI modified");
    } else {
      WriteLog("File INI not Modified in %s", {root});
      out.Show(LogLine(MsgWords("rsfileininomodifyusb")));
    }
    RemoveFile(ini_path);
    if (!create::PathExists(ini_path)) WriteLog("File INI deleted");
  } else {
    WriteLog("File INI not created in %s", {root});
    out.Show(LogLine(MsgWords("rsfileininocreateusb")));
  }
  return copy_ok && ini_ok;
}

bool CheckSyslinuxTool() {
  create::ArchiveTool tool("syslinux_linux");
  return !tool.Path().empty();
}

bool TestSyslinux(const SelfTestTarget& target) {
  create::ArchiveTool tool("syslinux_linux");
  if (tool.Path().empty()) {
    WriteLog("Extract syslinux_linux");
    CurrentUi().MessageBox("", "syslinux_linux missed!", MsgKind::Error, MsgButtons::Ok);
    return false;
  }
  WriteLog("syslinux_linux found");
  // What the test puts on the drive goes again: the two loader files that
  // were not there before, and the folder "efi" when the test made it.
  const std::string efi = target.drive_root + "efi";
  const std::vector<std::string> loader = {efi + "/ldlinux.sys", efi + "/ldlinux.c32"};
  std::vector<std::string> added;
  for (const std::string& file : loader)
    if (!create::PathExists(file)) added.push_back(file);
  std::error_code ec;
  const bool made_efi = fs::create_directory(efi, ec);
  if (SudoPassword.empty() && SudoAsksPassword()) AskSudoPassword();
  try {
    RunAsRoot("env", {"MTOOLS_SKIP_CHECK=1", tool.Path(), "-i", "-f", "-d", "/efi", target.partition}, SudoPassword);
  } catch (const ProcessError& e) {
    WriteLog("syslinux not started: %s", {e.what()});
  }
  const bool installed = create::PathExists(efi + "/ldlinux.sys");
  for (const std::string& file : added) {
    if (!create::PathExists(file)) continue;
    if (!fs::remove(file, ec)) WriteLog("Syslinux test: %s not removed: %s", {file, ec.message()});
  }
  if (made_efi) fs::remove(efi, ec);  // only when empty: the drive's own files stay
  return installed;
}

bool TestGenisoimage(const SelfTestTarget& target, const SelfTestOutput& out) {
  const std::string& folder = target.temp_folder;
  TestPlace place;
  std::string why;
  if (!place.Hold(folder, &why)) {
    ShowTempRefusal(folder, why, out);
    return false;
  }
  if (place.Temp() && !TempFolderUsable(place.Temp(), out)) return false;
  create::ArchiveTool tool("genisoimage");
  bool result = false;
  if (!tool.Path().empty()) {
    WriteLog("genisoimage found");
    if (place.Temp()) {
      EmptyHeldTempFolder(place.Temp());
    } else {
      MakeMissingParents(folder);
      place.Make(folder);
    }
    // The image is built of the test's own folder: genisoimage reads it
    // through the held folder's name, which only root can change.
    const HeldFolder& own = place.Own();
    if (own) {
      ExtractWith7z(ToolsArchive(), "menu.lst", own.ToolPath());
      // The boot image the options name, so that the image is built whole.
      if (own.MakeFolder("VELNO", 0755)) ExtractWith7z(ToolsArchive(), "isolinux.bin", own.ToolPath("VELNO"));
    }
    const std::string image = ProgramPath("test_mkisofs.iso");
    RemoveFile(image);
    int code = -1;
    if (own) {
      try {
        ProcessOptions quiet;
        quiet.out = Stream::Discard;
        // With its "/" the name is the folder it leads to, not a link to leave as a link.
        code = RunProcess(tool.Path(), GenisoimageArgs(image, own.ToolPath() + "/"), quiet).exit_code;
      } catch (const ProcessError& e) {
        WriteLog("genisoimage not started: %s", {e.what()});
      }
    }
    WriteLog("genisoimage executed");
    WaitFileFree(image, 100, 0);
    result = code == 0 && create::PathExists(image);
    RemoveFile(image);
  }
  return result;
}

}  // namespace velno
