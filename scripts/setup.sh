#!/usr/bin/env bash
# Sets up a fresh machine and builds tarvex (release build in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
