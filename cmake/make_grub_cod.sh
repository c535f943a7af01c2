#!/usr/bin/env bash
# Builds the GRUB2 main-menu template efi/boot/grub.cod of the tools archive
# from its plain form: each line is stored as the cipher text of "." followed
# by the line (the "." keeps the indentation, since deciphering trims both
# ends), enciphered with the template key.
# Usage: make_grub_cod.sh VELNO_CIPHER KEY PLAIN_TEMPLATE OUT
set -euo pipefail
cipher=$1 key=$2 in=$3 out=$4

rm -f "$out.tmp"
while IFS= read -r line || [ -n "$line" ]; do
  "$cipher" encipher-text "$key" ".$line" >> "$out.tmp"
done < "$in"
mv -f "$out.tmp" "$out"
