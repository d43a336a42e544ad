#!/usr/bin/env bash
# Cross-builds the Windows programs and tests with mingw-w64 into build-win64/ (x86_64,
# the default) or build-win32/ (i686): bash scripts/build-windows.sh [x86_64|i686].
# The first configure of a build folder cross-builds libsodium into it (a few minutes);
# later builds reuse it. Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-x86_64}
[ $# -gt 0 ] && shift
case "$arch" in
  x86_64) preset=win64 ;;
  i686) preset=win32 ;;
  *) echo "usage: $0 [x86_64|i686] [cmake arguments]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export KARBEX_DEPS_JOBS=${KARBEX_DEPS_JOBS:-$(nproc)}
build_dir=${WIN_BUILD_DIR:-build-$preset}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset "$preset" -B "$build_dir" -DKARBEX_WERROR=$werror "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
