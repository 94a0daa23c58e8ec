#!/usr/bin/env bash
# Adds what the 32-bit x86 build needs on top of scripts/bootstrap.sh: the
# i386 architecture, the multilib compiler, the few libraries the build
# links, as :i386 packages, and qemu-user. Only what is missing is installed.
set -euo pipefail
"$(dirname "$0")/bootstrap.sh"

# qemu-user runs the 32-bit programs (the test discovery at build time and
# the tests) on kernels built without 32-bit support.
packages=(g++-multilib qemu-user libgtest-dev:i386 libgmock-dev:i386 libsqlite3-dev:i386)

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=sudo
  else
    SUDO=missing-root
  fi
fi

need_arch=0
dpkg --print-foreign-architectures | grep -qx i386 || need_arch=1
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ $need_arch -eq 0 ] && [ ${#missing[@]} -eq 0 ] && exit 0

if [ "$SUDO" = missing-root ]; then
  echo "bootstrap-x86: the i386 architecture or these packages are missing and adding them needs root:" >&2
  [ $need_arch -eq 1 ] && echo "    dpkg --add-architecture i386 && apt-get update" >&2
  echo "    apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ $need_arch -eq 1 ]; then
  echo "bootstrap-x86: adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update
fi
echo "bootstrap-x86: installing missing packages: ${missing[*]}"
$SUDO apt-get install -y --no-install-recommends "${missing[@]}" || {
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
}
