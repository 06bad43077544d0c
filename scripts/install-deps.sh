#!/usr/bin/env bash
# Installs the Debian packages quorbelin needs to build, test, package (wheel,
# stub check) and benchmark, and qemu's user-mode emulators, which run the C++
# tests as other processors (scripts/test-other-cpus.sh). With --aarch64 also
# the cross compiler and the arm64 libraries that a build for 64-bit Arm links
# (the arm64 architecture is added to dpkg for them).
# Only what is missing is installed; apt runs as root (directly or via sudo).
set -euo pipefail

packages=(
  g++ cmake make binutils
  libtbb-dev libgtest-dev libbenchmark-dev
  python3 python3-dev python3-numpy python3-pytest
  python3-setuptools python3-wheel python3-pip python3-venv python3-mypy
  python3-scipy python3-pykdtree python3-sklearn
  python3-faiss libopenblas0-pthread
  qemu-user
)
case "${1:-}" in
  "") ;;
  --aarch64) packages+=(g++-aarch64-linux-gnu libtbb-dev:arm64 libgtest-dev:arm64) ;;
  *) echo "usage: $0 [--aarch64]" >&2; exit 2 ;;
esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ "${1:-}" = --aarch64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
