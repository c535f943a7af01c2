#!/usr/bin/env bash
# Installs the Debian 12 packages that VELNO needs to build, run and test.
# Usage: scripts/install-deps.sh [--tests]
set -euo pipefail

runtime=(
  build-essential cmake ninja-build pkg-config
  libgtkmm-2.4-dev libpugixml-dev libssl-dev libcurl4-openssl-dev libgettextpo-dev
  gnu-efi
  p7zip-full wget genisoimage syslinux syslinux-common isolinux syslinux-utils mtools dosfstools
  cdrskin libburn4 qemu-system-x86 qemu-system-gui qemu-utils fdisk lsof sudo iputils-ping util-linux
  grub-common grub-efi-amd64-bin grub-efi-ia32-bin grub-pc-bin uefitool-cli ovmf
  ovmf-ia32 memtest86+ pci.ids
)
tests=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick ovmf openssl python3 e2fsprogs locales
  grub-rescue-pc debian-installer-12-netboot-amd64 exfatprogs tesseract-ocr tesseract-ocr-eng
  qemu-system-common  # qemu-storage-daemon: the creation bench's slow stand-in drive
  acl  # setfacl: folders whose access control list closes them to an account
  ntfs-3g  # an NTFS file system through FUSE: every file shown as 0777 and one owner
  fusefat  # a FAT file system through FUSE: the image folder on such a disk
)

pkgs=("${runtime[@]}")
if [ "${1:-}" = "--tests" ]; then pkgs+=("${tests[@]}"); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# rEFInd's files come from its Debian packages (amd64 for the 64-bit loader,
# i386 for the 32-bit one), which are downloaded, not installed: their set-up
# would put rEFInd onto this machine's own boot partition. The build unpacks
# the packages kept here (VELNO_DEB_CACHE). Downloading the i386 one needs the
# i386 architecture in apt's lists.
deb_cache=${VELNO_DEB_CACHE:-/var/cache/velno}
refind_arches=()
for arch in amd64 i386; do
  ls "$deb_cache"/refind_*_"$arch".deb >/dev/null 2>&1 || refind_arches+=("$arch")
done
if [ "${#refind_arches[@]}" -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  "${sudo_cmd[@]}" mkdir -p "$deb_cache"
  for arch in "${refind_arches[@]}"; do
    (cd "$deb_cache" && { "${sudo_cmd[@]}" apt-get download -qq "refind:$arch" 2>/dev/null ||
      { "${sudo_cmd[@]}" apt-get update -qq && "${sudo_cmd[@]}" apt-get download -qq "refind:$arch"; }; })
  done
fi

# The tests run the program under a decimal-comma locale too.
if [ "${1:-}" = "--tests" ] && ! locale -a 2>/dev/null | grep -qix 'it_IT.utf8'; then
  "${sudo_cmd[@]}" localedef -i it_IT -f UTF-8 it_IT.UTF-8
fi
