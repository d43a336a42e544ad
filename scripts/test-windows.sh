#!/usr/bin/env bash
# The Windows leg: cross-builds the x86_64 programs and tests and runs the tests under
# wine64 in a fresh Wine prefix; cross-builds and links the i686 (32-bit) build, which
# this machine cannot run. Exit status is non-zero when a build or a test fails.
#   bash scripts/test-windows.sh [ctest arguments, e.g. -R platform]
# WIN_BUILD_DIR / WIN32_BUILD_DIR choose the build folders (build-win64, build-win32).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$(date +%s)

bash scripts/build-windows.sh x86_64
build64=${WIN_BUILD_DIR:-build-win64}

# A fresh prefix per run, under the build tree (or TMPDIR when given), so that no state of
# an earlier run (registry, files in C:\) leaks into this one.
prefix_parent=${TMPDIR:-$root/$build64}
WINEPREFIX=$(mktemp -d "$prefix_parent/wineprefix.XXXXXX")
export WINEPREFIX
# wine64 is the loader (there is no 32-bit Wine here); no Mono or Gecko installer
# prompts, no debugger that would hang a crashed test; no noise on stderr.
export WINELOADER=/usr/lib/wine/wine64
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
wineserver=/usr/lib/wine/wineserver
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$WINELOADER" wineboot --init >/dev/null 2>&1
# A persistent server: without it every process start would cost seconds.
"$wineserver" -p
# Windows with no screen: the null graphics driver.
"$WINELOADER" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1

ctest --test-dir "$build64" --output-on-failure -j2 "$@"
run_end=$(date +%s)

# The 32-bit build: compiled and linked, not run.
bash scripts/build-windows.sh i686
echo "Windows leg: $(( $(date +%s) - start )) s (x86_64 build and tests $(( run_end - start )) s)"
