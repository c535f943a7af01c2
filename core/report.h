// The report tab's commands that need no window: the search over every
// catalogue list, the settings summary and saving the report to a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/services.h"
#include "core/software.h"

namespace velno {

// File name of the Windows catalogue, which the Windows items carry.
inline constexpr const char* kWindowsCatalogueFile = "ZAM_WIN.xml";

// Names of the items whose name, lower-cased in A to Z, contains
// lowered_text (already lower-cased), in list order; an empty text matches all.
std::vector<std::string> SearchInListaSoft(const std::string& lowered_text, const SoftwareList& list);

// The report lines of a search over the six catalogue lists for the text as
// typed: the summary line (left out when the translation's placeholders do
// not fit), an empty line, then for each list with matches its header, the
// names and an empty line.
std::vector<std::string> SearchAllLines(const std::string& typed, const CatalogueService& catalogue);

// Size in bytes of a file, -1 when it does not exist.
int64_t FileSizeOrMinusOne(const std::string& path);

// The settings summary; empty when CFG/VELNO.ini does not exist. efi_on is
// the check mark of "Use menu EFI"; selection gives the per-group totals.
std::vector<std::string> SettingsSummaryLines(bool efi_on, const SoftwareList& selection);

// The text of a report entry as the report shows it: control bytes escaped as
// the logs write them ("\r", "\x1B", ...), so a name from outside cannot
// forge report lines or reach a terminal that shows a saved report. Line
// feeds stay (an entry may hold several lines, a server message for
// instance); a CR right before one goes.
std::string ReportEntryText(std::string_view text);

// Writes the lines (each followed by a line end, control bytes escaped) into log/log_report.txt of
// the program folder, or log_report(2).txt, (3) ... when the name is taken.
// Returns the path. Throws std::system_error when the file cannot be written.
std::string SaveReport(const std::vector<std::string>& lines);

}  // namespace velno
