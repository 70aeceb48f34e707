#!/usr/bin/env bash
# Runs every test: the module's pytest tests against a plain build of the module,
# then the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

# Build against the interpreter that deps.sh installed the Python packages into:
# the tests embed it and import them.
PYTHON="$(python3 -c 'import sys; print(sys.executable)')"

# The module for pytest: not sanitized (the interpreter is not), no tests, no bench.
PY_BUILD=build-py
cmake -S . -B "$PY_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_BUILD_TESTS=OFF -DTVX_BUILD_BENCH=OFF \
  -DPython3_EXECUTABLE="$PYTHON"
cmake --build "$PY_BUILD" --target tarvex
PYTHONPATH="$PWD/$PY_BUILD/python" "$PYTHON" -m pytest -q tests/python

BUILD=build-asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVX_SANITIZE=ON -DTVX_BUILD_MODULE=OFF \
  -DPython3_EXECUTABLE="$PYTHON"
cmake --build "$BUILD"

# Embedding the interpreter needs one LeakSanitizer suppression (libpython keeps its
# objects until exit); it is built into the test binary (tests/support/EmbeddedPython.cpp).

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
