#!/usr/bin/env bash
# Fuzzes the fuzz targets for longer than the test run does.
#
#   scripts/fuzz.sh [--fuzz-seconds N] [--build-dir DIR] [TARGET...]
#
# N seconds per target (default 300); TARGET is a target's name (session_dialogue) or
# its folder under tests/fuzz (session), such as registry, ini, reader (default: every
# target built). Needs a build configured where clang++ with libFuzzer
# is installed (the clang sub-build in DIR/tests/fuzz/clang). New inputs go to each
# target's working corpus in the build folder. A crash leaves its input in
# DIR/fuzz-artifacts/ and the script ends non-zero: once the fault is mended, copy that
# file into the corpus/ of the target's folder so that every test run replays it.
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
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# The folder whose CMakeLists.txt declares target NAME (a target's name need not be its
# folder's: the session folder holds session_dialogue).
folder_of() {
  local list
  for list in tests/fuzz/*/CMakeLists.txt; do
    if grep -Eq "NAME[[:space:]]+$1([[:space:]]|\)|$)" "$list"; then
      dirname "$list"
      return 0
    fi
  done
  return 1
}
# The targets a folder declares.
targets_in() {
  grep -Eo "NAME[[:space:]]+[A-Za-z0-9_]+" "tests/fuzz/$1/CMakeLists.txt" | awk '{print $2}'
}

if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
else
  named=("${targets[@]}")
  targets=()
  for name in "${named[@]}"; do
    if [ -x "$bin/fuzz_$name" ]; then
      targets+=("$name")
    elif [ -f "tests/fuzz/$name/CMakeLists.txt" ]; then
      while read -r t; do targets+=("$t"); done < <(targets_in "$name")
    else
      echo "fuzz.sh: no fuzz target $name" >&2
      exit 2
    fi
  done
fi

mkdir -p "$build/fuzz-artifacts"
failed=()
corpora=()
for name in "${targets[@]}"; do
  exe=$bin/fuzz_$name
  folder=$(folder_of "$name") || folder=tests/fuzz/$name
  corpus=$folder/corpus
  work=$build/tests/fuzz/$name/corpus-work
  if [ ! -x "$exe" ] || [ ! -d "$corpus" ]; then
    echo "fuzz.sh: no fuzz target $name" >&2
    exit 2
  fi
  mkdir -p "$work"
  dict=()
  for d in "$folder"/*.dict; do
    if [ -f "$d" ]; then dict=(-dict="$d"); fi
  done
  echo "== $name: $seconds s" >&2
  corpora+=("$name: $corpus")
  if ! "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$corpus"; then
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: crashes in: ${failed[*]}; inputs in $build/fuzz-artifacts/" >&2
  echo "fuzz.sh: after the fix, copy each into its target's corpus: ${corpora[*]}" >&2
  exit 1
fi
