/*
 * Holds the main window's rules that need no widget: colour conversion, the job captions and
 * labels, the highlight state of the page shapes, the button hints and the font-size control
 * lists. PageSelector keeps one Brush per Page, indexed by the enum's value. Click, Enter and
 * Leave work together through the hover colour: Leave only clears a shape that still holds that
 * colour, so the selected page and the crossed-out Windows shape survive hovering. The two
 * font-size lists are built once into function-local statics and returned by reference.
 */
#include "core/shell.h"

#include <cmath>
#include <cstdio>

#include "core/helpers.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/settings_keys.h"

namespace velno {

// Red sits in the low byte, so kColourRed (0x0000FF) gives r=1, g=0, b=0.
Rgb ColourToRgb(uint32_t bgr) {
  return {(bgr & 0xFF) / 255.0, ((bgr >> 8) & 0xFF) / 255.0, ((bgr >> 16) & 0xFF) / 255.0};
}

std::optional<std::string> ProgressCaption(int64_t position, int64_t maximum, const std::string& title) {
  if (maximum <= 0) return std::nullopt;
  double pct = static_cast<double>(position) / static_cast<double>(maximum) * 100.0;
  // The negated range test returns nullopt for a negative position, one past the maximum, or a
  // NaN. For example, 1 of 3 gives 33.33 and the caption "33% title".
  if (!(pct >= 0.0 && pct <= 100.0)) return std::nullopt;
  return std::to_string(static_cast<long long>(std::llround(pct))) + "% " + title;
}

UsedSpaceView UsedSpace(int64_t used, int64_t total) {
  UsedSpaceView v;
  // The bar counts thousands of bytes, rounded, so a total of 4,000,000,000 bytes gives a maximum
  // of 4,000,000.
  v.maximum = std::llround(static_cast<double>(total) / 1000.0);
  // Under 1048576 bytes used, the bar stays at 0 and the hint shows a plain 0 instead of a
  // formatted size.
  if (used >= 1048576) {
    v.position = std::llround(static_cast<double>(used) / 1000.0);
    v.hint = FormatByteSize(static_cast<double>(used)) + "/" + FormatByteSize(static_cast<double>(total));
  } else {
    v.position = 0;
    v.hint = "0/" + FormatByteSize(static_cast<double>(total));
  }
  return v;
}

std::string ElapsedText(std::chrono::steady_clock::duration elapsed) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // A negative duration clamps to 00:00:00. Hours are not wrapped, so 90061 seconds prints as
  // 25:01:01.
  if (s < 0) s = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

std::string DownloadCounterText(int done, int queued) {
  // Only a queue of exactly 0 shows the bare "0"; 2 done of 5 queued reads "2/5".
  if (queued == 0) return "0";
  return std::to_string(done) + "/" + std::to_string(queued);
}

void CommandButtonEnter(Brush& shape) { shape.colour = kColourHover; }
void CommandButtonLeave(Brush& shape) { shape.colour = kColourWhite; }

PageSelector::PageSelector() {
  // Every shape starts clear and white, so no page shows as selected until the first Click.
  for (auto& s : shapes_) s = {BrushStyle::Clear, kColourWhite};
}

void PageSelector::Click(Page page) {
  current_ = page;
  Brush& own = shapes_[static_cast<int>(page)];
  own.style = BrushStyle::Solid;
  // Replacing the hover colour the shape held under the pointer is what keeps Leave from clearing
  // the page just clicked.
  own.colour = kColourSelected;
  // Only styles are cleared, and WIN is skipped, so a crossed-out Windows shape keeps its cross
  // when another page is clicked.
  for (Page p : {Page::AV, Page::UT, Page::LNX, Page::EX, Page::DL, Page::REP})
    if (p != page) shapes_[static_cast<int>(p)].style = BrushStyle::Clear;
}

void PageSelector::Enter(Page page) {
  Brush& s = shapes_[static_cast<int>(page)];
  // A solid shape (the current page or one already hovered) and the DiagCross Windows shape are
  // left unchanged.
  if (s.style == BrushStyle::Clear) {
    s.colour = kColourHover;
    s.style = BrushStyle::Solid;
  }
}

void PageSelector::Leave(Page page) {
  Brush& s = shapes_[static_cast<int>(page)];
  // This tests the colour, not the style: the selected page holds kColourSelected and the crossed
  // shape kColourRed, so neither is cleared on leave.
  if (s.colour == kColourHover) s.style = BrushStyle::Clear;
}

void PageSelector::CrossOutWindows() {
  Brush& s = shapes_[static_cast<int>(Page::WIN)];
  s.style = BrushStyle::DiagCross;
  s.colour = kColourRed;
}

std::vector<std::pair<std::string, std::string>> HintTexts(const std::string& iso_folder) {
  try {
    // Logging is best effort; a failed log write never stops the hints from being built.
    WriteLog("Start LoadHint");
  } catch (...) {
  }
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("BurnISO", Msg("rsburniso"));
  h.emplace_back("runDL", Msg("rsstartdl"));
  h.emplace_back("NumDL", Msg("rsfdownload"));
  h.emplace_back("ImageSearchBurn", Msg("rsburner"));
  h.emplace_back("ImageEX", "Extra");
  h.emplace_back("searchUSB", Msg("rssearchusb"));
  // Both test hints use one message with different arguments, and they are added only when the ISO
  // form is accepted.
  if (auto iso = GuardedMsgOrNone("rstestqemu", "%s", {"ISO"})) {
    h.emplace_back("ImageTestISO", *iso);
    h.emplace_back("ImageTestUSB", *GuardedMsgOrNone("rstestqemu", "%s", {"USB"}));
  }
  // creaUSB always gets a hint, falling back to the fixed English text, while creaISO is left out
  // when its text is refused.
  h.emplace_back("creaUSB", GuardedMsg("rscreatevelno", "%s", "Create VELNO %s", {"USB"}));
  if (auto iso = GuardedMsgOrNone("rscreatevelno", "%s", {"ISO"})) h.emplace_back("creaISO", *iso);
  h.emplace_back("closeAll", Msg("rsexithint"));
  h.emplace_back("ImageAV", "Antivirus");
  h.emplace_back("ImageUT", "Utility");
  h.emplace_back("ImageLNX", "Linux");
  h.emplace_back("ImageWIN", Msg("rsavaialbleonlyforwindows"));
  h.emplace_back("ImageDL", "Download");
  h.emplace_back("ImageREP", "Report");
  if (auto choose = GuardedMsgOrNone("rschoosefolder", "%s", {"ISO"})) {
    // The folder hint is the chosen text, then "\n\r", then the translated current-path label, "="
    // and iso_folder.
    h.emplace_back("ISOfold", *choose + "\n\r" + FormatMsg(Msg("rscurrent"), {Msg("rspath")}) + "=" + iso_folder);
  } else {
    h.emplace_back("ISOfold", "Choose ISO folder");
  }
  h.emplace_back("startDL", Msg("rsstartdl"));
  // StopDL1 to StopDL5 share one hint text.
  for (int i = 1; i <= 5; ++i) h.emplace_back("StopDL" + std::to_string(i), Msg("rsstopsingle"));
  h.emplace_back("SiteLogo", Msg("rsopenvelnoweb"));
  try {
    WriteLog("End LoadHint");
  } catch (...) {
  }
  return h;
}

std::optional<std::string> CatalogueDateCaption(const std::string& date) {
  // yyyy-mm-dd hh.nn
  if (date.size() != 16 || date[4] != '-' || date[7] != '-' || date[10] != ' ' || date[13] != '.') return std::nullopt;
  // The shape and digit checks come first, so the stoi calls below only see two digits each and
  // cannot throw.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15})
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  int month = std::stoi(date.substr(5, 2)), day = std::stoi(date.substr(8, 2));
  int hour = std::stoi(date.substr(11, 2)), minute = std::stoi(date.substr(14, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return std::nullopt;
  // The result reorders the fields; for example, "0001-02-03 04.05" becomes "03/02/0001 04:05".
  return date.substr(8, 2) + "/" + date.substr(5, 2) + "/" + date.substr(0, 4) + " " + date.substr(11, 2) + ":" +
         date.substr(14, 2);
}

int AboutFontSize() {
  // TextSizeSetting already turns a missing or non-positive size into 10 and caps it at 24, so
  // this gives 9 by default and at most 23.
  return TextSizeSetting() - 1;
}

const std::vector<std::pair<std::string, int>>& LayoutFontSizes() {
  // These sizes are fixed and do not depend on the user's text size: NumDL is larger at 12 and
  // USBCombo smaller at 8.
  static const std::vector<std::pair<std::string, int>> sizes = {
      {"NumDL", 12},          {"USBCombo", 8},        {"AVComboSt", 10},      {"AVComboCat", 10},
      {"AVSearch", 10},       {"ListAntivirus", 10},  {"startDL", 10},        {"clearDL", 10},
      {"LabelDLName", 10},    {"LabelDLProgress", 10}, {"LabelDLSize", 10},   {"LabelDLSpeed", 10},
      {"LabelDLTime", 10},    {"Status", 10},         {"SpazioISO", 10},      {"StatusBar1", 10},
  };
  return sizes;
}

const std::vector<std::string>& FontSizeControls() {
  // The list is built on first use by an immediately called lambda. Each of the six tabs adds four
  // controls, and the SOF tab's select is named SOFENGSelect.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"ListAntivirus", "ListUtility", "ListLinux", "ListWindows", "ListExtra",
                                  "ListSoftEng"};
    for (const char* tab : {"AV", "UT", "LNX", "WIN", "EX", "SOF"}) {
      std::string t = tab;
      n.push_back(t + "ComboSt");
      n.push_back(t + "ComboCat");
      n.push_back(t + "Search");
      n.push_back(t == "SOF" ? std::string("SOFENGSelect") : t + "Select");
    }
    for (const char* c : {"WINAdd", "ExAdd", "SOFTENGAdd", "ListDownload", "NumDL", "startDL", "clearDL",
                          "LabelDLName", "LabelDLProgress", "LabelDLSize", "LabelDLSpeed", "LabelDLTime"})
      n.push_back(c);
    for (const char* c : {"NameFile", "SizeFile", "SpeedDownload", "Time", "StopDL"})
      for (int i = 1; i <= 5; ++i) n.push_back(c + std::to_string(i));
    for (const char* c : {"ReportEdit", "TextSearchAll", "ComboBurner", "VendorBR", "ModelBR", "ComboVelox",
                          "LabelGroupUSB", "DeviceUSB", "DeviceUSB_Edit", "SerialUSB", "SerialUSB_Edit", "SerialPNP",
                          "SerialPNP_Edit", "LabelUSB", "LabelUSB_Edit", "SpazioLiberoUsb", "SpazioLiberoUsb_Edit",
                          "SpazioTotaleUsb", "SpazioTotaleUsb_Edit", "USBCombo", "Status", "StatusBar1",
                          "btnClearReport"})
      n.push_back(c);
    return n;
  }();
  return names;
}

}  // namespace velno
