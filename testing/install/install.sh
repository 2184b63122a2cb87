#!/usr/bin/env bash
# Lays out an installed system inside testing/sandbox through the build's own
# install step, so what users install is what tests, benchmarks and the demo
# run:
#   testing/install/install.sh <build-dir>
# Refuses to run where /Library is not the sandbox's own.
set -euo pipefail
build=$(cd "${1:?usage: install.sh <build-dir>}" && pwd -P)
if ! mountpoint -q /Library; then
  echo "install.sh: /Library is not a sandbox's own; run inside testing/sandbox" >&2
  exit 1
fi
"${CMAKE_COMMAND:-cmake}" --install "$build" >/dev/null
