/*
 * Checks a downloaded package and unpacks it into a staging folder only after all checks on the
 * archive listing pass. CheckAndStagePackage lists the zip's members through 7z and refuses
 * unsafe, linked, special, repeated or oversized members. It then tests the archive, verifies an
 * Ed25519 signature over the manifest, parses the manifest's SHA-256 digests and a sequence number
 * that must exceed last_applied, and matches the manifest to the members in both directions. After
 * extraction, the staged tree is walked without following links, each file's digest is compared,
 * and catalogue files must decipher with data_key and parse as XML. Every refusal returns a
 * PackageCheck carrying only an escaped reason.
 */
#include "downloads/archive_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "catalogue/xml.h"
#include "core/archive7z.h"
#include "core/cipherfile.h"
#include "core/globals.h"
#include "core/helpers.h"
#include "core/process.h"

namespace velno {

namespace fs = std::filesystem;

namespace {

// Both names are compared with member paths exactly, so these files must sit at the package's top
// level, spelled in exactly this case.
constexpr const char* kManifest = "MANIFEST.sha256";
constexpr const char* kSignature = "MANIFEST.sig";

// Accepts hex digits of either case; ParseManifest stores the digest in lower case.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The reason names members of the package as they stand: escaped here, it
// is one printable line for the log and the report alike.
PackageCheck Refuse(const std::string& reason) {
  PackageCheck c;
  c.reason = EscapeControls(reason);
  return c;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Walks the staging tree without following links; fills the relative paths
// of plain files, and fails on anything that is neither file nor folder.
bool WalkStaging(const std::string& root, const std::string& rel, std::vector<std::string>& files,
                 std::string& why) {
  // An empty rel stands for the staging root itself; children are named relative to it, e.g.
  // "a/b.txt".
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  std::error_code ec;
  // Iteration errors set ec and end the loop; they are reported after it instead of being thrown.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat examines a link itself rather than its target, so a link falls to the refusal branch
    // instead of being followed.
    if (::lstat(it->path().c_str(), &st) != 0) {
      why = "cannot read extracted member " + child;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!WalkStaging(root, child, files, why)) return false;
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(child);
    } else {
      why = "member is no plain file: " + child;
      return false;
    }
  }
  if (ec) {
    why = "cannot list extracted folder " + (rel.empty() ? std::string(".") : rel);
    return false;
  }
  return true;
}

// Reads one top-level member through 7z's standard output, at most max
// bytes; false when it is longer, cannot be read or 7z fails.
bool ReadMemberBounded(const std::string& package, const std::string& member, size_t max, std::string& out) {
  out.clear();
  ProcessOptions opts;
  opts.workdir = ProgramFolder;
  try {
    // -so streams the member to standard output, -r- limits the match to the top-level member of
    // that name, and "--" keeps the package and member names from being read as switches.
    Process p = Process::Start(ProgramPath("7z"), {"e", "-so", "-y", "-r-", "--", package, member}, opts);
    while (auto chunk = p.ReadChunk(std::chrono::milliseconds(1000))) {
      out += *chunk;
      // Up to max bytes are accepted; one byte more kills 7z, waits for it and clears out, so no
      // partial text is returned.
      if (out.size() > max) {
        p.Kill();
        p.Wait();
        out.clear();
        return false;
      }
    }
    // A read within the bound still fails when 7z exits with a non-zero status.
    return p.Wait() == 0;
  } catch (const ProcessError&) {
    return false;
  }
}

// True when a part of the member path names the update key (any case).
bool NamesUpdateKey(const std::string& path) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // Each slash-separated part is lowered and compared whole, so a part that only contains the
    // key name does not match.
    if (LowerAscii(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)) ==
        kUpdateKeyName)
      return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

bool IsCatalogueName(const std::string& rel) {
  const std::string name = BaseName(rel);
  // A name needs more than 8 characters, the case-sensitive prefix "ZAM_" and an ".xml" ending in
  // any case; "ZAM_.xml" alone has 8 and does not count.
  return name.size() > 8 && name.rfind("ZAM_", 0) == 0 && LowerAscii(name.substr(name.size() - 4)) == ".xml";
}

}  // namespace

bool IsSafeMemberPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // "a//b" fails on its empty part, and "a/../b" fails on "..".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

bool ParseManifest(const std::string& text, Manifest& manifest, std::string* why, uint64_t* sequence) {
  manifest.clear();
  uint64_t seq = 0;
  if (sequence) *sequence = 0;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // Each failure clears the map and names the line, counted from 1, so a caller never sees half a
  // manifest.
  auto fail = [&](const std::string& w) {
    if (why) *why = "manifest line " + std::to_string(n) + ": " + w;
    manifest.clear();
    return false;
  };
  constexpr std::string_view kSequence = "# sequence ";
  while (std::getline(in, line)) {
    ++n;
    // CRLF line endings are accepted by dropping the carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.rfind(kSequence, 0) == 0) {
      // seq stays 0 until a sequence line is read, so a second sequence line fails.
      if (seq != 0) return fail("repeated sequence number");
      auto value = ReadDecimal(std::string_view(line).substr(kSequence.size()), 1);
      if (!value) return fail("malformed sequence number");
      seq = *value;
      continue;
    }
    // A digest line is 64 hex digits, a blank, then a blank or "*", then the path from column 66;
    // 67 characters, with a one-character path, is the shortest accepted line.
    if (line.size() < 67 || !IsHex64(std::string_view(line).substr(0, 64)) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*'))
      return fail("malformed");
    std::string path = line.substr(66);
    if (!IsSafeMemberPath(path)) return fail("unsafe path");
    // Lowering the digest lets it compare with FileSha256's lowercase hex.
    if (!manifest.emplace(path, LowerAscii(line.substr(0, 64))).second) return fail("repeated path");
  }
  if (sequence) *sequence = seq;
  return true;
}

bool VerifyEd25519(const std::string& public_key_pem, const std::string& message, const std::string& signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(),
                                                                static_cast<int>(public_key_pem.size())),
                                                &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // A key of any other type is refused even when it parses, so signatures are checked only as
  // Ed25519.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 verifies the whole message in one call, so no digest algorithm is given and
  // EVP_DigestVerify takes the manifest at once.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string FileSha256(const std::string& path) {
  // O_NOFOLLOW makes a link at the final component fail to open, and the empty result then matches
  // no manifest digest.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> buf(1 << 16);
  while (ok) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) ok = false;
    if (got <= 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  // A read error also yields an empty string, which never equals a 64-digit digest.
  if (!ok) return {};
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), d, &n);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[d[i] >> 4];
    hex += kHex[d[i] & 15];
  }
  return hex;
}

bool LooksLikeArchive(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  in.read(head, sizeof head);
  // Only the bytes actually read are compared, so an empty or short file matches none of the
  // longer signatures.
  const std::string_view h(head, static_cast<size_t>(in.gcount()));
  auto starts = [&](std::string_view magic) { return h.substr(0, magic.size()) == magic; };
  return starts("PK\x03\x04") || starts("PK\x05\x06") || starts("PK\x07\x08") ||
         starts(std::string_view("7z\xBC\xAF\x27\x1C", 6)) || starts("\x1F\x8B") || starts("BZh") ||
         starts(std::string_view("\xFD" "7zXZ", 5)) || starts("Rar!");
}

PackageCheck CheckAndStagePackage(const std::string& package, const std::string& staging,
                                  const std::string& public_key_pem, const std::string& data_key,
                                  uint64_t last_applied) {
  // 1. The listing: plain files and folders with safe relative paths, within
  // the bounds, before anything is unpacked (the archive test included).
  ArchiveListing listing;
  if (!ListArchiveMembers(package, listing))
    return Refuse(TestArchive(package) ? "the package cannot be listed" : "the package fails the archive test");
  if (LowerAscii(listing.type) != "zip") return Refuse("the package is no zip archive (" + listing.type + ")");
  std::set<std::string> member_files;
  bool has_manifest = false, has_signature = false;
  long long unpacked = 0;
  for (const ArchiveMember& m : listing.members) {
    std::string path = m.path;
    // A folder entry may end in "/"; that slash is dropped so the path rule can apply to it.
    if (!path.empty() && path.back() == '/' && m.folder) path.pop_back();
    if (!IsSafeMemberPath(path)) return Refuse("unsafe member path: " + m.path);
    if (m.link) return Refuse("link member: " + m.path);
    if (m.special) return Refuse("special member: " + m.path);
    // Folders are checked as well, so a folder bearing the key's name is refused.
    if (NamesUpdateKey(path))
      return Refuse("the package carries an update key (" + m.path + "); a new key comes only with a new build");
    if (m.folder) continue;
    if (!member_files.insert(path).second) return Refuse("repeated member: " + m.path);
    // A negative size is read as an unknown size, which would defeat the unpacked-size bound
    // below.
    if (m.size < 0) return Refuse("the listing gives no size for " + m.path);
    if (path == kManifest) {
      has_manifest = true;
      if (m.size > kManifestMaxBytes) return Refuse("the manifest is too large (" + std::to_string(m.size) + " bytes)");
    }
    if (path == kSignature) {
      has_signature = true;
      if (m.size != kSignatureBytes) return Refuse("the signature is not " + std::to_string(kSignatureBytes) + " bytes");
    }
    // The running total includes the manifest and signature, and it bounds the unpacked size
    // before anything is extracted.
    unpacked += m.size;
    if (unpacked > kPackageMaxUnpackedBytes)
      return Refuse("the package unpacks to more than " + FormatByteSize(static_cast<double>(kPackageMaxUnpackedBytes)));
  }
  if (!has_manifest || !has_signature) return Refuse("the package is not signed");

  // 2. The archive test.
  if (!TestArchive(package)) return Refuse("the package fails the archive test");

  // 3. The signature over the manifest, both read with their bounds.
  std::string manifest_text, signature;
  if (!ReadMemberBounded(package, kManifest, static_cast<size_t>(kManifestMaxBytes), manifest_text) ||
      !ReadMemberBounded(package, kSignature, static_cast<size_t>(kSignatureBytes), signature))
    return Refuse("the manifest or the signature cannot be read");
  // The signature covers the manifest bytes exactly as read, before parsing, so carriage returns
  // and blank lines are part of the signed text.
  if (!VerifyEd25519(public_key_pem, manifest_text, signature)) return Refuse("bad signature");

  PackageCheck check;
  std::string why;
  if (!ParseManifest(manifest_text, check.manifest, &why, &check.sequence)) return Refuse(why);
  // A manifest with no sequence line gives 0 and is refused; a sequence of 7 after last_applied 7
  // is refused as not newer.
  if (check.sequence == 0) return Refuse("the package carries no sequence number");
  if (check.sequence <= last_applied)
    return Refuse("the package is not newer than the last update applied (sequence " +
                  std::to_string(check.sequence) + ", last applied " + std::to_string(last_applied) + ")");
  // These two loops together make the listed files and the manifest paths the same set, leaving
  // out the manifest and signature themselves.
  for (const std::string& f : member_files) {
    if (f == kManifest || f == kSignature) continue;
    if (!check.manifest.count(f)) return Refuse("member not in the manifest: " + f);
  }
  for (const auto& [path, digest] : check.manifest) {
    if (!member_files.count(path)) return Refuse("manifest names a missing member: " + path);
  }

  // 4. Extraction into the staging folder, then everything checked on disk.
  {
    ProcessOptions opts;
    opts.workdir = ProgramFolder;
    opts.out = Stream::Discard;
    ProcessResult r;
    try {
      // Extraction starts only after every check on the listing has passed; 7z's output is
      // discarded.
      r = RunProcess(ProgramPath("7z"), {"x", package, "-y", "-o" + staging}, opts);
    } catch (const ProcessError&) {
      return Refuse("7z cannot be started");
    }
    if (r.exit_code != 0) return Refuse("extraction failed (7z status " + std::to_string(r.exit_code) + ")");
  }
  std::vector<std::string> files;
  // From here the tree on disk is checked rather than the listing, so a file that appears only
  // after extraction is refused.
  if (!WalkStaging(staging, "", files, why)) return Refuse(why);
  std::set<std::string> seen;
  for (const std::string& rel : files) {
    if (rel == kManifest || rel == kSignature) continue;
    auto it = check.manifest.find(rel);
    if (it == check.manifest.end()) return Refuse("extracted file not in the manifest: " + rel);
    // A file that cannot be opened or read hashes to an empty string and is refused as a mismatch.
    if (FileSha256(staging + "/" + rel) != it->second) return Refuse("digest mismatch: " + rel);
    seen.insert(rel);
  }
  // seen holds the distinct manifest paths found on disk, so a smaller count means a listed file
  // never arrived.
  if (seen.size() != check.manifest.size()) return Refuse("a listed file was not extracted");

  // 5. Catalogue files must be readable by this program.
  for (const std::string& rel : files) {
    if (!IsCatalogueName(rel)) continue;
    std::string text;
    try {
      // Any exception while deciphering becomes an empty text, which refuses the package just as a
      // parse failure does.
      text = ReadCipheredFileWithKey(staging + "/" + rel, data_key);
    } catch (const std::exception&) {
      text.clear();
    }
    pugi::xml_document doc;
    if (text.empty() || !XmlTryParse(doc, text) || !XmlRoot(doc)) return Refuse("catalogue does not decipher: " + rel);
  }
  // ok is set only here, after every check has passed and the staging folder is filled.
  check.ok = true;
  return check;
}

}  // namespace velno
