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
exit $status
