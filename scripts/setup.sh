#!/usr/bin/env bash
# Sets up a fresh machine and builds tarvex (release build in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
PYTHON="$(python3 -c 'import sys; print(sys.executable)')"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PYTHON"
cmake --build build
