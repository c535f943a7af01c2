#include "drives/tools.h"

#include "core/globals.h"

namespace velno {

DriveTools& Tools() {
  static DriveTools tools;
  return tools;
}

ProcessResult RunRoot(const std::string& program, const std::vector<std::string>& args,
                      ProcessOptions options) {
  return RunAsRoot(program, args, SudoPassword, std::move(options));
}

Process StartRoot(const std::string& program, const std::vector<std::string>& args, ProcessOptions options) {
  return StartAsRoot(program, args, SudoPassword, std::move(options));
}

std::string CommandText(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& a : args) {
    text += ' ';
    if (a.empty() || a.find_first_of(" \t\"'") != std::string::npos) text += '"' + a + '"';
    else text += a;
  }
  return text;
}

}  // namespace velno

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace velno {

PrivateHelperCopy::PrivateHelperCopy(const std::string& source) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "velno-helper-XXXXXX").string();
  if (ec) tmpl = "/tmp/velno-helper-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  folder_ = tmpl;
  ::chmod(folder_.c_str(), 0700);
  std::string target = folder_ + "/" + fs::path(source).filename().string();
  if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec)) return;
  ::chmod(target.c_str(), 0700);
  path_ = target;
}

PrivateHelperCopy::~PrivateHelperCopy() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace velno
