// The news banner: the file banner.ini fetched from the banner server into
// CFG/banner.ini, applied to the main window's panel of six labels and then
// deleted. A banner that announces a newer build shows the change log in the
// report and offers the download page (once per offer). Also the web links of
// the Help menu, the site image and the banner labels.
//
// banner.ini: [VELNO] Build, Version; [Banner] BannerVisible, ColoreSfondo;
// [Label1]..[Label6] visible, Height, Width, Top, Left, FontHeihght,
// FontColor, FontName, FontStyle, LabelAlignment, LabelLayout, Caption.
// Colours are names such as "clWhite" or numbers such as "$008B5D48"
// ("$" + hexadecimal, blue-green-red). A value that reads as no boolean or
// no colour leaves the default or the current colour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/events.h"
#include "core/services.h"

namespace velno {

struct BannerLabel {
  bool visible = true;
  int height = 15;
  int width = 245;
  int top = 2;
  int left = 5;
  int font_size = 10;  // points, 0 .. kMaxBannerFontSize; 0 leaves the toolkit's size
  std::string font_colour = "clWhite";
  std::string font_name = "default";  // "default": the toolkit's font
  std::string font_style;             // "fsBold", "fsItalic", "fsUnderline"; "" leaves the style
  std::string alignment;              // "taLeftJustify", "taRightJustify", "taCenter"; "" leaves it
  std::string layout;                 // "tlTop", "tlCenter", "tlBottom"; "" leaves it
  std::string caption;
  std::string hint;                   // the click hint when the caption holds a link
};

struct BannerFile {
  int build = -1;  // -1 when empty or no number
  std::string version;
  bool visible = true;
  std::string colour = "$008B5D48";
  BannerLabel labels[6];
};

// Reads a banner file with every default applied.
BannerFile ReadBannerFile(const std::string& path);

// 0xRRGGBB of a colour name ("clWhite", ...) or number ("$00BBGGRR" or
// decimal, blue-green-red); nullopt when it is neither.
std::optional<uint32_t> ParseBannerColour(std::string_view text);
// The panel colour of a missing banner file.
inline constexpr uint32_t kBannerRestColour = 0x485D8B;
// The largest font size a banner label takes (the toolkit multiplies it by
// its own scale, which a larger number could overflow).
inline constexpr int kMaxBannerFontSize = 200;
// The banner panel's size: every label's place and size stay within it.
inline constexpr int kBannerPanelWidth = 493;
inline constexpr int kBannerPanelHeight = 60;

// The link a click on a label with this caption opens: the last word holding
// "www" or "http" (any case), taken only when it begins with "http://",
// "https://" or "www." (then "http://" is put before it); "?utm_source=app_"
// and the version follow when the link names the maker ("velno", any case).
// "" when there is none.
std::string BannerLinkFromCaption(const std::string& caption);

// The Help menu's pages and the site image's page.
std::string FaqPageUrl();
std::string HowToPageUrl();
std::string SiteLogoUrl();
std::string ContactPageUrl();
// The update question's page.
std::string DownloadPageUrl();

// What the banner needs of the main window (GUI thread).
class BannerView {
 public:
  virtual ~BannerView() = default;
  virtual void SetPanelColour(uint32_t rgb) = 0;
  virtual void SetPanelVisible(bool visible) = 0;
  virtual void HideLabels() = 0;
  // index 1 to 6
  virtual void SetLabel(int index, const BannerLabel& label) = 0;
  virtual void ShowReportPage() = 0;
  virtual void AddReportLine(const LogLine& line) = 0;
};

class NewsBanner final : public BannerService {
 public:
  // With workers and loop, the change log is fetched on a worker thread and
  // the question asked back on the GUI thread; without them, at once.
  NewsBanner(BannerView& view, WorkerRegistry* workers = nullptr, EventLoop* loop = nullptr);
  ~NewsBanner() override;

  // Fetches the banner file into CFG/banner.ini (worker thread); true with status 200.
  bool Download() override;
  // Applies the file and deletes it (GUI thread). A missing file leaves the
  // panel at rest (colour reset, labels hidden) until a banner has been
  // shown; after that the shown banner stays.
  // A newer build is offered at most once per run (whatever offer the
  // caller holds), never while the program is exiting.
  void Apply(const std::string& path, UpdateOffer& offer) override;
  // The program is ending: an offer still on its way is dropped.
  void Stop() { alive_.reset(); }

  static constexpr const char* kChangeLogJob = "changelog";

 private:
  void OfferNewVersion(const std::string& version);
  BannerView& view_;
  WorkerRegistry* workers_;
  EventLoop* loop_;
  bool shown_ = false;
  bool offered_ = false;  // this run's offer is made (or on its way)
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velno
