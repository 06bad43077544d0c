#!/usr/bin/env bash
# Configures and builds into build/ (Release) or, with --sanitize, into
# build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer), or, with
# --portable, into build-portable/ (Release, portable kernels only: no CPUID,
# no AVX code). CMAKE_BUILD_PARALLEL_LEVEL caps the parallel jobs (default: all
# processors).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
args=(-DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
  "") ;;
  --sanitize)
    dir=build-asan
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBELIN_SANITIZE=ON -DQUORBELIN_BENCH=OFF) ;;
  --portable)
    dir=build-portable
    args=(-DCMAKE_BUILD_TYPE=Release -DQUORBELIN_PORTABLE=ON -DQUORBELIN_BENCH=OFF) ;;
  *) echo "usage: $0 [--sanitize | --portable]" >&2; exit 2 ;;
esac
# Debian's interpreter, the one with NumPy (the first python3 on PATH may be another).
cmake -S . -B "$dir" -DPython3_EXECUTABLE=/usr/bin/python3 "${args[@]}" >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
