#!/usr/bin/env bash
# Runs the PXI benchmarks, each inside a testing/sandbox of its own (the
# double and the installed plug-in share the plug-in's path):
#   bench/pxi/run_bench.sh <build-dir> [benchmark options]
# pxi_bench goes over the device plug-in double, pxi_kern_bench over the
# installed device plug-in and the kernel host.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
build=$(cd "${1:?usage: run_bench.sh <build-dir> [benchmark options]}" && pwd -P)
shift
ran=0
for bench in pxi_bench pxi_kern_bench; do
  [[ -x "$build/bench/pxi/$bench" ]] || continue
  "$root/testing/sandbox" --keep "$build" -- "$build/bench/pxi/$bench" "$@"
  ran=1
done
[[ $ran -eq 1 ]] || { echo "run_bench: no PXI benchmark in $build (build with BUILD_TESTING on)" >&2; exit 1; }
