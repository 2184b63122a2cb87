#!/usr/bin/env bash
# Runs usb_bench inside testing/sandbox on the system as the build's install
# step lays it out:
#   bench/usb/run_bench.sh <build-dir> [benchmark options]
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

bench="$build/bench/usb/usb_bench"
[[ -x "$bench" ]] || { echo "run_bench: $bench is missing (build first)" >&2; exit 1; }
"$root/testing/install/install.sh" "$build"
exec "$bench" "$@"
