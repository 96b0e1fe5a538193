#!/bin/bash
# Sets up what the four builds need (Debian packages) and runs the whole test
# suite: asan and native32 natively, mingw32 and mingw64 under Wine.
#   scripts/test.sh [preset ...]      (default: asan native32 mingw32 mingw64)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan native32 mingw32 mingw64)

scripts/setup.sh "${presets[@]}"

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
failed=()
for preset in "${presets[@]}"; do
  echo "==== $preset ===="
  if ! cmake --workflow --preset "$preset"; then
    failed+=("$preset")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "All presets passed: ${presets[*]}"
