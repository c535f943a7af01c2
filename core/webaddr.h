// Every web address the program uses. Each one is a setting in [Web] of the
// settings file whose default lies under the reserved domain velno.example.
// Two environment variables override them for test runs and private mirrors:
//   VELNO_WEB_ROOT   a base such as "http://127.0.0.1:8080"; it replaces the
//                    scheme and host (with port) of every web address, the
//                    path and query stay;
//   VELNO_PING_HOST  the host of the connectivity test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velno {

class IniFile;

enum class WebKind {
  Site,           // the maker's site
  Faq,            // help: frequently asked questions
  HowTo,          // help: how-to pages
  Banner,         // the banner server (banner files lie below it)
  UpdateService,  // the catalogue update service
  ChangeLog,      // the change log of the program
  LinkedIn,       // the three social-network pages of the about box
  Facebook,
  Twitter,
  HelpSite,       // the help site (its guide pages lie below it)
  Contact,        // the contact page; empty: the site's own contact page
  DownloadPage,   // where a newer program version is downloaded
};

// The settings key of a web address in section [Web] and its default.
std::string_view WebKey(WebKind kind);
std::string_view WebDefault(WebKind kind);

// The web address of the kind: the setting (or its default), with the scheme
// and host replaced when VELNO_WEB_ROOT holds a usable base.
std::string WebAddress(WebKind kind);
// The same from settings read before (a job's copy taken at its start); null
// settings (a copy that could not be read) give the default, never the file.
std::string WebAddress(WebKind kind, const IniFile* settings);

// The connectivity-test host: VELNO_PING_HOST when set to a plain host name or
// address, else [Web] PingHost (default "www.velno.example").
std::string PingHost();

// The contact e-mail address ([Web] Mail, default "info@velno.example").
std::string ContactMail();

// What the user is told when no program opens a web page or mail address:
// the message and the address to open by hand (a mail address without its
// "mailto:").
std::string AddressNotOpenedText(const std::string& url);

// "scheme://host[:port]" of a base such as "http://127.0.0.1:8080/" (a
// trailing "/" is dropped); nullopt when the text is no http or https base
// (a path, query, user part or blank makes it unusable).
std::optional<std::string> ParseWebRoot(std::string_view root);

// The url with its "scheme://host[:port]" replaced by root (already parsed);
// a url without "://" is returned unchanged.
std::string ApplyWebRoot(const std::string& url, const std::string& root);

// True for a host name or address that may be handed to ping: letters,
// digits, ".", "-" and ":" only, not starting with "-", at most 253 bytes.
bool IsPlainHost(std::string_view host);

}  // namespace velno
