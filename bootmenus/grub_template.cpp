#include "bootmenus/grub_template.h"

#include "bootmenus/grub_text.h"
#include "core/cipher.h"
#include "core/helpers.h"

namespace velno {

namespace {

// The site address inside a single-quoted echo text: an apostrophe closes the
// quote, so it is written '\'' (close, escaped apostrophe, reopen).
std::string SingleQuoted(const std::string& text) {
  // Each character is copied except in two cases. An apostrophe becomes the four characters '\''
  // and a byte below 0x20 becomes a blank, so the text can neither end the quoted echo early nor
  // break its line. Example: Tom's site gives Tom'\''s site. DEL (0x7f) and bytes above it pass
  // unchanged.
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> FillGrubTemplateSite(std::vector<std::string> lines, const std::string& site) {
  const std::string quoted = SingleQuoted(site);
  for (auto& line : lines) line = ReplaceAll(line, kGrubTemplateSite, quoted);
  return lines;
}

GrubTemplate BuiltInGrubTemplate(const std::string& site) {
  GrubTemplate t;
  // The head switches to the graphical terminal only when the font loads and picks its colours by
  // whether the background image loads. After the greeting it adds EFI shell entries: both 32 and
  // 64 bit when $grub_platform is empty, otherwise the one that $grub_cpu selects. The apostrophe
  // of doesn't is written '\\'' here so that GRUB receives '\'' inside its single-quoted echo.
  t.head = {
      "set default=\"0\"",
      "set timeout=\"30\"",
      "set hidden_timeout_quiet=false",
      "set default_settings=\"edd=off load_ramdisk=1 prompt_ramdisk=0 rw vga=normal loglevel=9 max_loop=256 "
      "vmalloc=384MiB\"",
      "",
      "if loadfont /efi/boot/unicode.pf2; then",
      "  set gfxmode=auto",
      "  insmod efi_gop",
      "  insmod efi_uga",
      "  insmod gfxterm",
      "  insmod png",
      "  terminal_output gfxterm",
      "fi",
      "",
      "  set menu_color_normal=white/black",
      "  set menu_color_highlight=black/light-gray",
      "",
      "if background_image /efi/boot/VELNO.png; then",
      "  set font=/boot/grub/fonts/unicode.pf2",
      "  set color_normal=white/black",
      "  set color_highlight=black/white",
      "else",
      "  set color_normal=cyan/blue",
      "  set color_highlight=white/blue",
      "fi",
      "",
      "",
      "echo    ' Boot menu built with VELNO ...'",
      "echo    ' " + SingleQuoted(site) + " ...'",
      "echo    ' ... if boot doesn'\\''t work, make sure UEFI Secure Boot has been disabled ...'",
      "sleep 2",
      "echo    ' Loading Grub Platform ...'  ",
      "sleep 1",
      "",
      "if [ \"$grub_platform\" = \"\" ]; then",
      "\techo \" .. unknown GRUB platform ..\"",
      "\tsleep 1",
      "\tmenuentry \"  Shell EFI 32\" {",
      "    echo \" .. starting EFI shell 32 bit\"",
      "    terminal_output console",
      "    chainloader /shellia32.efi",
      "\tsleep 1",
      "\t}",
      "\tmenuentry \"  Shell EFI 64\" {",
      "\techo \" .. starting EFI shell 64 bit\"",
      "\tterminal_output console",
      "\tchainloader /shellx64.efi",
      "\tsleep 1",
      "\t}",
      "else",
      "\tif [ \"$grub_platform\" = \"pc\" ]; then",
      "\t\techo \" PC GRUB platform found\"",
      "\t\tsleep 1",
      "\telse",
      "\t\techo \" EFI GRUB platform found\"",
      "\t\tsleep 1",
      "\tfi",
      "# if cpuid -l; then",
      "  if [ \"${grub_cpu}\" == \"x86_64\" ]; then",
      "\t\tmenuentry \"  Shell EFI 64\" {",
      "\t\techo \" .. starting EFI shell 64 bit\"",
      "\t\tterminal_output console",
      "\t\tchainloader /shellx64.efi",
      "\t\tsleep 1",
      "\t\t}",
      "\telse",
      "\t\tmenuentry \"  Shell EFI 32\" {",
      "\t\techo \" .. starting EFI shell 32 bit\"",
      "\t\tterminal_output console",
      "\t\tchainloader /shellia32.efi",
      "\t\tsleep 1",
      "\t\t}",
      "\tfi",
      "fi",
      "",
  };
  // On EFI the disk entry takes the disk part of $root (hd0 for hd0,gpt2) and skips that disk. It
  // then searches hd0 to hd7, partitions 1 to 8, for the loader that suits $grub_cpu and
  // chainloads the first hit. When none is found, exit hands control back to the firmware. On
  // other platforms it chainloads the first sector of (hd0,1).
  t.tail = {
      "menuentry \"  System shutdown\" {",
      "    echo \"System shutting down...\"",
      "    halt",
      "}",
      "",
      "menuentry \"  System restart\" {",
      "    echo \"System rebooting...\"",
      "    reboot",
      "}",
      "",
      "menuentry \"  Boot from first hard disk\" {",
      "    echo \"Booting from first hard disk...\"",
      "    if [ \"$grub_platform\" = \"efi\" ]; then",
      "        # The standard EFI loader of the first disk that is not this drive;",
      "        # when no disk holds one, back to the firmware.",
      "        set efi_loader=/EFI/BOOT/BOOTX64.EFI",
      "        if [ \"${grub_cpu}\" != \"x86_64\" ]; then",
      "            set efi_loader=/EFI/BOOT/BOOTIA32.EFI",
      "        fi",
      "        regexp --set=1:this_disk '^([^,]+)' \"$root\"",
      "        for disk in hd0 hd1 hd2 hd3 hd4 hd5 hd6 hd7; do",
      "            if [ \"$disk\" != \"$this_disk\" ]; then",
      "                for part in 1 2 3 4 5 6 7 8; do",
      "                    if [ -f \"($disk,$part)$efi_loader\" ]; then",
      "                        echo \"Starting ($disk,$part)$efi_loader ...\"",
      "                        terminal_output console",
      "                        set root=($disk,$part)",
      "                        chainloader $efi_loader",
      "                        boot",
      "                    fi",
      "                done",
      "            fi",
      "        done",
      "        echo \"No other disk holds $efi_loader: back to the firmware...\"",
      "        sleep 3",
      "        exit",
      "    else",
      "        set root=(hd0,1)",
      "        chainloader +1",
      "    fi",
      "}",
  };
  return t;
}

std::optional<std::vector<std::string>> DecipherGrubTemplate(const std::string& text, const std::string& key) {
  std::vector<std::string> lines;
  TextCipher cipher(key);
  std::string plain;
  for (const auto& stored : SplitFileLines(text)) {
    std::string hex = Trim(stored);
    // A stored line that is blank after trimming is kept as an empty template line without being
    // deciphered, so blank lines of the template survive.
    if (hex.empty()) {
      lines.emplace_back();
      continue;
    }
    // One bad line rejects the whole text. A failed TryDecipher, an empty result or any control
    // byte other than tab returns nullopt. Because empty plain text is refused here, the substr(1)
    // below always has a character to drop.
    if (!cipher.TryDecipher(hex, plain) || plain.empty()) return std::nullopt;
    for (char c : plain) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    }
    // The first deciphered character is the leading character that each stored line carries, not
    // template text, so it is dropped.
    lines.push_back(plain.substr(1));
  }
  return lines;
}

GrubTemplate SplitGrubTemplate(const std::vector<std::string>& lines) {
  GrubTemplate t;
  bool in_tail = false;
  for (const auto& line : lines) {
    // Marker lines are never stored, and once in_tail is set it stays set, so every line after the
    // first marker goes to the tail.
    if (Trim(line) == "[...]") {
      in_tail = true;
      continue;
    }
    (in_tail ? t.tail : t.head).push_back(line);
  }
  return t;
}

}  // namespace velno
