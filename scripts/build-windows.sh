#!/usr/bin/env bash
# Cross-builds the Windows programs and tests with mingw-w64 into build-win64/ (x86_64,
# the default; WIN64_BUILD_DIR) or build-win32/ (i686; WIN32_BUILD_DIR):
#   bash scripts/build-windows.sh [x86_64|i686]
# The first configure of a build folder cross-builds libsodium into it (a few minutes);
# later builds reuse it. Extra arguments go to CMake's configure step. KARBEX_WIN_TARGETS
# names the targets to build (default: everything), e.g. "karbex_programs".
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-x86_64}
[ $# -gt 0 ] && shift
case "$arch" in
  x86_64) preset=win64 build_dir=${WIN64_BUILD_DIR:-build-win64} ;;
  i686) preset=win32 build_dir=${WIN32_BUILD_DIR:-build-win32} ;;
  *) echo "usage: $0 [x86_64|i686] [cmake arguments]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh build test windows
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export KARBEX_DEPS_JOBS=${KARBEX_DEPS_JOBS:-$(nproc)}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# The preset's optimisation without its debug information: nothing debugs these builds
# here (Wine runs the tests with no debugger), and the debug information makes the
# objects ten times larger, the compiles a fifth slower and the static links slower still.
release_flags="-O2 -DNDEBUG"
cmake --preset "$preset" -B "$build_dir" -DKARBEX_WERROR=$werror \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$release_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$release_flags" \
  "$@" >/dev/null
targets=()
for t in ${KARBEX_WIN_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
