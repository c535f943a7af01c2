/*
 * Implements the HTTP exchange over libcurl, the building of the update request, the
 * CatalogueUpdate service and the Help commands that drive it. Fetch runs on a worker thread: it
 * picks the request date, posts the enciphered body, then saves the answer to the target
 * atomically or removes a stale one. Import then runs on the GUI loop. UpdateCommands starts each
 * run as the worker job kJob and refuses a second one while a run is active. Window calls from the
 * job go through loop_.Sync and are checked against a weak pointer to alive_, so they are skipped
 * once the commands object has been destroyed.
 */
#include "downloads/update.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <tuple>

#include "core/atomic_file.h"
#include "core/cipher.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/keys.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/webaddr.h"

namespace velno {

namespace {

// curl_global_init must run once before handles are made. call_once lets whichever thread makes
// the first exchange do it.
void CurlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the answer body up to max bytes. too_long tells a size cut apart from other transfer
// errors.
struct Sink {
  std::string* body;
  size_t max;
  bool too_long = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer. For example, with max
// 10 and 8 bytes held, a 4-byte chunk is refused whole.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = size * n;
  if (sink->body->size() + bytes > sink->max) {
    sink->too_long = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

// One blocking request: a GET when post_body is null, a POST otherwise. exchanged means some HTTP
// answer arrived, so a 404 still counts. On failure the body is emptied and error says why.
HttpResult Exchange(const std::string& url, const std::string* post_body, const std::string& content_type,
                    const HttpLimits& limits) {
  CurlInitOnce();
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "no HTTP client";
    return result;
  }
  Sink sink{&result.body, limits.max_body};
  // Zeroed so that an empty message can be told apart from one libcurl filled in.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Stops libcurl from using signals for its timeouts, which matters when it runs on worker
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.total_seconds);
  // What came over https never continues over plain http.
  const bool secure = LowerAscii(url).rfind("https:", 0) == 0;
#if LIBCURL_VERSION_NUM >= 0x075500
  // Both branches allow only http and https. A redirect from an https start may only go to https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  if (!limits.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.ca_file.c_str());
  // At most five hops are followed. A hop to a forbidden protocol fails with
  // CURLE_UNSUPPORTED_PROTOCOL, which the error branch checks for.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, ("VELNO/" + VersionText).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_slist* headers = nullptr;
  if (post_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the body must outlive curl_easy_perform. It does,
    // because it belongs to the caller.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    result.exchanged = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.body.clear();
    // Order of choice: a size cut first, then libcurl's own message, then the generic text for the
    // code.
    result.error = sink.too_long ? "answer too long" : (error[0] ? error : curl_easy_strerror(rc));
    char* next = nullptr;
    // The refused address is looked up as the pending redirect URL first, and as the effective URL
    // when that is absent.
    if (secure && rc == CURLE_UNSUPPORTED_PROTOCOL &&
        (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next))
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &next);
    // Only a redirect that lands on plain http is reported as insecure; any other unsupported
    // protocol keeps the plain error.
    if (secure && rc == CURLE_UNSUPPORTED_PROTOCOL && next && LowerAscii(next).rfind("http:", 0) == 0) {
      result.insecure_redirect = true;
      result.error = "the secure address " + url + " redirects to the plain http address " + next +
                     ", which is not followed";
    }
  }
  // Runs on both outcomes; freeing a null list is allowed.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

using Stamp = std::tuple<int, int, int, int, int>;

// "yyyy-mm-dd hh.nn" (blanks around it ignored).
bool ReadCatalogueDate(const std::string& text, Stamp& stamp) {
  int y, mo, d, h, mi;
  char tail;
  const std::string t = Trim(text);
  // The trailing %c makes text after the minutes fail the count of 5. "2021-03-04 05.06" reads 5
  // fields, while "2021-03-04 05.06x" reads 6 and is rejected.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d %2d.%2d%c", &y, &mo, &d, &h, &mi, &tail) != 5) return false;
  // Each field is checked only against its own range; the year is not checked.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59) return false;
  stamp = {y, mo, d, h, mi};
  return true;
}

// Counts any path that stat succeeds on, folders included.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

HttpResult HttpGet(const std::string& url, const HttpLimits& limits) { return Exchange(url, nullptr, "", limits); }

HttpResult HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                    const HttpLimits& limits) {
  return Exchange(url, &body, content_type, limits);
}

std::string NewestStoredDate(const CatalogueDateTexts& dates) {
  // Tuples compare field by field with the year first, so comparing stamps orders dates in time.
  Stamp newest{2015, 1, 1, 12, 0};
  Stamp s;
  // Example: AV "2019-05-01 10.00" replaces the start value even if it were older. Then UT
  // "2020-01-02 03.04" is later and wins, giving "2020-01-02 03:04:00".
  if (!dates.AV.empty()) {
    if (ReadCatalogueDate(dates.AV, s))
      newest = s;
    else
      TryWriteLog("catalogue date not readable: %s", {dates.AV});
  }
  for (const std::string* d : {&dates.UT, &dates.LNX, &dates.DER}) {
    if (d->empty()) continue;
    if (!ReadCatalogueDate(*d, s)) {
      TryWriteLog("catalogue date not readable: %s", {*d});
      continue;
    }
    if (s > newest) newest = s;
  }
  char out[40];
  // Written with colons and zero seconds, unlike the dotted form that was read.
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:00", std::get<0>(newest), std::get<1>(newest),
                std::get<2>(newest), std::get<3>(newest), std::get<4>(newest));
  return out;
}

// Keeps ASCII letters, digits and the listed punctuation, and drops every other byte, non-ASCII
// ones included. For example, "1.2 beta+" becomes "1.2 beta".
std::string FilterRequestFields(std::string_view fields) {
  std::string out;
  for (char c : fields) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '&' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?' || c == '@' ||
                    c == '[' || c == '\\' || c == ']' || c == '_';
    if (ok) out += c;
  }
  return out;
}

std::string RequestFields(const std::string& version, const std::string& date) {
  return FilterRequestFields("&versione=" + version + "&ultimo_agg=" + date);
}

std::string RequestBody(const std::string& version, const std::string& date) {
  // Only the fields are enciphered, so the form name stays plain.
  return "velno=" + EncipherText(RequestFields(version, date), UpdateRequestKey());
}

CatalogueUpdate::CatalogueUpdate(CatalogueService* catalogue, ImportHost& host) : catalogue_(catalogue), host_(host) {}

void CatalogueUpdate::Fetch(const std::string& target) {
  SleepMs(200);
  OnPanel.Fire(" ... " + Msg("rscheckingupdates") + " ... ", 1);
  OnPanel.Fire(" .... " + Msg("rscheckingupdates") + " .... ", 1);
  std::string date;
  // While the marker file exists, the fixed early date is used whatever the stored catalogue dates
  // say.
  if (FileExists(ProgramPath("CFG/ForceUpdate.txt"))) {
    date = kForcedUpdateDate;
  } else {
    CatalogueDateTexts dates;
    // The dates are read on the GUI loop and copied out. Without a catalogue service the texts
    // stay empty and the start date is sent.
    if (catalogue_) GuiLoop().Sync([&] { dates = catalogue_->Dates(); });
    date = NewestStoredDate(dates);
  }
  TryWriteLog("Start download updates...");
  HttpResult r = HttpPost(WebAddress(WebKind::UpdateService), RequestBody(VersionText, date),
                          "application/x-www-form-urlencoded");
  bool saved = false;
  // Any answer is saved, whatever its HTTP status. If ReplaceFileAtomically throws, saved stays
  // false.
  if (r.exchanged) {
    try {
      ReplaceFileAtomically(target, r.body);
      saved = true;
    } catch (const std::exception& e) {
      TryWriteLog("update answer not saved: %s", {e.what()});
    }
  } else {
    TryWriteLog("update request failed: %s", {r.error});
    // Only a refused https-to-http redirect is shown in the report; other failures go only to the
    // log.
    if (r.insecure_redirect) {
      OnPanel.Fire("Update refused", 1);
      GuiLoop().Sync([&] { host_.AddReportLine(LogLine("Update refused: %s", {r.error})); });
    }
  }
  // An answer left by an earlier run is no answer to this request: it is
  // neither announced nor imported.
  if (!saved && FileExists(target)) {
    TryWriteLog("earlier update answer removed: %s", {target});
    std::remove(target.c_str());
  }
  if (saved) {
    TryWriteLog("Files updated have been downloaded -");
    OnPanel.Fire(" ... " + Msg("rsdownloadedupdates") + " ... " + Msg("rsloadupdate"), 1);
  } else {
    TryWriteLog("Files with update are absent 0");
  }
}

// Delegates to ImportUpdate with the host, which receives the report lines and reloads.
void CatalogueUpdate::Import(const std::string& path) { ImportUpdate(host_, path); }

// ---- The Help commands ----

UpdateCommands::UpdateCommands(UpdateCommandHost& host, Services& services, WorkerRegistry& workers,
                               EventLoop& loop)
    : host_(host), services_(services), workers_(workers), loop_(loop) {}

UpdateCommands::~UpdateCommands() = default;

// Finished jobs are reaped first, so a run that just ended does not count. A running job leaves a
// checking text on panel 1 instead of starting another run.
bool UpdateCommands::Busy() {
  workers_.Reap();
  if (workers_.Running(kJob) == 0) return false;
  host_.SetPanelText(Msg("rscheckingupdates") + "...", 1);
  return true;
}

// Does nothing without a banner service or when its download fails. The apply runs on the GUI loop
// with the run's offer, and that offer is shared by every load within one run.
void UpdateCommands::LoadBanner(UpdateOffer& offer) {
  BannerService* banner = services_.banner;
  if (!banner || !banner->Download()) return;
  const std::string path = ProgramPath("CFG/banner.ini");
  // path and offer are captured by reference, which relies on Sync returning only after the call
  // has run.
  loop_.Sync([banner, &offer, &path] { banner->Apply(path, offer); });
}

// Fetch blocks on the worker thread, and then the import of the same file runs on the GUI loop.
void UpdateCommands::RunRequest() {
  UpdateService* update = services_.update;
  if (!update) return;
  const std::string target = ProgramPath("regole.zip");
  update->Fetch(target);
  loop_.Sync([update, &target] { update->Import(target); });
}

void UpdateCommands::CheckForUpdate() {
  if (Busy()) return;
  auto offer = std::make_shared<UpdateOffer>();  // one question per click
  // The job holds only a weak pointer to alive_, so its window calls are skipped once this object
  // has been destroyed.
  std::weak_ptr<int> alive = alive_;
  workers_.Start(kJob, [this, offer, alive] {
    auto gui = [&](const std::function<void()>& fn) {
      loop_.Sync([&] {
        if (alive.lock()) fn();
      });
    };
    // A connected run loads the banner three times: first, after the request, and at the end. An
    // offline run loads it twice.
    LoadBanner(*offer);
    gui([this] {
      host_.ShowReportPage();
      host_.ClearReport();
      host_.SetPanelText(Msg("rscheckforupdate"), 1);
      host_.AddReportLine(LogLine(MsgWords("rscheckforupdate")));
    });
    // A missing connectivity service counts as offline.
    const bool connected = services_.connectivity && services_.connectivity->Test(kPingLimitMs, true, true);
    if (connected) {
      // "VELNO updated!" comes from the import, once a package is applied.
      gui([this] {
        host_.SetPanelText(Msg("rscheckingupdates"), 1);
        host_.SetStatusCaption("");
        TryWriteLog("6967 updateVELNO");
      });
      RunRequest();
      LoadBanner(*offer);
    } else {
      gui([this] {
        host_.SetPanelText(Msg("rsnointernet"), 1);
        host_.AddReportLine(LogLine(MsgWords("rsnointernet")));
      });
    }
    gui([this] { host_.ResetStatus(); });
    LoadBanner(*offer);
    gui([this, connected] {
      // Panel 0 goes back to ready. Panel 1 keeps the offline text when there was no connection.
      host_.SetPanelText(Msg("rsready"), 0);
      if (!connected) host_.SetPanelText(Msg("rsnointernet"), 1);
    });
  });
}

void UpdateCommands::ForceUpdate() {
  if (Busy()) return;
  // Called from the menu on the GUI thread, so the window is used directly here rather than
  // through the loop.
  host_.ShowReportPage();
  host_.ClearReport();
  try {
    // The marker is an empty file. If writing it fails, this is only logged; the run still starts,
    // but Fetch then sends the stored dates.
    ReplaceFileAtomically(ProgramPath("CFG/ForceUpdate.txt"), "");
  } catch (const std::exception& e) {
    TryWriteLog("forced-update marker not written: %s", {e.what()});
  }
  host_.SetPanelText(Msg("rsforcezamupdates"), 1);
  auto offer = std::make_shared<UpdateOffer>();
  std::weak_ptr<int> alive = alive_;
  workers_.Start(kJob, [this, offer, alive] {
    auto gui = [&](const std::function<void()>& fn) {
      loop_.Sync([&] {
        if (alive.lock()) fn();
      });
    };
    // Unlike CheckForUpdate, no banner is loaded before the connectivity test, and none at all
    // when offline.
    const bool connected = services_.connectivity && services_.connectivity->Test(kPingLimitMs, true, true);
    if (connected) {
      gui([this] { host_.SetPanelText(Msg("rscheckingupdates"), 1); });
      RunRequest();
      LoadBanner(*offer);
    } else {
      gui([this] { host_.SetPanelText(Msg("rsnointernet"), 1); });
    }
    gui([this] {
      host_.ResetStatus();
      host_.SetPanelText(Msg("rsready"), 0);
    });
  });
}

// Runs the dialog import on the calling thread, but never while an update job runs.
void UpdateCommands::ImportFile() {
  if (Busy()) return;
  ImportUpdateFromDialog(host_);
}

}  // namespace velno
