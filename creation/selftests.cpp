#include "creation/selftests.h"

#include <filesystem>
#include <fstream>

#include "core/globals.h"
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

// A temporary folder that exists and is not VELNO's own fails the test with
// the reason in the report; a missing one is made by the test.
bool TempFolderUsable(const std::string& folder, const SelfTestOutput& out) {
  const std::string why = TempFolderRefusal(folder);
  if (why.empty()) return true;
  WriteLog("Temporary folder %s not used: it is %s", {folder, why});
  out.Show(LogLine(GuardedWords("rstempnotdeleted", "%s %s", "Temporary folder %s not emptied: it is %s"),
                   {folder, why}));
  return false;
}

}  // namespace

std::vector<std::string> GenisoimageArgs(const std::string& output, const std::string& tree) {
  return {"-v", "-r", "-iso-level", "4", "-volid", "velno", "-b", "VELNO/isolinux.bin", "-c", "boot.cat",
          "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", "-m", kTempMarkerName,
          "-m", create::kJobTreeMarkerName, "-o", output, tree};
}

bool TestFileOperations(const SelfTestTarget& target, const SelfTestOutput& out) {
  const std::string& folder = target.temp_folder;
  bool result = true;
  if (create::IsFolder(folder)) {
    WriteLog("Deleting files from %s", {folder});
    // Nothing is written into, or deleted from, a folder that is not VELNO's own.
    if (!TempFolderUsable(folder, out)) return false;
    EmptyTempFolder(folder);
    const int left = create::CountFiles(folder);
    if (left > 0) {
      WriteLog("%d files not removed from %s", {left, folder});
      out.Show(LogLine(MsgWords("rsfoldernoremove")));
      result = false;
    } else {
      WriteLog("All files deleted");
    }
  } else {
    WriteLog("Create %s directory", {folder});
    MakeTempFolder(folder);
    if (create::IsFolder(folder)) {
      WriteLog("Directory created");
    } else {
      WriteLog("Directory not created");
      out.Show(LogLine(MsgWords("rsfoldernocreate")));
      result = false;
    }
  }
  if (create::IsFolder(folder)) {
    WriteLog("Extract file from %s", {ToolsArchive()});
    ExtractWith7z(ToolsArchive(), "menu.lst", folder);
    const std::string file = folder + "/menu.lst";
    if (create::PathExists(file)) {
      WriteLog("File extracted, modyfing...");
      { std::ofstream(file, std::ios::app) << "test text VELNO\n"; }
      SleepMs(100);
      bool found = false;
      for (const std::string& line : create::ReadLines(file)) found = found || line == "test text VELNO";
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
    RemoveFile(file);
  }
  return result;
}

bool TestCopyAndIni(const SelfTestTarget& target, const SelfTestOutput& out) {
  const std::string& root = target.drive_root;
  const std::string temp_file = target.temp_folder + "/menu.lst";
  if (const std::string why = TempFolderRefusal(target.temp_folder); !why.empty()) {
    WriteLog("Copy test skipped: the temporary folder %s is %s", {target.temp_folder, why});
    return false;
  }
  ExtractWith7z(ToolsArchive(), "menu.lst", target.temp_folder);
  bool copy_ok = false;
  const std::string copy = root + create::FreeName(root, "menu", ".lst");
  if (create::CopyPlainFile(temp_file, copy, true)) {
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
  RemoveFile(temp_file);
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
  if (!TempFolderUsable(folder, out)) return false;
  create::ArchiveTool tool("genisoimage");
  bool result = false;
  if (!tool.Path().empty()) {
    WriteLog("genisoimage found");
    std::error_code ec;
    if (create::IsFolder(folder)) {
      EmptyTempFolder(folder);
    } else {
      fs::create_directories(fs::path(folder).parent_path(), ec);
      MakeTempFolder(folder);
    }
    ExtractWith7z(ToolsArchive(), "menu.lst", folder);
    // The boot image the options name, so that the image is built whole.
    fs::create_directory(folder + "/VELNO", ec);
    ExtractWith7z(ToolsArchive(), "isolinux.bin", folder + "/VELNO");
    const std::string image = ProgramPath("test_mkisofs.iso");
    RemoveFile(image);
    int code = -1;
    try {
      ProcessOptions quiet;
      quiet.out = Stream::Discard;
      code = RunProcess(tool.Path(), GenisoimageArgs(image, folder), quiet).exit_code;
    } catch (const ProcessError& e) {
      WriteLog("genisoimage not started: %s", {e.what()});
    }
    WriteLog("genisoimage executed");
    WaitFileFree(image, 100, 0);
    result = code == 0 && create::PathExists(image);
    RemoveFile(image);
    fs::remove_all(folder + "/VELNO", ec);
  }
  RemoveFile(folder + "/menu.lst");
  return result;
}

}  // namespace velno
