#!/usr/bin/env bash
# `pip install .` into the interpreter on PATH, keeping its build tree in build/ so that a
# second run compiles only what changed; the same tree builds tarvex_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
PIP_ROOT_USER_ACTION=ignore CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir=build -Ccmake.define.TVX_BUILD_BENCH=ON -Cbuild.targets="tarvex;tarvex_bench" \
  -Ccmake.define.Python3_EXECUTABLE="$PYTHON" .
