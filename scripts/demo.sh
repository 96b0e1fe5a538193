#!/bin/bash
# Builds the native preset and runs the demo workbook through the emulated
# host on the software GPU, printing the sheet.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh native
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset native >/dev/null
cmake --build --preset native >/dev/null
bin=build/native/bin
if [ -x "$bin/xlhost" ] && [ -f examples/demo.xlw ]; then
  cd examples
  XLL_CUDA_DRIVER="$PWD/../$bin/libsimcuda.so" exec "../$bin/xlhost" "../$bin/gpu.xll" demo.xlw "$@"
fi
# Until the emulated host and the demo workbook exist, run the tests of what
# has been built so far.
ctest --test-dir build/native --output-on-failure
