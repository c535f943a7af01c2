/*
 * Keeps every named text of the program in a compile-time table, and serves each name's current
 * text and its English default. The table is built once on first use. After that, its name index
 * and its defaults are only read. Translations change a per-entry atomic pointer, so readers never
 * lock and only writers share a mutex. The formatting half shares one placeholder test between the
 * guard, which checks a text's "%s"/"%d" sequence, and the filler, which substitutes arguments.
 * GuardedMsg chains lookup, guard and filler, and falls back to the caller's English text.
 */
#include "core/messages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/helpers.h"
#include "core/log.h"

namespace velno {

namespace {

// Both views refer to string literals, so they stay valid for the whole program; name is the
// lookup key and text becomes the entry's English default.
struct Entry {
  std::string_view name;
  std::string_view text;
};

// std::to_array deduces the count from the initializer, so adding an entry needs no size edit. An
// entry's position here is its index in Table::defaults, Table::slots and Table::index, and it is
// the order ForEachMessage walks. Names must be distinct: the index map's emplace keeps the first
// position of a repeated name, so a later duplicate could not be reached by name.
constexpr std::array kTable = std::to_array<Entry>({
    {"rshashcorrect", "The %s is the same"},
    {"rshashdifferent", "The %s is different"},
    {"rschoose", "Choose"},
    {"rschooseiso", "Choose ISO"},
    {"rspleaseselectyouriso", "Please select or download your ISO"},
    {"rsexit", "Exit"},
    {"rsneedsudo", "You need sudo password to access!"},
    {"rsinsertpwd", "Insert password"},
    {"rsinsertpwdret", "Insert password (Retry)"},
    {"rsinsertpwdadmin", "Insert sudo password"},
    {"rschooseunit", "Choose the Unit that you want hide:"},
    {"rsmodify", "Modify"},
    {"rssave", "Save"},
    {"rsclear", "Clear"},
    {"rsinvalidfn", "Invalid format number"},
    {"rssettimeoutboot", "Set timeout, in seconds, for boot %s"},
    {"rsformat", "Format"},
    {"rsmemory", "Memory"},
    {"rschoosename", "Choose a name"},
    {"rstestqemu", "Test %s with QEMU"},
    {"rssetmemoryram", "Set memory in Mb reserved for Qemu"},
    {"rsexampleram", "example 128 for set 128 Mb"},
    {"rssetqemuvga", "Set Qemu VGA Graphic Card"},
    {"rsfilespnotfound", "File %s not found"},
    {"rsexitfromvelno", "Exit from VELNO?"},
    {"rsaddiso", "Do you want add ISO of %s ?"},
    {"rsmodifyiso", "Do you want change ISO of %s ?"},
    {"rspathiso", "Path ISO"},
    {"rssearchingiso", "search your %s ISO"},
    {"rsfoundiso", "Found %d software searching: %s"},
    {"rsincorrectff", "Incorrect file format: %s"},
    {"rsfilenotdec", "File %s is cripted with unknown key"},
    {"rssaveselected", "Save Selected Images"},
    {"rsloadselected", "Load Selected Images"},
    {"rsformatusb", "Format USB"},
    {"rsformattheunit", "Format the unit %s?"},
    {"rschoosefolder", "Choose %s folder"},
    {"rschoosefile", "Choose %s file"},
    {"rsopenvelnoiso", "Open VELNO ISO"},
    {"rschoosevirtualhd", "Choose Virtual Hard Disk Image"},
    {"rschangeiso", "Change ISO"},
    {"rssearchiso", "Search ISO"},
    {"rsremoveusba", "Do you want to delete %s from USB?"},
    {"rsremoveusb", "Remove %s"},
    {"rsremoveexa", "Do you want to delete %s?"},
    {"rsremoveex", "Remove %s"},
    {"rsdragfile", "Drag the file "},
    {"rsassigniso", "To assign ISO at"},
    {"rsisona", "ISO NOT ASSIGNED"},
    {"rsisoni", "ISO NOT IMPORTED"},
    {"rsopenfile", "Open file %s"},
    {"rsconfirma", "Are you sure you want to choose %s ?"},
    {"rsconfirm", "Confirmation choice"},
    {"rsfilenotfound", "%s not found"},
    {"rsfilenotdown", "%s not downloaded"},
    {"rsfilenotext", "File not extracted in %s"},
    {"rsfilenotmod", "File %s not modified"},
    {"rsadddllist", "Add to download list"},
    {"rsadddllists", "%s add to download list"},
    {"rsdlexist", "Already in download list!"},
    {"rsmissinglink", "Missing link"},
    {"rsmicrosoftsoftware", "Microsoft software aren't redistributable"},
    {"rsattentionplease", "Attention please!"},
    {"rsthiscannotbeanerror", "Missing link isn't an error becouse some ISO aren't directly downloadable!"},
    {"rsmissinglinkmes", "Download link missing. Do you want to access the %s page?"},
    {"rsexistingfile", "The file you are going to download has the same size of the current file. Continue?"},
    {"rstestlinkok", "The file of %s is on-line"},
    {"rstestlinkko", "The file of %s is off-line"},
    {"rscat", "Category"},
    {"rsaskvert", "Stop verify link"},
    {"rsaskver", "Do you want stop to verify the links?"},
    {"rsaskdl2", "Download"},
    {"rsaskdl", "Do you want to download %s (%s)?"},
    {"rsrememberdownload", "Remember that you have to start the download pressing the relative button at the top left or going in the dedicated section."},
    {"rsstopdown", "Stop download of %s"},
    {"rsstopsingle", "Stop single download"},
    {"rsremovedl", "Remove %s from download list"},
    {"rsremovedla", "Do you want remove %s from download list?"},
    {"rsextractingfrom", " ...Extracting from "},
    {"rszamabsent", "ZAM %s absent"},
    {"rsinstalled", "Installed"},
    {"rsnousb", "No USB ready!\nPlease select your USB unit, or other removable unit, by pressing the relative button (magnifier with USB pendrive icon) at the top right of GUI!"},
    {"rsnoformat", "USB not formatted"},
    {"rscreateiso", "Create ISO"},
    {"rscreateiso2", "Do you want to create ISO image with VELNO?"},
    {"rscreateusb", "Create USB"},
    {"rscreateusb2", "Do you want to create USB pen bootable with VELNO?"},
    {"rsoverwriteusb", "Do you want to overwrite an old version of VELNO?"},
    {"rssavevelnoiso", "Save VELNO ISO"},
    {"rsstartvelno", "Starting to make VELNO %s"},
    {"rsbuildingmenu", "...Building menu... "},
    {"rsmenubuilt", "...menu syslinux built..."},
    {"rsbuildingefimenu", "...Building EFI menu... "},
    {"rsbuildingefispecmenu", "...Building EFI %s menu... "},
    {"rsmenuefibuilt", "...EFI menu built..."},
    {"rsfileerror", "File handling error occurred. Details: %s/%s"},
    {"rsstartuninstall", "Start to uninstall %s"},
    {"rssoftuninstalled", "Software %s uninstalled!"},
    {"rsfolderbusy", "Folder %s used by other software"},
    {"rsfolderremoving", "Removing %s folder"},
    {"rsfolderremove", "Folder %s removed"},
    {"rsfoldernoremove", "Files not removed from temp folder"},
    {"rsfoldernocreate", "Directory not created"},
    {"rsfilenoremoveusb", "File not removed from USB"},
    {"rsfilenocopyusb", "File not copied in USB"},
    {"rsfileininocreateusb", "File INI not created in USB"},
    {"rsfileininomodifyusb", "File INI not modified in USB"},
    {"rserrorremdir", "Remove Directory: Folder %s not found"},
    {"rscreatepersistence", "Create Persistence file, may take several minutes!"},
    {"rspersistenceok", "Persistence file created!"},
    {"rspersistenceko", "Persistence file not created!"},
    {"rscopyjob", "Copy job in progress..."},
    {"rsusbbuilt", " ...USB Built"},
    {"rsisobuilt", " ...ISO Built"},
    {"rsusberror", "Error during extraction on FS: FAT32"},
    {"rsusberror4gb", "Error during extraction of file with size greater than 4GB to fs FAT32."},
    {"rsready", " Ready"},
    {"rsremovingtemp", " ...Removing old temp files... "},
    {"rssoftpresent", "%s is already present in USB pen %s"},
    {"rsstartusbboot", "Making USB bootable"},
    {"rsusbbootable", "...USB Bootable"},
    {"rsusbbootable2", "The USB is Bootable"},
    {"rsusbnobootable", "The USB is not bootable!!!"},
    {"rsfinish", "Finish"},
    {"rsusberr", "USB not bootable!"},
    {"rsisoerr", "ISO not created!"},
    {"rsbuildingiso", " Building ISO"},
    {"rsusbbuilt2", "USB Built!"},
    {"rsincrementale", "You can update this USB later with other ISOs.\nRemember to deselect the ISOs already present in the USB before you create it again!"},
    {"rsisobuilt2", "ISO Built!"},
    {"rsextracting", " ...Extracting from %s --> %s"},
    {"rsextractfnf", "Extract: File %s not found"},
    {"rsextracttempfnf", "ExtractFromFileTemp: %s not found"},
    {"rsextractfailed", "Extract: %s not extracted: %s"},
    {"rsmodifyingfile", " ...Modifying file %s --> %s"},
    {"rschangingfile", " ...Changing label: file %s"},
    {"rsreplacetextfnf", "Replace Text: File %s not found"},
    {"rsfilecopyfnf", "File Copy: File %s not found"},
    {"rscopyfilesprogress", " ...Copy files in progress... "},
    {"rscopyisoprogress", " ...Copy ISO in progress... "},
    {"rscopyingfile", " ...[ %d/%d ] Copying file %s"},
    {"rscopyingfilesoft", " ...Copying software engineers %s"},
    {"rscopyingfileextra", " ...Copying extra file %s"},
    {"rscopyingfileextra2", " ...Copying extra file %s [ %d/%d ]"},
    {"rsdeletingfile", " ...Deleting file %s [ %d/%d ]"},
    {"rscopyfolderfnf", "Copy Folder: Folder %s not found"},
    {"rserrorchangevolumlabel", "Change Volum Label: File %s not found"},
    {"rscopyiddestfnf", "CopyIDFromFile: File destination %s not found"},
    {"rscopyimagefnf", "Copy Image: File %s not found"},
    {"rscopyfilesdacartfnf", "Copy Files Da Cartella ISO: Folder %s not found"},
    {"rsprendivalorefnf", "Prendi valore: File %s not found"},
    {"rsstartdownload", "Start download of %s..."},
    {"rsdownloaded", "%s of %s downloaded correctly! Adding file to software..."},
    {"rsdownloadedandadded", "%s added to %s!"},
    {"rsfilewhole", "File %s correct"},
    {"rserrordown", "Download of %s terminate with error!"},
    {"rsfilecorrupted", "File %s corrupted"},
    {"rsfilecorrupted2", "File %s corrupted. Restart the download?"},
    {"rsfilerename", "File rename: File %s not found"},
    {"rsfileremovefnf", "File Remove: file %s not found"},
    {"rssavedownload", "Save download list"},
    {"rserrorspace", "no space"},
    {"rsnospace", "insufficient space"},
    {"rsnospacepc", "insufficient space in hard disk; use direct extraction!"},
    {"rsburner", "Search burner"},
    {"rsburnernf", "Burner not found"},
    {"rsburniso", "Burn ISO"},
    {"rserasedisk", "...Start format disk..."},
    {"rsburndisk", "...Start burn disk..."},
    {"rsloadiso", "Load ISO"},
    {"rsloadpers", "Load persistence file"},
    {"rsdeleteininf", "DeleteIni: %s not found"},
    {"rsmenueurnf", "MenuEuristico: %s not found"},
    {"rschooseniso", "Choose the %s ISO"},
    {"rssearchusb", "Detect and select USB unit"},
    {"rscreatevelno", "Create VELNO %s"},
    {"rsexithint", "Exit from VELNO"},
    {"rsstartdl", "Start download"},
    {"rsstart", "START"},
    {"rspause", "PAUSE"},
    {"rsopenvelnoweb", "Open VELNO's web site"},
    {"rsrepeatquest", "If you want to repeat the copy in another USB click on USB -> repeat copy"},
    {"rswarningcmc", "WARNING: Velno can't execute some operations on files. Something is blocking it!"},
    {"rswarninghd", "WARNING: Do you want write VELNO to a hard disk?"},
    {"rswarningfnw", "WARNING: Velno can't create configuration file. Something is blocking it!"},
    {"rsinsertname", "Insert the name"},
    {"rsinsertnameiso", "Insert the ISO name"},
    {"rsinsertnamesoft", "Insert the software name"},
    {"rsinsertkernel", "Insert the path of kernel"},
    {"rsinsertappend", "Insert append"},
    {"rsfalsenameiso", "False name ISO format"},
    {"rschooseder", "Choose a derivate"},
    {"rschoosetype", "Choose a type"},
    {"rsnameisoass", "Name ISO already assigned"},
    {"rsnameass", "Name already assigned"},
    {"rstypeass", "Name already assigned in %s"},
    {"rsyes", "Yes"},
    {"rsno", "No"},
    {"rsupdmenustart", "Start update menu syslinux"},
    {"rsupdmenuend", "End update menu syslinux"},
    {"rsupdmenustartefi", "Start update menu EFI"},
    {"rsupdmenuendefi", "End update menu EFI"},
    {"rsformatstart", "Starting format %s"},
    {"rsformatting", " ...formatting %s"},
    {"rsformatend", "Ending format %s"},
    {"rsformatfail", "Format %s failed"},
    {"rsfixkesstart", "Start fix Kestrun"},
    {"rsfixkesend", "End fix Kestrun"},
    {"rsfixbootsectstart", "Start fix boot sector"},
    {"rsfixbootsectend", "End fix boot sector"},
    {"rstitletout", "Set Boot Timeout"},
    {"rsrenamesoft", "Rename the software"},
    {"rssetnamesoft", "Set name software"},
    {"rssetproxy", "Set proxy parameters"},
    {"rssetproxyuser", "Set proxy username:"},
    {"rssetproxypass", "Set proxy password:"},
    {"rssettitleram", "Set Memory RAM"},
    {"rsrewriteth", "Rewrite text help for %s"},
    {"rssettexthelp", "Set text help"},
    {"rsusepers", "Do you want add persistence file to %s?"},
    {"rsuseperst", "Use persistence"},
    {"rssetpers", "Set dimension of persistence file for:"},
    {"rstimerem", "Time remaining: %d"},
    {"rsshutdownsys", "Shutdown the system?"},
    {"rsselectwin", "Select a Windows"},
    {"rserrorbuildiso", "Error building ISO"},
    {"rserrorfirew", "ERROR: Something is preventing VELNO to create %s. Maybe is the antivirus or a firewall!"},
    {"rsnointernet", "Connection absent or limited!"},
    {"rsincomparam", "incomplete parameters"},
    {"rsnewupdate", "Update available"},
    {"rsnewupdate2", "Update %s is available. Do you want to download it?"},
    {"rscheckforupdate", "Check for update"},
    {"rscheckingupdates", "Checking for updates"},
    {"rsdownloadedupdates", "Downloaded updates"},
    {"rsloadupdate", "Updating VELNO"},
    {"rsloadupdatefile", "Load update file"},
    {"rsupdatecomplete", "VELNO updated!"},
    {"rsnoupdateav", "no update available"},
    {"rswaitamoment", "Wait a moment..."},
    {"rsstarting", "Starting"},
    {"rslogcreate", "log file is create in log directory"},
    {"rsdeloldimage", "old images deleted"},
    {"rsdeloldlog", "old logs deleted"},
    {"rsdeltempfile", "temp files deleted"},
    {"rsnooldimage", "no old images founded"},
    {"rsresetset", "settings reseted"},
    {"rsloadmenuisolinux", "Load menu isolinux"},
    {"rsloadmenugrub4dos", "Load menu GRUB4DOS"},
    {"rsresetmenu", "Extra menu removed"},
    {"rsresetfiles", "Extra personal files/folders removed"},
    {"rsremoveitemmenuhint", "Click to remove item %s"},
    {"rsremovefolderhint", "Click to remove folder %s"},
    {"rsremovefilehint", "Click to remove file %s"},
    {"rsaddfolder", "Add folder"},
    {"rsaddfolder2", "Do you want add a customized folder?"},
    {"rssoftnfw", "%s is not present. Update VELNO_1!"},
    {"rssoftnfl", "%s not installed. Install it from repository! (sudo apt-get install %s)"},
    {"rsunknownsize", "Unknown Size"},
    {"rscheckcopy", "Check if create, modify, copy files.."},
    {"rscheckcmcok", "Test files operations went well"},
    {"rscheckcmcko", "Test files operations went wrong"},
    {"rscheckusbok", "Test operations on USB went well"},
    {"rscheckusbko", "Test operations on USB went wrong"},
    {"rschecksofok", "Test operation on %s went well"},
    {"rschecksofko", "Test operation on %s went wrong"},
    {"rscheckok", "Verification successful!!"},
    {"rscheckko", "Verification was negative!!"},
    {"rslistcheck", "Check list of %s"},
    {"rsverifylink", "Check status of link in verifica_link.txt"},
    {"rsfdownload", "Number of simultaneous downloads"},
    {"rsdisabled", "Disabled"},
    {"rscheckinginternetconnetcion", "Checking Internet connection"},
    {"rsspecialcharacters", "Special characters not allowed!"},
    {"rssolspecchar", "Solution:\nPlease use path without special characters\nlike /home/user/VELNO/ "},
    {"rssolspeccharl", "Solution:\nPlease use path without special characters!"},
    {"rssolved", "Solved!"},
    {"rsusefulsoftware", "Useful Software"},
    {"rsalldone", "All done!"},
    {"rspathofvelno", "Path of VELNO"},
    {"rsmsgisoselected", "ISO %s selected,\nnow you can choose more ISOs or built your VELNO USB/ISO unit.\nThe operation will be carried out by pressing the relative button (USB or ISO icon) at the right of GUI"},
    {"rsnoremovableconnected", "No removable device is connected!"},
    {"rswarning", "Warning!"},
    {"rscurrent", "Current %s"},
    {"rspath", "path"},
    {"rsisonotcompatible", "This product is not compatible with the creation of a %s and will not be considered"},
    {"rsforcezamupdates", "Force ZAM Updates"},
    {"rsnotwritable", "is not writable!\n\nThis problem might be due to read only attributes, Antivirus or firewall settings!"},
    {"rsnotreadable", "is not readable!\n\nThis problem might be due to read only attributes, Antivirus or firewall settings!"},
    {"rscriticalerror", "Critical Error!"},
    {"rscheckcontiguous", "Please check with the tool WinContig if the following files are contiguous: "},
    {"rsavaialbleonlyforwindows", "This feature is avaialble only for Windows version of VELNO"},
    {"rsclickherewebpage", "Click here to open the web page!"},
    {"rssecondpartition", "Remember that this ISO only works using a USB stick with a second NTFS partition"},
    {"rsifsecondpartition", "If the second partition has not been created"},
    {"rscreatesecondpartition", "Create second partition on USB drive"},
    {"rsmenu", "Menu"},
    {"rsonlyonce", "This type of ISO can be managed only once in the flash drive"},
    {"rsisowinlimit", "Only one ISO of %s without Kestrun"},
    {"rsuserfiledamaged", "File %s was damaged and has been moved to %s. VELNO goes on without it."},
    {"rstempnotdeleted", "Temporary folder %s not emptied: it is %s"},
    {"rstempstayed", "Temporary folder %s not emptied: %s stayed"},
    {"rsoldimageskept", "Old images: %d deleted, %d kept (the log tells why)"},
    {"rsoldimagesunread", "The list of old images could not be read: nothing was deleted"},
    {"rsclovernotshipped", "Clover is not part of this build: GRUB2 stays in use as the UEFI boot manager."},
    // Catalogue loading and the user's saved lists.
    {"rsloadingisosav", "... Loading ISOs Antivirus ..."},
    {"rsloadingisosut", "... Loading ISOs Utilities ..."},
    {"rsloadingisoslnx", "... Loading ISOs Linux ..."},
    {"rscataloguedamaged", "File %s is damaged or incomplete"},
    {"rscataloguekept", "%s was kept: no copy of it could be made."},
    {"rsnotsavedlist", "File %s is not a list saved by VELNO."},
    {"rstempfolderrefused", "%s cannot be the temporary folder: it is %s. Choose an empty folder."},
    // The window's own texts that reach the user outside its design.
    {"rsaddressnotopened", "No program on this system opens this address. Please open it yourself:"},
    // Downloads and link checks.
    {"rsbrokenlinkmail", "If you find broken links please send us your report by email to %s"},
    {"rsverifylinknowget", "The links were not checked: no wget could be run."},
    {"rsdownloadlistnotsaved", "The download list could not be saved: %s"},
    // Places the program refuses, and why.
    {"rsprogramfolderunsafe",
     "%s can be changed by an account other than root and you: %s.\n\nMake it yours or root's and writable only by "
     "its owner: %s\nUntil then VELNO runs no job as root."},
    {"rsprogramfolderfixedmodes",
     "%s can be changed by an account other than root and you: %s.\n\nThe disk mounted at %s keeps no modes, so a "
     "chmod does nothing there. Mount it with an owner and a umask (for example \"-o uid=0,gid=0,umask=022\"), or "
     "with \"permissions\" and then run: %s\nUntil then VELNO runs no job as root."},
    {"rsunsafeowner", "it belongs to %s"},
    {"rsnotyours",
     "%s cannot be used: it belongs to %s, and VELNO runs as %s (a run as root left it there).\n\nGive the "
     "program folder back to yourself: sudo chown -R %s %s"},
    {"rsunsafegroup", "its group %s may write to it"},
    {"rsunsafeothers", "every account may write to it"},
    {"rsunsafelink", "it is a link of %s"},
    {"rsunsafenotfolder", "it is no folder"},
    {"rsunsafeunreadable", "it cannot be examined (%s)"},
    {"rsunsafetoomanylinks", "too many links lead to it"},
    {"rsunsafeacluser", "an access control list lets %s write to it"},
    {"rsunsafeaclgroup", "an access control list lets the group %s write to it"},
    {"rsrootjobrefused", "%s is not started."},
    {"rserasedisc", "Erase disc"},
    {"rsfolderrefused", "%s is refused: %s.\n\nChoose the folder itself, not the link."},
    {"rstmpdirrefused",
     "The system's temporary folder %s is refused: %s.\n\nStart VELNO with TMPDIR naming a folder itself, not a link "
     "to it, or without TMPDIR (then /tmp is used)."},
    {"rspartialnotdeleted", "Partial files of %s not deleted: %s"},
    {"rsdownloadstartsover", "%s: the download starts over from its first byte: %s"},
    {"rsdownloadchanged", "%s: the file at this address changed since the download was paused (%s): it starts over"},
    {"rspartialmovedaside", "Partial file %s moved aside as %s: %s; the download starts over"},
    {"rsnottempfolder", "not a temporary folder of VELNO"},
    {"rsnottempfolderold",
     "not a temporary folder of VELNO (its mark %s is of an older version or was put there: empty the folder, that "
     "file included, and VELNO marks it anew when it starts or when the folder is chosen again)"},
});

// One entry's texts. A text, once the table holds it, never changes and is
// never freed: a reader gets a reference to the entry's current text, and a
// translation set or reset on another thread swaps the pointer to another
// text, so the reference a reader holds stays whole (and keeps its words) for
// the whole run. Every text an entry held is kept, each once: switching
// between languages costs no memory after the first switch to each.
struct Slot {
  // Starts null and is pointed at the default in Table's constructor before Messages() hands the
  // table out. From then on it points either into Table::defaults or into held, both of which
  // outlive every reader.
  std::atomic<const std::string*> current{nullptr};
  // A deque is used because emplace_back at its end keeps references to existing elements valid.
  // Pointers already stored in current or held by readers therefore survive later translations,
  // where a growing vector could move its strings.
  std::deque<std::string> held;  // the translations this entry has held (the default is not among them)
};

// defaults and index are filled only in the constructor and never modified afterwards. That is why
// Find, HasMsg and SetMsgTranslation read index without the lock; only each slot's current pointer
// and held list change later.
struct Table {
  std::vector<std::string> defaults;
  // Keys are views into kTable's literals, so the map stores no copies of the names.
  std::unordered_map<std::string_view, std::size_t> index;
  // A plain array of kTable.size() value-initialized slots: Slot holds a std::atomic, which can be
  // neither copied nor moved, so it cannot live in a container that relocates elements.
  std::unique_ptr<Slot[]> slots;
  std::mutex writers;  // one writer at a time; readers take no lock

  // defaults is reserved to the exact count and never grows afterwards, so the addresses taken in
  // the second loop stay valid for the run.
  Table() : slots(std::make_unique<Slot[]>(kTable.size())) {
    defaults.reserve(kTable.size());
    index.reserve(kTable.size());
    for (std::size_t i = 0; i < kTable.size(); ++i) {
      defaults.emplace_back(kTable[i].text);
      index.emplace(kTable[i].name, i);
    }
    // Addresses are taken only after every default is in place, and each is published with a
    // release store so that the pairing acquire in Current sees the finished string.
    for (std::size_t i = 0; i < kTable.size(); ++i) slots[i].current.store(&defaults[i], std::memory_order_release);
  }

  // Example: Find("rsnothere") throws std::out_of_range with the message "unknown message
  // rsnothere". Callers that must not throw use HasMsg or SetMsgTranslation, which test the map
  // themselves.
  std::size_t Find(std::string_view name) const {
    auto it = index.find(name);
    if (it == index.end()) throw std::out_of_range("unknown message " + std::string(name));
    return it->second;
  }

  // The acquire load pairs with the release stores in Set and ResetTranslations, so a reader that
  // sees a new pointer also sees the complete string behind it. There is no bounds check: i must
  // come from Find or be below kTable.size().
  const std::string& Current(std::size_t i) const { return *slots[i].current.load(std::memory_order_acquire); }

  // Makes text the entry's current text (under the writers' lock).
  void Set(std::size_t i, std::string text) {
    // A text equal to the default just points back at defaults[i], and nothing is stored.
    // Otherwise held is searched linearly and an identical earlier translation is reused. Example:
    // setting "Esci", then "Quit", then "Esci" again leaves held with two strings, and current
    // points at the first one.
    Slot& slot = slots[i];
    const std::string* chosen = &defaults[i];
    if (text != defaults[i]) {
      auto it = std::find(slot.held.begin(), slot.held.end(), text);
      // The new string is moved into the deque before its address is published by the store below,
      // so no reader can reach it half-built.
      chosen = it != slot.held.end() ? &*it : &slot.held.emplace_back(std::move(text));
    }
    slot.current.store(chosen, std::memory_order_release);
  }
};

// Built on first use (thread-safe), so callers in any translation unit may
// read it at any time.
Table& Messages() {
  static Table table;
  return table;
}

}  // namespace

// An unknown name throws from Find before any slot is read. Otherwise the result is whatever
// current pointed at at the moment of the load.
const std::string& Msg(std::string_view name) {
  Table& t = Messages();
  return t.Current(t.Find(name));
}

// Reads defaults directly, so any translation is ignored and no atomic load is involved.
const std::string& MsgDefault(std::string_view name) {
  Table& t = Messages();
  return t.defaults[t.Find(name)];
}

// The non-throwing test for a name; it needs no lock because index never changes after
// construction.
bool HasMsg(std::string_view name) { return Messages().index.contains(name); }

// The lookup runs before the lock, so an unknown name returns false without waiting on other
// writers. The lock then covers Set, because its search of held and its append must not interleave
// with another writer's.
bool SetMsgTranslation(std::string_view name, std::string text) {
  Table& t = Messages();
  auto it = t.index.find(name);
  if (it == t.index.end()) return false;
  std::lock_guard<std::mutex> lock(t.writers);
  t.Set(it->second, std::move(text));
  return true;
}

// Each slot is pointed back at its default, but held is left as it is. References readers took
// earlier still reach their texts, and setting one of those translations again reuses the stored
// string.
void ResetTranslations() {
  Table& t = Messages();
  std::lock_guard<std::mutex> lock(t.writers);
  for (std::size_t i = 0; i < t.defaults.size(); ++i) t.slots[i].current.store(&t.defaults[i], std::memory_order_release);
}

// Taken from the compile-time array, so calling it does not build the table.
std::size_t MessageCount() { return kTable.size(); }

void ForEachMessage(
    const std::function<void(std::string_view name, const std::string& current, const std::string& def)>& fn) {
  Table& t = Messages();
  // No lock is taken here. If another thread switches language during the walk, earlier entries
  // may be reported with the old text and later ones with the new, but every reference passed to
  // fn stays valid.
  for (std::size_t i = 0; i < kTable.size(); ++i) fn(kTable[i].name, t.Current(i), t.defaults[i]);
}

namespace {

// The one placeholder test used by both CheckFormatText and FormatRange, so the guard counts
// exactly what the filler replaces. The caller must pass i < text.size(); the i + 1 check stops a
// trailing "%" from reading past the end. For example, the last "%" of "50%" is not a placeholder.
bool IsPlaceholder(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'd');
}

}  // namespace

bool CheckFormatText(std::string_view text, std::string_view expected) {
  std::string signature;
  // Example: "Found %d software searching: %s" yields the signature "%d %s ". After each match the
  // loop still advances by one, which is harmless because the next character is "s" or "d", never
  // "%".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsPlaceholder(text, i)) {
      signature += text.substr(i, 2);
      signature += ' ';
    }
  }
  // Each match appends a blank, so the signature always ends with one; the trim takes the span
  // from first to last non-blank. With no placeholders the signature is empty, first is npos and
  // trimmed stays empty, so an expected "" accepts the text.
  std::size_t first = signature.find_first_not_of(' ');
  std::size_t last = signature.find_last_not_of(' ');
  std::string_view trimmed;
  if (first != std::string::npos) trimmed = std::string_view(signature).substr(first, last - first + 1);
  // The comparison is exact, so order and count both matter. "%s %d" fails against "%d %s", and a
  // text with one "%s" fails against "%s %s".
  if (trimmed == expected) return true;
  // The rejected text goes in as an argument of the log call rather than as its format.
  WriteLog("Error format line %s", {text});
  return false;
}

namespace {

// next and end delimit a half-open range of arguments. The reserve is only a capacity guess of the
// text length plus 32 bytes per argument; longer arguments simply let the string grow.
std::string FormatRange(std::string_view text, const FmtArg* next, const FmtArg* end) {
  std::string out;
  out.reserve(text.size() + 32 * static_cast<std::size_t>(end - next));
  std::size_t i = 0;
  while (i < text.size()) {
    // Once the arguments run out, the remaining placeholders fall to the else branch and are
    // copied as they are. For example, "%s and %s" with the single argument "A" gives "A and %s".
    // With "%%s" and "x", index 0 is copied as plain text and index 1 matches, giving "%x".
    if (IsPlaceholder(text, i) && next != end) {
      // The argument text is appended and never rescanned, and i += 2 skips the placeholder's
      // letter so that it is not copied.
      out += next->text();
      ++next;
      i += 2;
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string FormatMsg(std::string_view text, std::initializer_list<FmtArg> args) {
  // initializer_list elements are contiguous, so their begin/end pointers serve directly as the
  // range.
  return FormatRange(text, args.begin(), args.end());
}

std::string FormatMsg(std::string_view text, const std::vector<FmtArg>& args) {
  // vector storage is contiguous too; an empty vector gives an empty range and the text is
  // returned unchanged.
  return FormatRange(text, args.data(), args.data() + args.size());
}

std::string GuardedMsg(std::string_view name, std::string_view signature, std::string_view fallback_english,
                       std::initializer_list<FmtArg> args) {
  // Msg throws for an unknown name, and that exception reaches the caller. The reference stays
  // valid even if another thread switches language here, so the guard and the filler see the same
  // text. The guard runs on every call, so a translation set since the last call is checked anew.
  const std::string& text = Msg(name);
  if (CheckFormatText(text, signature)) return FormatMsg(text, args);
  // The fallback is formatted without passing through the guard, so its placeholders are the
  // caller's responsibility.
  return FormatMsg(fallback_english, args);
}

std::optional<std::string> GuardedMsgOrNone(std::string_view name, std::string_view signature,
                                            std::initializer_list<FmtArg> args) {
  const std::string& text = Msg(name);
  // A refusal has already written its log line inside CheckFormatText, so the caller only has to
  // skip the message.
  if (!CheckFormatText(text, signature)) return std::nullopt;
  return FormatMsg(text, args);
}

}  // namespace velno
