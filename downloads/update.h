// The catalogue update: the request to the update service, its answer saved
// as <program folder>/regole.zip and imported on the GUI thread, and the Help
// commands "Check for update" and "Force ZAM Updates".
//
// The request: "&versione=<version>&ultimo_agg=<date>" with every character
// outside the allowed set removed, enciphered with the update request key
// (a codec, no protection) and sent by POST as the one form field "velno=".
// The date is the newest catalogue date, or "2015-01-01 12.00" while the
// forced-update marker CFG/ForceUpdate.txt exists.
//
// Every exchange runs off the GUI thread with a connect and an overall time
// limit; https addresses are checked against the system's certificates, and
// an https address may redirect to https only (never to plain http). One
// update run at a time: the activation and the Help commands share the worker
// job "update".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/services.h"
#include "downloads/import.h"

namespace velno {

// ---- HTTP (libcurl) ----

struct HttpResult {
  bool exchanged = false;  // an answer came (whatever its status)
  long status = 0;
  std::string body;
  std::string error;       // why no answer came
  // An https address answered with a redirect to plain http, which is never
  // followed (error names the address it pointed to).
  bool insecure_redirect = false;
};

struct HttpLimits {
  long connect_seconds = 10;
  long total_seconds = 60;
  size_t max_body = 64u << 20;  // a longer answer counts as failed
  std::string ca_file;          // certificates (PEM) that prove https servers; "": the system's
};

HttpResult HttpGet(const std::string& url, const HttpLimits& limits = {});
HttpResult HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                    const HttpLimits& limits = {});

// ---- The request ----

// The date the request sends: the newest of the AV, UT, LNX and DER dates
// ("yyyy-mm-dd hh.nn"), as "YYYY-MM-DD hh:nn:ss". The start value
// "2015-01-01 12.00" is replaced by the AV date unconditionally, then by each
// later one. A date that does not read is skipped (with a log line).
std::string NewestStoredDate(const CatalogueDateTexts& dates);

// The forced date of the request while CFG/ForceUpdate.txt exists.
inline constexpr const char* kForcedUpdateDate = "2015-01-01 12.00";

// Removes every character outside the request's allowed set.
std::string FilterRequestFields(std::string_view fields);
// "&versione=" + version + "&ultimo_agg=" + date, filtered.
std::string RequestFields(const std::string& version, const std::string& date);
// "velno=" + the enciphered fields.
std::string RequestBody(const std::string& version, const std::string& date);

// ---- The service ----

class CatalogueUpdate final : public UpdateService {
 public:
  // catalogue gives the dates (read on the GUI thread); host receives the import.
  CatalogueUpdate(CatalogueService* catalogue, ImportHost& host);

  // The request (worker thread): panel texts through OnPanel, the answer
  // saved as target when an exchange took place, whatever its status.
  void Fetch(const std::string& target) override;
  // The import of the answer (GUI thread).
  void Import(const std::string& path) override;

  // Panel texts of the run (text, panel), fired through the GUI loop.
  WorkerEvent<std::string, int> OnPanel;

 private:
  CatalogueService* catalogue_;
  ImportHost& host_;
};

// ---- The Help commands ----

// What the commands need of the window beyond the import.
class UpdateCommandHost : public ImportHost {
 public:
  // Status texts back to their rest state (panel 3 the download counts).
  virtual void ResetStatus() = 0;
};

class UpdateCommands {
 public:
  UpdateCommands(UpdateCommandHost& host, Services& services, WorkerRegistry& workers, EventLoop& loop);
  ~UpdateCommands();

  // "Check for update": banner, connectivity test, request and import, banner
  // again; asks "Update available" at most once per click.
  void CheckForUpdate();
  // "Force ZAM Updates": the marker CFG/ForceUpdate.txt, then the run.
  void ForceUpdate();
  // "Import update file".
  void ImportFile();

  // The worker job shared with the activation.
  static constexpr const char* kJob = "update";
  // The reply limit of the connectivity test in ms.
  static constexpr int kPingLimitMs = 2000;

 private:
  void LoadBanner(UpdateOffer& offer);  // worker thread
  void RunRequest();                    // worker thread
  bool Busy();

  UpdateCommandHost& host_;
  Services& services_;
  WorkerRegistry& workers_;
  EventLoop& loop_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velno
