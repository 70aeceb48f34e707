#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer (in build-tsan) and runs the tests that
# start threads. Not part of CI: it is one more full build.
#   scripts/tsan.sh                 every thread test
#   scripts/tsan.sh 'DirtyCache*'   the tests a gtest filter names
# JOBS limits the parallel compiles (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
JOBS="${TVX_JOBS:-$JOBS}"

THREAD_TESTS=(
  'DirtyCacheTest.*' 'ResourceLockTest.*' 'MemLockTest.*' 'WideLockTest.*' 'SwinePtrTest.*'
  'PrefixImplTest.*' 'PrefixImplSectionTest.*' 'PrefixImplWithoutRecyclerTest.*'
  'VPtrTest.*' 'BVectorModelTest.*' 'ROWO_MutexTest.*' 'SafeRMutexTest.*' 'ProgressiveMutexTest.*'
  'ProcessTimerThreadsTest.*' 'DiffIOConcurrencyTest.*' 'BDevRefreshTest.*' 'BDevRefreshExtTest.*'
  'CopyPrefixTest.*' 'ResourceManagerTest.*' 'LockedContextTest.*' 'WorkspaceLockedTest.*'
  'AtomicSectionTest.*' 'WorkspaceSectionTest.*' 'AutoCommitThreadTest.*' 'AutoSaveContextTest.*'
  'RefreshThreadTest.*' 'WorkspaceThreadsTest.*' 'WorkspaceThreadsUseTest.*'
  'PyToolkitLocksTest.*' 'PyToolkitLockOrderTest.*' 'FT_IteratorUIDTest.*'
)
if (($#)); then
  FILTER="$1"
else
  FILTER="$(IFS=:; echo "${THREAD_TESTS[*]}")"
fi

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_BUILD_MODULE=OFF -DTVX_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DPython3_EXECUTABLE="$PYTHON"
cmake --build build-tsan -j "$JOBS" --target tarvex_tests

# A report fails the run (exit code 66) but does not stop it, so that one run lists them all.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1}"
build-tsan/tarvex_tests --gtest_filter="$FILTER"
