#!/usr/bin/env bash
# Kestrun in the real UEFI Shell: OVMF under QEMU (TCG) boots a FAT32 image
# that holds two Windows installers (A holds the standard names), the entries
# and state files and the binary. startup.nsh switches to B, tries two
# entries with hostile names, switches back to A and powers off; every run's
# %lasterror% and the files of each step are saved on the image, and mtools
# checks them afterwards.
#
# Usage: qemu_shell_test.sh KESTRUN_EFI KESTRUN_ENCODE WORK_DIR
# Exit 77 (skipped) when qemu-system-x86_64 or OVMF is missing.
set -euo pipefail

efi=$(realpath -m "$1")
encoder=$(realpath -m "$2")
work=$(realpath -m "$3")

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "SKIPPED: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
  exit 77
fi
code="" vars=""
for pair in "OVMF_CODE_4M.fd OVMF_VARS_4M.fd" "OVMF_CODE.fd OVMF_VARS.fd"; do
  set -- $pair
  if [ -f "/usr/share/OVMF/$1" ] && [ -f "/usr/share/OVMF/$2" ]; then
    code=/usr/share/OVMF/$1 vars=/usr/share/OVMF/$2
    break
  fi
done
if [ -z "$code" ]; then
  echo "SKIPPED: OVMF firmware is not installed (Debian package ovmf)"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for tool in mkfs.vfat mmd mcopy mtype mdir timeout; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (packages dosfstools, mtools)"; exit 1; }
done
[ -f "$efi" ] || { echo "FAIL: no UEFI binary at $efi"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cd "$work"
export MTOOLS_SKIP_CHECK=1
img=$PWD/disk.img

truncate -s 64M "$img"
mkfs.vfat -F 32 -n KESTRUN "$img" >/dev/null
put() { # put DRIVE_PATH BYTES
  printf '%s' "$2" > put.bin
  mcopy -o -i "$img" put.bin "::$1"
}
# B's names use every punctuation character that Kestrun accepts in a name.
bcd_b="BCD_B(x64)" src_b="ESD_B~1+2" efi_b="MS-B.x64"
mmd -i "$img" ::/efi ::/efi/boot ::/boot ::/sources "::/$src_b" ::/efi/microsoft "::/efi/$efi_b"
put /boot/BCD "BCD-A"
put "/boot/$bcd_b" "BCD-B"
put /sources/marker.txt "A"
put "/$src_b/marker.txt" "B"
put /efi/microsoft/marker.txt "A"
put "/efi/$efi_b/marker.txt" "B"
state_a=$'BCD:c:\\boot\\BCD_A\r\nSRC:c:\\ESD_A\r\nEFI:c:\\efi\\MS_A\r\n'
state_b="BCD:c:\\boot\\$bcd_b"$'\r\n'"SRC:c:\\$src_b"$'\r\n'"EFI:c:\\efi\\$efi_b"$'\r\n'
put /boot/KESTRUN.COM "$state_a"
{
  printf 'VELNO Kestrun entries\r\n'
  printf '%s\n' \
    'ID:WinA BCD:BCD_A SRC:ESD_A EFI:MS_A' \
    "ID:WinB BCD:$bcd_b SRC:$src_b EFI:$efi_b" \
    'ID:Evil1 BCD:BCD_A SRC:..\sources EFI:MS_A' \
    'ID:Evil2 BCD:x>y SRC:ESD_A EFI:MS_A' | "$encoder" --crlf
} > entries.bin
mcopy -i "$img" entries.bin ::/boot/ZAM_KES_EFI.COM
mcopy -i "$img" "$efi" ::/efi/boot/kestrun.efi

# No \EFI\BOOT\BOOTX64.EFI: OVMF starts its UEFI Shell, which runs startup.nsh.
cat > startup.nsh <<'NSH'
fs0:
\efi\boot\kestrun.efi WinB
echo %lasterror% >a \r_b.txt
cp \efi\boot\error.log \log_b.txt
cp \boot\KESTRUN.COM \state_b.txt
cp \boot\BCD \bcd_b.txt
cp \sources\marker.txt \src_b.txt
cp \efi\microsoft\marker.txt \efi_b.txt
\efi\boot\kestrun.efi Evil1
echo %lasterror% >a \r_e1.txt
cp \efi\boot\error.log \log_e1.txt
\efi\boot\kestrun.efi Evil2
echo %lasterror% >a \r_e2.txt
cp \efi\boot\error.log \log_e2.txt
cp \sources\marker.txt \src_e.txt
\efi\boot\kestrun.efi WinA
echo %lasterror% >a \r_a.txt
echo done >a \done.txt
reset -s
NSH
sed -i 's/$/\r/' startup.nsh
mcopy -i "$img" startup.nsh ::/startup.nsh
cp "$vars" vars.fd

echo "Booting OVMF (TCG); the shell waits 5 s before startup.nsh"
start=$(date +%s)
set +e
timeout 240 "$qemu" -accel tcg -m 256 -display none -no-reboot -net none \
  -drive if=pflash,format=raw,readonly=on,file="$code" \
  -drive if=pflash,format=raw,file=vars.fd \
  -drive format=raw,file="$img" \
  -serial file:serial.txt -monitor none < /dev/null
rc=$?
set -e
echo "QEMU ended with $rc after $(( $(date +%s) - start )) s"
if [ "$rc" -ne 0 ]; then
  fail "QEMU did not power off by itself (exit $rc; 124 = timeout: a command may wait at a prompt)"
  echo "---- last serial output ----"
  tail -c 4000 serial.txt | tr -d '\033' || true
  exit 1
fi

# ---- checks ----------------------------------------------------------------
get() { mtype -i "$img" "::$1" 2>/dev/null; }
expect_file() { # expect_file DRIVE_PATH EXPECTED_BYTES
  get "$1" > got.bin || true
  printf '%s' "$2" > want.bin
  cmp -s got.bin want.bin || fail "$1 holds $(od -c got.bin | head -5 | tr -s ' ') instead of $(od -c want.bin | head -5 | tr -s ' ')"
}
expect_absent() { # expect_absent DRIVE_PATH
  if mdir -i "$img" "::$1" >/dev/null 2>&1; then fail "$1 exists"; fi
}
expect_log() { # expect_log DRIVE_PATH MESSAGE: one line, time stamp, TAB, message, LF
  get "$1" > got.bin || true
  local ts
  ts=$(head -c 19 got.bin)
  [[ $ts =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] || fail "$1: no time stamp: $(od -c got.bin | head -3)"
  printf '%s\t%s\n' "$ts" "$2" > want.bin
  cmp -s got.bin want.bin || fail "$1 holds $(od -c got.bin | head -5 | tr -s ' ')"
}

expect_file /done.txt $'done\r\n'
# After the switch to B.
expect_file /r_b.txt $'0x0\r\n'
expect_file /log_b.txt ""
expect_file /state_b.txt "$state_b"
expect_file /bcd_b.txt "BCD-B"
expect_file /src_b.txt "B"
expect_file /efi_b.txt "B"
# Hostile names: status -1, a log line, nothing renamed.
expect_file /r_e1.txt $'0xFFFFFFFF\r\n'
expect_log /log_e1.txt 'Invalid SRC name in ZAM_KES_EFI.COM: ..\sources'
expect_file /r_e2.txt $'0xFFFFFFFF\r\n'
expect_log /log_e2.txt 'Invalid BCD name in ZAM_KES_EFI.COM: x>y'
expect_file /src_e.txt "B"
expect_absent /y
# After the switch back to A: the drive as it started.
expect_file /r_a.txt $'0x0\r\n'
expect_file /efi/boot/error.log ""
expect_file /boot/KESTRUN.COM "$state_a"
expect_file /boot/BCD "BCD-A"
expect_file "/boot/$bcd_b" "BCD-B"
expect_file /sources/marker.txt "A"
expect_file "/$src_b/marker.txt" "B"
expect_file /efi/microsoft/marker.txt "A"
expect_file "/efi/$efi_b/marker.txt" "B"
for gone in /boot/BCD_A /ESD_A /efi/MS_A /boot/KESTRUN.NEW "/sources/$src_b" /sources/sources "/$src_b/ESD_A" \
            "/efi/microsoft/$efi_b" "/efi/$efi_b/microsoft"; do
  expect_absent "$gone"
done
get /boot/ZAM_KES_EFI.COM | cmp -s - entries.bin || fail "the entries file changed"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the image is $img"
  exit 1
fi
echo "Kestrun switched B, refused two hostile entries, switched back to A: all checks passed"
