# Sourced by the setup and test scripts: the interpreter to build against, and ccache
# for every compile when it is installed (the cache is keyed on paths relative to the
# checkout, so another clone on the same machine finds it warm).
PYTHON="$(python3 -c 'import sys; print(sys.executable)')"
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
fi
JOBS="${JOBS:-$(nproc)}"
