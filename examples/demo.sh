#!/usr/bin/env bash
# The main job end to end, inside testing/sandbox:
#   testing/sandbox -- examples/demo.sh <build-dir>
# Installs the system through the build's own install step, configures the
# demo's resources, starts the simulated instrument (raw socket on 5025,
# HiSLIP on 4880, VXI-11 found through the portmapper, serial on a
# pseudo-terminal configured as ASRL1::INSTR), the test remote VISA server and
# the simulated USB bus with a USBTMC instrument (usb-devices.json), a
# simulated PXI instrument on the kernel host's PCI bus (pxi-machine.json,
# pxi-demo.inf), and runs find_and_query against them (or the command
# QV_DEMO_PROGRAM names).
set -euo pipefail

build=${1:?usage: demo.sh <build-dir> [find expression]}
shift
build=$(cd "$build" && pwd -P)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

siminstr="$build/testing/sim/instrument/siminstr"
usbsimd="$build/testing/sim/usb/usbsimd"
read -ra example <<<"${QV_DEMO_PROGRAM:-$build/examples/find_and_query}"
for f in "$siminstr" "$build/testing/fakes/remote-visa-server/rvsd" "$usbsimd" "${example[0]}"; do
  [[ -e "$f" ]] || { echo "demo: $f is missing (build first)" >&2; exit 1; }
done

"$here/../testing/fixtures/install/install.sh" "$build"
install -m 0644 "$here/visaconf.ini" /Library/Preferences/QVvisa/visaconf.ini

# The PXI instrument: a PCI function at bus 2, device 12 of the machine the
# kernel host simulates. The kernel is loaded through the installed loader,
# as at start-up, and takes the instrument's INF file, which gives it the
# class 'user'; the same file in the platform layer's inf folder holds the
# interrupt programs the device plug-in reads. VisaPciKern is loaded on
# demand when the plug-in first opens it.
# A build without the device plug-in has no PXI instrument.
pxi=0
if [[ -e /Library/Preferences/QVvisa/PxiPlugins/PxiDevPlugin.framework/PxiDevPlugin.so ]]; then
  pxi=1
  inf="/Library/Application Support/Corvane/qvpal/inf"
  install -d /var/run/palkern "$inf"
  install -m 0644 "$here/pxi-machine.json" /var/run/palkern/machine.json
  install -m 0644 "$here/pxi-demo.inf" "$inf/pxi-demo.inf"
  /Library/Corvane/lib/palkextload -q /Library/Extensions/palkern.kext
  /Library/Corvane/bin/infpush "$inf/pxi-demo.inf" >/dev/null
fi

# VXI-11 finds the core channel through the portmapper: the sandbox starts
# one when asked (--rpcbind), else the demo starts the sandbox's own.
if ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && declare -F start_service_rpcbind >/dev/null; then
  start_service_rpcbind
fi

"$siminstr" --port 5025 --vxi11 --serial /var/run/siminstr-asrl &
sim=$!
# The test remote VISA server on its default port (3537), serving the same
# instrument under its SOCKET resource name for RemoteLink.
rvsd="$build/testing/fakes/remote-visa-server/rvsd"
"$rvsd" --port 3537 --instrument TCPIP0::127.0.0.1::5025::SOCKET >/dev/null &
rvs=$!

# The serial front end's pseudo-terminal becomes the static entry ASRL1::INSTR.
for _ in $(seq 1 100); do
  [[ -L /var/run/siminstr-asrl ]] && break
  sleep 0.05
done
pty=$(readlink -f /var/run/siminstr-asrl)
cat >> /Library/Preferences/QVvisa/visaconf.ini <<INI

[ASRL-RSRC-ALIAS]
NumOfResources=1
Name0=ASRL1::INSTR
SystemName0=$pty
Static0=1
INI

# The USB bus serves before any VISA program starts (a process picks its USB
# backend once); it says "ready" when it does.
coproc usbbus { exec "$usbsimd" "$here/usb-devices.json"; }
usb=$usbbus_PID
trap 'kill "$sim" "$rvs" "$usb" 2>/dev/null; wait "$sim" "$rvs" "$usb" 2>/dev/null || true' EXIT
read -r -t 10 line <&"${usbbus[0]}" && [[ "$line" == ready ]] || { echo "demo: usbsimd did not start" >&2; exit 1; }

# Wait until the instrument accepts connections (raw socket and HiSLIP).
for port in 5025 4880 3537; do
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then break; fi
    sleep 0.05
  done
done

# ... and until its VXI-11 core channel is registered (program 395183).
for _ in $(seq 1 100); do
  if rpcinfo -p 127.0.0.1 2>/dev/null | grep -qw 395183; then break; fi
  sleep 0.05
done

"${example[@]}" "$@"
# Without an expression of the caller's, the HiSLIP, VXI-11 and serial
# resources are queried too.
if [[ $# -eq 0 ]]; then
  "${example[@]}" 'TCPIP?*::hislip?*::INSTR'
  "${example[@]}" 'TCPIP?*::inst?*::INSTR'
  "${example[@]}" 'ASRL1::INSTR'
  # ... and the instrument through the remote VISA server.
  "${example[@]}" 'visa://127.0.0.1/TCPIP0::127.0.0.1::5025::SOCKET'
  "${example[@]}" 'USB?*::INSTR'
  if [[ $pxi -eq 1 ]]; then
    "${example[@]}" 'PXI?*INSTR'
  fi
fi
