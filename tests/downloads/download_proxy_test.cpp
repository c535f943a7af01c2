// With the proxy option on, wget takes the proxy's user and password from a
// private file: the proxy (the loopback server) gets them, no command line
// shows them, and the file is gone afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "download_harness.h"
#include "downloads/wget.h"

namespace velno::test {
namespace {

class DownloadProxyTest : public DownloadTestBase {
 protected:
  void SetUp() override {
    DownloadTestBase::SetUp();
    for (const char* v : {"http_proxy", "no_proxy", "NO_PROXY", "TMPDIR"}) {
      const char* have = std::getenv(v);
      saved_.emplace_back(v, have ? std::optional<std::string>(have) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    DownloadTestBase::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DownloadProxyTest, ProxyGetsTheCredentialsThatNoCommandLineShows) {
  const std::string password = "s3cr3t-pw";
  WriteFile(Pf("CFG/VELNO.ini"), "[Settings]\nISO_directory=" + Pf("ISO") +
                                     "\n[Download]\nwait_new=0\nrepo=1\nproxy=1\nproxy_user=velno\nproxy_pass=" +
                                     password + "\n");
  MakeIso(Pf("srv/p.iso"), 600000);
  Serve();
  setenv("http_proxy", Url("/").c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  std::filesystem::create_directories(Pf("tmp"));
  setenv("TMPDIR", Pf("tmp").c_str(), 1);
  RecordingHost host;
  auto run = std::make_shared<DownloadRun>();
  TDownload::Settings s;
  s.folder = Pf("ISO");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // The host is never resolved: the request goes to the proxy.
  auto t = std::make_shared<TDownload>(MakeItem("av-p", "Proxied", "http://velno.example/~rate=400000/p.iso"), s,
                                       flag, run, host, loop_);
  t->Start(registry_);
  std::string cmdlines;
  int seen = 0;
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        seen = std::max(seen, CountWget(Pf("ISO"), &cmdlines));
        return t->Ended();
      },
      60000));
  EXPECT_GE(seen, 1);
  EXPECT_EQ(cmdlines.find(password), std::string::npos) << cmdlines;
  EXPECT_EQ(host.Count("ended"), 1);
  EXPECT_EQ(ReadFile(Pf("ISO/p.iso")), ReadFile(Pf("srv/p.iso")));
  // "velno:s3cr3t-pw" in Basic form.
  EXPECT_GE(Requests("\"Proxy-Authorization\", \"Basic dmVsbm86czNjcjN0LXB3\""), 1);
  EXPECT_EQ(Requests("http://velno.example/~rate=400000/p.iso"), 1);
  EXPECT_TRUE(std::filesystem::is_empty(Pf("tmp")));  // the private file went
  EXPECT_EQ(TodaysLog().find(password), std::string::npos);
}

// The private file lies in a folder of the program's own, even where the
// temporary folder is another account's: that account can neither read it
// nor put a file of its own in its place, and a link it lays as the
// temporary folder leads nothing into a root-only folder.
TEST_F(DownloadProxyTest, TheProxyFileLiesWhereNoOtherAccountReachesIt) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
  fs::create_directories(Pf("user/tmp"));
  fs::create_directories(Pf("rootonly"));
  fs::permissions(Pf("rootonly"), fs::perms::owner_all);
  ASSERT_EQ(::chown(Pf("user").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(Pf("user/tmp").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(Pf("rootonly").c_str(), Pf("user/link").c_str()), 0);
  ASSERT_EQ(::lchown(Pf("user/link").c_str(), 65534, 65534), 0);

  setenv("TMPDIR", Pf("user/tmp").c_str(), 1);
  {
    WgetProxyFile file;
    ASSERT_TRUE(file.Create("velno", "pw"));
    EXPECT_EQ(file.Path().rfind("/proc/", 0), 0u) << file.Path();
    EXPECT_EQ(ReadFile(file.Path()), "use_proxy = on\nproxy_user = velno\nproxy_password = pw\n");
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(file.Path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(fs::is_empty(Pf("user/tmp")));

  setenv("TMPDIR", Pf("user/link").c_str(), 1);
  WgetProxyFile refused;
  EXPECT_FALSE(refused.Create("velno", "pw"));
  EXPECT_TRUE(fs::is_empty(Pf("rootonly")));
}

}  // namespace
}  // namespace velno::test
