#!/usr/bin/env bash
# The Windows leg: cross-builds the x86_64 programs and tests and runs the tests under
# wine64 in a fresh Wine prefix; cross-builds and links the i686 (32-bit) build, which
# this machine cannot run. Exit status is non-zero when a build or a test fails.
#   bash scripts/test-windows.sh [ctest arguments, e.g. -R platform]
# WIN64_BUILD_DIR / WIN32_BUILD_DIR choose the build folders (build-win64, build-win32).
#
# What keeps only one core busy is overlapped: the i686 build and the Wine prefix are made
# while the x86_64 build runs (libsodium's autoreconf and configure run on one core each,
# side by side). Both are waited for before the tests start, so that no build competes
# with the tests' time limits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$(date +%s)
build64=${WIN64_BUILD_DIR:-build-win64}
build32=${WIN32_BUILD_DIR:-build-win32}

# Once, before the builds start side by side (two package installs would fight over the lock).
bash scripts/install-deps.sh build test windows

# A fresh prefix per run, under the build tree (or TMPDIR when given), so that no state of
# an earlier run (registry, files in C:\) leaks into this one.
mkdir -p "$build64"
prefix_parent=${TMPDIR:-$root/$build64}
WINEPREFIX=$(mktemp -d "$prefix_parent/wineprefix.XXXXXX")
export WINEPREFIX
# wine64 is the loader (there is no 32-bit Wine here); no Mono or Gecko installer
# prompts, no debugger that would hang a crashed test; no noise on stderr.
export WINELOADER=/usr/lib/wine/wine64
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# Wine maps Windows file names to Unix ones through the Unix locale: a caller with LANG
# unset (the POSIX locale) would make names such as "1000000°.htm" unwritable. Every
# Debian has C.UTF-8; it fixes Wine's mapping whatever the caller's environment.
export LC_ALL=C.UTF-8
unset LANGUAGE
wineserver=/usr/lib/wine/wineserver
i686_log=$(mktemp "$prefix_parent/i686-build.XXXXXX")
i686_pid="" prefix_pid=""
cleanup() {
  # A build or prefix still running when a step failed is ended with its children.
  for pid in $i686_pid $prefix_pid; do kill -- -"$pid" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$i686_log"
}
trap cleanup EXIT
# The background jobs get process groups of their own, so that cleanup ends them whole.
set -m

# The 32-bit build: its programs compiled and linked (the data file's layout checked by
# the compiler on the way), not run. Lower priority, so that the x86_64 build, which the
# tests wait for, goes first where both want a core.
(
  s=$(date +%s)
  KARBEX_WIN_TARGETS=karbex_programs WIN32_BUILD_DIR=$build32 nice -n 10 bash scripts/build-windows.sh i686
  echo "i686 build $(( $(date +%s) - s )) s"
) >"$i686_log" 2>&1 &
i686_pid=$!

make_prefix() {
  local s
  s=$(date +%s)
  # A persistent server, started before anything else runs in the prefix (with one already
  # running, -p fails): without it every process start would cost seconds.
  "$wineserver" -p
  "$WINELOADER" wineboot --init >/dev/null 2>&1
  # Windows with no screen: the null graphics driver.
  "$WINELOADER" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  # Fixed regional formats, as LC_ALL=C fixes them for the Linux tests: the log line's
  # date and time are the system's short formats.
  "$WINELOADER" reg add 'HKCU\Control Panel\International' /v sShortDate /d 'MM/dd/yy' /f >/dev/null 2>&1
  "$WINELOADER" reg add 'HKCU\Control Panel\International' /v sTimeFormat /d 'HH:mm:ss' /f >/dev/null 2>&1
  echo "Windows leg: Wine prefix made in $(( $(date +%s) - s )) s" >&2
}
make_prefix &
prefix_pid=$!
set +m

s=$(date +%s)
bash scripts/build-windows.sh x86_64
build_end=$(date +%s)
echo "Windows leg: x86_64 build $(( build_end - s )) s" >&2
wait "$prefix_pid" || { echo "Windows leg: making the Wine prefix failed" >&2; exit 1; }
prefix_pid=""
i686_status=0
wait "$i686_pid" || i686_status=$?
i686_pid=""
if [ "$i686_status" -ne 0 ]; then
  cat "$i686_log" >&2
  echo "Windows leg: the i686 build failed" >&2
  exit "$i686_status"
fi
# Its libsodium's step times, and its own.
grep -E '^libsodium for|^i686 build' "$i686_log" >&2 || true
echo "Windows leg: the Wine prefix and the i686 build waited for $(( $(date +%s) - build_end )) s after the x86_64 build" >&2

tests_start=$(date +%s)
ctest --test-dir "$build64" --output-on-failure -j2 "$@"
echo "Windows leg: $(( $(date +%s) - start )) s (builds and Wine prefix $(( tests_start - start )) s, tests $(( $(date +%s) - tests_start )) s)"
