/*
 * Resolves the program's web addresses from a fixed table of settings keys and defaults.
 * WebAddress looks up the kind's entry and reads [Web] from the settings, or from a caller's
 * IniFile. It falls back to the default when the value is empty, then swaps in the VELNO_WEB_ROOT
 * base when that variable parses. The host checks guard the ping host, which comes from
 * VELNO_PING_HOST, then the setting, then a fixed name.
 */
#include "core/webaddr.h"

#include <cstdlib>

#include "core/ini.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"

namespace velno {

namespace {

struct WebEntry {
  WebKind kind;
  std::string_view key;
  std::string_view def;
};

// Every address the program fetches from or opens is https. The site's own
// address is also a text of the boot menus, which show it as it stands.
constexpr WebEntry kEntries[] = {
    {WebKind::Site, "Site", "http://www.velno.example"},
    {WebKind::Faq, "FAQ", "https://www.velno.example/faq.php"},
    {WebKind::HowTo, "HowTo", "https://www.velno.example/howto.php"},
    {WebKind::Banner, "Banner", "https://www.velno.example"},
    {WebKind::UpdateService, "Update", "https://update.velno.example/update.php"},
    {WebKind::ChangeLog, "ChangeLog", "https://www.velno.example/changelog.txt"},
    {WebKind::LinkedIn, "LinkedIn", "https://www.velno.example/social/linkedin"},
    {WebKind::Facebook, "Facebook", "https://www.velno.example/social/facebook"},
    {WebKind::Twitter, "Twitter", "https://www.velno.example/social/twitter"},
    {WebKind::HelpSite, "HelpSite", "https://help.velno.example"},
    {WebKind::Contact, "Contact", ""},
    {WebKind::DownloadPage, "DownloadPage", "https://www.velno.example/download.php"},
};

const WebEntry& Entry(WebKind kind) {
  for (const auto& e : kEntries)
    if (e.kind == kind) return e;
  // A kind missing from the table resolves to the Site entry.
  return kEntries[0];
}

std::string ReadWebSetting(std::string_view key, std::string_view def) {
  try {
    // Any exception from reading the settings yields the default instead of reaching the caller.
    return ReadSettingString("Web", key, std::string(def));
  } catch (...) {
    return std::string(def);
  }
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':';
}

}  // namespace

std::string_view WebKey(WebKind kind) { return Entry(kind).key; }
std::string_view WebDefault(WebKind kind) { return Entry(kind).def; }

std::optional<std::string> ParseWebRoot(std::string_view root) {
  std::string_view scheme;
  if (root.rfind("http://", 0) == 0)
    scheme = "http://";
  else if (root.rfind("https://", 0) == 0)
    scheme = "https://";
  else
    return std::nullopt;
  std::string_view host = root.substr(scheme.size());
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    // Host names, IPv4 addresses, a port, and bracketed IPv6 addresses.
    if (!IsHostChar(c) && c != '[' && c != ']') return std::nullopt;
  }
  return std::string(scheme) + std::string(host);
}

std::string ApplyWebRoot(const std::string& url, const std::string& root) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  size_t path = url.find_first_of("/?#", sep + 3);
  return root + (path == std::string::npos ? std::string() : url.substr(path));
}

bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (char c : host)
    if (!IsHostChar(c)) return false;
  return true;
}

namespace {

std::string WithWebRoot(std::string url) {
  if (const char* env = std::getenv("VELNO_WEB_ROOT"); env && *env) {
    if (auto root = ParseWebRoot(env)) return ApplyWebRoot(url, *root);
  }
  return url;
}

}  // namespace

std::string WebAddress(WebKind kind) {
  const WebEntry& e = Entry(kind);
  std::string url = ReadWebSetting(e.key, e.def);
  // Contact's default is empty, so its address stays empty; having no "://", it also passes
  // WithWebRoot unchanged.
  if (url.empty()) url = std::string(e.def);
  return WithWebRoot(url);
}

std::string WebAddress(WebKind kind, const IniFile* settings) {
  const WebEntry& e = Entry(kind);
  std::string url = settings ? settings->ReadString("Web", e.key, std::string(e.def)) : std::string(e.def);
  if (url.empty()) url = std::string(e.def);
  return WithWebRoot(url);
}

std::string PingHost() {
  // An environment value that fails IsPlainHost is ignored and the setting decides; a setting that
  // fails it falls back to the fixed host.
  if (const char* env = std::getenv("VELNO_PING_HOST"); env && IsPlainHost(env)) return env;
  std::string host = ReadWebSetting("PingHost", "www.velno.example");
  return IsPlainHost(host) ? host : std::string("www.velno.example");
}

std::string ContactMail() { return ReadWebSetting("Mail", "info@velno.example"); }

std::string AddressNotOpenedText(const std::string& url) {
  // Seven characters are dropped, the length of "mailto:".
  const std::string address = url.rfind("mailto:", 0) == 0 ? url.substr(7) : url;
  return Msg("rsaddressnotopened") + "\n" + address;
}

}  // namespace velno
