#!/usr/bin/env bash
# Every test: installs missing packages, builds, runs the C++ and the Python
# suites. With --sanitize the same suites run on the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh "$@"
dir=build
[ "${1:-}" = "--sanitize" ] && dir=build-asan
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
