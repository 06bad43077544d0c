#!/usr/bin/env bash
# Every test: installs missing packages, builds, runs the C++ and the Python
# suites and the stub check. With --sanitize or --portable the same suites run
# on that build (see scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh "$@"
dir=build
case "${1:-}" in
  --sanitize) dir=build-asan ;;
  --portable)
    dir=build-portable
    # The portable module must hold no processor probe and no vector code.
    if objdump -d "$dir/python/quorbelin.abi3.so" | grep -qE '\bcpuid\b|%[yz]mm'; then
      echo "portable build contains CPUID or AVX instructions" >&2
      exit 1
    fi ;;
esac
ctest --test-dir "$dir" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
