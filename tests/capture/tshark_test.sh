#!/usr/bin/env bash
# Records a command of the tool against the simulator with --capture, then has tshark
# decode the capture with the Lua dissector and checks what it shows.
# Usage: tshark_test.sh CLI SIM DISSECTOR WORKDIR NAME PATTERN... -- TOOL-ARGS...
# Every PATTERN (an extended regular expression) must match tshark's -V output; none of
# it may report a bad checksum or an undecoded unit.
set -uo pipefail
cli=$1 sim=$2 lua=$3 work=$4 name=$5
shift 5
patterns=()
while [[ $# -gt 0 && $1 != "--" ]]; do patterns+=("$1"); shift; done
shift
command -v tshark >/dev/null || { echo "tshark is not installed"; exit 77; }

mkdir -p "$work"
capture="$work/$name.pcapng"
rm -f "$capture"
export XDG_STATE_HOME="$work/state-$name"
if ! "$cli" --sim "$sim" --capture "$capture" "$@" >"$work/$name.tool.txt" 2>&1; then
  echo "the tool failed:"; cat "$work/$name.tool.txt"; exit 1
fi
[[ -s $capture ]] || { echo "no capture written"; exit 1; }
if ! tshark -X "lua_script:$lua" -r "$capture" -V >"$work/$name.tshark.txt" 2>"$work/$name.tshark.err"; then
  echo "tshark failed:"; cat "$work/$name.tshark.err"; exit 1
fi
tshark -X "lua_script:$lua" -r "$capture" >"$work/$name.list.txt" 2>/dev/null
status=0
for p in "${patterns[@]}"; do
  if ! grep -Eq -- "$p" "$work/$name.tshark.txt"; then echo "missing in the decoded capture: $p"; status=1; fi
done
if grep -Eq "Checksum status: bad|bytes that make no unit|Lua Error|Malformed" "$work/$name.tshark.txt"; then
  echo "the decoded capture reports a fault:"
  grep -E "Checksum status: bad|bytes that make no unit|Lua Error|Malformed" "$work/$name.tshark.txt" | head
  status=1
fi
if [[ $status -ne 0 ]]; then echo "--- listing"; head -60 "$work/$name.list.txt"; fi
exit $status
