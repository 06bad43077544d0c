#!/usr/bin/env bash
# Installs the Debian packages quorbelin needs to build, test, package (wheel,
# stub check) and benchmark.
# Only what is missing is installed; apt runs as root (directly or via sudo).
set -euo pipefail

packages=(
  g++ cmake make binutils
  libtbb-dev libgtest-dev libbenchmark-dev
  python3 python3-dev python3-numpy python3-pytest
  python3-setuptools python3-wheel python3-pip python3-venv python3-mypy
  python3-scipy python3-pykdtree python3-sklearn
  python3-faiss libopenblas0-pthread
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
