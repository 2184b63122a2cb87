#!/usr/bin/env bash
# Runs tcpip_bench inside testing/sandbox, with its own portmapper for the
# VXI-11 rows, on an installation laid out as an installer would (library,
# carriol, descriptor, visaconf.ini):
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
for f in "$build/visa/libVISA.so" "$build/carriols/tcpip/TcpipLink.so" "$build/carriols/tcpip/TcpipLink.ini" "$bench"; do
  [[ -e "$f" ]] || { echo "run_bench: $f is missing (build first)" >&2; exit 1; }
done
install -D -m 0755 "$build/visa/libVISA.so" /Library/Frameworks/VISA.framework/Versions/Current/VISA
install -D -m 0755 "$build/carriols/tcpip/TcpipLink.so" /Library/Frameworks/VISA.framework/Frameworks/TcpipLink.so
install -D -m 0644 "$build/carriols/tcpip/TcpipLink.ini" /Library/Preferences/QVvisa/Carriol/TcpipLink.ini
# The benchmark serves the instrument itself, on the configured port.
cat > /Library/Preferences/QVvisa/visaconf.ini <<'INI'
[TCPIP-RSRCS]
NumOfResources=1
Name0=TCPIP0::127.0.0.1::5025::SOCKET
Enabled0=1
INI
exec "$bench" "$@"
