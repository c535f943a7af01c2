/*
 * Writes syslinux menu files one line at a time through SyslinuxFile. SyslinuxFile opens its
 * target for writing when it is built, passes each line through OneLine and records only the first
 * failure's kind and system message. The free functions write fixed blocks that the menu files
 * share. ReportMenuFileError turns a writer's recorded failure into a panel message and a
 * failure-log entry, plus a report entry in update contexts.
 */
#include "bootmenus/syslinux_blocks.h"

#include <cerrno>
#include <cstring>

#include "bootmenus/splits.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "core/webaddr.h"

namespace velno {

// A failed open leaves file_ null, so Line and Close write nothing more, and ok() reports the
// FileCreateError kept here.
SyslinuxFile::SyslinuxFile(const std::string& path) : path_(path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) Fail("FileCreateError", errno);
}

SyslinuxFile::~SyslinuxFile() {
  if (file_) std::fclose(file_);
}

void SyslinuxFile::Fail(const char* kind, int err) {
  // Only the first failure is kept. Once error_class_ is set, ok() is false and every later call
  // returns here, so a close error after a failed flush does not replace the first message.
  if (!ok()) return;
  error_class_ = kind;
  error_message_ = std::strerror(err);
}

void SyslinuxFile::Line(std::string_view text) {
  // Nothing more is written after a failure, but the lines already written stay in the file.
  if (!file_ || !ok()) return;
  std::string line = OneLine(text);
  line += '\n';
  // A short fwrite counts as a failure, and errno at that moment supplies the message.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) Fail("FileWriteError", errno);
}

bool SyslinuxFile::Close() {
  // Both the flush and the close are tried, and file_ is cleared afterwards. The destructor
  // therefore skips fclose, and a second Close only returns ok().
  if (file_) {
    if (std::fflush(file_) != 0) Fail("FileWriteError", errno);
    if (std::fclose(file_) != 0) Fail("FileWriteError", errno);
    file_ = nullptr;
  }
  return ok();
}

void WriteStandardHeader(SyslinuxFile& f, const MenuContext& ctx) {
  // An empty site in the context falls back to the address that WebAddress gives for
  // WebKind::Site.
  const std::string site = ctx.site.empty() ? WebAddress(WebKind::Site) : ctx.site;
  f.Line("#File built automatically by VELNO ( " + site + " )");
  f.Line("#");
  f.Line("default /vesamenu.c32");
  f.Line("prompt 0");
  f.Line("menu title VELNO " + VersionText + " ");
  f.Line("MENU SEPARATOR");
  f.Line("menu background /VELNO/VELNO.png");
  f.Line("MENU RESOLUTION 640 480");
  f.Line("MENU TABMSG  F1 Help -  " + site);
  f.Line("menu color title\t* #CCCC66 *");
  f.Line("menu color border\t* #00000000 #00000000 none");
  f.Line("menu color sel\t\t* #ffffffff #003366 *");
  f.Line("menu color hotsel\t1;7;37;40 #ffffffff #003366 *");
  f.Line("menu color tabmsg\t* #ffffffff #00000000 *");
  f.Line("menu color help\t\t37;40 #ffdddd00 #00000000 none");
  f.Line("#menu color scrollbar 30;47      #40000000 #20ffffff");
  f.Line("MENU WIDTH 65");
  f.Line("MENU MARGIN 5");
  f.Line("MENU ROWS 16");
  f.Line("MENU TABMSGROW 30");
  f.Line("MENU CMDLINEROW 23");
  f.Line("MENU ENDROW -1");
  f.Line("MENU TIMEOUTROW -8");
  f.Line("MENU HIDDENROW -2");
  f.Line("MENU HELPMSGROW 26");
  f.Line("MENU HSHIFT 1");
  f.Line("MENU VSHIFT 1");
}

void WriteBackBlock(SyslinuxFile& f, const MenuContext& ctx) {
  f.Line("#boot torna indietro");
  f.Line("label <==Back");
  f.Line("kernel /vesamenu.c32");
  f.Line(ctx.back_line);
}

void WriteHelpBlock(SyslinuxFile& f, std::string_view help) {
  f.Line("TEXT HELP");
  // The help text becomes one line indented by eight spaces. Line passes it through OneLine like
  // every other line.
  f.Line("        " + std::string(help));
  f.Line("ENDTEXT");
}

void WriteRebootBlock(SyslinuxFile& f) {
  f.Line("#reboot");
  f.Line("label Reboot");
  f.Line("menu label ^Reboot");
  f.Line("      KERNEL /reboot.c32");
  f.Line("#");
}

void WriteClosingLine(SyslinuxFile& f) { f.Line("F1 VELNO/help.msg"); }

void ReportMenuFileError(const MenuContext& ctx, const SyslinuxFile& f) {
  const LogLine text(GuardedWords("rsfileerror", "%s %s", "File handling error occurred. Details: %s/%s"),
                     {f.ErrorClass(), f.ErrorMessage()});
  // The path is added only to the failure-log and report text; the panel gets the shorter text.
  const LogLine with_path = text + LogLine(" (%s)", {f.path()});
  ctx.sink->Panel(text.text());
  ctx.sink->Failure(with_path.text());
  if (ctx.IsUpdate()) ctx.sink->Report(with_path);
}

}  // namespace velno
