// The checks an update package passes before anything of it reaches the
// program folder. A package is a zip whose two top-level members
// MANIFEST.sha256 (sha256sum lines for every other file) and MANIFEST.sig
// (the Ed25519 signature of the manifest) prove where it came from.
//
// The manifest also carries the package's sequence number in a line
// "# sequence <decimal>" (scripts/sign-update writes the signing time,
// YYYYMMDDhhmmss): a package is applied only when its number is larger than
// that of the last package applied, so an older signed package cannot roll
// the program back.
//
// In order: the listing (plain files and folders with relative paths only:
// no "..", no leading "/", no backslash, no links or devices; no update key,
// which only a new build brings; the manifest and the signature small and
// the whole package within its cap, by the sizes the listing declares, which
// also bound what 7z unpacks); the archive test; the manifest and the
// signature read through a pipe with a bound; the signature with the public key; the sequence number; every
// file listed in the manifest and every manifest line a member; extraction
// into a private staging folder; on disk again only plain files and folders,
// each digest equal to the manifest's; every catalogue file (ZAM_*.xml)
// deciphers with the data key and parses. The listing check does not rely
// on 7z's own defusing of such members.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velno {

// A manifest: relative path -> lower-case hexadecimal SHA-256.
using Manifest = std::map<std::string, std::string>;

// Bounds a package must keep by its listing before anything is unpacked.
inline constexpr long long kManifestMaxBytes = 1LL << 20;               // sha256sum lines
inline constexpr long long kSignatureBytes = 64;                        // an Ed25519 signature
inline constexpr long long kPackageMaxUnpackedBytes = 512LL << 20;      // every member together

// The name of the public key that proves packages (in CFG/). No package may
// carry a file of this name.
inline constexpr const char* kUpdateKeyName = "update_key.pem";

// Parses sha256sum lines ("<64 hex>  <path>" or "<64 hex> *<path>") and the
// one optional line "# sequence <decimal>" (1 or more; 0 in *sequence when
// the line is missing). False for a malformed line, a repeated path, an
// unsafe path or a repeated sequence line.
bool ParseManifest(const std::string& text, Manifest& manifest, std::string* why = nullptr,
                   uint64_t* sequence = nullptr);

// True for a member path that stays inside the folder it is extracted to:
// not empty, relative, '/'-separated, no "." or ".." part, no backslash, no
// control character.
bool IsSafeMemberPath(const std::string& path);

// Checks the Ed25519 signature of message with the public key in PEM form.
bool VerifyEd25519(const std::string& public_key_pem, const std::string& message, const std::string& signature);

// Lower-case hexadecimal SHA-256 of a file; "" when it cannot be read.
std::string FileSha256(const std::string& path);

struct PackageCheck {
  bool ok = false;
  std::string reason;     // why the package was refused (for the report and the log)
  Manifest manifest;      // the proven manifest
  uint64_t sequence = 0;  // the proven sequence number
};

// Runs every check and, when they pass, leaves the package's files in
// staging (an existing, empty, private folder). On a refusal staging may hold
// part of the package; the caller removes it. public_key_pem is the text of
// CFG/update_key.pem; data_key opens the catalogue files; last_applied is the
// sequence number of the last package applied (0: none yet).
PackageCheck CheckAndStagePackage(const std::string& package, const std::string& staging,
                                  const std::string& public_key_pem, const std::string& data_key,
                                  uint64_t last_applied);

// True when the file begins like an archive (zip, 7z, gzip, bzip2, xz, rar)
// whatever else it holds.
bool LooksLikeArchive(const std::string& path);

}  // namespace velno
