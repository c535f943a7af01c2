// Enciphered data files: every line of a plain XML text is stored as one line
// of cipher text (EncipherText, core/cipher.h), ended by LF; the readers also
// take CR LF. An empty stored line stands for an empty plain line and is
// skipped. The first non-empty stored line must decipher to the XML
// declaration (kXmlDeclaration); the readers drop every line before it and
// join the deciphered lines without separators, so the XML reader sees the
// declaration immediately followed by the first element.
//
// A stored line that is not hexadecimal text counts as a line that does not
// decipher: before the declaration it is skipped like any other such line;
// after it, the whole file counts as unreadable and the reader returns an
// empty text, the road of a file enciphered with an unknown key.
//
// Errors opening, reading or writing a file throw std::system_error; a file
// that cannot be read throws its FileError (core/file_error.h), which names it.
#pragma once

#include <string>
#include <string_view>

namespace velno {

// The largest data file the readers take (catalogues, lists, stores); only
// regular files are read at all.
inline constexpr long long kMaxDataFileSize = 256LL * 1024 * 1024;

// The declaration that the first stored line of every data file deciphers to.
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Sets ActiveFileKey to DataKey and tells whether `line` deciphers to the XML
// declaration under it. A data key shorter than 12 characters fails ("KS fail"
// in the critical log).
bool ProbeCipherKey(std::string_view line);

// Reads a data file with the data key (chosen by ProbeCipherKey on the first
// line that passes it). Writes "File <path> not decripted UM" to the daily log
// for every line read before the first deciphered text. Empty when no line
// passes the probe: the caller treats that as a file with an unknown key.
std::string ReadCipheredFile(const std::string& path);

// Reads a data file with the given key, from the line that deciphers to the
// XML declaration on; empty when there is none. Logs nothing.
std::string ReadCipheredFileWithKey(const std::string& path, std::string_view key);

// Store `text` (LF or CR LF end a line; a last line without a line end counts,
// an empty tail does not) one enciphered line per line, with ActiveFileKey or
// with the given key. When the file's folder is missing, that one folder is
// created (its parent must exist). The file is replaced atomically: the new
// content goes to a temporary file in the same folder, is flushed to disk and
// renamed over the old file, which keeps its permission bits.
void WriteCipheredFile(const std::string& path, std::string_view text);
void WriteCipheredFileWithKey(const std::string& path, std::string_view text, std::string_view key);
// What those store for `text`: each line enciphered with `key`, ended by LF.
std::string EncipheredLines(std::string_view text, std::string_view key);

}  // namespace velno
