#!/bin/bash
# Builds the native preset and runs the demo workbook, then the Black-Scholes
# sheet, through the emulated host on the software GPU, printing each sheet.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh native
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset native >/dev/null
cmake --build --preset native --target gpu xlhost simcuda >/dev/null
bin=$PWD/build/native/bin
cd examples
XLL_CUDA_DRIVER="$bin/libsimcuda.so" "$bin/xlhost" "$@" "$bin/gpu.xll" demo.sheet
# Then the Black-Scholes sheet, whose kernel is compiled from its cells.
echo
XLL_CUDA_DRIVER="$bin/libsimcuda.so" exec "$bin/xlhost" "$@" "$bin/gpu.xll" black_scholes.sheet
