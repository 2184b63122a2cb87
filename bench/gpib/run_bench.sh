#!/usr/bin/env bash
# Runs gpib_bench inside testing/sandbox on the installed system:
#   bench/gpib/run_bench.sh <build-dir> [benchmark options]
exec "$(dirname "${BASH_SOURCE[0]}")/../run_bench.sh" gpib "$@"
