#!/usr/bin/env bash
# Runs the demo and checks both its exit status and what it printed.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
out=$("$here/../demo.sh" "$@" 2>&1)
rc=$?
printf '%s\n' "$out"
[[ $rc -eq 0 ]] || { echo "demo_test: demo exited with $rc" >&2; exit 1; }
grep -qx 'Found 1 resource(s) matching TCPIP?\*::SOCKET' <<<"$out" || { echo "demo_test: find line missing" >&2; exit 1; }
grep -qx 'TCPIP0::127\.0\.0\.1::5025::SOCKET: Corvane,SIM-1000,SN0001,1\.0' <<<"$out" || {
  echo "demo_test: identity line missing" >&2; exit 1; }
grep -qx 'TCPIP0::127\.0\.0\.1::hislip0::INSTR: Corvane,SIM-1000,SN0001,1\.0' <<<"$out" || {
  echo "demo_test: HiSLIP identity line missing" >&2; exit 1; }
grep -qx 'TCPIP0::127\.0\.0\.1::inst0::INSTR: Corvane,SIM-1000,SN0001,1\.0' <<<"$out" || {
  echo "demo_test: VXI-11 identity line missing" >&2; exit 1; }
grep -qx 'ASRL1::INSTR: Corvane,SIM-1000,SN0001,1\.0' <<<"$out" || {
  echo "demo_test: serial identity line missing" >&2; exit 1; }
grep -qx 'visa://127\.0\.0\.1/TCPIP0::127\.0\.0\.1::5025::SOCKET: Corvane,SIM-1000,SN0001,1\.0' <<<"$out" || {
  echo "demo_test: remote identity line missing" >&2; exit 1; }
grep -qx 'USB0::0x1234::0x5678::SN1::INSTR: Corvane,USB-1000,SN1,1\.0' <<<"$out" || {
  echo "demo_test: USB identity line missing" >&2; exit 1; }
if [[ "${QV_DEMO_PXI:-0}" == 1 ]]; then
  grep -qx 'PXI2::12::INSTR: vendor 0x1234 device 0x5678' <<<"$out" || {
    echo "demo_test: PXI register line missing" >&2; exit 1; }
fi
echo "demo_test: ok"
