#!/usr/bin/env bash
# Runs serial_bench inside testing/sandbox on the installed system:
#   bench/serial/run_bench.sh <build-dir> [benchmark options]
exec "$(dirname "${BASH_SOURCE[0]}")/../run_bench.sh" serial "$@"
