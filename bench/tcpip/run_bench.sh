#!/usr/bin/env bash
# Runs tcpip_bench inside testing/sandbox, with its own portmapper for the
# VXI-11 rows, on the installed system:
#   bench/tcpip/run_bench.sh <build-dir> [benchmark options]
QV_BENCH_SANDBOX_ARGS=--rpcbind exec "$(dirname "${BASH_SOURCE[0]}")/../run_bench.sh" tcpip "$@"
