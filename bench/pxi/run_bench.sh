#!/usr/bin/env bash
# Runs pxi_bench inside testing/sandbox:
#   bench/pxi/run_bench.sh <build-dir> [benchmark options]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
build=$(cd "${1:?usage: run_bench.sh <build-dir> [benchmark options]}" && pwd -P)
shift
exec "$root/testing/sandbox" --keep "$build" -- "$build/bench/pxi/pxi_bench" "$@"
