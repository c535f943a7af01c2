// How the boot-menu writers cut and clean the texts they take from the
// catalogue, the inventory, CFG/extra.ini and the tools catalogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velno {

// The list split of menu values: the text is cut at every `sep` and at every
// CR or LF; a `sep` between a pair of single quotes or a pair of double
// quotes does not cut (the quotes stay in the part; a quote without its
// closing partner protects nothing); blanks at the start of each part are
// dropped; empty parts are dropped. With "|" it cuts menu values and file
// lists, with ";" the lines of a custom item's APPEND text.
std::vector<std::string> SplitMenuValue(std::string_view text, char sep = '|');

// The split of a normal category entry's value: as SplitMenuValue with "|",
// but apostrophes are ordinary characters (a label such as "Tom's" keeps it)
// and only double quotes protect.
std::vector<std::string> SplitNormalEntry(std::string_view text);

// The lines of a Tools APPEND part. Each "@crlf" (case-sensitive) that has at
// least one character after it ends a line; the character right after each
// marker and the one right before each marker but the first belong to the
// separator (so " @crlf " separates). A text without a marker is one line.
// 'kernel-args @crlf initrd=x' gives 'kernel-args ' and 'initrd=x'.
std::vector<std::string> SplitCrlfTokens(std::string_view text);

// Text that goes into one menu line stays inside it: CR, LF and every other
// control character except tab become a blank.
std::string OneLine(std::string_view text);

// Every occurrence of `what` (compared ignoring the case of A to Z) replaced
// by `with`; an empty `what` changes nothing.
std::string MenuReplaceNoCase(std::string_view text, std::string_view what, std::string_view with);

}  // namespace velno
