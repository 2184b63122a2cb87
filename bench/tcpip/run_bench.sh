#!/usr/bin/env bash
# Runs tcpip_bench inside testing/sandbox, with its own portmapper for the
# VXI-11 rows, on the system as the build's install step lays it out:
#   bench/tcpip/run_bench.sh <build-dir> [benchmark options]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

if [[ "${1:-}" != --inside ]]; then
  build=$(cd "${1:?usage: run_bench.sh <build-dir> [benchmark options]}" && pwd -P)
  shift
  exec "$root/testing/sandbox" --keep "$build" --rpcbind -- "$here/run_bench.sh" --inside "$build" "$@"
fi
shift
build=$1
shift

bench="$build/bench/tcpip/tcpip_bench"
[[ -x "$bench" ]] || { echo "run_bench: $bench is missing (build first)" >&2; exit 1; }
"$root/testing/install/install.sh" "$build"
# The benchmark serves the instrument itself, on the configured port.
cat > /Library/Preferences/QVvisa/visaconf.ini <<'INI'
[TCPIP-RSRCS]
NumOfResources=1
Name0=TCPIP0::127.0.0.1::5025::SOCKET
Enabled0=1
INI
exec "$bench" "$@"
