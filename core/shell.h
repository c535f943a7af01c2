// The main window shell's rules that need no window: colours, the caption
// during a job, the drive-usage bar, the elapsed time, the page selector and
// the hover highlights, the hints of the buttons and the controls whose font
// sizes the layout and the text size set. The GTK window applies them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velno {

// Colours in the toolkit's numbering $BBGGRR (blue in the high byte).
inline constexpr uint32_t kColourWindow = 0x774329;    // window background
inline constexpr uint32_t kColourPanel = 0x8B5D48;     // panels, header bands, status label at rest
inline constexpr uint32_t kColourSelected = 0x46A5BB;  // the current page's shape
inline constexpr uint32_t kColourHover = 0x6DC9D2;     // hover; also a job that ended well
inline constexpr uint32_t kColourWhite = 0xFFFFFF;
inline constexpr uint32_t kColourRed = 0x0000FF;
inline constexpr uint32_t kColourBarFore = 0xD77800;   // fore colour of the job bars

struct Rgb {
  double r, g, b;  // 0..1
};
Rgb ColourToRgb(uint32_t bgr);

// The window caption while a file is copied: the rounded percentage, "% " and
// the caption at rest; nullopt (caption unchanged) when the maximum is 0 or
// less, or the position lies outside 0..maximum.
std::optional<std::string> ProgressCaption(int64_t position, int64_t maximum, const std::string& title);

// The drive-usage bar after bytes were written to the drive.
struct UsedSpaceView {
  int64_t maximum = 0;
  int64_t position = 0;
  std::string hint;
};
UsedSpaceView UsedSpace(int64_t used, int64_t total);

// Elapsed time of a job as hh:mm:ss (hours keep counting past 24).
std::string ElapsedText(std::chrono::steady_clock::duration elapsed);

// The download counter of status panel 3: "%d/%d" while something is queued, else "0".
std::string DownloadCounterText(int done, int queued);

// The highlight shapes behind the image buttons.
enum class BrushStyle { Clear, Solid, DiagCross };
struct Brush {
  BrushStyle style = BrushStyle::Solid;
  uint32_t colour = kColourWhite;
  bool operator==(const Brush&) const = default;
};

// Command buttons: the hover changes the colour only, so a cleared shape (a
// disabled button) shows no hover.
void CommandButtonEnter(Brush& shape);
void CommandButtonLeave(Brush& shape);

// The seven page buttons and their shapes.
enum class Page { AV = 0, UT, LNX, WIN, EX, DL, REP };
inline constexpr int kPageCount = 7;

class PageSelector {
 public:
  PageSelector();
  // Shows the page: its shape solid in the selected colour, the shapes of the
  // other pages (the Windows shape only by its own click) clear.
  void Click(Page page);
  // Hover: on enter a clear shape (not the current page) takes the hover
  // colour; on leave a shape in the hover colour is cleared.
  void Enter(Page page);
  void Leave(Page page);
  // The Windows page is not offered: a red diagonal cross.
  void CrossOutWindows();
  Page Current() const { return current_; }
  const Brush& Shape(Page page) const { return shapes_[static_cast<int>(page)]; }

 private:
  std::array<Brush, kPageCount> shapes_;
  Page current_ = Page::AV;
};

// The hints of the window's buttons and menu items from the message table
// (control name, hint). Controls whose translated text the format guard
// refuses and that have no fixed text are left out (they keep their hint).
// Logs "Start LoadHint" and "End LoadHint".
std::vector<std::pair<std::string, std::string>> HintTexts(const std::string& iso_folder);

// A catalogue date "yyyy-mm-dd hh.nn" as the about box shows it,
// "DD/MM/YYYY hh:nn"; nullopt for any other form.
std::optional<std::string> CatalogueDateCaption(const std::string& date);
// Font size of the about box: [Settings] textsize minus 1 when the key
// exists, else 9 (its title label takes 2 more).
int AboutFontSize();

// Font sizes that every activation sets (control, points).
const std::vector<std::pair<std::string, int>>& LayoutFontSizes();
// The controls whose font size the user's text size sets.
const std::vector<std::string>& FontSizeControls();

}  // namespace velno
