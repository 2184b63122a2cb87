#!/usr/bin/env bash
# Runs gpib_bench inside testing/sandbox on the installed system, with the
# GPIB driver double where the carriol looks for the driver:
#   bench/gpib/run_bench.sh <build-dir> [benchmark options]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

if [[ "${1:-}" != --inside ]]; then
  build=$(cd "${1:?usage: run_bench.sh <build-dir> [benchmark options]}" && pwd -P)
  shift
  exec "$root/testing/sandbox" --keep "$build" -- "$here/run_bench.sh" --inside "$build" "$@"
fi
shift
build=$1
shift

bench="$build/bench/gpib/gpib_bench"
[[ -x "$bench" ]] || { echo "run_bench: $bench is missing (build first)" >&2; exit 1; }
"$root/testing/install/install.sh" "$build"
mkdir -p /Library/Frameworks
cp "$build/testing/gpibdrv/QV4882.so" /Library/Frameworks/QV4882.so
QV_GPIBSIM_LISTENERS=0:5 exec "$bench" "$@"
