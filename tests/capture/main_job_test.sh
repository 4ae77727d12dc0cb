#!/usr/bin/env bash
# The main job (`kestro session`: start-up, kV/mA/ms, one exposure) against the simulator,
# recorded through KESTRO_CAPTURE as a user would; tshark with the dissector must decode
# every packet of it as a unit of the generator link, with good checksums, and show the
# values the session set and the exposure's handshake.
# Usage: main_job_test.sh CLI SIM DISSECTOR WORKDIR
set -uo pipefail
cli=$1 sim=$2 lua=$3 work=$4
command -v tshark >/dev/null || { echo "tshark is not installed"; exit 77; }

mkdir -p "$work"
capture="$work/session.pcapng"
rm -f "$capture"
export XDG_STATE_HOME="$work/state-session"
if ! KESTRO_CAPTURE="$capture" "$cli" --sim "$sim" session >"$work/session.tool.txt" 2>&1; then
  echo "the session failed:"; cat "$work/session.tool.txt"; exit 1
fi
[[ -s $capture ]] || { echo "no capture written"; exit 1; }
tshark_run() { tshark -X "lua_script:$lua" -r "$capture" "$@"; }
if ! tshark_run -V >"$work/session.tshark.txt" 2>"$work/session.tshark.err"; then
  echo "tshark failed:"; cat "$work/session.tshark.err"; exit 1
fi
tshark_run >"$work/session.list.txt" 2>/dev/null

status=0
frames=$(tshark_run -T fields -e frame.number 2>/dev/null | wc -l)
decoded=$(tshark_run -Y kestro -T fields -e frame.number 2>/dev/null | wc -l)
good=$(tshark_run -Y 'kestro.checksum_status == "good" || kestro.unit == "ACK" || kestro.unit == "NAK"' \
  -T fields -e frame.number 2>/dev/null | wc -l)
echo "packets: $frames, decoded as units of the generator link: $decoded, with a good checksum or ACK/NAK: $good"
if [[ $frames -lt 20 || $decoded -ne $frames || $good -ne $frames ]]; then
  echo "not every packet is a decoded unit"; status=1
fi
for p in "Interface name: generator serial link" "Text: KV080" "Value: 80 kV" "Item name: radiography mA" \
  "Direction: to generator" "Direction: from generator" "Unit: data bag" "Text: PR1" "Text: XR1"; do
  grep -Fq -- "$p" "$work/session.tshark.txt" || { echo "missing in the decoded capture: $p"; status=1; }
done
if grep -Eq "Checksum status: bad|bytes that make no unit|Lua Error|Malformed|Expert Info" "$work/session.tshark.txt"; then
  echo "the decoded capture reports a fault:"
  grep -E "Checksum status: bad|bytes that make no unit|Lua Error|Malformed|Expert Info" "$work/session.tshark.txt" | head
  status=1
fi
if [[ $status -ne 0 ]]; then echo "--- listing"; head -80 "$work/session.list.txt"; fi
exit $status
