/*
 * Sums the on-disk sizes of the selected images into six categories, chosen by each item's
 * catalogue file, and adds a fixed base size for the boot files. It returns the report lines with
 * a count and size per category, the grand total in bytes and a one-line total for the log.
 */
#include "creation/create_summary.h"

#include "catalogue/catalogue.h"
#include "catalogue/list_files.h"
#include "core/helpers.h"
#include "core/messages.h"
#include "creation/create_text.h"

namespace velno {

SelectionSummary SummariseSelection(const SoftwareList& selection, const SelectionCounts& counts, bool efi_menu,
                                 const std::string& work_mode) {
  int64_t av = 0, ut = 0, lnx = 0, win = 0, ex = 0, sof = 0;
  for (const auto& item : selection) {
    const std::string& file = item->GetCatalogueFile();
    const int64_t size = create::FileSizeOrMinusOne(create::ImagePath(*item));
    // The first matching catalogue wins. Any catalogue whose name contains ZAM_SOF counts as
    // useful software, and items of other catalogues add nothing. An image that is not a regular
    // file adds -1 to its sum.
    if (file == "ZAM_AVR.xml") av += size;
    else if (file == "ZAM_UTI.xml") ut += size;
    else if (file == "ZAM_LNX.xml") lnx += size;
    else if (file == kWindowsCatalogueFile) win += size;
    else if (file == "ZAM_EXT.xml") ex += size;
    else if (ContainsNoCase(file, "ZAM_SOF")) sof += size;
  }
  // The UEFI menu uses the larger base, kBaseSizeEfi, and the grand total always includes the
  // chosen base.
  const int64_t base = efi_menu ? kBaseSizeEfi : kBaseSize;
  SelectionSummary s;
  s.total = av + ut + lnx + win + ex + sof + base;
  auto size = [](int64_t b) { return FormatByteSize(static_cast<double>(b)); };
  s.report = {
      LogLine("Tot VELNO  ---> %s", {size(base)}),
      LogLine("Tot Antivirus ---> %s - %s", {counts.av, size(av)}),
      LogLine("Tot Utilities ---> %s - %s", {counts.ut, size(ut)}),
      LogLine("Tot Linux ---> %s - %s", {counts.lnx, size(lnx)}),
      LogLine("Tot Windows ---> %s - %s", {counts.win, size(win)}),
      LogLine("Tot Extra ---> %s - %s", {counts.ex, size(ex)}),
      LogLine("Tot %s ---> %s - %s", {MsgWords("rsusefulsoftware"), counts.sof, size(sof)}),
      LogLine(" "),
      efi_menu ? LogLine("Tot VELNO ---> %s", {size(s.total)}) : LogLine("Tot ---> %s", {size(s.total)}),
      LogLine(""),
  };
  // The start line appears only when its message passes its guard, so the report may lack it.
  if (auto start = GuardedLineOrNone("rsstartvelno", "%s", {work_mode})) s.report.push_back(*start);
  s.report.push_back(LogLine("%s", {std::string(99, '-')}));
  s.log_line = "Tot ---> " + size(s.total) + " <---";
  return s;
}

}  // namespace velno
