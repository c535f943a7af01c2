// What the download tests share: a program folder with 7z and the settings a
// download reads, the loopback server serving <program folder>/srv, a queued
// "GUI" loop pumped by the test, a catalogue of plain lists, a recording
// download page, and a recording DownloadHost for single threads.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/keys.h"
#include "core/process.h"
#include "core/services.h"
#include "core/settings.h"
#include "downloads/download_thread.h"
#include "downloads/queue.h"
#include "http_fixture.h"
#include "test_support.h"

namespace velno::test {

// A catalogue of six plain lists.
class ListCatalogue final : public CatalogueService {
 public:
  SoftwareList lists[6];
  SoftwareList selection;
  SoftwareList& Of(List l) { return lists[static_cast<int>(l)]; }

  void LoadDerived() override {}
  void LoadAntivirus() override {}
  void LoadUtility() override {}
  void LoadLinux() override {}
  void ClearWindows() override {}
  void LoadExtra() override {}
  void LoadUseful() override {}
  void LoadExtraFiles() override {}
  void LoadSelectionList(const std::string&) override {}
  CatalogueDateTexts Dates() const override { return {}; }
  const SoftwareList& Items(List list) const override { return lists[static_cast<int>(list)]; }
  const SoftwareList& Selection() const override { return selection; }
  void Reload() override {}
  void ClearSelection(int64_t) override {}
  SelectionTotals Totals() const override { return {}; }
  void SetTotals(const SelectionTotals&) override {}
  int64_t PersonalExtraSize() const override { return 0; }
};

// The Download page and the window parts the queue writes to.
class RecordingView final : public DownloadView {
 public:
  explicit RecordingView(QueuedEventLoop& loop) : loop_(loop) {}
  std::vector<std::string> report;
  std::map<int, std::string> panels;
  std::string status;
  int numdl = 3;
  int changes = 0;
  std::vector<std::string> image_changed;  // item IDs

  void Changed() override { ++changes; }
  int NumDL() const override { return numdl; }
  void ShowDownloadPage() override {}
  void AddReportLine(const LogLine& text_line) override {
    const std::string& text = text_line.text();
    report.push_back(text);
  }
  void SetPanelText(const std::string& text, int panel) override { panels[panel] = text; }
  void SetStatusText(const std::string& text) override { status = text; }
  void ResetStatus() override { status.clear(); }
  void ItemImageChanged(const SoftwarePtr& item) override { image_changed.push_back(item->GetID()); }
  bool WaitUntil(const std::function<bool()>& pred, int timeout_ms) override {
    return loop_.RunUntil(pred, timeout_ms);
  }
  bool Reported(const std::string& text) const {
    for (const auto& r : report)
      if (r == text) return true;
    return false;
  }

 private:
  QueuedEventLoop& loop_;
};

// A connection test with a set answer.
class SetConnectivity final : public ConnectivityTest {
 public:
  std::atomic<bool> online{true};
  bool Test(int, bool, bool) override { return online; }
};

// Records what one download thread sends to the window.
class RecordingHost final : public DownloadHost {
 public:
  std::vector<std::string> events;  // "row", "report:..", "ended:<folder><file>", "listremove", "next", "slotended"
  std::vector<std::string> reports;
  std::vector<bool> restart_answers;  // answers to the restart question, in order (then No)
  int asked = 0;
  std::string ended_file;
  std::vector<std::string> panel;  // panel 1's texts, in order
  // Runs when the download has taken its .temp, before its wget starts.
  std::function<void()> on_partial_taken;
  int partials_taken = 0;

  void UpdateDownloadRow(int, const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&) override {
    events.push_back("row");
  }
  void AddReportLine(const LogLine& text_line) override {
    const std::string& text = text_line.text();
    reports.push_back(text);
  }
  void SetPanelText(const std::string& text, int which) override {
    if (which == 1) panel.push_back(text);
  }
  void EnableDownloadButton(const std::string&, bool) override {}
  void RemoveListEntry(const SoftwarePtr&) override { events.push_back("listremove"); }
  PartialIdentity partial;  // the last partial file taken
  PartialSource source;     // what the server said of it
  void PartialFileTaken(const SoftwarePtr&, const std::string&, const std::string&,
                        const PartialIdentity& file) override {
    ++partials_taken;
    partial = file;
    if (on_partial_taken) on_partial_taken();
  }
  void PartialSourceKnown(const SoftwarePtr&, const std::string&, const std::string&,
                          const PartialSource& said) override {
    source = said;
  }
  void DownloadEnded(const SoftwarePtr&, const std::string& folder, const std::string& file,
                     const std::string&) override {
    events.push_back("ended");
    ended_file = folder + file;
  }
  void StartNextDownload(int) override { events.push_back("next"); }
  void DownloadSlotEnded(int, const SoftwarePtr&) override { events.push_back("slotended"); }
  bool AskRestart(const std::string&, const std::string&) override {
    ++asked;
    if (restart_answers.empty()) return false;
    bool a = restart_answers.front();
    restart_answers.erase(restart_answers.begin());
    return a;
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const auto& e : events) n += e == what;
    return n;
  }
};

// Counts the wget processes whose command line holds needle (the test's own
// folder, or a file in it), by /proc. A download hands wget the .temp it
// opened by its name under /proc ("-O/proc/<pid>/fd/<n>", or
// "-O/proc/self/fd/<n>" for a descriptor wget was handed open): the path
// that name leads to counts as part of the command line.
inline int CountWget(const std::string& needle, std::string* cmdlines = nullptr) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string cmd = ReadFile(e.path().string() + "/cmdline");
    std::string led_to;
    for (size_t at = 0; (at = cmd.find(std::string("\0-O/proc/", 9), at)) != std::string::npos; ++at) {
      std::string target = cmd.substr(at + 3, cmd.find('\0', at + 1) - (at + 3));
      // "/proc/self/..." is wget's own descriptor, handed to it open.
      if (target.rfind("/proc/self/", 0) == 0) target = "/proc/" + pid + target.substr(10);
      std::error_code ec;
      led_to += " " + std::filesystem::read_symlink(target, ec).string();
    }
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.rfind("wget ", 0) == 0 || cmd.find("/wget ") != std::string::npos) {
      if ((cmd + led_to).find(needle) == std::string::npos) continue;
      ++n;
      if (cmdlines) *cmdlines += cmd + led_to + "\n";
    }
  }
  return n;
}

// A small tmpfs of `size` (mount's "size=" text) over folder, in a mount
// namespace of this test process's own (threads started afterwards and the
// programs they run share it); the folder's plain files are copied onto it.
// Ok() is false when that cannot be done here (not root, no namespaces): the
// caller skips. The tmpfs goes with the object.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.is_regular_file()) files[e.path().filename()] = ReadFile(e.path());
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return;
    ok_ = true;
    for (const auto& [name, text] : files) WriteFile(folder + "/" + name, text);
  }
  ~SmallDisk() {
    if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_ = false;
};

// n letters in a pattern that `step` sets, so that a file put together from
// the wrong pieces, or shifted, never equals the whole.
inline std::string PatternBytes(int n, int step) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('a' + (i * step + i / 26) % 26);
  return out;
}

// Fills the file system of folder to the last byte with a file of its own.
inline void FillDisk(const std::string& folder) {
  const int fd = ::open((folder + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  for (size_t n = block.size(); n >= 1; n /= 2)
    while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
    }
  ::close(fd);
}

class DownloadTestBase : public ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    saved_key_ = DataKey;
    DataKey = BuildDataKey();
    namespace fs = std::filesystem;
    fs::copy_file("/usr/lib/p7zip/7z", Pf("7z"));
    fs::copy_file("/usr/lib/p7zip/7z.so", Pf("7z.so"));
    fs::create_directories(Pf("CFG"));
    fs::create_directories(Pf("ISO"));
    fs::create_directories(Pf("srv"));
    fs::create_directories(Pf("tools"));
    WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nISO_directory=" + Pf("ISO") +
                                       "\n[Download]\nwait_new=0\nrepo=1\nmsgBox=0\nnumDL=3\n");
    SetGuiLoop(&loop_);
  }
  void TearDown() override {
    // Nothing may outlive the test: every worker ends while the loop runs.
    loop_.RunUntil([this] { return registry_.RunningTotal() == 0; }, 30000);
    registry_.JoinAll();
    SetGuiLoop(nullptr);
    DataKey = saved_key_;
    ProgramFolderTest::TearDown();
  }
  void Serve(const std::vector<std::string>& extra = {}) {
    server_ = std::make_unique<HttpFixture>(Pf("srv"), Pf("requests.log"), extra);
  }
  std::string Url(const std::string& path) const { return server_->Url(path); }
  static SoftwarePtr MakeItem(const std::string& id, const std::string& name, const std::string& link,
                              const std::string& catalogue = "ZAM_AVR.xml") {
    auto s = std::make_shared<Software>();
    s->SetID(id);
    s->SetName(name);
    s->SetLinkDownload(link);
    s->SetVersion("1.0");
    s->SetCatalogueFile(catalogue);
    return s;
  }
  // A small bootable-looking ISO image that 7z accepts.
  void MakeIso(const std::string& path, int payload = 300000) {
    namespace fs = std::filesystem;
    const std::string tree = Pf("isotree");
    fs::remove_all(tree);
    fs::create_directories(tree + "/boot");
    WriteFile(tree + "/boot/data.bin", std::string(static_cast<size_t>(payload), 'x') + path);
    ProcessResult r = RunProcess("genisoimage", {"-quiet", "-o", path, "-J", "-R", tree});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.errors;
    fs::remove_all(tree);
  }
  // Runs one download thread to its end.
  void RunThread(const SoftwarePtr& item, RecordingHost& host, int wait_new = 0,
                 const std::function<void(TDownload::Settings&)>& tweak = nullptr) {
    auto run = std::make_shared<DownloadRun>();
    run->active = true;
    TDownload::Settings s;
    s.folder = Pf("ISO");
    s.wait_new = wait_new;
    s.use_system_wget = true;
    if (tweak) tweak(s);
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto t = std::make_shared<TDownload>(item, s, flag, run, host, loop_);
    t->Start(registry_);
    ASSERT_TRUE(loop_.RunUntil([&] { return t->Ended(); }, 60000)) << "the download did not end";
  }
  // Request-log lines whose path contains needle.
  int Requests(const std::string& needle) const {
    int n = 0;
    for (const auto& l : server_->LogLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  QueuedEventLoop loop_;
  WorkerRegistry registry_;
  std::unique_ptr<HttpFixture> server_;
  std::string saved_key_;
};

}  // namespace velno::test
