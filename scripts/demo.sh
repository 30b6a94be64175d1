#!/usr/bin/env bash
# Until a plug-in that needs no hardware exists: load every built plug-in and say what it is.
set -euo pipefail
build=$1
host="$build/host/plughost"
found=0
for so in $(find "$build/plugins" -name 'lib*.so' 2>/dev/null | sort); do
  found=1
  "$host" info "$so"
done
[ $found -eq 1 ] || echo "demo: no plug-in built yet"
