// What the main window and the subsystems call in each other: the catalogue
// and selection, the drives, drive and image creation, the boot-menu rebuild,
// the download queue, the news banner, the catalogue update and the
// connectivity test.
// Each is a small interface with the least behaviour the window needs; the
// subsystem provides the real one and the window takes whatever is installed.
// NullServices() gives stand-ins that load nothing and report nothing. The
// window owns the Services; each subsystem's binding installs its own
// implementation into it when it joins the window and puts the previous one
// back when it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/software.h"
#include "core/usb_info.h"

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
  // The tabs' "Installed" state filter goes (no drive is shown). Default: nothing.
  virtual void RemoveInstalledFilter() {}
  // The tabs' category filters are applied again (after a format). Default: nothing.
  virtual void ReapplyCategoryFilters() {}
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
  // The persistence-size dialog for a ticked item: when the user saves, it
  // writes the hand-over file CFG/persistence.txt ("ID|MB|1" or "ID|MB|0")
  // that the selection reads. Modal; default: nothing is asked.
  virtual void AskPersistenceSize(const SoftwarePtr& item) { (void)item; }
  // The record of the drive chosen in the drive box; nullptr when none is
  // chosen. GUI thread; valid until the next drive scan.
  virtual const USB_info* ChosenDrive() const = 0;
};

// The drive a drive-update menu rebuild writes to.
struct MenuTarget {
  std::string mount_point;  // without a trailing '/'
  std::string file_system;  // "FAT32", "NTFS", ...
  bool efi_menu = false;    // the UEFI menu option MenuUSBEFI is enabled and checked
  // After a removal the GRUB2 menus are rebuilt whatever the option and the
  // file system: a removed item must leave the UEFI menu too.
  bool after_removal = false;
};

class BootMenuService {
 public:
  virtual ~BootMenuService() = default;
  // Rebuilds the drive's syslinux menus and, after a removal or when
  // target.efi_menu and the file system is not NTFS, its GRUB2 menus, in the
  // drive-update context.
  // GUI thread. False when a menu file could not be written.
  virtual bool Rebuild(const MenuTarget& target) = 0;
};

// The tool self-tests that drive and image creation answer for.
enum class CreationSelfTest { FileOperations, CopyAndIni, SyslinuxTool, Syslinux, Genisoimage };

class CreationService {
 public:
  virtual ~CreationService() = default;
  // Marks the items found on the chosen drive (and recomputes the missing size).
  virtual void LoadInstalledItems() = 0;
  // Removes an item from the chosen drive (a worker; returns at once).
  virtual void StartUninstall(const SoftwarePtr& item) = 0;
  // One self-test; the null stand-in answers false.
  virtual bool SelfTest(CreationSelfTest test) = 0;
  virtual void CreateUSB() = 0;  // the Create USB command
  virtual void CreateISO() = 0;  // the Create ISO command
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
  // Measures an item's image and queues its download, asking first when
  // `ask` is set (or when the settings say so).
  virtual void AddDownload(const SoftwarePtr& item, bool ask) = 0;
  // Tests whether an item's download link answers and reports it.
  virtual void testLinkDown(const SoftwarePtr& item) = 0;
  // Refresh: the done and queued counters back to zero.
  virtual void ResetCounters() = 0;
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
  CreationService* creation = nullptr;
  BootMenuService* bootmenus = nullptr;
};

// Stand-ins for every service (the connectivity test is the real ping test).
Services& NullServices();

}  // namespace velno
