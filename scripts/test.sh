#!/usr/bin/env bash
# Builds everything and runs every test, then the Windows leg (scripts/test-windows.sh:
# the cross-built programs and tests under Wine) and the sanitizer legs. Exit status is
# non-zero when any test fails. KARBEX_SKIP_WINDOWS=1 leaves the Windows leg out,
# KARBEX_SKIP_SANITIZERS=1 the sanitizer legs; each says so.
#
# The sanitizer legs, each in a build folder of its own:
#   build-asan  AddressSanitizer with UndefinedBehaviorSanitizer, the whole Linux suite;
#   build-tsan  ThreadSanitizer, the threaded tests: the command server, the run service,
#               the import's batches and the overlap of many programs on one site.
# They are built at lower priority while the Windows leg builds (the x86_64 build waits
# on one core for much of its time), and their tests run once the Windows tests are done,
# so that no build competes with a test's time limits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$(date +%s)
bash scripts/build.sh "$@"
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2

asan_dir=${ASAN_BUILD_DIR:-build-asan}
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
# The threaded tests (gtest suites and CTest names).
tsan_tests='^(CmdServer|WorkerThreads|RunService|RemoteTrigger|ImportRun)|^cmdserver_(ftplib|blackbox)_client$|^converter_overlap_e2e$'
tsan_targets="cmdserver_tests cmdserver_test_server converter_tests karbex"
# A finding ends the program with a report: the test fails.
# Suppressions cover third-party libraries only (tests/sanitizers/, each with its reason).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:suppressions=$root/tests/sanitizers/asan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/sanitizers/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

sanitizer_builds() {
  local s werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  export CCACHE_BASEDIR=$root
  s=$(date +%s)
  cmake -S . -B "$asan_dir" -G Ninja -DKARBEX_WERROR=$werror -DKARBEX_SANITIZE=address >/dev/null
  cmake --build "$asan_dir" -j "$(nproc)"
  echo "sanitizer legs: ASan+UBSan build $(( $(date +%s) - s )) s"
  s=$(date +%s)
  cmake -S . -B "$tsan_dir" -G Ninja -DKARBEX_WERROR=$werror -DKARBEX_SANITIZE=thread >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$tsan_dir" -j "$(nproc)" --target $tsan_targets
  echo "sanitizer legs: TSan build $(( $(date +%s) - s )) s"
}

sanitizer_tests() {
  local s
  s=$(date +%s)
  # The end-to-end tests read which sanitizer their programs carry.
  KARBEX_SANITIZER=address ctest --test-dir "$asan_dir" --output-on-failure -j2
  echo "sanitizer legs: ASan+UBSan tests $(( $(date +%s) - s )) s" >&2
  s=$(date +%s)
  KARBEX_SANITIZER=thread ctest --test-dir "$tsan_dir" --output-on-failure -j2 -R "$tsan_tests"
  echo "sanitizer legs: TSan tests $(( $(date +%s) - s )) s" >&2
}

if [ "${KARBEX_SKIP_SANITIZERS:-}" = "1" ]; then
  echo "sanitizer legs skipped (KARBEX_SKIP_SANITIZERS=1)" >&2
  sanitizers=0
else
  sanitizers=1
fi

windows_status=0
if [ "${KARBEX_SKIP_WINDOWS:-}" = "1" ]; then
  echo "Windows leg skipped (KARBEX_SKIP_WINDOWS=1)" >&2
  [ $sanitizers = 1 ] && sanitizer_builds
else
  san_log="" san_pid=""
  if [ $sanitizers = 1 ]; then
    san_log=$(mktemp)
    # Its own process group, so that a failed step ends it whole.
    set -m
    ( sanitizer_builds ) >"$san_log" 2>&1 &
    san_pid=$!
    set +m
    trap 'if [ -n "$san_pid" ]; then kill -- -"$san_pid" 2>/dev/null || true; fi; rm -f "$san_log"' EXIT
    # Lower priority: the Windows build, which its tests wait for, goes first.
    renice -n 10 -g "$san_pid" >/dev/null 2>&1 || renice -n 10 -p "$san_pid" >/dev/null
  fi
  # The Windows leg's own tests wait for its builds; ours wait for the Windows tests.
  bash scripts/test-windows.sh || windows_status=$?
  if [ $sanitizers = 1 ]; then
    san_status=0
    wait "$san_pid" || san_status=$?
    san_pid=""
    grep '^sanitizer legs:' "$san_log" >&2 || true
    if [ "$san_status" -ne 0 ]; then
      cat "$san_log" >&2
      echo "sanitizer legs: the builds failed" >&2
      exit "$san_status"
    fi
  fi
fi
[ $sanitizers = 1 ] && sanitizer_tests
echo "test.sh: $(( $(date +%s) - start )) s" >&2
exit "$windows_status"
