// wget's output read in any language it may write, link and file names, and
// the argument lists.
#include <algorithm>

#include "download_harness.h"
#include "downloads/download_thread.h"
#include "downloads/wget.h"

namespace velno::test {
namespace {

TEST(WgetOutput, LengthLines) {
  struct Case {
    const char* line;
    std::optional<int64_t> total;
  };
  const Case cases[] = {
      {"Lunghezza: 3932160 (3,8M) [application/x-iso9660-image]", 3932160},
      {"Lunghezza: non specificato [text/html]", 0},
      {"Length: 100000 (98K), 50000 (49K) remaining [application/octet-stream]", 100000},
      {"Length: unspecified [application/octet-stream]", 0},
      {"Length: 1.048.576 (1,0M)", 1048576},
      {"Length: $ff [application/octet-stream]", 0},                 // no decimal number
      {"Length: 99999999999999999999 (big) [x]", 0},                  // beyond 64 bits
      {"HTTP request sent, awaiting response... 200 OK", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(WgetProgress::LengthLine(c.line), c.total) << c.line;
}

TEST(WgetOutput, ProgressLinesAfterTheTotal) {
  WgetProgress p;
  p.Feed("--2026-12-14--  http://127.0.0.1/x.iso\nLength: 104857600 (100M) [appl");
  EXPECT_FALSE(p.TotalKnown());  // the line is not complete yet
  p.Feed("ication/octet-stream]\r\n");
  ASSERT_EQ(p.Total(), 104857600);
  EXPECT_EQ(p.SizeText(), "100.00 Mb");
  p.Feed("  1000K .......... .......... .......... .......... ..........  2% 1,02M 2m30s\n");
  EXPECT_EQ(p.PercentText(), "2");
  EXPECT_EQ(p.SpeedText(), "1,02MB/s");
  // 98 % of 100 MiB left at 1 MiB/s.
  EXPECT_EQ(p.TimeText(), "0:01:38");
  // Lines of 8 or 10 words change nothing.
  p.Feed("  2000K .......... .......... .......... ..........  4% 1.5M 2m\n");
  p.Feed("  2000K .......... .......... .......... .......... .......... 4% 1.5M 2m x\n");
  EXPECT_EQ(p.PercentText(), "2");
  p.Feed(" 51200K .......... .......... .......... .......... .......... 50% 97.6M 1s\n");
  EXPECT_EQ(p.PercentText(), "50");
  EXPECT_EQ(p.SpeedText(), "97.6MB/s");
  EXPECT_EQ(p.TimeText(), "0:00:01");
}

// The server's answers as --server-response shows them: the last one counts,
// and its header lines are never taken for progress or length lines.
TEST(WgetOutput, ServerAnswers) {
  WgetProgress p;
  p.Feed("HTTP request sent, awaiting response... \n"
         "  HTTP/1.1 302 Found\n"
         "  Location: /a.bin\n"
         "Location: /a.bin [following]\n"
         "HTTP request sent, awaiting response... \n"
         "  HTTP/1.1 206 Partial Content\n"
         "  Content-Type: application/octet-stream\n"
         "  Content-Range: bytes 400-999/1000\n"
         "  Content-Length: 600\n"
         "Length: 1000, 600 remaining [application/octet-stream]\n");
  EXPECT_EQ(p.Answer().status, 206);
  EXPECT_EQ(p.Answer().Total(), 1000);
  EXPECT_EQ(p.Answer().content_type, "application/octet-stream");
  EXPECT_EQ(p.Answer().location, "");
  EXPECT_FALSE(p.Answer().Redirect());
  EXPECT_EQ(p.Total(), 1000);
  // A retry's answer, with a header of nine words, leaves the progress alone.
  p.Feed("  HTTP/1.1 200 OK\n"
         "  X-Note: a b c d e f g 5%\n"
         "  content-length: 1000\n");
  EXPECT_EQ(p.PercentText(), "");
  EXPECT_EQ(p.Answer().Total(), 1000);
  EXPECT_EQ(p.Answer().content_type, "");
  p.Feed("  HTTP/1.1 200 OK\n"
         "  Content-Type:  Text/HTML ; charset=utf-8\n");
  EXPECT_EQ(p.Answer().content_type, "text/html");
  struct Case {
    const char* lines;
    int status;
    int64_t total;
    bool redirect;
  };
  const Case cases[] = {
      {"  HTTP/1.1 416 Requested Range Not Satisfiable\n  Content-Range: bytes */1000\n", 416, 1000, false},
      {"  HTTP/1.1 416 Requested Range Not Satisfiable\n  Content-Length: 11\n", 416, -1, false},
      {"  HTTP/1.1 206 Partial Content\n  Content-Range: bytes 0-9/*\n  Content-Length: 10\n", 206, -1, false},
      {"  HTTP/1.1 200 OK\n  Connection: close\n", 200, -1, false},
      {"  HTTP/1.1 200 OK\n  Content-Length: 0\n", 200, 0, false},
      {"  HTTP/1.1 301 Moved\n  Location: http://h/x.iso\n", 301, -1, true},
      {"  HTTP/1.1 302 Found\n", 302, -1, false},  // no Location: nothing to follow
      {"", 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    WgetProgress q;
    q.Feed(c.lines);
    EXPECT_EQ(q.Answer().status, c.status);
    EXPECT_EQ(q.Answer().Total(), c.total);
    EXPECT_EQ(q.Answer().Redirect(), c.redirect);
  }
}

TEST(WgetLinks, RedirectsResolveAndNeverLeaveHttps) {
  struct Case {
    const char* from;
    const char* location;
    const char* to;
  };
  const Case cases[] = {
      {"https://h:8/a/b.iso?x=1", "c.iso", "https://h:8/a/c.iso"},
      {"https://h:8/a/b.iso?x=1", "/c.iso", "https://h:8/c.iso"},
      {"https://h:8/a/b.iso", "//g/c.iso", "https://g/c.iso"},
      {"https://h:8/a/b.iso", "?y=2", "https://h:8/a/b.iso?y=2"},
      {"https://h:8", "c.iso", "https://h:8/c.iso"},
      {"http://h/a/b.iso", "HTTPS://g/c.iso", "HTTPS://g/c.iso"},
      {"no address", "c.iso", ""},
      // The server's bytes: what an address may not hold raw goes percent-encoded, "%" stays.
      {"http://h/a/b.iso", "/ok/caf\xC3\xA9 1.bin", "http://h/ok/caf%C3%A9%201.bin"},
      {"http://h/a/b.iso", "http://g/a\\b\"<>^`{|}%41.iso", "http://g/a%5Cb%22%3C%3E%5E%60%7B%7C%7D%41.iso"},
      {"http://h/a/b.iso", "/x\x1B[2J.iso", "http://h/x\x1B[2J.iso"},  // kept for the refusal
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveLocation(c.from, c.location), c.to) << c.from << " " << c.location;
  EXPECT_EQ(RedirectRefusal("https://h/a.iso", "https://g/a.iso"), "");
  EXPECT_EQ(RedirectRefusal("HTTP://h/a.iso", "https://g/a.iso"), "");
  EXPECT_EQ(RedirectRefusal("http://h/a.iso", "ftp://g/a.iso"), "");
  for (const char* to : {"http://g/a.iso", "ftp://g/a.iso"})
    EXPECT_NE(RedirectRefusal("HTTPS://h/a.iso", to).find("is not followed"), std::string::npos) << to;
  for (const char* to : {"file:///etc/passwd", ""})
    EXPECT_NE(RedirectRefusal("http://h/a.iso", to).find("no web address"), std::string::npos) << to;
  for (const char* to : {"http://h/x\x1B[2J.iso", "https://h/a\tb.iso", "http://h/a\x7F.iso", "http://h/a\rb"})
    EXPECT_NE(RedirectRefusal("http://h/a.iso", to).find("holds control characters"), std::string::npos) << to;
}

// Why wget failed, in its own words: its last error line without the time
// stamp and speed; a bare "Giving up." keeps the error that made it retry.
// Headers, the address line and the saved line are never a reason.
TEST(WgetOutput, Reasons) {
  struct Case {
    const char* output;
    const char* reason;
  };
  const Case cases[] = {
      {"  HTTP/1.1 404 Not Found\n  X-Note: ERROR here\n2026-12-16 16:10:09 ERROR 404: Not Found.\n",
       "ERROR 404: Not Found."},
      {"--2026-12-16 16:10:21--  http://127.0.0.1:1/ERROR.iso\nConnecting to 127.0.0.1:1... failed: Connection "
       "refused.\n",
       "Connecting to 127.0.0.1:1... failed: Connection refused."},
      {"2026-12-16 16:10:21 (3.98 MB/s) - Read error at byte 5/9 (Connection timed out). Giving up.\n",
       "Read error at byte 5/9 (Connection timed out). Giving up."},
      {"2026-12-16 16:10:08 (226 MB/s) - Connection closed at byte 5. Retrying.\n\nGiving up.\n",
       "Connection closed at byte 5. Retrying. Giving up."},
      {"Retrying.\n\nGiving up.\n", "Giving up."},
      {"2026-12-16 16:10:09 (288 MB/s) - 'ERROR.iso.temp' saved [50000]\n", ""},
      // An answer wget does not take ends its try without a word of why: the
      // answer is the cause, the last try's own.
      {"--2026-12-17 01:52:23--  http://127.0.0.1:32851/x.bin\n"
       "HTTP request sent, awaiting response... \n  HTTP/1.1 206 Partial\n  Content-Range: bytes 0-999/1000\n"
       "  Content-Length: 1000\nRetrying.\n\n"
       "--2026-12-17 01:52:24--  (try: 2)  http://127.0.0.1:32851/x.bin\n"
       "HTTP request sent, awaiting response... \n  HTTP/1.1 206 Partial\n  Content-Range: bytes 0-999/1000\n"
       "  Content-Length: 1000\nGiving up.\n\n",
       "the server's answer \"HTTP/1.1 206 Partial\" (Content-Range: bytes 0-999/1000) does not continue the file "
       "where it stands. Giving up."},
      {"--2026-12-17 01:53:33--  http://127.0.0.1:41315/x.bin\n"
       "HTTP request sent, awaiting response... \n  HTTP/1.1 200 OK\n  Content-Length: 1000\nLength: 1000\n"
       "2026-12-17 01:53:33 (9.60 MB/s) - Connection closed at byte 300. Retrying.\n\n"
       "--2026-12-17 01:53:34--  (try: 2)  http://127.0.0.1:41315/x.bin\n"
       "HTTP request sent, awaiting response... \n  HTTP/1.1 504 Gateway Timeout\n  Content-Length: 0\n"
       "Giving up.\n\n",
       "the server answered \"HTTP/1.1 504 Gateway Timeout\". Giving up."},
      {"--2026-12-17 01:53:34--  http://127.0.0.1:41315/x.bin\n"
       "HTTP request sent, awaiting response... \n  HTTP/1.1 206 Partial Content\n  Content-Length: 10\n"
       "Retrying.\n",
       "the server's answer \"HTTP/1.1 206 Partial Content\" names no range of the file"},
  };
  for (const Case& c : cases) {
    WgetProgress p;
    p.Feed(c.output);
    EXPECT_EQ(p.Reason(), c.reason) << c.output;
  }
  // A status line among an answer's headers is no answer of its own.
  WgetProgress p;
  p.Feed("HTTP request sent, awaiting response... \n  HTTP/1.1 200 OK\n  HTTP/1.1 206 Partial Content\n"
         "  Content-Range: bytes 100-199/200\n  Content-Length: 200\nLength: 200, 100 remaining\n");
  EXPECT_EQ(p.Answer().status, 200);
  EXPECT_EQ(p.Bodies(), 1);
  EXPECT_EQ(p.FirstBody().status, 200);
}

// How a body came: chunked only as wget reads it (the word alone), and any
// encoding nobody asked for, of any answer that carried a body in this run.
TEST(WgetOutput, BodyForms) {
  struct Case {
    const char* lines;
    bool chunked;         // of the last answer
    const char* encoded;  // of the run
  };
  const Case cases[] = {
      {"  HTTP/1.1 200 OK\n  Transfer-Encoding: Chunked \n", true, ""},
      {"  HTTP/1.1 200 OK\n  Transfer-Encoding: gzip, chunked\n", false, "Transfer-Encoding: gzip, chunked"},
      {"  HTTP/1.1 200 OK\n  Content-Encoding: identity\n  Content-Length: 5\n", false, ""},
      {"  HTTP/1.1 200 OK\n  Content-Encoding: br\n  Transfer-Encoding: chunked\n", true, "Content-Encoding: br"},
      {"  HTTP/1.1 404 Not Found\n  Content-Encoding: gzip\n", false, ""},  // no body of the file
      // wget's own retry: a later body in a form of its own.
      {"  HTTP/1.1 200 OK\n  Content-Length: 9\nLength: 9\n  HTTP/1.1 206 Partial Content\n"
       "  Content-Range: bytes 5-8/9\n  Content-Encoding: gzip\n  Content-Length: 4\n",
       false, "Content-Encoding: gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    WgetProgress p;
    p.Feed(std::string(c.lines) + "Length: unspecified\n");
    EXPECT_EQ(p.Answer().chunked, c.chunked);
    EXPECT_EQ(p.Encoded(), c.encoded);
  }
}

// A user and password in a Location are the server's: never followed, and
// the refusal never shows them. Those of the item's own link, which a
// relative Location keeps, stay; an "@" in a path names no user.
TEST(WgetLinks, RedirectNamingAUserOfItsOwnIsRefused) {
  struct Case {
    const char* from;
    const char* location;
    const char* next;  // "": refused
  };
  const Case cases[] = {
      {"http://h/a.iso", "http://u:pw-x@g/a.iso", ""},
      {"http://h/a.iso", "//u:pw-x@g/a.iso", ""},
      {"https://h/a.iso", "https://pw-x@g/a.iso", ""},
      {"http://u:pw-x@h/a.iso", "http://u:pw-y@h/b.iso", ""},
      {"http://u:pw-x@h/a.iso", "/b.iso", "http://u:pw-x@h/b.iso"},
      {"http://h/a.iso", "/p@q/b.iso", "http://h/p@q/b.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.location);
    const RedirectStep step = FollowRedirect(c.from, c.from, c.location, 0);
    EXPECT_EQ(step.next, c.next);
    EXPECT_EQ(step.refused.empty(), *c.next != '\0') << step.refused;
    EXPECT_EQ(step.refused.find("pw-"), std::string::npos) << step.refused;
  }
}

// wget shows a header's bytes escaped (a backslash doubled, other bytes that
// are not printable ASCII as octal or C escapes): the Location read is the
// server's own bytes.
TEST(WgetOutput, LocationIsTheServersOwnBytes) {
  struct Case {
    const char* shown;
    std::string sent;
  };
  const Case cases[] = {
      {"/ok/caf\\303\\251.bin", "/ok/caf\xC3\xA9.bin"},
      {"/ok/a\\\\b.bin", "/ok/a\\b.bin"},
      {"/\\033[2J\\t\\001\\177.bin", "/\x1B[2J\t\x01\x7F.bin"},
      {"/\\0001", std::string("/\0" "1", 3)},
      {"/plain?q=1", "/plain?q=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnescapeShownHeader(c.shown), c.sent) << c.shown;
    WgetProgress p;
    p.Feed(std::string("  HTTP/1.1 302 Found\n  Location: ") + c.shown + "\n");
    EXPECT_EQ(p.Answer().location, c.sent) << c.shown;
  }
}

TEST(WgetOutput, SpeedWordsAndTimes) {
  EXPECT_EQ(WgetProgress::SpeedBytes("1,02M"), 1048576);
  EXPECT_EQ(WgetProgress::SpeedBytes("1,5M"), 2097152);
  EXPECT_EQ(WgetProgress::SpeedBytes("1.5M"), 2097152);
  EXPECT_EQ(WgetProgress::SpeedBytes("97,6K"), 98 * 1024);
  EXPECT_EQ(WgetProgress::SpeedBytes("1.2G"), 1073741824LL);
  EXPECT_EQ(WgetProgress::SpeedBytes("x,5K"), -1);
  EXPECT_EQ(SecondsToHms(3725), "1:02:05");
  EXPECT_EQ(SecondsToHms(59), "0:00:59");
  EXPECT_EQ(SecondsToHms(0), "0:00:00");
  EXPECT_EQ(SecondsToHms(36000), "10:00:00");
  // No announced total: the time left is 0.
  WgetProgress p;
  p.Line("Lunghezza: non specificato [text/html]");
  p.Line("  1000K .......... .......... .......... .......... ..........  2% 1,02M 2m30s");
  EXPECT_EQ(p.TimeText(), "0:00:00");
}

// Whatever the numbers of a progress line, the time left stays a time.
TEST(WgetOutput, TimeLeftNeverOverflows) {
  EXPECT_EQ(SecondsLeft(INT64_MAX, 1), INT32_MAX);
  EXPECT_EQ(SecondsLeft(3, 2), 2);  // rounded
  EXPECT_EQ(SecondsLeft(-5, 10), 0);
  EXPECT_EQ(SecondsLeft(100, 0), std::nullopt);
  struct Case {
    const char* length;
    const char* progress;
    const char* percent;
    const char* time;
  };
  const Case cases[] = {
      {"Length: 9223372036854775807 (8E)", "  1K .......... .......... .......... .......... ..........  0% 1B 1s",
       "0", "596523:14:07"},
      {"Length: 104857600 (100M)", "  1K .......... .......... .......... .......... .......... 2147483647% 1K 1s",
       "2147483647", ""},
      {"Length: 104857600 (100M)", "  1K .......... .......... .......... .......... ..........  $ff% 1K 1s", "$ff",
       ""},
      {"Length: 104857600 (100M)", "  1K .......... .......... .......... .......... ..........  2% $7fffffffK 1s",
       "2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    WgetProgress p;
    p.Line(c.length);
    p.Line(c.progress);
    EXPECT_EQ(p.PercentText(), c.percent);
    EXPECT_EQ(p.TimeText(), c.time);
  }
}

TEST(WgetLinks, FileNamesAndSchemes) {
  EXPECT_EQ(LinkFileName("http://h.example/a/b.iso?x=1/2#frag"), "b.iso");
  EXPECT_EQ(LinkFileName("https://h.example/Parted%20Magic%20.iso"), "Parted%20Magic%20.iso");
  for (const char* none : {"http://h.example/dir/", "http://h.example/..", "http://h.example/a/.", "http://h.example",
                           "http://h.example?a/b.iso", ""})
    EXPECT_EQ(LinkFileName(none), "") << none;
  for (const char* ok : {"http://h/x.iso", "HTTPS://h/x.iso", "ftp://h/x.iso"}) EXPECT_TRUE(IsDownloadableLink(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "-O/tmp/x", "http://", "javascript:x", " http://h/x.iso"})
    EXPECT_FALSE(IsDownloadableLink(no)) << no;
  EXPECT_EQ(SpiderLogName("Parted Magic 2.0 (x86_64)/a+b"), "PartedMagic20x86_64a+b.txt");
  EXPECT_EQ(SpiderLogName("../.."), "_.txt");
}

TEST(WgetLinks, ArgumentListsEndOptionsBeforeTheLink) {
  // A stalled server cannot hold wget for long: bounded waits and tries.
  const std::vector<std::string> limits = {"--connect-timeout=30", "--read-timeout=60", "--tries=3",
                                           "--waitretry=5"};
  auto with_limits = [&](std::vector<std::string> head, const std::string& link) {
    head.insert(head.end(), limits.begin(), limits.end());
    head.insert(head.end(), {"--", link});
    return head;
  };
  const auto args = WgetDownloadArgs("/f/x.iso.temp", "-e robots=off");
  EXPECT_EQ(args, with_limits({"-c", "-O/f/x.iso.temp", "--server-response", "--max-redirect=0"}, "-e robots=off"));
  const auto spider = WgetSpiderArgs("/t/x.txt", "http://h/x");
  EXPECT_EQ(spider, with_limits({"--spider", "--output-file=/t/x.txt", "--server-response", "--max-redirect=0"},
                                "http://h/x"));
  for (const auto& a : args) EXPECT_EQ(a.find("no-check-certificate"), std::string::npos);
  EXPECT_EQ(WgetEnvironment()[0], "LC_ALL=C");
}

class OldChainTest : public ProgramFolderTest {};

// A distinct name keeps what the file is: its extension stays last, and a
// numbered "x.tar.gz" still unpacks to a ".tar".
TEST(NumberedFileNameTest, TheNumberGoesBeforeTheExtension) {
  const struct {
    const char* file;
    int n;
    const char* numbered;
  } cases[] = {
      {"download", 1, "download(1)"},  {"image.iso", 1, "image(1).iso"},
      {"ubuntu-22.04.iso", 2, "ubuntu-22.04(2).iso"}, {"x.tar.gz", 1, "x(1).tar.gz"},
      {"x.TAR.bz2", 3, "x(3).TAR.bz2"}, {".cfg", 1, ".cfg(1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberedFileName(c.file, c.n), c.numbered) << c.file;
}

TEST_F(OldChainTest, RenameToOldTakesTheFirstFreeName) {
  WriteFile(Pf("x.iso"), "3");
  WriteFile(Pf("x.iso.old"), "1");
  WriteFile(Pf("x.iso(2).old"), "2");
  const std::string dir = dir_.path();
  EXPECT_EQ(RenameToOld(dir, "x.iso"), dir + "/x.iso(3).old");
  EXPECT_EQ(ReadFile(Pf("x.iso(3).old")), "3");
  EXPECT_FALSE(Exists(Pf("x.iso")));
  // A missing file stays missing; the name is given all the same.
  EXPECT_EQ(RenameToOld(dir, "y.iso"), dir + "/y.iso.old");
  EXPECT_FALSE(Exists(Pf("y.iso.old")));
  EXPECT_TRUE(IsImageName("x.ISO"));
  EXPECT_TRUE(IsImageName("x.Img"));
  EXPECT_TRUE(IsArchiveName("x.ZIP"));  // any letter case
  EXPECT_TRUE(IsArchiveName("x.tar.gz"));
  EXPECT_FALSE(IsArchiveName("x.7z"));
  EXPECT_TRUE(IsTestableArchiveName("x.7Z"));
  EXPECT_FALSE(IsTestableArchiveName("x.exe"));
}

TEST(DownloadRunTurn, FirstBatchTurnPassesOverSlotsThatEndedEarly) {
  DownloadRun run;
  run.NewBatch(3);
  const uint32_t gen = run.generation;
  EXPECT_FALSE(run.MustWait(0));
  EXPECT_TRUE(run.MustWait(1));
  // Slot 2 is stopped while waiting, slot 0 ends before its first refresh.
  run.PassTurn(2, gen);
  EXPECT_EQ(run.turn, 0);
  run.PassTurn(0, gen);
  EXPECT_EQ(run.turn, 1);
  EXPECT_FALSE(run.MustWait(1));
  run.PassTurn(1, gen);  // ... and slot 2 had its turn already
  EXPECT_FALSE(run.stagger);
  // A thread of an older run passes nothing.
  run.NewBatch(2);
  run.PassTurn(0, gen);
  EXPECT_EQ(run.turn, 0);
  EXPECT_TRUE(run.stagger);
}

}  // namespace
}  // namespace velno::test
