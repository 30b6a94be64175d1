#!/usr/bin/env bash
# The demo: packs the readable recordings of invented ECUs in demo/ with a fresh demo key into a
# temporary base folder and lets plughost drive the emulator plug-in through demo/demo.script.
set -euo pipefail
build=${1:?usage: scripts/demo.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
plugin="$build/plugins/gantry/libGantry.so"
for f in "$build/host/plughost/plughost" "$build/tools/emupack/emupack" "$plugin"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "demo: $f is not built" >&2; exit 1; }
done

base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/emu"
# A key for this run only; the recording key is a setting, never part of the code.
GANTRY_RECORDING_KEY=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
export GANTRY_RECORDING_KEY
for text in "$root"/demo/0x*.xml; do
  "$build/tools/emupack/emupack" "$text" "$base/emu/$(basename "$text" .xml).ecx" >/dev/null
done
echo "demo: $(ls "$base/emu" | wc -l) invented ECU recordings packed into a temporary base folder"
echo

status=0
"$build/host/plughost/plughost" run "$plugin" --base "$base" --log "$base/log.txt" "$root/demo/demo.script" \
  | grep -v ' transmitConfirmationConnection ' || status=$?
# grep's own "no line" status is not a failure of the run
[ "${PIPESTATUS[0]}" -eq 0 ] || status=${PIPESTATUS[0]}
echo
echo "demo: the emulator logged $(wc -l < "$base/log.txt") lines, for example:"
grep -m 4 'Gantry' "$base/log.txt" | sed 's/^/  /'

# The CAN part: the ASCII-CAN plug-in drives a simulated adapter on a pseudo-terminal, with an
# ISO 15765-2 ECU behind it on a simulated bus. Per-frame lines are left out.
sim="$build/tools/asciican-sim/asciican-sim"
pindor="$build/plugins/pindor/libPindor.so"
for f in "$sim" "$pindor"; do
  [ -f "$f" ] || { echo "demo: $f is not built" >&2; exit 1; }
done
echo
coproc SIM { "$sim"; }
simPid=$SIM_PID simOut=${SIM[0]} simIn=${SIM[1]}
if ! read -r -t 10 pty <&"$simOut"; then
  echo "demo: the simulated adapter did not start" >&2; exit 1
fi
echo "demo: a simulated ASCII-CAN adapter answers on $pty"
echo
"$build/host/plughost/plughost" run "$pindor" --port "$pty" --can-id 0x01:0x7E0:0x7E8 --log "$base/can-log.txt" \
  "$root/demo/can.script" | grep -v -E ' (dataFromBus|transmitConfirmationBusPacket|transmitConfirmationConnection|logMsgCan) ' \
  && canStatus=0 || canStatus=${PIPESTATUS[0]}
[ "$canStatus" -eq 0 ] || status=$canStatus
# Closing its input stops the simulator, which then says what it saw.
eval "exec $simIn>&-"
cat <&"$simOut"
wait "$simPid" || status=$?
echo
echo "demo: the ASCII-CAN driver logged $(wc -l < "$base/can-log.txt") lines, for example:"
grep -m 6 -E 'Pindor .*(scan|alive|Command)|CAN-Filter' "$base/can-log.txt" | sed 's/^/  /'
exit $status
