#!/bin/sh
# Makes kernels/*.ptx from kernels/*.cu with the toolkit's nvcc. The PTX is
# checked in, so that machines without nvcc still run the tests. A `.cu` may
# name extra options on its first line: `// nvcc: -arch=sm_80 --use_fast_math`.
set -eu
cd "$(dirname "$0")"
NVCC=${NVCC:-nvcc}
for cu in *.cu; do
    flags="-arch=sm_75"
    first=$(head -n 1 "$cu")
    case "$first" in
        "// nvcc:"*) flags=${first#// nvcc:} ;;
    esac
    # shellcheck disable=SC2086
    "$NVCC" -ptx -O3 $flags "$cu" -o "${cu%.cu}.ptx"
done
