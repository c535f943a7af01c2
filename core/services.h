// What the main window calls in subsystems that plug in beside the
// application core: the catalogue and selection, the drives, the download
// queue, the news banner, the catalogue update and the connectivity test.
// Each is a small interface with the least behaviour the window needs; the
// subsystem provides the real one and the window takes whatever is installed.
// NullServices() gives stand-ins that load nothing and report nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/software.h"

namespace velno {

// Byte totals of the selection (the base size of the boot files included).
struct SelectionTotals {
  int64_t SelectionSize = 0;  // bytes the selection needs
  int64_t MissingSize = 0;    // bytes of selected items not yet on the chosen drive
};

// The catalogue dates shown in the log and in the about box ("yyyy-mm-dd hh.nn" or empty).
struct CatalogueDateTexts {
  std::string AV, UT, LNX, WIN, DER, SOF;
};

class CatalogueService {
 public:
  enum class List { AV, UT, LNX, WIN, EX, SOF };
  virtual ~CatalogueService() = default;
  // The start-up loads, in this order.
  virtual void LoadDerived() = 0;        // ZAM_DER.xml into the derived list
  virtual void LoadAntivirus() = 0;
  virtual void LoadUtility() = 0;
  virtual void LoadLinux() = 0;
  virtual void ClearWindows() = 0;       // the Windows list stays empty
  virtual void LoadExtra() = 0;
  virtual void LoadUseful() = 0;
  virtual void LoadExtraFiles() = 0;     // the user's Extra content
  virtual void LoadSelectionList(const std::string& path) = 0;
  virtual CatalogueDateTexts Dates() const = 0;
  // The catalogue list of a tab and the current selection (copies).
  virtual const SoftwareList& Items(List list) const = 0;
  virtual const SoftwareList& Selection() const = 0;
  // Reloads the lists and tabs (after a language change).
  virtual void Reload() = 0;
  // After the settings were reset: every row unticked, the selection empty,
  // the totals back to the base size that the new settings give.
  virtual void ClearSelection(int64_t base_size) = 0;
  virtual SelectionTotals Totals() const = 0;
  virtual void SetTotals(const SelectionTotals& totals) = 0;
  // Bytes of the user's personal Extra files.
  virtual int64_t PersonalExtraSize() const = 0;
};

class DriveService {
 public:
  virtual ~DriveService() = default;
  // Free bytes of the drive chosen in the drive box (-1 when none is chosen).
  virtual int64_t ChosenDriveFree() const = 0;
  // The chosen drive already carries the system (its inventory file exists).
  virtual bool ChosenDriveCarriesSystem() const = 0;
  virtual void SearchUSB() = 0;          // the drive scan
  virtual void RefreshUSBDrive() = 0;    // re-read the chosen drive
  virtual void LoadUSBInfo() = 0;        // re-read the data of every drive
  virtual void ShowShutdownCountdown() = 0;
  // Reads the burner's media again (after a disc was erased).
  virtual void ReadMediaInfo() = 0;
  // Shows the digests of an image in the digest dialog.
  virtual void ShowHashResult(const std::string& file, const std::string& md5, const std::string& sha1) = 0;
};

class DownloadService {
 public:
  virtual ~DownloadService() = default;
  virtual void LoadDownloadList(const std::string& path) = 0;
  virtual bool QueueEmpty() const = 0;
  virtual int Done() const = 0;    // downloads finished since start
  virtual int Queued() const = 0;  // downloads queued since start
  // Stops the running downloads (the program is closing).
  virtual void CloseAll() = 0;
};

// The offer of a newer program version: made at most once per run, however
// often the window is activated and the banner applied.
class UpdateOffer {
 public:
  // True for the first caller only.
  bool TryTake() { return !taken_.exchange(true); }
  bool Taken() const { return taken_; }

 private:
  std::atomic<bool> taken_{false};
};

class BannerService {
 public:
  virtual ~BannerService() = default;
  // Downloads the banner file into CFG/banner.ini; true when it arrived.
  // Runs on a worker thread.
  virtual bool Download() = 0;
  // Applies the banner file to the news panel; may offer a newer version
  // when offer.TryTake() allows it. GUI thread.
  virtual void Apply(const std::string& path, UpdateOffer& offer) = 0;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Sends the catalogue update request and saves the answer into target.
  // Runs on a worker thread; the window runs one at a time.
  virtual void Fetch(const std::string& target) = 0;
  // Imports a fetched package. GUI thread.
  virtual void Import(const std::string& path) = 0;
};

class ConnectivityTest {
 public:
  virtual ~ConnectivityTest() = default;
  // True when the test host answers within limit_ms. Blocks: run it on a
  // worker thread.
  virtual bool Test(int limit_ms, bool log, bool retry) = 0;
};

struct Services {
  CatalogueService* catalogue = nullptr;
  DriveService* drives = nullptr;
  DownloadService* downloads = nullptr;
  BannerService* banner = nullptr;
  UpdateService* update = nullptr;
  ConnectivityTest* connectivity = nullptr;
};

// Stand-ins for every service (the connectivity test is the real ping test).
Services& NullServices();

}  // namespace velno
