// The GRUB2 main-menu template: the head written before the category entries
// of boot/grub/grub.cfg and the tail written after them. It comes from the
// file efi/boot/grub.cod (every line the cipher text of one leading character
// and the template line, enciphered with the template key; a line "[...]"
// parts head from tail) or, without that file, from the built-in lines. The
// font and the picture that the head loads are named as the tools archive
// lays them (efi/boot/, small letters): an image keeps the letter case of its
// names, a FAT drive ignores it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velno {

struct GrubTemplate {
  std::vector<std::string> head;
  std::vector<std::string> tail;
};

// The stand-in for the site address in a template's lines; it stands inside
// single quotes (the greeting's echo text).
inline constexpr const char* kGrubTemplateSite = "@SITE@";

// The template lines with the site address in place of every stand-in,
// written so that it stays one single-quoted text.
std::vector<std::string> FillGrubTemplateSite(std::vector<std::string> lines, const std::string& site);

// The built-in template (71 head lines, 15 tail lines) with the site address
// shown in its greeting.
GrubTemplate BuiltInGrubTemplate(const std::string& site);

// The lines of a grub.cod file's text deciphered with key; nullopt when a line
// does not decipher to text (not hexadecimal, nothing in it, or control
// characters other than tabs, as a wrong key gives).
std::optional<std::vector<std::string>> DecipherGrubTemplate(const std::string& text, const std::string& key);

// Splits template lines at the first marker "[...]" (blanks around it
// ignored); later markers are dropped; without a marker all is head.
GrubTemplate SplitGrubTemplate(const std::vector<std::string>& lines);

}  // namespace velno
