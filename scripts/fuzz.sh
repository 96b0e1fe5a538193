#!/bin/bash
# Runs one fuzz target for longer than the test run does.
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer flags ...]   (default 60 s)
# Builds the target with the fuzz preset (clang) first. Inputs that found new
# paths and findings (crash-*, timeout-*, leak-*, oom-*) go to
# build/fuzz/findings/TARGET/; the corpus and regressions in tests/fuzz/ are
# read, never written. Its output is in build/logs/fuzz-TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

targets=(ptx_load ptx_launch workbook oper registry)
usage() {
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer flags ...]" >&2
  echo "  TARGET: ${targets[*]}" >&2
  exit 2
}
[ $# -ge 1 ] || usage
target=$1
seconds=${2:-60}
shift $(($# >= 2 ? 2 : 1))
[[ " ${targets[*]} " == *" $target "* ]] || usage
[[ $seconds =~ ^[0-9]+$ ]] || usage
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is not installed (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

logs=build/logs
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
step "fuzz: configure" "$logs/fuzz-configure.log" cmake --preset fuzz || exit 1
step "fuzz: build fuzz_$target" "$logs/fuzz-build-$target.log" \
  cmake --build --preset fuzz --target "fuzz_$target" || exit 1

out=$PWD/build/fuzz/findings/$target
# -jobs=N makes libFuzzer write fuzz-N.log where it runs: there, not in the tree.
mkdir -p "$out/corpus" "$out/jobs"
own=()
[ -f "tests/fuzz/$target.options" ] && mapfile -t own < <(grep '^-' "tests/fuzz/$target.options")
dirs=("$out/corpus" "$PWD/tests/fuzz/corpus/$target")
[ -d "tests/fuzz/regressions/$target" ] && dirs+=("$PWD/tests/fuzz/regressions/$target")
before=$(find "$out" -maxdepth 1 -type f | wc -l)

rc=0
note "fuzz: $target for ${seconds}s; new inputs and findings go to build/fuzz/findings/$target/"
step "fuzz: $target" "$logs/fuzz-$target.log" \
  env -C "$out/jobs" "$PWD/build/fuzz/bin/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "${own[@]}" "$@" "${dirs[@]}" || rc=$?

grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units' "$logs/fuzz-$target.log" | tail -n 2 | sed 's/^/  /' || true
found=$(find "$out" -maxdepth 1 -type f -newer "$logs/fuzz-build-$target.log" | sort)
if [ -n "$found" ] || [ $rc != 0 ]; then
  echo "Findings ($(($(find "$out" -maxdepth 1 -type f | wc -l) - before)) new):"
  for f in $found; do echo "  $f"; done
  echo "Replay one: build/fuzz/bin/fuzz_$target FILE. Once it is fixed, keep it in tests/fuzz/regressions/$target/."
  exit 1
fi
echo "No findings; $(find "$out/corpus" -type f | wc -l) inputs in build/fuzz/findings/$target/corpus/."
