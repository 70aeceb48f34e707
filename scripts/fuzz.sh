#!/usr/bin/env bash
# Fuzzes the decoders with libFuzzer: installs clang and its fuzzer runtime from
# Debian's packages, builds the targets of tests/fuzz/targets with
# -fsanitize=fuzzer,address,undefined, and runs one target or all of them.
#
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [-p PARALLEL] [--list] [TARGET...]
#
# -t: time per target (default 60); -j: build jobs (default 3); -p: targets run at
# once (default 1). Each run starts from tests/fuzz/corpus/<target> (seeds and every
# fault found) plus what earlier runs grew in build-fuzz/corpus/<target>. The seeds
# are written by tarvex_fuzz_seeds (a target of the ordinary build) from the code's
# own encodings: rerun it when an encoding changes. A crash,
# timeout or out-of-memory input is minimised and added to tests/fuzz/corpus/<target>,
# where the ordinary tests replay it; the script then exits 1. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=60
BUILD_JOBS=3
PARALLEL=1
LIST=0
TARGETS=()
while (($#)); do
  case "$1" in
    -t) SECONDS_PER_TARGET="$2"; shift 2 ;;
    -j) BUILD_JOBS="$2"; shift 2 ;;
    -p) PARALLEL="$2"; shift 2 ;;
    --list) LIST=1; shift ;;
    -h|--help) sed -n "2,14p" "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done

ALL_TARGETS=()
for source in tests/fuzz/targets/*_fuzz.cpp; do
  name="$(basename "$source" _fuzz.cpp)"
  ALL_TARGETS+=("$name")
done
if ((LIST)); then
  printf '%s\n' "${ALL_TARGETS[@]}"
  exit 0
fi
if ((${#TARGETS[@]} == 0)) || [[ "${TARGETS[0]}" == all ]]; then
  TARGETS=("${ALL_TARGETS[@]}")
fi
for target in "${TARGETS[@]}"; do
  [[ -f "tests/fuzz/targets/${target}_fuzz.cpp" ]] || { echo "no fuzz target $target" >&2; exit 2; }
done

# Bookworm carries clang 14 (its default), 15, 16 and 19 (19.1, in bookworm itself,
# no backports needed); the newest one there is used. libclang-rt-N-dev holds
# libFuzzer and the sanitizer runtimes, llvm-N the symbolizer for readable traces.
installed_clang() {
  for v in 19 16 15 14; do
    if command -v "clang++-$v" >/dev/null 2>&1 && dpkg -s "libclang-rt-$v-dev" >/dev/null 2>&1; then
      echo "$v"
      return
    fi
  done
}
CLANG_VERSION="$(installed_clang)"
if [[ -z "$CLANG_VERSION" ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  for v in 19 16 15 14; do
    # Read whole before it is matched: grep -q would close the pipe early, and the
    # writer's SIGPIPE fails the pipeline under pipefail.
    policy="$(apt-cache policy "clang-$v" 2>/dev/null || true)"
    if [[ "$policy" =~ Candidate:\ [0-9] ]]; then
      apt-get install -y -qq --no-install-recommends "clang-$v" "libclang-rt-$v-dev" "llvm-$v" >/dev/null
      break
    fi
  done
  CLANG_VERSION="$(installed_clang)"
  [[ -n "$CLANG_VERSION" ]] || { echo "no clang with libFuzzer could be installed" >&2; exit 1; }
fi
echo "clang $CLANG_VERSION"

source scripts/env.sh
BUILD=build-fuzz
CC="clang-$CLANG_VERSION" CXX="clang++-$CLANG_VERSION" cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O0 -gline-tables-only" -DTVX_BUILD_FUZZ=ON -DTVX_BUILD_TESTS=OFF -DTVX_BUILD_MODULE=OFF \
  -DTVX_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$PYTHON" >/dev/null
nice cmake --build "$BUILD" -j "$BUILD_JOBS" --target "${TARGETS[@]/#/fuzz_}"

for symbolizer in "/usr/lib/llvm-$CLANG_VERSION/bin/llvm-symbolizer" "$(command -v llvm-symbolizer || true)"; do
  if [[ -x "$symbolizer" ]]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
    break
  fi
done
# Leaks are not looked for: the interpreter some targets start keeps its objects.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_target() {
  local target="$1"
  local corpus="tests/fuzz/corpus/$target"
  local work="$BUILD/corpus/$target"
  local artifacts="$BUILD/artifacts/$target"
  mkdir -p "$corpus" "$work" "$artifacts"
  local log="$BUILD/logs/$target.log"
  mkdir -p "$BUILD/logs"
  # The grown corpus stays in the build tree; the checked-in one is read only.
  nice "$BUILD/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$corpus" \
    >"$log" 2>&1 || true
  local execs
  # A run that printed no statistics (it stopped at once) finds nothing here.
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)"
  local found=0
  for artifact in "$artifacts"/crash-* "$artifacts"/timeout-* "$artifacts"/oom-* "$artifacts"/leak-*; do
    [[ -e "$artifact" ]] || continue
    local kind hash minimised
    kind="$(basename "$artifact" | cut -d- -f1)"
    minimised="$artifact.min"
    if [[ "$kind" == crash ]]; then
      nice "$BUILD/fuzz_$target" -minimize_crash=1 -max_total_time=30 -exact_artifact_path="$minimised" \
        "$artifact" >>"$log" 2>&1 || true
    fi
    [[ -s "$minimised" ]] || cp "$artifact" "$minimised"
    hash="$(sha1sum "$minimised" | cut -c1-12)"
    cp "$minimised" "$corpus/$kind-$hash"
    rm -f "$artifact" "$minimised"
    echo "$target: $kind input added as $corpus/$kind-$hash"
    found=1
  done
  echo "$target: ${SECONDS_PER_TARGET}s, ${execs:-?} execs, log $log"
  return $found
}

status=0
running=0
for target in "${TARGETS[@]}"; do
  run_target "$target" &
  running=$((running + 1))
  if ((running >= PARALLEL)); then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
