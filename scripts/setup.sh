#!/usr/bin/env bash
# Sets up a fresh machine: installs the Debian and pip packages, installs tarvex with
# `pip install .` (release build in build/, tarvex_bench beside it), builds the C++ tests
# under the sanitizers (build-asan/), then runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/env.sh
bash scripts/install.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVX_SANITIZE=ON -DTVX_BUILD_MODULE=OFF \
  -DTVX_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$PYTHON"
cmake --build build-asan -j "$JOBS"
# From outside the checkout: the demo uses the installed module.
(cd /tmp && "$PYTHON" "$OLDPWD/examples/demo.py")
