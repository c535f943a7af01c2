// The catalogue update request against the loopback HTTP server: the body
// deciphered by the server, the stored date, the answer saved whatever its
// status, and a server that is down.
#include <cstdlib>
#include <filesystem>

#include "archive_package_support.h"
#include "core/cipher.h"
#include "core/events.h"
#include "core/keys.h"
#include "downloads/update.h"
#include "http_fixture.h"

namespace velno {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

// NewestStoredDate takes AV as its starting value without comparing it, then lets UT, LNX or DER
// replace it only when they are later. Dates are read in the stored "YYYY-MM-DD HH.MM" form and
// returned as "YYYY-MM-DD HH:MM:SS". With every field empty, the fixed start date is returned.
TEST(NewestStoredDateTest, Table) {
  struct Case {
    CatalogueDateTexts dates;
    const char* want;
  };
  auto d = [](const char* av, const char* ut, const char* lnx, const char* der) {
    CatalogueDateTexts t;
    t.AV = av;
    t.UT = ut;
    t.LNX = lnx;
    t.DER = der;
    // These are set later than every expected result, so any case that read WIN or SOF would fail.
    t.WIN = "2030-01-01 00.00";  // never looked at
    t.SOF = "2030-01-01 00.00";
    return t;
  };
  // In the fourth case, LNX at 10.31 beats AV at 10.30, UT at 10.29 and DER in 2023, so the result
  // is "2024-03-01 10:31:00". Month 13 counts as unreadable, just like "garbage".
  const Case cases[] = {
      {d("", "", "", ""), "2015-01-01 12:00:00"},
      {d("2010-05-06 07.08", "", "", ""), "2010-05-06 07:08:00"},  // AV replaces the start, uncompared
      {d("2010-05-06 07.08", "2012-01-01 00.00", "", ""), "2012-01-01 00:00:00"},
      {d("2024-03-01 10.30", "2024-03-01 10.29", "2024-03-01 10.31", "2023-12-31 23.59"), "2024-03-01 10:31:00"},
      {d("2024-03-01 10.30", "", "", "2025-01-02 03.04"), "2025-01-02 03:04:00"},
      {d("2024-03-01 10.30", "garbage", "2024-13-01 10.00", ""), "2024-03-01 10:30:00"},  // unreadable skipped
  };
  for (const Case& c : cases) EXPECT_EQ(NewestStoredDate(c.dates), c.want);
}

TEST(RequestFieldsTest, FilterAndCipher) {
  // The '+' and ',' are dropped from the version ("4.0.0+b,1" becomes "4.0.0b1"), while the date
  // is passed through in the dotted form it was given.
  EXPECT_EQ(RequestFields("4.0.0+b,1", "2015-01-01 12.00"), "&versione=4.0.0b1&ultimo_agg=2015-01-01 12.00");
  // Tab, double quote, '<', '>' and '%' are removed. Brackets, backslash, underscore, '?', '@',
  // ':' and '/' are kept.
  EXPECT_EQ(FilterRequestFields("a\tb\"c<d>e%f[g]\\h_i?j@k:l/m"), "abcdef[g]\\h_i?j@k:l/m");
  const std::string body = RequestBody("4.0.0", "2015-01-01 12.00");
  // The body must begin with the "velno=" prefix. The six characters after which the deciphered
  // fields start are that prefix's length.
  ASSERT_EQ(body.rfind("velno=", 0), 0u);
  EXPECT_EQ(DecipherText(body.substr(6), UpdateRequestKey()), "&versione=4.0.0&ultimo_agg=2015-01-01 12.00");
}

class UpdateRequestTest : public test::PackageTest {
 protected:
  // The version global is replaced so that the recorded fields show the filtered "4.0.0xy".
  // TearDown restores it and unsets the loop in the reverse order.
  void SetUp() override {
    PackageTest::SetUp();
    SetGuiLoop(&loop_);
    saved_version_ = VersionText;
    VersionText = "4.0.0+x,y";
    // This is the document root handed to each HttpFixture.
    std::filesystem::create_directories(Pf("www"));
  }
  void TearDown() override {
    VersionText = saved_version_;
    SetGuiLoop(nullptr);
    PackageTest::TearDown();
  }
  // The server answers with the bytes of answer.bin under the given status, deciphers the body
  // with the request key, and appends each request to record.jsonl, which the tests search.
  std::vector<std::string> ServerArgs(int status) {
    return {"--extra", "update_answer=" + Pf("answer.bin"), "--extra", "update_status=" + std::to_string(status),
            "--extra", "update_key=" + UpdateRequestKey(), "--extra", "update_record=" + Pf("record.jsonl")};
  }
  QueuedEventLoop loop_;
  std::string saved_version_;
  test::EnvVar web_root_{"VELNO_WEB_ROOT", nullptr};  // the defaults, unless a test sets it
};

TEST_F(UpdateRequestTest, ServerDeciphersTheFieldsAndTheAnswerIsSaved) {
  // The embedded NUL and "sizeof - 1" keep every byte except the literal's terminator, so the
  // saved file is compared as binary data.
  static const char kAnswer[] = "PK\x03\x04 binary \0 bytes";
  WriteFile(Pf("answer.bin"), std::string(kAnswer, sizeof kAnswer - 1));
  test::HttpFixture server(Pf("www"), "", ServerArgs(200));
  // Pointing the web root at the loopback server sends CatalogueUpdate's requests there.
  web_root_.Set(server.Url(""));
  test::RecordingImportHost host;
  CatalogueUpdate update(nullptr, host);
  std::vector<std::string> panels;
  // Each panel text is prefixed with its panel index, for example "1 ... Checking for updates ...
  // ".
  update.OnPanel.Bind([&](std::string text, int panel) { panels.push_back(std::to_string(panel) + text); });

  // The forced-update marker sends the fixed old date as it stands.
  WriteFile(Pf("CFG/ForceUpdate.txt"), "");
  // With the marker present, the date is sent in the dotted "12.00" form.
  update.Fetch(Pf("regole.zip"));
  EXPECT_EQ(ReadFile(Pf("regole.zip")), ReadFile(Pf("answer.bin")));
  // Without it and without catalogues, the start date in the long form.
  std::filesystem::remove(Pf("CFG/ForceUpdate.txt"));
  // This second request carries NewestStoredDate's result, "12:00:00", since no catalogue dates
  // are stored.
  update.Fetch(Pf("regole.zip"));

  const std::string record = ReadFile(Pf("record.jsonl"));
  EXPECT_NE(record.find("\"fields\": \"&versione=4.0.0xy&ultimo_agg=2015-01-01 12.00\""), std::string::npos)
      << record;
  EXPECT_NE(record.find("\"fields\": \"&versione=4.0.0xy&ultimo_agg=2015-01-01 12:00:00\""), std::string::npos)
      << record;
  EXPECT_NE(record.find("\"content_type\": \"application/x-www-form-urlencoded\""), std::string::npos);
  EXPECT_NE(record.find("\"body\": \"velno="), std::string::npos);
  // The first two panel texts differ only in their dot counts, and the third announces the
  // download.
  ASSERT_GE(panels.size(), 3u);
  EXPECT_EQ(panels[0], "1 ... Checking for updates ... ");
  EXPECT_EQ(panels[1], "1 .... Checking for updates .... ");
  EXPECT_EQ(panels[2], "1 ... Downloaded updates ... Updating VELNO");
  EXPECT_NE(test::TodaysLog().find("Files updated have been downloaded -"), std::string::npos);
}

TEST_F(UpdateRequestTest, ErrorPageIsSavedAndReadAsText) {
  // The "velnoshowmessage" prefix makes the import show the remaining text instead of unpacking,
  // and status 500 does not stop the answer from being saved.
  WriteFile(Pf("answer.bin"), "velnoshowmessage service down\n");
  test::HttpFixture server(Pf("www"), "", ServerArgs(500));
  web_root_.Set(server.Url(""));
  test::ScriptedUi ui;
  test::RecordingImportHost host;
  CatalogueUpdate update(nullptr, host);
  update.Fetch(Pf("regole.zip"));
  ASSERT_TRUE(Exists(Pf("regole.zip")));
  // The box shows the text after the prefix, leading space included, and the answer file is
  // deleted afterwards.
  update.Import(Pf("regole.zip"));
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, " service down");
  EXPECT_FALSE(Exists(Pf("regole.zip")));
}

TEST_F(UpdateRequestTest, ServerDownSavesNothingAndTheEndStillRuns) {
  // A port that nobody listens on: take one from a server that has ended.
  std::string url;
  {
    // The fixture ends at the closing brace, so its port is free and nothing listens at the URL.
    test::HttpFixture gone(Pf("www"));
    url = gone.Url("");
  }
  web_root_.Set(url);
  test::RecordingImportHost host;
  CatalogueUpdate update(nullptr, host);
  std::vector<std::string> panels;
  update.OnPanel.Bind([&](std::string text, int) { panels.push_back(text); });
  // An answer left by an earlier run is neither announced nor imported.
  WriteFile(Pf("regole.zip"), "velnoshowmessage an old answer\n");
  update.Fetch(Pf("regole.zip"));
  EXPECT_FALSE(Exists(Pf("regole.zip")));
  EXPECT_NE(test::TodaysLog().find("Files with update are absent 0"), std::string::npos);
  for (const std::string& p : panels) EXPECT_EQ(p.find("Updating VELNO"), std::string::npos) << p;
  WriteFile(Pf("CFG/ForceUpdate.txt"), "");
  // With no answer file, Import calls the host only for filters and still removes the
  // forced-update marker.
  update.Import(Pf("regole.zip"));
  EXPECT_EQ(host.calls, std::vector<std::string>{"filters"});
  EXPECT_FALSE(Exists(Pf("CFG/ForceUpdate.txt")));
}

// What came over https is never continued over plain http: the redirect is
// not followed (the plain server sees no request) and the result says why.
// Redirects that keep their scheme, or leave plain http, are followed.
TEST_F(UpdateRequestTest, SecureAddressNeverRedirectsToPlainHttp) {
  test::MustRun("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", Pf("tls.key"), "-out", Pf("tls.crt"), "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"});
  WriteFile(Pf("www/a.txt"), "the file\n");
  WriteFile(Pf("answer.bin"), "the update answer\n");
  // The plain server logs its requests to plain.jsonl, and LogLines counts them.
  test::HttpFixture plain(Pf("www"), Pf("plain.jsonl"), ServerArgs(200));
  std::vector<std::string> tls = ServerArgs(200);
  tls.insert(tls.end(), {"--tls", Pf("tls.crt"), Pf("tls.key")});
  test::HttpFixture secure(Pf("www"), "", tls);
  HttpLimits limits;
  limits.ca_file = Pf("tls.crt");
  // An address of `from` that answers 302 to `to`.
  auto redirect = [](const test::HttpFixture& from, const std::string& to) {
    std::string escaped;
    for (char c : to) escaped += c == '/' ? "%2F" : c == ':' ? "%3A" : std::string(1, c);
    return from.Url("/~location=" + escaped + "/x");
  };
  struct Case {
    const char* name;
    std::string url;
    bool post;
    const char* body;  // nullptr: refused
  };
  const Case cases[] = {
      {"https to http", redirect(secure, plain.Url("/a.txt")), false, nullptr},
      {"https to http, update request", redirect(secure, plain.Url("/update.php")), true, nullptr},
      {"https to https", redirect(secure, secure.Url("/a.txt")), false, "the file\n"},
      {"http to https", redirect(plain, secure.Url("/a.txt")), false, "the file\n"},
      {"http to http", redirect(plain, plain.Url("/a.txt")), false, "the file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting beforehand lets a refused case prove that the plain server received no request.
    const size_t plain_requests = plain.LogLines().size();
    HttpResult r = c.post ? HttpPost(c.url, "velno=x", "application/x-www-form-urlencoded", limits)
                          : HttpGet(c.url, limits);
    if (c.body) {
      EXPECT_TRUE(r.exchanged) << r.error;
      EXPECT_EQ(r.body, c.body);
      EXPECT_FALSE(r.insecure_redirect);
      continue;
    }
    EXPECT_FALSE(r.exchanged);
    EXPECT_TRUE(r.insecure_redirect);
    EXPECT_TRUE(r.body.empty());
    // The error names the plain server's root address.
    EXPECT_NE(r.error.find("redirects to the plain http address " + plain.Url("/")), std::string::npos) << r.error;
    EXPECT_EQ(plain.LogLines().size(), plain_requests);
  }
}

}  // namespace
}  // namespace velno
