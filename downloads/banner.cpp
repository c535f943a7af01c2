/*
 * Reads the banner file into a BannerFile with every value defaulted and bounded, and turns colour
 * texts and captions into RGB values and links. NewsBanner::Download runs on a worker and only
 * writes CFG/banner.ini. Apply, on the GUI thread, reads that file, may offer a newer build,
 * paints the panel through BannerView and then deletes the file, so each fetched file is applied
 * once. Apply and the change-log callback share offered_ and the alive_ token; Stop drops the
 * token so that a callback still on its way does nothing.
 */
#include "downloads/banner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "core/atomic_file.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/startup.h"
#include "core/ui_port.h"
#include "core/webaddr.h"
#include "downloads/update.h"

namespace velno {

namespace {

// Default Top and Left of Label1..Label6: two columns of three rows, e.g. Label4 defaults to top
// 2, left 250.
constexpr int kTops[6] = {2, 21, 40, 2, 21, 40};
constexpr int kLefts[6] = {5, 5, 5, 250, 250, 250};

// "True"/"False" in any case, or a number (0 is false); nullopt otherwise.
std::optional<bool> ReadBool(const std::string& text) {
  const std::string t = LowerAscii(Trim(text));
  if (t == "true") return true;
  if (t == "false") return false;
  if (t.empty()) return std::nullopt;
  const int32_t n = ParseIntOrMinusOne(t);
  // A result of -1 is taken only when the text is literally "-1"; any other text that parses to -1
  // reads as no boolean, e.g. "yes" gives nullopt, "-1" gives true.
  if (n == -1 && t != "-1") return std::nullopt;
  return n != 0;
}

int NumberOr(const IniFile& ini, const std::string& section, const char* key, int def) {
  const std::string v = ini.ReadString(section, key);
  // Only an empty value takes the default; a value that is no number gives ParseIntOrMinusOne's
  // result, which the callers' clamps then bound.
  return v.empty() ? def : ParseIntOrMinusOne(v);
}

std::string TextOr(const IniFile& ini, const std::string& section, const char* key, const std::string& def) {
  const std::string v = ini.ReadString(section, key);
  return v.empty() ? def : v;
}

// A plain substring test in any case, so "www" anywhere inside a word counts.
bool HoldsLink(const std::string& text) { return ContainsNoCase(text, "www") || ContainsNoCase(text, "http"); }

std::string WithSource(const std::string& url) { return url + "?utm_source=app_" + VersionText; }

}  // namespace

BannerFile ReadBannerFile(const std::string& path) {
  BannerFile b;
  IniFile ini(path);
  // A missing or non-numeric Build stays -1, so the newer-build test in Apply never holds for it.
  b.build = ParseIntOrMinusOne(ini.ReadString("VELNO", "Build"));
  b.version = ini.ReadString("VELNO", "Version");
  if (auto v = ReadBool(ini.ReadString("Banner", "BannerVisible"))) b.visible = *v;
  b.colour = TextOr(ini, "Banner", "ColoreSfondo", b.colour);
  for (int i = 0; i < 6; ++i) {
    const std::string s = "Label" + std::to_string(i + 1);
    BannerLabel& l = b.labels[i];
    if (auto v = ReadBool(ini.ReadString(s, "visible"))) l.visible = *v;
    // Places and sizes stay within the panel (-1, no number, leaves the size).
    l.height = std::clamp(NumberOr(ini, s, "Height", 15), -1, kBannerPanelHeight);
    l.width = std::clamp(NumberOr(ini, s, "Width", 245), -1, kBannerPanelWidth);
    // Top and Left are bounded from 0, e.g. Top=100 becomes kBannerPanelHeight, 60.
    l.top = std::clamp(NumberOr(ini, s, "Top", kTops[i]), 0, kBannerPanelHeight);
    l.left = std::clamp(NumberOr(ini, s, "Left", kLefts[i]), 0, kBannerPanelWidth);
    // A size above the cap is cut down, e.g. 500 becomes kMaxBannerFontSize, 200.
    l.font_size = std::clamp(NumberOr(ini, s, "FontHeihght", 10), 0, kMaxBannerFontSize);
    l.font_colour = TextOr(ini, s, "FontColor", "clWhite");
    l.font_name = TextOr(ini, s, "FontName", "default");
    const std::string style = ini.ReadString(s, "FontStyle");
    // Any value but these three leaves font_style empty; the same rule holds for alignment and
    // layout below.
    if (style == "fsBold" || style == "fsItalic" || style == "fsUnderline") l.font_style = style;
    const std::string align = ini.ReadString(s, "LabelAlignment");
    if (align == "taLeftJustify" || align == "taRightJustify" || align == "taCenter") l.alignment = align;
    const std::string layout = ini.ReadString(s, "LabelLayout");
    if (layout == "tlTop" || layout == "tlCenter" || layout == "tlBottom") l.layout = layout;
    l.caption = ini.ReadString(s, "Caption");
    // The hint is set only for a caption holding a link; otherwise it keeps its empty default.
    if (HoldsLink(l.caption)) l.hint = Msg("rsclickherewebpage");
  }
  return b;
}

std::optional<uint32_t> ParseBannerColour(std::string_view text) {
  static const struct {
    const char* name;
    uint32_t rgb;
  } kNames[] = {
      {"clBlack", 0x000000},  {"clMaroon", 0x800000}, {"clGreen", 0x008000},  {"clOlive", 0x808000},
      {"clNavy", 0x000080},   {"clPurple", 0x800080}, {"clTeal", 0x008080},   {"clGray", 0x808080},
      {"clSilver", 0xC0C0C0}, {"clRed", 0xFF0000},    {"clLime", 0x00FF00},   {"clYellow", 0xFFFF00},
      {"clBlue", 0x0000FF},   {"clFuchsia", 0xFF00FF}, {"clAqua", 0x00FFFF},  {"clWhite", 0xFFFFFF},
      {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xA6CAF0}, {"clCream", 0xFFFBF0}, {"clMedGray", 0xA0A0A4},
  };
  const std::string t = Trim(text);
  for (const auto& n : kNames)
    if (LowerAscii(t) == LowerAscii(n.name)) return n.rgb;
  if (t.empty()) return std::nullopt;
  const int32_t v = ParseIntOrMinusOne(t);
  // A negative result, including ParseIntOrMinusOne's -1 for no number, gives no colour.
  if (v < 0) return std::nullopt;
  const uint32_t bgr = static_cast<uint32_t>(v) & 0xFFFFFF;
  // The top byte is dropped and red and blue swap, e.g. 0x008B5D48 keeps 0x8B5D48 and becomes
  // 0x485D8B.
  return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
}

std::string BannerLinkFromCaption(const std::string& caption) {
  if (!HoldsLink(caption)) return {};
  std::istringstream words(caption);
  std::string word, link;
  while (words >> word)
    if (HoldsLink(word)) link = word;
  const std::string lower = LowerAscii(link);
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
    // as it stands
  } else if (lower.rfind("www.", 0) == 0) {
    link = "http://" + link;
  } else {
    // A word that holds "www" or "http" without one of these prefixes yields no link.
    return {};
  }
  // The source tag goes only on links naming velno in any case.
  if (ContainsNoCase(link, "velno")) link = WithSource(link);
  return link;
}

std::string FaqPageUrl() { return WithSource(WebAddress(WebKind::HelpSite) + "/velno-faq-guide-en"); }
std::string HowToPageUrl() { return WithSource(WebAddress(WebKind::HelpSite) + "/velno-howto-guide-en"); }
std::string SiteLogoUrl() { return WithSource(WebAddress(WebKind::Site) + "/index.php"); }
std::string ContactPageUrl() {
  const std::string contact = WebAddress(WebKind::Contact);
  // A configured contact address is used as it stands, without the source tag.
  return contact.empty() ? WithSource(WebAddress(WebKind::Site) + "/contattaci.php") : contact;
}
std::string DownloadPageUrl() { return WebAddress(WebKind::DownloadPage); }

NewsBanner::NewsBanner(BannerView& view, WorkerRegistry* workers, EventLoop* loop)
    : view_(view), workers_(workers), loop_(loop) {}

NewsBanner::~NewsBanner() = default;

bool NewsBanner::Download() {
  const std::string target = ProgramPath("CFG/banner.ini");
  TryWriteLog("downlaoding banner");
  HttpLimits limits;
  // A body above 1 MiB is not accepted as the banner.
  limits.max_body = 1u << 20;
  HttpResult r = HttpGet(WebAddress(WebKind::Banner) + "/banner/eng/banner.ini", limits);
  // With no exchange at all the stored banner file is left as it was.
  if (!r.exchanged) {
    TryWriteLog("downlaoded banner error 2");
    return false;
  }
  if (r.status != 200) {
    // A non-200 answer removes the stored file, so the next Apply finds none and keeps the panel
    // as it is.
    std::remove(target.c_str());
    TryWriteLog("downlaoded banner error 1");
    return false;
  }
  try {
    // The file is replaced whole, so Apply reads either the old content or the new one.
    ReplaceFileAtomically(target, r.body);
  } catch (const std::exception& e) {
    TryWriteLog("banner not saved: %s", {e.what()});
    return false;
  }
  TryWriteLog("downlaoded banner without error");
  return true;
}

void NewsBanner::OfferNewVersion(const std::string& version) {
  std::string sentence = "Update is available. Do you want download it?";
  // The translated sentence is used only when it holds a %s for the version; otherwise the English
  // one stays.
  if (CheckFormatText(Msg("rsnewupdate2"), "%s")) sentence = FormatMsg(Msg("rsnewupdate2"), {version});
  if (CurrentUi().MessageBox(Msg("rsnewupdate"), "VELNO\n\r" + sentence, MsgKind::Question, MsgButtons::YesNo) ==
      MsgAnswer::Yes)
    CurrentUi().OpenUrl(DownloadPageUrl());
}

void NewsBanner::Apply(const std::string& path, UpdateOffer& offer) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // No banner yet: the panel at rest. Once a banner has been shown it stays
    // until the next banner file (the activation applies the stored file
    // right after the one it has just fetched and applied, which is gone).
    if (!shown_) {
      view_.SetPanelColour(kBannerRestColour);
      view_.HideLabels();
    }
    return;
  }
  BannerFile b;
  try {
    b = ReadBannerFile(path);
  } catch (const std::exception& e) {
    TryWriteLog("banner not readable: %s", {e.what()});
    // An unreadable file is deleted so it is not read again at every Apply.
    std::remove(path.c_str());
    return;
  }
  // By short-circuit, TryTake is called only when a newer build is announced, no offer was made
  // this run and no exit is under way.
  if (ProgramBuild < b.build && !offered_ && !ExitUnderway() && offer.TryTake()) {
    offered_ = true;
    view_.ShowReportPage();
    view_.AddReportLine(LogLine(""));
    const std::string url = WebAddress(WebKind::ChangeLog);
    const std::string version = b.version;
    // version is copied because b is local to this call and the callback may run later.
    auto show = [this, version](const HttpResult& r) {
      if (ExitUnderway()) {
        offered_ = false;  // asked later, should the exit be called off
        return;
      }
      if (r.exchanged && r.status == 200) {
        std::istringstream lines(r.body);
        for (std::string line; std::getline(lines, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          view_.AddReportLine(LogLine("%s", {line}));
        }
      }
      OfferNewVersion(version);
    };
    // With both present, the HTTP fetch runs on a worker and its result is posted to the GUI
    // thread; alive stops show from running once Stop or destruction has dropped alive_.
    if (workers_ && loop_) {
      std::weak_ptr<int> alive = alive_;
      EventLoop* loop = loop_;
      workers_->Start(kChangeLogJob, [url, show, alive, loop] {
        HttpResult r = HttpGet(url);
        loop->Post([show, r, alive] {
          if (alive.lock()) show(r);
        });
      });
    } else {
      show(HttpGet(url));
    }
  }
  // The panel is hidden while its colour and labels change, then shown as the file says.
  view_.SetPanelVisible(false);
  // A colour that does not parse keeps the panel's current colour.
  if (auto c = ParseBannerColour(b.colour)) view_.SetPanelColour(*c);
  for (int i = 0; i < 6; ++i) view_.SetLabel(i + 1, b.labels[i]);
  view_.SetPanelVisible(b.visible);
  shown_ = true;
  std::remove(path.c_str());
}

}  // namespace velno
