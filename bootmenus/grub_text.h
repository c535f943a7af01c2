// How catalogue and image texts go into GRUB2 script files without becoming
// script: titles and echo texts are quoted, configfile paths are quoted unless
// plain, and words taken from an image's syslinux menu keep their meaning as
// arguments but can neither end an entry, start a command nor expand a
// variable. Also the small line helpers shared by the GRUB2 writers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velno {

// The text in double quotes: "\", "\"" and "$" escaped with a backslash, every
// control byte (CR, LF, NUL, tab ...) turned into a blank.
std::string GrubQuote(std::string_view text);
// The inside of GrubQuote (without the surrounding quotes).
std::string GrubEscapeInQuotes(std::string_view text);
// A configfile path: as is when it holds only letters, digits and "_-./+~"
// (and is not empty), else GrubQuote of it.
std::string GrubPath(std::string_view path);
// One argument word: balanced quoted runs stay as they are (with "$" and "\"
// escaped inside double quotes); outside quotes "\", "$", ";", "{", "}", "|",
// "&", "<", ">" and a leading "#" are escaped, so is a quote that opens a run
// it never closes; control characters become blanks.
std::string GrubWord(std::string_view word);

// Words of a menu line: trimmed of blanks and tabs at both ends, split at runs
// of blanks and tabs; a stretch in double or single quotes stays one word with
// its quotes.
std::vector<std::string> MenuWords(std::string_view line);

// Lines of a text file: split at LF, a CR before the LF dropped; no last empty
// line for a text that ends with LF.
std::vector<std::string> SplitFileLines(std::string_view text);

// Every occurrence of `what` (compared ignoring the case of A-Z) replaced by `with`.
std::string ReplaceAllNoCase(std::string_view text, std::string_view what, std::string_view with);
// Every occurrence of `what` (exact) replaced by `with`.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with);
// The first occurrence only, ignoring case.
std::string ReplaceFirstNoCase(std::string_view text, std::string_view what, std::string_view with);

}  // namespace velno
