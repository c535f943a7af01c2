/*
 * Computes the MD5 and SHA-1 digests of a file in a single read pass, opening it through the link
 * walk and reporting throttled progress. THash builds on this: Digest turns the byte counts into
 * percentages on the main progress bar, and Body reports one or two files and the verdicts
 * comparing them. At the end it hands the first file's digests to the GUI thread.
 * HashDialogMessage compares digests typed into the dialog with computed ones, ignoring letter
 * case.
 */
#include "drives/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/helpers.h"
#include "core/link_walk.h"
#include "core/log.h"
#include "core/messages.h"

namespace velno {

namespace {

// Each byte becomes two lower-case digits, high nibble first, so the result is always 2*n
// characters; the byte 0xA7 gives "a7".
std::string Hex(const unsigned char* d, unsigned n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    s[2 * i] = kDigits[d[i] >> 4];
    s[2 * i + 1] = kDigits[d[i] & 15];
  }
  return s;
}

// Lets unique_ptr free each digest context on every return path, including the early failures
// below.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<FileDigests> ComputeFileDigests(const std::string& path,
                                              const std::function<void(uint64_t, uint64_t)>& progress) {
  // The file is reached by the link rule and read from what the walk opened.
  const LinkWalk walk = WalkPath(path, WalkFor::kFile);
  if (!walk.Found()) return std::nullopt;
  int fd = walk.Open(O_RDONLY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  ::fstat(fd, &st);
  // A size is known only for a regular file; for a device or anything else total stays 0, which
  // Digest shows as 100%.
  const uint64_t total = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // Both contexts are fed the same buffer, so the file is read once for the two digests.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md5(EVP_MD_CTX_new()), sha1(EVP_MD_CTX_new());
  if (!md5 || !sha1 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) {
    ::close(fd);
    return std::nullopt;
  }
  constexpr size_t kBlock = 1 << 20;
  std::vector<unsigned char> buf(kBlock);
  uint64_t done = 0, next_report = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    EVP_DigestUpdate(md5.get(), buf.data(), static_cast<size_t>(got));
    EVP_DigestUpdate(sha1.get(), buf.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
    // Reports are throttled to one per max(total/100, 1 MiB) bytes: a 4 GiB file reports about
    // every 43 MB (about 100 times), while a 10 MB file reports after every 1 MiB block.
    if (progress && done >= next_report) {
      progress(done, total);
      next_report = done + (total / 100 > kBlock ? total / 100 : kBlock);
    }
  }
  ::close(fd);
  // Sized for the largest digest; n comes back as 16 for MD5 and 20 for SHA-1.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  FileDigests out;
  EVP_DigestFinal_ex(md5.get(), d, &n);
  out.md5 = Hex(d, n);
  EVP_DigestFinal_ex(sha1.get(), d, &n);
  out.sha1 = Hex(d, n);
  // A final report with the full byte count, which the throttling above may have skipped.
  if (progress) progress(done, total);
  return out;
}

THash::THash(std::string first, std::string second, bool show_result, JobEvents& events, ResultEvent on_result)
    : first_(std::move(first)),
      second_(std::move(second)),
      show_result_(show_result),
      events_(events),
      on_result_(std::move(on_result)) {}

THash::~THash() { Join(); }

// Resets the bar to a 0..100 scale; last keeps the bar from being sent the same percentage twice.
std::optional<FileDigests> THash::Digest(const std::string& file) {
  events_.ProgressMainMax(100);
  events_.ProgressMain(0);
  int last = -1;
  auto d = ComputeFileDigests(file, [&](uint64_t done, uint64_t total) {
    // With 512 MiB read of 2 GiB this gives 25; a zero total counts as done.
    int pct = total ? static_cast<int>(done * 100 / total) : 100;
    if (pct != last) {
      last = pct;
      events_.ProgressMain(pct);
    }
  });
  if (!d) events_.Report("File not readable: %s", {file});
  return d;
}

std::string HashVerdict(bool same, const std::string& which) {
  return same ? GuardedMsg("rshashcorrect", "%s", "The %s is the same", {which})
              : GuardedMsg("rshashdifferent", "%s", "The %s is different", {which});
}

void THash::Body() {
  if (!first_.empty()) {
    events_.Report("%s", {first_});
    auto d = Digest(first_);
    // An unreadable first file leaves md5_ and sha1_ empty, and they are reported as empty values.
    md5_ = d ? d->md5 : std::string();
    sha1_ = d ? d->sha1 : std::string();
    events_.Report("MD5: %s", {md5_});
    events_.Report("SHA1: %s", {sha1_});
  }
  if (!second_.empty()) {
    events_.Report("");
    events_.Report("%s", {second_});
    auto d = Digest(second_);
    // The second file's digests stay local: only the first file's are kept for Md5() and Sha1().
    std::string md5 = d ? d->md5 : std::string(), sha1 = d ? d->sha1 : std::string();
    events_.Report("MD5: %s", {md5});
    events_.Report("SHA1: %s", {sha1});
    events_.Report("");
    // A file that could not be read is never "the same" as another.
    const bool readable = !md5.empty() && !md5_.empty();
    events_.Report("%s", {HashVerdict(readable && md5 == md5_, "md5")});
    events_.Report("%s", {HashVerdict(readable && sha1 == sha1_, "sha1")});
  }
  events_.ProgressMain(0);  // the bar is free again once the digests are done
  if (show_result_ && on_result_) {
    // The result event carries the first file and its digests only.
    std::string f = first_, m = md5_, s = sha1_;
    events_.OnGui([&] { on_result_(f, m, s); });
  }
}

std::string HashDialogMessage(const std::string& typed_md5, const std::string& typed_sha1,
                              const std::string& md5, const std::string& sha1) {
  // Hexadecimal digits mean the same in either letter case: a digest copied
  // in capitals from a download page is the same digest.
  auto same = [](const std::string& typed, const std::string& computed) {
    return LowerAscii(typed) == LowerAscii(computed);
  };
  std::string msg;
  // Each non-empty typed digest adds one verdict; the MD5 line is followed by "\n\r" even when no
  // SHA-1 line comes after it.
  if (!typed_md5.empty())
    msg += FormatMsg(Msg(same(typed_md5, md5) ? "rshashcorrect" : "rshashdifferent"), {"md5"}) + "\n\r";
  if (!typed_sha1.empty())
    msg += FormatMsg(Msg(same(typed_sha1, sha1) ? "rshashcorrect" : "rshashdifferent"), {"sha1"});
  return msg;
}

}  // namespace velno
