// MD5 and SHA-1 digests of files (lower-case hexadecimal), the digest job
// THash, and the comparison logic of the digest dialog TFormHash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/job.h"
#include "core/job_events.h"

namespace velno {

struct FileDigests {
  std::string md5;   // 32 hexadecimal digits
  std::string sha1;  // 40 hexadecimal digits
};

// Reads the file once and computes both digests. progress(done, total) is
// called now and then with the bytes read so far. nullopt when the file
// cannot be read.
std::optional<FileDigests> ComputeFileDigests(const std::string& path,
                                              const std::function<void(uint64_t, uint64_t)>& progress = {});

// The digest job: reports the first file's name and digests, and with a
// second file its digests and the two verdicts; with the show-result flag it
// raises the result event (file, MD5, SHA-1) on the GUI thread at the end.
class THash final : public Job {
 public:
  using ResultEvent = std::function<void(const std::string& file, const std::string& md5, const std::string& sha1)>;
  static constexpr const char* kName = "THash";
  THash(std::string first, std::string second, bool show_result, JobEvents& events, ResultEvent on_result = {});
  ~THash() override;

  const std::string& Md5() const { return md5_; }
  const std::string& Sha1() const { return sha1_; }

 protected:
  void Body() override;

 private:
  std::optional<FileDigests> Digest(const std::string& file);
  std::string first_, second_;
  bool show_result_;
  WorkerEvents events_;
  ResultEvent on_result_;
  std::string md5_, sha1_;
};

// The verdict line "The md5 is the same" / "The sha1 is different" (guarded,
// with the English fallback).
std::string HashVerdict(bool same, const std::string& which);

// TFormHash's OK button: the message to show for the typed digests ("" when
// both edits are empty: nothing is shown). Typed digests compare without regard to letter case.
std::string HashDialogMessage(const std::string& typed_md5, const std::string& typed_sha1,
                              const std::string& md5, const std::string& sha1);

}  // namespace velno
