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
    if (file == "ZAM_AVR.xml") av += size;
    else if (file == "ZAM_UTI.xml") ut += size;
    else if (file == "ZAM_LNX.xml") lnx += size;
    else if (file == kWindowsCatalogueFile) win += size;
    else if (file == "ZAM_EXT.xml") ex += size;
    else if (ContainsNoCase(file, "ZAM_SOF")) sof += size;
  }
  const int64_t base = efi_menu ? kBaseSizeEfi : kBaseSize;
  SelectionSummary s;
  s.total = av + ut + lnx + win + ex + sof + base;
  auto size = [](int64_t b) { return FormatByteSize(static_cast<double>(b)); };
  s.report = {
      "Tot VELNO  ---> " + size(base),
      "Tot Antivirus ---> " + counts.av + " - " + size(av),
      "Tot Utilities ---> " + counts.ut + " - " + size(ut),
      "Tot Linux ---> " + counts.lnx + " - " + size(lnx),
      "Tot Windows ---> " + counts.win + " - " + size(win),
      "Tot Extra ---> " + counts.ex + " - " + size(ex),
      "Tot " + Msg("rsusefulsoftware") + " ---> " + counts.sof + " - " + size(sof),
      " ",
      (efi_menu ? "Tot VELNO ---> " : "Tot ---> ") + size(s.total),
      "",
  };
  if (auto start = GuardedMsgOrNone("rsstartvelno", "%s", {work_mode})) s.report.push_back(*start);
  s.report.push_back(std::string(99, '-'));
  s.log_line = "Tot ---> " + size(s.total) + " <---";
  return s;
}

}  // namespace velno
