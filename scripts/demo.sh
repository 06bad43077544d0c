#!/usr/bin/env bash
# The main job: installs missing packages, builds, then runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh
PYTHONPATH="$PWD/build/python" /usr/bin/python3 bench/demo.py
