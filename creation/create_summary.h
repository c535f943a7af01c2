// The selection summary that every creation job writes into the report at its
// start: the bytes of the selected images per category, the base size of the
// boot files and the expected total.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/software.h"

namespace velno {

// The tabs' selected-item counters as their labels show them.
struct SelectionCounts {
  std::string av, ut, lnx, win, ex, sof;
};

struct SelectionSummary {
  std::vector<LogLine> report;  // the report lines, in order
  std::string log_line;             // "Tot ---> <total> <---"
  int64_t total = 0;                // the six sums plus the base size
};

// ReportSelectionTotals: efi_menu is the UEFI menu option (a larger base),
// work_mode "USB" or "ISO".
SelectionSummary SummariseSelection(const SoftwareList& selection, const SelectionCounts& counts, bool efi_menu,
                                 const std::string& work_mode);

}  // namespace velno
