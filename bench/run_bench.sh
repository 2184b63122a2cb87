#!/usr/bin/env bash
# Runs bench/<area>/<area>_bench inside testing/sandbox on the system as the
# build's install step lays it out:
#   bench/run_bench.sh <area> <build-dir> [benchmark options]
# bench/<area>/prepare.sh, when present, is sourced after the install (extra
# configuration, simulated devices); QV_BENCH_SANDBOX_ARGS adds sandbox
# options (a portmapper, say).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/.." && pwd -P)
usage="usage: run_bench.sh <area> <build-dir> [benchmark options]"

if [[ "${1:-}" != --inside ]]; then
  area=${1:?$usage}
  build=$(cd "${2:?$usage}" && pwd -P)
  shift 2
  read -r -a extra <<<"${QV_BENCH_SANDBOX_ARGS:-}"
  exec "$root/testing/sandbox" --keep "$build" "${extra[@]}" -- "$here/run_bench.sh" --inside "$area" "$build" "$@"
fi
area=$2
build=$3
shift 3

bench="$build/bench/$area/${area}_bench"
[[ -x "$bench" ]] || { echo "run_bench: $bench is missing (build first, with BUILD_TESTING on)" >&2; exit 1; }
"$root/testing/fixtures/install/install.sh" "$build"
if [[ -f "$here/$area/prepare.sh" ]]; then
  # shellcheck source=/dev/null
  source "$here/$area/prepare.sh"
fi
exec "$bench" "$@"
