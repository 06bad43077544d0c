#!/usr/bin/env bash
# The C++ suite on processors other than this machine's, under qemu's
# user-mode emulation:
# - x86-64 as a Haswell (AVX2 and FMA, no AVX-512) and as a Nehalem (SSE4.2,
#   no AVX), on the release build in build/: the loader then takes the
#   builder's AVX2 and baseline copies, which a processor with AVX-512 never
#   runs, and the processor check picks the AVX2 and portable kernels by
#   itself. Emulated AVX2 is slow, so the Haswell run leaves out the six
#   heaviest tests: five repeat on larger or wider inputs what the other
#   builder tests check, and the leaf-block one forces every kernel level,
#   which the native run covers already. The Nehalem run takes every test.
# - aarch64: the core library and its C++ tests cross-built into
#   build-aarch64/ with Debian's arm64 packages (the portable build, chosen by
#   itself there), every test.
# Each run is split into shards that run at once, CTEST_PARALLEL_LEVEL of
# them (default: all processors), and ends with a line "NAME: N passed,
# N failed, N skipped"; a failing shard's output is printed whole.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --aarch64
scripts/build.sh
cmake -S . -B build-aarch64 --toolchain scripts/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQUORBELIN_PYTHON=OFF -DQUORBELIN_BENCH=OFF >/dev/null
cmake --build build-aarch64 -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target quorbelin_core_tests

shards=${CTEST_PARALLEL_LEVEL:-$(nproc)}
status=0

# run NAME FILTER COMMAND...: the test binary COMMAND in shards, with the
# GoogleTest filter FILTER.
run() {
  local name=$1 filter=$2
  shift 2
  local logs start=$SECONDS failed_shard=0
  logs=$(mktemp -d)
  echo "== $name"
  local pids=()
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i GTEST_FILTER=$filter "$@" >"$logs/$i" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed_shard=1
      echo "-- shard $i of $name failed:"
      cat "$logs/$i"
    fi
  done
  # One line per finished test: "[  RESULT  ] Name (N ms)".
  local passed failed skipped
  passed=$(cat "$logs"/* | grep -cE '^\[ +OK \] .*\([0-9]+ ms\)$' || true)
  failed=$(cat "$logs"/* | grep -cE '^\[ +FAILED +\] .*\([0-9]+ ms\)$' || true)
  skipped=$(cat "$logs"/* | grep -cE '^\[ +SKIPPED +\] .*\([0-9]+ ms\)$' || true)
  rm -rf "$logs"
  echo "$name ran in $((SECONDS - start)) s"
  echo "$name: $passed passed, $failed failed, $skipped skipped"
  if [ "$failed_shard" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then status=1; fi
}

heaviest='EveryModeSameTree/*.WideRowsLoadedInBlocks:EveryModeSameTree/*.RowsInLeafOrderForEveryRecordWidth'
heaviest+=':EveryModeSameTree/*.HundredThousandUniformPoints:BuildParallel.LargeBuildAssembledInGroups'
heaviest+=':BuildParallel.RootCellAsARowScanGivesIt:LeafBlocks.AdmitAsTheRowByRowScanOnEveryPath'
run x86-64-Haswell "*-$heaviest" qemu-x86_64 -cpu Haswell-v4 build/tests/quorbelin_core_tests
run x86-64-Nehalem '*' qemu-x86_64 -cpu Nehalem build/tests/quorbelin_core_tests
run aarch64 '*' qemu-aarch64 build-aarch64/tests/quorbelin_core_tests
exit "$status"
