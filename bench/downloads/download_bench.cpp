// Download benchmark.
//
//   velno_download_bench [parallel MiB] [single MiB] [shared rate MiB/s]
//
// 1. The loopback server (tests/support/http_fixture.py) serves with one rate
//    limit shared by all its connections. One wget fetches a file of `single`
//    MiB; then the queue downloads five files of `parallel` MiB in five slots
//    (wait_new 0). Prints both throughputs and their ratio (goal: at least 0.9).
// 2. A queue file of 500 entries is loaded into the queue: prints the time
//    (goal: at most 1 s) and the heap growth of the queue's rows (goal: at
//    most 1 MiB).
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalogue/list_files.h"
#include "core/events.h"
#include "core/globals.h"
#include "core/keys.h"
#include "core/process.h"
#include "downloads/queue.h"
#include "downloads/wget.h"

namespace fs = std::filesystem;
using namespace velno;
using Clock = std::chrono::steady_clock;

namespace {

class Catalogue final : public CatalogueService {
 public:
  SoftwareList lists[6];
  SoftwareList none;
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
  const SoftwareList& Items(List l) const override { return lists[static_cast<int>(l)]; }
  const SoftwareList& Selection() const override { return none; }
  void Reload() override {}
  void ClearSelection(int64_t) override {}
  SelectionTotals Totals() const override { return {}; }
  void SetTotals(const SelectionTotals&) override {}
  int64_t PersonalExtraSize() const override { return 0; }
};

class View final : public DownloadView {
 public:
  explicit View(QueuedEventLoop& loop) : loop_(loop) {}
  int numdl = 5;
  void Changed() override {}
  int NumDL() const override { return numdl; }
  void ShowDownloadPage() override {}
  void AddReportLine(const std::string&) override {}
  void SetPanelText(const std::string&, int) override {}
  void SetStatusText(const std::string&) override {}
  void ResetStatus() override {}
  void ItemImageChanged(const SoftwarePtr&) override {}
  bool WaitUntil(const std::function<bool()>& pred, int ms) override { return loop_.RunUntil(pred, ms); }

 private:
  QueuedEventLoop& loop_;
};

void Sparse(const std::string& path, long long mib) {
  std::ofstream(path).close();
  fs::resize_file(path, static_cast<uintmax_t>(mib) * 1048576);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long long parallel = argc > 1 ? std::atoll(argv[1]) : 200;
  const long long single = argc > 2 ? std::atoll(argv[2]) : 1000;
  const long long rate = argc > 3 ? std::atoll(argv[3]) : 40;
  char tmpl[] = "/tmp/velno-dlbench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ProgramFolder = dir;
  DataKey = BuildDataKey();
  fs::create_directories(dir + "/CFG");
  fs::create_directories(dir + "/ISO");
  fs::create_directories(dir + "/srv");
  std::ofstream(dir + "/CFG/VELNO.ini") << "[Settings]\nISO_directory=" << dir
                                        << "/ISO\n[Download]\nwait_new=0\nrepo=1\nnumDL=5\n";
  Sparse(dir + "/srv/single.bin", single);
  for (int i = 0; i < 5; ++i) Sparse(dir + "/srv/part" + std::to_string(i) + ".bin", parallel);

  Process server = Process::Start(
      "python3", {std::string(VELNO_SOURCE_DIR) + "/tests/support/http_fixture.py", "--root", dir + "/srv",
                  "--shared-rate", std::to_string(rate * 1048576)});
  std::string first;
  while (first.find('\n') == std::string::npos) {
    auto chunk = server.ReadChunk(std::chrono::milliseconds(200));
    if (!chunk) break;
    first += *chunk;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(first.c_str() + 5));

  // One wget of the whole size.
  auto t0 = Clock::now();
  {
    GroupProcess wget;
    wget.Start("wget", WgetDownloadArgs(dir + "/ISO/single.bin.temp", base + "/single.bin"), "", WgetEnvironment());
    while (wget.ReadChunk(std::chrono::milliseconds(100))) {
    }
    wget.Wait();
  }
  const double t_single = Seconds(Clock::now() - t0);
  fs::remove(dir + "/ISO/single.bin.temp");

  // Five slots of the queue.
  QueuedEventLoop loop;
  SetGuiLoop(&loop);
  WorkerRegistry registry;
  Catalogue catalogue;
  View view(loop);
  double t_parallel = 0;
  {
    DownloadQueue queue(catalogue, nullptr, view, loop, registry);
    auto& av = catalogue.lists[0];
    for (int i = 0; i < 5; ++i) {
      auto s = std::make_shared<Software>();
      s->SetID("b-" + std::to_string(i));
      s->SetName("Part " + std::to_string(i));
      s->SetCatalogueFile("ZAM_AVR.xml");
      s->SetLinkDownload(base + "/part" + std::to_string(i) + ".bin");
      av.push_back(s);
      AddListEntry(dir + "/CFG/d_list.xml", *s, parallel * 1048576);
    }
    queue.LoadDownloadList(dir + "/CFG/d_list.xml");
    t0 = Clock::now();
    queue.StartPauseClick();
    loop.RunUntil([&] { return queue.Run().done == 5 && !queue.Run().active; }, 3600 * 1000);
    t_parallel = Seconds(Clock::now() - t0);
    queue.CloseAll();
  }
  registry.JoinAll();
  const double mib_single = static_cast<double>(single), mib_parallel = 5.0 * static_cast<double>(parallel);
  const double tp_single = mib_single / t_single, tp_parallel = mib_parallel / t_parallel;
  std::printf("one wget:        %lld MiB in %.2f s = %.1f MiB/s\n", single, t_single, tp_single);
  std::printf("five slots:      %.0f MiB in %.2f s = %.1f MiB/s\n", mib_parallel, t_parallel, tp_parallel);
  std::printf("ratio:           %.3f (goal >= 0.9)\n", tp_parallel / tp_single);
  for (const auto& e : fs::directory_iterator(dir + "/ISO")) fs::remove(e.path());
  for (const auto& e : fs::directory_iterator(dir + "/srv")) fs::remove(e.path());

  // A queue file of 500 entries.
  {
    Catalogue big;
    View v(loop);
    fs::remove(dir + "/CFG/d_list.xml");
    for (int i = 0; i < 500; ++i) {
      auto s = std::make_shared<Software>();
      s->SetID("q-" + std::to_string(i));
      s->SetName("Queued item number " + std::to_string(i));
      s->SetVersion("1." + std::to_string(i));
      s->SetCatalogueFile("ZAM_AVR.xml");
      s->SetLinkDownload("http://velno.example/images/item-" + std::to_string(i) + ".iso");
      big.lists[0].push_back(s);
      AddListEntry(dir + "/CFG/d_list.xml", *s, 700LL * 1048576 + i);
    }
    DownloadQueue queue(big, nullptr, v, loop, registry);
    const size_t before = mallinfo2().uordblks;
    t0 = Clock::now();
    queue.LoadDownloadList(dir + "/CFG/d_list.xml");
    const double t_load = Seconds(Clock::now() - t0);
    const size_t after = mallinfo2().uordblks;
    std::printf("500-entry queue: %zu rows loaded in %.3f s (goal <= 1 s), heap growth %.1f KiB (goal <= 1024 KiB)\n",
                queue.Rows().size(), t_load, (static_cast<double>(after) - static_cast<double>(before)) / 1024.0);
  }
  SetGuiLoop(nullptr);
  server.Terminate();
  server.Wait();
  fs::remove_all(dir);
  return 0;
}
