// Small helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velno {

// The text as one printable line: line breaks, tabs and other control bytes
// become "\n", "\r", "\t" or "\xHH"; the C1 controls (U+0080 to U+009F) and
// the line and paragraph separators (U+2028, U+2029) become "\uXXXX", and a
// byte 0x80 to 0x9F outside well-formed UTF-8 "\xHH". So a text from outside
// can never start a further line of a log.
std::string EscapeControls(std::string_view text);
// Lower-cases the letters A to Z only.
std::string LowerAscii(std::string_view s);
bool ContainsNoCase(std::string_view haystack, std::string_view needle);
// Removes bytes of value 0x20 or less at both ends.
std::string Trim(std::string_view s);
// A text written with hard line breaks inside its sentences, as paragraphs
// that a window wraps itself: the lines of one paragraph join with one blank,
// a blank line stays the break between paragraphs, and a line that starts a
// list item ("- " or "* ") keeps its own line. "\r" is dropped.
std::string JoinParagraphLines(std::string_view text);
// Splits at sep, dropping empty pieces and blanks at the start of each piece.
std::vector<std::string> SplitList(std::string_view text, char sep);
// The name under which an Extra image copied whole lies in a drive or image
// tree (Extra/, _ISO_/), which its menu lines and its removal record use: the
// boot loaders cut a path at blanks (syslinux's INITRD and APPEND lines, the
// legacy loader's command line) and at commas (lists of initrds), so every
// byte other than a letter, a digit, ".", "-", "_", "+" or "~" becomes "_".
// A name made of those bytes only stays as it is. A name that lost bytes
// that way gets "-" and eight hexadecimal digits drawn from its whole
// original name before its extension ("a b.iso" becomes "a_b-<digits>.iso"),
// so that two names which differ only in such bytes ("a b.iso" and
// "a_b.iso", "\xc3\xa9.iso" and "\xc3\xa8.iso") never lie in one file; the
// digits depend on nothing but the name, so every build, the menus and the
// removal record agree on them.
std::string ExtraImageTargetName(std::string_view file_name);
// A menu line of an Extra item copied whole with "name_iso" (any case) made
// the name its copy has (target_name, from ExtraImageTargetName). The copy
// lies in Extra/: a path "/name_iso" that starts a word of the line (the
// "EFI File" mode's "chainloader /name_iso") names it there, as
// "/Extra/name_iso" does.
std::string ResolveExtraImageName(std::string_view text, std::string_view target_name);

// True when every 9-character piece of the text reads as a whole number
// (a text of decimal digits of any length is numeric; an empty text is not).
bool IsNumeric(std::string_view text);
// The 32-bit number the text denotes (leading blanks, optional sign, decimal
// digits, or "$" and hexadecimal digits); -1 when it is no number.
int32_t ParseIntOrMinusOne(std::string_view text);
// Reads a whole number that comes from outside (a file, a catalogue, a
// listing, a tool's output): blanks at both ends are allowed, the rest must be
// decimal digits only (no sign, no "$" or "0x", no blank inside), and the value
// must lie in [min_value, max_value]. Anything else gives nothing; it never
// throws. Every such number is read through here.
std::optional<uint64_t> ReadDecimal(std::string_view text, uint64_t min_value = 0,
                                    uint64_t max_value = UINT64_MAX);
// "YYYY-MM-DD" or "YYYYMMDD" as "DD/MM/YY"; anything else gives "".
std::string ConvertDateText(std::string_view text);
// The count divided by 1024 while it is 1024 or more (up to Tb), with two
// decimals and " b", " Kb", " Mb", " Gb" or " Tb".
std::string FormatByteSize(double bytes);
// Reads a decimal number whatever the locale: digits with "." or "," as the
// decimal separator (tools and older files may have written either), an
// optional sign. False when the whole text is not such a number.
bool ParseDecimal(std::string_view text, double& value);

// The busy indicator of the status timer: a growing row of arrows and a spinner.
std::string BusyIndicatorText();
void ResetBusyIndicator();

// Appends folder + name of every plain, non-hidden file of the folder that
// matches the mask (shell pattern, "*" for all), in directory order; with
// recursive set, then does the same in each non-hidden sub-folder.
void ListFilesRecursive(std::vector<std::string>& list, std::string folder, const std::string& mask,
                        bool recursive);

// Whether an entry of any kind is at path; a link counts as itself, whether or
// not what it names exists.
bool PathPresent(const std::string& path);
// Whether a folder itself, not a link to one, is at path.
bool IsRealFolder(const std::string& path);

// True while some process holds the file open (lsof names it).
bool IsFileInUse(const std::string& path);
// Waits while IsFileInUse reports the file busy, pausing pause_ms after each
// check, at most max_tries checks (0: no bound). Returns true when it is free.
bool WaitFileFree(const std::string& path, int pause_ms, int max_tries);
// Tests the archive with the program folder's 7z ("Everything is Ok").
bool TestArchive(const std::string& archive);

// Sleeps the calling thread.
void SleepMs(int ms);

}  // namespace velno
