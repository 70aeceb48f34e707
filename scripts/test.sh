#!/usr/bin/env bash
# Runs every test: the module's pytest suite against the module `pip install .` installs,
# then the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (CTest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/env.sh

bash scripts/install.sh
# The suite checks that it runs against the installed module, not a build in the checkout.
TVX_TEST_INSTALLED=1 "$PYTHON" -m pytest -q tests/python

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVX_SANITIZE=ON -DTVX_BUILD_MODULE=OFF \
  -DTVX_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$PYTHON"
cmake --build build-asan -j "$JOBS"
# Embedding the interpreter needs one LeakSanitizer suppression (libpython keeps its
# objects until exit); it is built into the test binary (tests/support/EmbeddedPython.cpp).
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build-asan --output-on-failure -j "$JOBS"
