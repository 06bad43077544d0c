#!/usr/bin/env bash
# Installs quorbelin as a user would and runs the README's example from a
# folder outside the repository:
# 1. the wheel, built from this tree and installed into a fresh virtual
#    environment that takes NumPy from Debian; the example must also pass mypy
#    there, which shows that the installed stubs are found;
# 2. `cmake --install` of the release build (build/, made by scripts/build.sh)
#    into a fresh prefix, which must receive the module and stubs only;
# 3. quorbelin configured as part of another CMake project, where its tests and
#    benchmarks must be off.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every ```python block of the README, in order, as one script.
awk '/^```python$/ {on = 1; next} /^```$/ {on = 0} on' README.md > "$work/example.py"
[ -s "$work/example.py" ] || { echo "no python example in README.md" >&2; exit 1; }

echo "== wheel"
"$python" -m pip wheel --no-deps --no-build-isolation -w "$work/dist" . >"$work/wheel.log" 2>&1 ||
  { cat "$work/wheel.log"; exit 1; }
wheel=$(echo "$work"/dist/quorbelin-*.whl)
case "$wheel" in
  *-cp311-abi3-linux_x86_64.whl) echo "built $(basename "$wheel")" ;;
  *) echo "unexpected wheel: $wheel" >&2; exit 1 ;;
esac
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-index -q "$wheel"
(
  cd "$work"
  "$work/venv/bin/python" -c 'import quorbelin, sys; assert quorbelin.__file__.startswith(sys.prefix), quorbelin.__file__'
  "$work/venv/bin/python" example.py
  "$work/venv/bin/python" -m mypy --cache-dir=/dev/null --strict example.py
)

echo "== cmake --install"
cmake --install build --prefix "$work/prefix" >/dev/null
site=$("$python" -c 'import sys; print("lib/python%d.%d/dist-packages" % sys.version_info[:2])')
expected=$(printf '%s\n' "$site/quorbelin-stubs/__init__.pyi" "$site/quorbelin.abi3.so")
installed=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
  printf 'cmake --install laid out:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
  exit 1
fi
(cd "$work" && PYTHONPATH="$work/prefix/$site" "$python" example.py)
echo "installed $site/quorbelin.abi3.so and its stubs; example passed"

echo "== as a subproject"
mkdir "$work/parent"
cat > "$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES CXX)
add_subdirectory("$repo" quorbelin)
CMAKE
cmake -S "$work/parent" -B "$work/parent/build" -DPython3_EXECUTABLE="$python" >/dev/null
targets=$(cmake --build "$work/parent/build" --target help)
if grep -qE 'quorbelin_core_tests|build_bench' <<<"$targets" || ! grep -q quorbelin_ext <<<"$targets"; then
  printf 'targets of the parent project:\n%s\n' "$targets" >&2
  exit 1
fi
echo "module target present, tests and benchmarks off"
