#!/usr/bin/env bash
# The Windows leg: cross-builds the x86_64 programs and tests and runs the tests under
# wine64 in a fresh Wine prefix; cross-builds and links the i686 (32-bit) build, which
# this machine cannot run. Exit status is non-zero when a build or a test fails.
#   bash scripts/test-windows.sh [ctest arguments, e.g. -R platform]
# WIN64_BUILD_DIR / WIN32_BUILD_DIR choose the build folders (build-win64, build-win32).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$(date +%s)

bash scripts/build-windows.sh x86_64
build64=${WIN64_BUILD_DIR:-build-win64}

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

exclude=()
if [ -f platform/win32/pending_stubs.cpp ]; then
  # Sockets and the text codec are placeholders until their branch is merged: the tests
  # that need them are left out, by name, and the run says so.
  pending='^CmdServer|^RemoteTrigger\.|^LogLine\.ShowsGbkTextsAndFileSystemNamesDecoded$|^converter_import_e2e$'
  echo "Windows leg: tests of the backends still pending left out: $pending" >&2
  exclude=(-E "$pending")
fi
ctest --test-dir "$build64" --output-on-failure -j2 "${exclude[@]}" "$@"
run_end=$(date +%s)

# The 32-bit build: its programs compiled and linked (the data file's layout checked by
# the compiler on the way), not run.
KARBEX_WIN_TARGETS=karbex_programs bash scripts/build-windows.sh i686
echo "Windows leg: $(( $(date +%s) - start )) s (x86_64 build and tests $(( run_end - start )) s)"
