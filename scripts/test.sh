#!/bin/bash
# Sets up what the builds need (Debian packages) and runs the whole test
# suite: asan and native32 natively, the threaded tests under ThreadSanitizer
# (tsan), mingw32 and mingw64 under Wine, then the fuzz targets (a fixed
# number of inputs each) when clang is installed.
#   scripts/test.sh [preset ...]   (default: asan tsan native32 mingw32 mingw64 fuzz)
# Each step (setup; per build configure, build, test) logs to build/logs/ and
# prints a line when it starts and ends; a summary closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan native32 mingw32 mingw64 fuzz)
logs=build/logs
mkdir -p "$logs"
begin=$SECONDS

note "test: ${presets[*]} (logs in $logs/)"
rc=0
step "setup (Debian packages)" "$logs/setup.log" scripts/setup.sh "${presets[@]}" || rc=$?
# 2: packages are missing and this is no root; the step showed the one
# command to run.
[ $rc = 0 ] || exit $((rc == 2 ? 2 : 1))
grep -h '^Installing\|^Note' "$logs/setup.log" | sed 's/^/  /' || true

# The fuzz build needs clang with its libFuzzer runtime; without it, it is
# skipped, not failed.
fuzz_toolchain() {
  command -v clang++ >/dev/null &&
    printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' |
    clang++ -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null
}

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
declare -A result detail took
failed=0
for preset in "${presets[@]}"; do
  start=$SECONDS
  echo "==== $preset ===="
  if [ "$preset" = fuzz ] && ! fuzz_toolchain; then
    note "fuzz: skipped: clang++ with libFuzzer is not installed (apt-get install clang libclang-rt-14-dev)"
    result[$preset]=skipped detail[$preset]="no clang" took[$preset]=0
    continue
  fi
  result[$preset]=passed detail[$preset]=
  for s in configure build test; do
    case $s in
      configure) command=(cmake --preset "$preset") ;;
      build) command=(cmake --build --preset "$preset") ;;
      test) command=(ctest --preset "$preset") ;;
    esac
    if ! step "$preset: $s" "$logs/$preset-$s.log" "${command[@]}"; then
      result[$preset]=FAILED detail[$preset]="$s failed, log: $logs/$preset-$s.log"
      failed=1
    fi
    if [ $s = test ]; then
      # "100% tests passed, 0 tests failed out of 812"
      tests=
      counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$logs/$preset-test.log" | tail -n 1 || true)
      if [ -n "$counts" ]; then
        read -r bad _ _ _ _ total <<<"$counts"
        tests="$total tests"
        [ "$bad" = 0 ] || tests+=", $bad failed"
      fi
      if [ "${result[$preset]}" = FAILED ]; then
        detail[$preset]="${tests:+$tests, }log: $logs/$preset-test.log"
      else
        detail[$preset]=$tests
      fi
    fi
    [ "${result[$preset]}" = FAILED ] && break
  done
  took[$preset]=$((SECONDS - start))
done

echo "==== summary ===="
for preset in "${presets[@]}"; do
  printf '  %-9s %-8s %8s  %s\n' "$preset" "${result[$preset]}" "$(duration "${took[$preset]}")" "${detail[$preset]}"
done
printf '  %-9s %-8s %8s\n' total "" "$(duration $((SECONDS - begin)))"
if [ $failed = 1 ]; then
  echo "FAILED: $(for p in "${presets[@]}"; do [ "${result[$p]}" = FAILED ] && printf '%s ' "$p"; done)" >&2
  exit 1
fi
echo "All presets passed: ${presets[*]}"
