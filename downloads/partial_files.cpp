/*
 * Keeps, for each unfinished download, which item owns the file <folder>/<name>.temp, what that
 * file was on disk (device, inode, birth time, and optionally generation and file-system id), and
 * what the server said of it (length, ETag, Last-Modified). Records are read lazily on the first
 * call from the user store, by default CFG/d_partial.xml, and any record whose temp file is gone
 * is dropped. Each change saves the whole set. A folder holds at most one record per item and one
 * per name, with folders compared by SamePath after trailing slashes are removed.
 */
#include "downloads/partial_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "catalogue/list_files.h"
#include "catalogue/store.h"
#include "catalogue/xml.h"
#include "core/fs_identity.h"
#include "core/held_place.h"
#include "core/helpers.h"
#include "core/log.h"

namespace velno {

namespace {

std::string WithoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A name that stays a file of the folder itself, printable as it stands.
bool PlainName(const std::string& name) {
  // Rejects an empty name, ".", "..", any name with a slash, and any name that EscapeControls
  // would change.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         EscapeControls(name) == name;
}

// "<sec>.<nsec>".
std::string BornText(const PartialIdentity& id) {
  // Nanoseconds are not zero-padded: 5 s and 7 ns give "5.7", which ReadIdentity reads back as 7
  // ns because it reads the part after the dot as a whole number.
  return std::to_string(id.born_sec) + "." + std::to_string(id.born_nsec);
}

PartialIdentity ReadIdentity(const pugi::xml_node& el) {
  PartialIdentity id;
  const std::string born = XmlAttribute(el, "born");
  const size_t dot = born.find('.');
  // Any missing or bad part returns an identity that is not known.
  if (dot == std::string::npos) return id;
  const auto dev = ReadDecimal(XmlAttribute(el, "dev"));
  const auto ino = ReadDecimal(XmlAttribute(el, "ino"));
  const auto sec = ReadDecimal(std::string_view(born).substr(0, dot), 0, INT64_MAX);
  const auto nsec = ReadDecimal(std::string_view(born).substr(dot + 1), 0, 999999999);
  if (!dev || !ino || !sec || !nsec) return id;
  const std::string fsid = XmlAttribute(el, "fsid");
  // fsid is optional, but when present it must be 1 or more; 0 or junk leaves the identity not
  // known.
  if (!fsid.empty()) {
    const auto f = ReadDecimal(fsid, 1, UINT64_MAX);
    if (!f) return id;
    id.has_fsid = true;
    id.fsid = *f;
  }
  id.known = true;
  id.dev = *dev;
  id.ino = *ino;
  id.born_sec = static_cast<int64_t>(*sec);
  id.born_nsec = static_cast<uint32_t>(*nsec);
  // A birth time of 0.0 counts as not given.
  id.has_born = id.born_sec != 0 || id.born_nsec != 0;
  id.stable = XmlAttribute(el, "inodes") != "moving";
  const std::string gen = XmlAttribute(el, "gen");
  if (!gen.empty()) {
    const auto g = ReadDecimal(gen, 0, UINT32_MAX);
    // A bad generation drops everything read so far, not only the generation.
    if (!g) return {};
    id.has_generation = true;
    id.generation = static_cast<uint32_t>(*g);
  }
  return id;
}

PartialSource ReadSource(const pugi::xml_node& el) {
  PartialSource src;
  const std::string total = XmlAttribute(el, "total");
  if (!total.empty()) {
    const auto t = ReadDecimal(total, 0, INT64_MAX);
    // A bad total discards the whole source, etag and modified included.
    if (!t) return {};
    src.total = static_cast<int64_t>(*t);
    src.known = true;
  }
  src.etag = KeptValidator(XmlAttribute(el, "etag"));
  src.modified = KeptValidator(XmlAttribute(el, "modified"));
  // The source counts as known when any of its three parts is.
  src.known = src.known || !src.etag.empty() || !src.modified.empty();
  return src;
}

}  // namespace

std::string KeptValidator(const std::string& value) {
  // Values longer than 512 characters or with any byte outside printable ASCII are dropped; bytes
  // 0x80 and up fail either way, being negative where char is signed and 0x7f or more where it is
  // unsigned.
  if (value.size() > 512) return "";
  for (char c : value)
    if (c < 0x20 || c >= 0x7f) return "";
  return value;
}

std::ostream& operator<<(std::ostream& out, const PartialSource& source) {
  // Text for logs, e.g. {length 1000, ETag none, Last-Modified none}.
  if (!source.known) return out << "{nothing known of the file at the server}";
  out << "{length " << (source.total >= 0 ? std::to_string(source.total) : std::string("not given"));
  out << ", ETag " << (source.etag.empty() ? std::string("none") : source.etag);
  out << ", Last-Modified " << (source.modified.empty() ? std::string("none") : source.modified);
  return out << "}";
}

PartialFiles::PartialFiles(std::string path) : path_(std::move(path)) {}

bool PartialFiles::TempPresent(const std::string& folder, const std::string& name) {
  struct stat st;
  // lstat is used, so a symbolic link named .temp counts as present even if it points nowhere.
  return ::lstat((WithoutSlash(folder) + "/" + name + ".temp").c_str(), &st) == 0;
}

void PartialFiles::Load() {
  if (loaded_) return;
  // Set before reading, so an unreadable store is not read again and the object then starts empty.
  loaded_ = true;
  if (path_.empty()) path_ = CfgPath("d_partial.xml");
  pugi::xml_document doc;
  if (ReadUserDocument(path_, doc, KeyChoice::DataKey) != StoreRead::Loaded) return;
  for (pugi::xml_node el : XmlRoot(doc).children("partial")) {
    Record r{XmlAttribute(el, "ID"), WithoutSlash(XmlAttribute(el, "folder")), XmlAttribute(el, "file"),
             ReadIdentity(el), ReadSource(el)};
    // Records without an id or folder, with a name that is not plain, or whose temp file is gone
    // are dropped, and the next Save leaves them out.
    if (r.id.empty() || r.folder.empty() || !PlainName(r.name) || !TempPresent(r.folder, r.name)) continue;
    // A later record of the same file, or of the same item in the same folder, wins.
    std::erase_if(records_, [&](const Record& o) {
      return SamePath(o.folder, r.folder) && (o.name == r.name || o.id == r.id);
    });
    records_.push_back(std::move(r));
  }
}

void PartialFiles::Save() const {
  // No records means no file: a file that is already missing is fine, and any other delete error
  // throws.
  if (records_.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "cannot delete " + path_);
    return;
  }
  pugi::xml_document doc;
  XmlNewDocument(doc, "partials");
  pugi::xml_node root = XmlRoot(doc);
  for (const Record& r : records_) {
    pugi::xml_node el = root.append_child("partial");
    XmlSetAttribute(el, "ID", r.id);
    XmlSetAttribute(el, "folder", r.folder);
    XmlSetAttribute(el, "file", r.name);
    // Identity and source attributes are written only when known, matching what ReadIdentity and
    // ReadSource accept on reading.
    if (r.file.known) {
      XmlSetAttribute(el, "dev", std::to_string(r.file.dev));
      XmlSetAttribute(el, "ino", std::to_string(r.file.ino));
      XmlSetAttribute(el, "born", BornText(r.file));
      if (r.file.has_generation) XmlSetAttribute(el, "gen", std::to_string(r.file.generation));
      if (r.file.has_fsid) XmlSetAttribute(el, "fsid", std::to_string(r.file.fsid));
      if (!r.file.stable) XmlSetAttribute(el, "inodes", "moving");
    }
    if (r.source.known) {
      if (r.source.total >= 0) XmlSetAttribute(el, "total", std::to_string(r.source.total));
      if (!r.source.etag.empty()) XmlSetAttribute(el, "etag", r.source.etag);
      if (!r.source.modified.empty()) XmlSetAttribute(el, "modified", r.source.modified);
    }
  }
  WriteStore(path_, doc);
}

std::string PartialFiles::Owner(const std::string& folder, const std::string& name) {
  Load();
  for (const Record& r : records_)
    if (r.name == name && SamePath(r.folder, WithoutSlash(folder))) return r.id;
  return "";
}

std::string PartialFiles::NameOf(const std::string& id, const std::string& folder) {
  Load();
  for (const Record& r : records_)
    if (r.id == id && SamePath(r.folder, WithoutSlash(folder))) return r.name;
  return "";
}

void PartialFiles::Set(const std::string& id, const std::string& folder, const std::string& name,
                       const PartialIdentity& file) {
  Load();
  const std::string f = WithoutSlash(folder);
  // Invalid input is ignored without an error.
  if (id.empty() || f.empty() || !PlainName(name)) return;
  const auto same = [&](const Record& r) {
    return r.id == id && r.name == name && SamePath(r.folder, f) && r.file == file;
  };
  // An identical record needs no save.
  if (std::any_of(records_.begin(), records_.end(), same)) return;
  // What the server said of the file stays with the same file (one whose
  // disk was mounted again has another device number).
  PartialSource source;
  // The source is taken from a record with the same id, name and folder whose identity Matches, a
  // looser test than ==; otherwise it stays empty.
  for (const Record& r : records_)
    if (r.id == id && r.name == name && SamePath(r.folder, f) && r.file.Matches(file)) source = r.source;
  // Any record of this folder that shares the id or the name is replaced.
  std::erase_if(records_, [&](const Record& r) { return SamePath(r.folder, f) && (r.id == id || r.name == name); });
  records_.push_back(Record{id, f, name, file, source});
  Save();
}

PartialSource PartialFiles::SourceOf(const std::string& id, const std::string& folder, const std::string& name) {
  Load();
  for (const Record& r : records_)
    if (r.id == id && r.name == name && SamePath(r.folder, WithoutSlash(folder))) return r.source;
  return {};
}

void PartialFiles::SetSource(const std::string& id, const std::string& folder, const std::string& name,
                             const PartialSource& source) {
  Load();
  // Validators are cleaned as they are on reading, so a saved record reads back the same.
  PartialSource kept = source;
  kept.etag = KeptValidator(kept.etag);
  kept.modified = KeptValidator(kept.modified);
  // Only an existing record is updated, so with none the source is dropped; an unchanged source
  // saves nothing.
  for (Record& r : records_)
    if (r.id == id && r.name == name && SamePath(r.folder, WithoutSlash(folder))) {
      if (r.source == kept) return;
      r.source = kept;
      Save();
      return;
    }
}

PartialIdentity PartialFiles::IdentityOf(const std::string& id, const std::string& folder, const std::string& name) {
  Load();
  for (const Record& r : records_)
    if (r.id == id && r.name == name && SamePath(r.folder, WithoutSlash(folder))) return r.file;
  return {};
}

void PartialFiles::DropIfGone(const std::string& id, const std::string& folder) {
  Load();
  const std::string f = WithoutSlash(folder);
  const HeldFolder held = HeldFolder::Walk(f);
  const size_t dropped = std::erase_if(records_, [&](const Record& r) {
    if (r.id != id || !SamePath(r.folder, f)) return false;
    struct stat st;
    // A record goes when the folder cannot be held or its temp file cannot be stat'ed there.
    if (!held || !held.Stat(r.name + ".temp", &st)) return true;
    // A record also goes when its known identity no longer matches the file now at that name; a
    // record of unknown identity whose file exists stays.
    return r.file.known && !r.file.Matches(PartialIdentity::At(held.Fd(), r.name + ".temp"));
  });
  // The store is saved only when a record was dropped.
  if (dropped > 0) Save();
}

void PartialFiles::Drop(const std::string& id, const std::string& folder) {
  Load();
  const std::string f = WithoutSlash(folder);
  // Drops every record of the item in that folder, whatever its file.
  const size_t dropped = std::erase_if(records_, [&](const Record& r) { return r.id == id && SamePath(r.folder, f); });
  if (dropped > 0) Save();
}

}  // namespace velno
