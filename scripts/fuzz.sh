#!/usr/bin/env bash
# Fuzzes the fuzz targets for longer than the test run does.
#
#   scripts/fuzz.sh [--fuzz-seconds N] [--build-dir DIR] [TARGET...]
#
# N seconds per target (default 300); TARGET names such as registry, ini, reader
# (default: every target built). Needs a build configured where clang++ with libFuzzer
# is installed (the clang sub-build in DIR/tests/fuzz/clang). New inputs go to each
# target's working corpus in the build folder. A crash leaves its input in
# DIR/fuzz-artifacts/ and the script ends non-zero: once the fault is mended, copy that
# file into tests/fuzz/TARGET/corpus/ so that every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
build=${BUILD_DIR:-build}
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-seconds) seconds=$2; shift 2 ;;
    --fuzz-seconds=*) seconds=${1#*=}; shift ;;
    --build-dir) build=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1 (see scripts/fuzz.sh --help)" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: --fuzz-seconds takes a whole number" >&2; exit 2 ;; esac

bin=$build/tests/fuzz/clang/bin
if [ ! -f "$build/tests/fuzz/clang/build.ninja" ]; then
  echo "fuzz.sh: no clang fuzz build in $build; configure it where clang++ with libFuzzer is installed" >&2
  exit 2
fi
cmake --build "$build" -j2 --target karbex_fuzz_build
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

mkdir -p "$build/fuzz-artifacts"
failed=()
for name in "${targets[@]}"; do
  exe=$bin/fuzz_$name
  corpus=tests/fuzz/$name/corpus
  work=$build/tests/fuzz/$name/corpus-work
  if [ ! -x "$exe" ] || [ ! -d "$corpus" ]; then
    echo "fuzz.sh: no fuzz target $name" >&2
    exit 2
  fi
  mkdir -p "$work"
  dict=()
  for d in tests/fuzz/"$name"/*.dict; do
    if [ -f "$d" ]; then dict=(-dict="$d"); fi
  done
  echo "== $name: $seconds s" >&2
  if ! "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$corpus"; then
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: crashes in: ${failed[*]}; inputs in $build/fuzz-artifacts/" >&2
  echo "fuzz.sh: after the fix, copy each into tests/fuzz/TARGET/corpus/" >&2
  exit 1
fi
