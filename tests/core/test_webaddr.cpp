// Web addresses, their test overrides, and the connectivity test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/connectivity.h"
#include "core/globals.h"
#include "core/ini.h"
#include "core/settings.h"
#include "core/webaddr.h"
#include "test_support.h"

namespace velno {
namespace {

using test::EnvVar;
using test::Exists;
using test::ReadFile;
using test::WriteFile;

class WebAddressTest : public test::ProgramFolderTest {};

TEST_F(WebAddressTest, EveryDefaultLiesUnderTheReservedDomain) {
  EnvVar root("VELNO_WEB_ROOT", nullptr);
  EnvVar ping("VELNO_PING_HOST", nullptr);
  for (WebKind k : {WebKind::Site, WebKind::Faq, WebKind::HowTo, WebKind::Banner, WebKind::UpdateService,
                    WebKind::ChangeLog, WebKind::LinkedIn, WebKind::Facebook, WebKind::Twitter}) {
    std::string url = WebAddress(k);
    auto host_end = url.find('/', url.find("://") + 3);
    std::string host = url.substr(0, host_end);
    EXPECT_TRUE(host.size() >= 13 && host.compare(host.size() - 13, 13, "velno.example") == 0) << url;
  }
  EXPECT_EQ(PingHost(), "www.velno.example");
  EXPECT_EQ(ContactMail(), "info@velno.example");
  // What is fetched or opened goes over https; the web root still replaces the scheme.
  for (WebKind k : {WebKind::Faq, WebKind::HowTo, WebKind::Banner, WebKind::UpdateService, WebKind::ChangeLog,
                    WebKind::HelpSite, WebKind::DownloadPage})
    EXPECT_EQ(WebAddress(k).rfind("https://", 0), 0u) << WebAddress(k);
  EnvVar loopback("VELNO_WEB_ROOT", "http://127.0.0.1:8080");
  EXPECT_EQ(WebAddress(WebKind::UpdateService), "http://127.0.0.1:8080/update.php");
}

TEST_F(WebAddressTest, TheWebRootReplacesSchemeAndHost) {
  EnvVar root("VELNO_WEB_ROOT", "http://127.0.0.1:8080/");
  EXPECT_EQ(WebAddress(WebKind::Site), "http://127.0.0.1:8080");
  EXPECT_EQ(WebAddress(WebKind::UpdateService), "http://127.0.0.1:8080/update.php");
  WriteFile(Pf("CFG/VELNO.ini"), "[Web]\nFAQ=https://mirror.velno.example/help/faq.php?x=1\n");
  EXPECT_EQ(WebAddress(WebKind::Faq), "http://127.0.0.1:8080/help/faq.php?x=1");
}

// Settings read before (a job's copy) give the address whatever the file says
// now; no copy gives the default, never the file; the web root still applies.
TEST_F(WebAddressTest, SettingsReadBeforeGiveTheAddressNotTheFile) {
  EnvVar root("VELNO_WEB_ROOT", nullptr);
  WriteFile(Pf("CFG/VELNO.ini"), "[Web]\nSite=http://www.velno.example/taken\n");
  const IniFile taken(SettingsPath());
  WriteFile(Pf("CFG/VELNO.ini"), "[Web]\nSite=http://www.velno.example/later\n");
  EXPECT_EQ(WebAddress(WebKind::Site), "http://www.velno.example/later");
  EXPECT_EQ(WebAddress(WebKind::Site, &taken), "http://www.velno.example/taken");
  EXPECT_EQ(WebAddress(WebKind::Site, nullptr), "http://www.velno.example");
  EnvVar loopback("VELNO_WEB_ROOT", "http://127.0.0.1:8080");
  EXPECT_EQ(WebAddress(WebKind::Site, &taken), "http://127.0.0.1:8080/taken");
}

TEST_F(WebAddressTest, AnUnusableWebRootIsIgnored) {
  for (const char* bad : {"ftp://127.0.0.1", "http://127.0.0.1/path", "http://a b", "127.0.0.1", "http://"}) {
    EnvVar root("VELNO_WEB_ROOT", bad);
    EXPECT_EQ(WebAddress(WebKind::Site), "http://www.velno.example") << bad;
  }
  EXPECT_EQ(ParseWebRoot("https://[::1]:8443"), "https://[::1]:8443");
}

TEST_F(WebAddressTest, ThePingHostMustBeAPlainHost) {
  {
    EnvVar ping("VELNO_PING_HOST", "127.0.0.1");
    EXPECT_EQ(PingHost(), "127.0.0.1");
  }
  {
    // An option-like or odd value never reaches ping's argument list.
    EnvVar ping("VELNO_PING_HOST", "-f");
    EXPECT_EQ(PingHost(), "www.velno.example");
  }
  EnvVar ping("VELNO_PING_HOST", nullptr);
  WriteFile(Pf("CFG/VELNO.ini"), "[Web]\nPingHost=bad;host\n");
  EXPECT_EQ(PingHost(), "www.velno.example");
}

TEST(PingOutput, ARepliesLineWithinTheLimitAnswers) {
  const std::string reply = "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
                            "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.064 ms\n";
  EXPECT_TRUE(PingOutputAnswered(reply, 2000));
  // A ping that prints its numbers with the locale's decimal comma.
  EXPECT_TRUE(PingOutputAnswered("64 bytes from x: icmp_seq=1 ttl=64 time=0,052 ms\n", 2000));
  EXPECT_FALSE(PingOutputAnswered("64 bytes from x: icmp_seq=1 ttl=64 time=2500 ms\n", 2000));
  EXPECT_FALSE(PingOutputAnswered("64 bytes from x: icmp_seq=1 ttl=64 time=2000 ms\n", 2000));  // below, not equal
  EXPECT_FALSE(PingOutputAnswered("From 10.0.0.1 icmp_seq=1 Destination Host Unreachable\n", 2000));
  EXPECT_FALSE(PingOutputAnswered("rtt min/avg/max/mdev = 0.064/0.064/0.064/0.000 ms\n", 2000));  // 4 words
  EXPECT_FALSE(PingOutputAnswered("a b c d e time=abc ms\n", 2000));
  EXPECT_FALSE(PingOutputAnswered("", 2000));
}

class PingTest : public test::ProgramFolderTest {};

TEST_F(PingTest, RealPingOfTheLoopback) {
  EnvVar host("VELNO_PING_HOST", "127.0.0.1");
  std::filesystem::create_directories(Pf("CFG"));
  PingConnectivityTest ping;
  EXPECT_TRUE(ping.Test(2000, true, false));
  // The hand-over file goes once it has been read.
  EXPECT_FALSE(Exists(Pf("CFG/ping.txt")));
  EXPECT_NE(test::TodaysLog().find("1 - Run ping command"), std::string::npos);
}

// Two tests at once (the activation's and a download command's) never read
// each other's half-written or deleted output.
TEST_F(PingTest, TestsAtTheSameTimeBothAnswer) {
  EnvVar host("VELNO_PING_HOST", "127.0.0.1");
  std::filesystem::create_directories(Pf("CFG"));
  test::WriteScript(Pf("fakeping"), "sleep 0.3\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.05 ms'\n");
  PingConnectivityTest ping;
  ping.program = Pf("fakeping");
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { answered += ping.Test(2000, false, false) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 3);
}

// Under a decimal-comma locale ping runs in the C locale, and a reply with a
// comma still counts.
TEST_F(PingTest, AReplyIsReadWhateverTheLocale) {
  EnvVar host("VELNO_PING_HOST", "127.0.0.1");
  EnvVar lang("LC_ALL", "it_IT.UTF-8");
  std::filesystem::create_directories(Pf("CFG"));
  test::WriteScript(Pf("fakeping"), "echo \"LC_ALL=$LC_ALL\" > " + Pf("env") +
                                        "\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0,052 ms'\n");
  PingConnectivityTest ping;
  ping.program = Pf("fakeping");
  EXPECT_TRUE(ping.Test(2000, false, false));
  EXPECT_EQ(ReadFile(Pf("env")), "LC_ALL=C\n");
}

TEST_F(PingTest, ASilentPingFailsAfterOneRetryAndReplacesTheOldOutput) {
  EnvVar host("VELNO_PING_HOST", "127.0.0.1");
  WriteFile(Pf("CFG/ping.txt"), "64 bytes from old: icmp_seq=1 ttl=64 time=1 ms\n");
  test::WriteScript(Pf("fakeping"), "echo \"$@\" >> " + Pf("calls") + "\n");
  PingConnectivityTest ping;
  ping.program = Pf("fakeping");
  EXPECT_FALSE(ping.Test(1500, false, true));
  EXPECT_EQ(ReadFile(Pf("calls")), "127.0.0.1 -c 1 -w 2\n127.0.0.1 -c 1 -w 2\n");
  EXPECT_FALSE(Exists(Pf("CFG/ping.txt")));  // the old output is gone too
}

}  // namespace
}  // namespace velno
