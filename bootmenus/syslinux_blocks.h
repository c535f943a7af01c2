// The line blocks that every syslinux menu file of the program shares (the
// standard header, the back, help and reboot blocks, the closing line) and
// the file writer they go through. Every line passes OneLine, so no text
// taken from a catalogue, the inventory or the user's files can start a
// line of its own.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "bootmenus/context.h"

namespace velno {

// One menu file: created (or truncated) on construction, one LF-ended line
// per Line call, closed by Close. The first failure stops all further
// writing (the partial file stays) and is kept for the error message.
class SyslinuxFile {
 public:
  explicit SyslinuxFile(const std::string& path);
  ~SyslinuxFile();
  SyslinuxFile(const SyslinuxFile&) = delete;
  SyslinuxFile& operator=(const SyslinuxFile&) = delete;

  void Line(std::string_view text);
  // Flushes and closes; false when anything failed since the creation.
  bool Close();
  bool ok() const { return error_class_.empty(); }
  const std::string& path() const { return path_; }
  // The failure: its kind ("FileCreateError", "FileWriteError") and the
  // system's message.
  const std::string& ErrorClass() const { return error_class_; }
  const std::string& ErrorMessage() const { return error_message_; }

 private:
  void Fail(const char* kind, int err);
  std::string path_;
  std::FILE* file_ = nullptr;
  std::string error_class_, error_message_;
};

// Standard menu header (27 lines) with the site address and the version text.
void WriteStandardHeader(SyslinuxFile& f, const MenuContext& ctx);
// "#boot torna indietro", "label <==Back", "kernel /vesamenu.c32", back line.
void WriteBackBlock(SyslinuxFile& f, const MenuContext& ctx);
// "TEXT HELP", 8 blanks + text, "ENDTEXT".
void WriteHelpBlock(SyslinuxFile& f, std::string_view help);
void WriteRebootBlock(SyslinuxFile& f);
// "F1 VELNO/help.msg".
void WriteClosingLine(SyslinuxFile& f);

// A menu file that could not be written whole: panel 1 shows the file error
// (class and message), the daily log gets it with the path, and in drive
// update the report tab too.
void ReportMenuFileError(const MenuContext& ctx, const SyslinuxFile& f);

}  // namespace velno
