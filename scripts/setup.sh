#!/bin/bash
# Installs the Debian packages the given presets need, when missing. As root it
# installs them; otherwise it prints the one command to run and stops (exit
# 2). clang for the fuzz preset is optional: without it, and not root, the
# fuzz targets are skipped with a note.
set -euo pipefail

need_mingw=0 need_m32=0 need_wine=0 want_clang=0
for preset in "$@"; do
  case $preset in
    native32) need_m32=1 ;;
    mingw32|mingw64) need_mingw=1; need_wine=1 ;;
    fuzz) want_clang=1 ;;
  esac
done

missing=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in cmake g++ make libgtest-dev googletest libbenchmark-dev; do
  have "$pkg" || missing+=("$pkg")
done
if [ $need_m32 = 1 ]; then
  for pkg in gcc-multilib g++-multilib; do have "$pkg" || missing+=("$pkg"); done
fi
if [ $need_mingw = 1 ]; then
  for pkg in g++-mingw-w64-i686 g++-mingw-w64-x86-64; do have "$pkg" || missing+=("$pkg"); done
fi
i386=0
if [ $need_wine = 1 ]; then
  for pkg in wine wine64 wine32:i386; do have "$pkg" || missing+=("$pkg"); done
  dpkg --print-foreign-architectures | grep -qx i386 || i386=1
fi
optional=()
if [ $want_clang = 1 ]; then
  for pkg in clang libclang-rt-14-dev; do have "$pkg" || optional+=("$pkg"); done
fi

[ ${#missing[@]} -eq 0 ] && [ $i386 = 0 ] && [ ${#optional[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ] && [ ${#missing[@]} -eq 0 ] && [ $i386 = 0 ]; then
  echo "Note: ${optional[*]} not installed: the fuzz targets are skipped" \
       "(as root: apt-get install -y --no-install-recommends ${optional[*]})"
  exit 0
fi

all=("${missing[@]}" "${optional[@]}")
cmd="apt-get update && apt-get install -y --no-install-recommends ${all[*]}"
[ $i386 = 1 ] && cmd="dpkg --add-architecture i386 && $cmd"
if [ "$(id -u)" != 0 ]; then
  echo "Missing packages: ${all[*]}" >&2
  echo "Run as root, then run this command again:" >&2
  echo "  sudo sh -c '$cmd'" >&2
  exit 2
fi
echo "Installing: ${all[*]}"
export DEBIAN_FRONTEND=noninteractive
sh -c "$cmd"
