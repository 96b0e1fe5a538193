#!/bin/bash
# Builds the native preset and runs the demo workbook, the Black-Scholes
# sheet, then the one-formula sheet (cuRun), through the emulated host on
# the software GPU, printing each sheet.
# Setup, configure and build log to build/logs/demo-*.log, with a line per
# step; each sheet is announced before it is printed, and the times of the
# steps come last.
#   scripts/demo.sh [xlhost options]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

logs=build/logs
mkdir -p "$logs"
begin=$SECONDS
times=()

rc=0
step "demo: setup (Debian packages)" "$logs/demo-setup.log" scripts/setup.sh native || rc=$?
[ $rc = 0 ] || exit "$rc" # the step showed why (2: the one install command to run)
times+=("setup $(duration "$step_seconds")")
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
step "demo: configure native" "$logs/demo-configure.log" cmake --preset native || exit 1
times+=("configure $(duration "$step_seconds")")
step "demo: build native (add-in, host, software GPU)" "$logs/demo-build.log" \
  cmake --build --preset native --target gpu xlhost simcuda || exit 1
times+=("build $(duration "$step_seconds")")

bin=$PWD/build/native/bin
status=0
# The Black-Scholes sheet's kernel is compiled from its cells.
for sheet in demo black_scholes run; do
  note "demo: examples/$sheet.sheet on the software GPU"
  start=$SECONDS
  (cd examples && XLL_CUDA_DRIVER="$bin/libsimcuda.so" "$bin/xlhost" "$@" "$bin/gpu.xll" "$sheet.sheet") || status=$?
  times+=("$sheet $(duration $((SECONDS - start)))")
  [ $status = 0 ] || break
  echo
done
note "demo: $( ((status == 0)) && echo done || echo "xlhost exited with $status") (${times[*]}; total $(duration $((SECONDS - begin))))"
exit "$status"
