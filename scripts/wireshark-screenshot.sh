#!/usr/bin/env bash
# Makes docs/images/wireshark-capture.png: Wireshark's window on a capture of
# `kestro set kv 90` against the simulator, the dissector's tree of the KV090 command
# expanded. Runs Wireshark once under Xvfb; needs (not in install-deps.sh, this is a docs
# asset): apt-get install wireshark-qt xvfb xdotool imagemagick
# Usage: scripts/wireshark-screenshot.sh [BUILD_DIR] [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
out=${2:-docs/images/wireshark-capture.png}
for tool in wireshark Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install wireshark-qt xvfb xdotool imagemagick)"; exit 1; }
done

work=$(mktemp -d /tmp/kestro-screenshot-XXXXXX)
xvfb_pid= shark_pid=
cleanup() {
  [[ -n $shark_pid ]] && kill "$shark_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The capture.
XDG_STATE_HOME="$work/state" "$build/tools/cli/kestro" --sim "$build/tools/sim/kestro-sim" \
  --capture "$work/kv.pcapng" set kv 90 >/dev/null
# The packet to show: the KV090 command sent.
frame=$(tshark -X "lua_script:tools/wireshark/kestro.lua" -r "$work/kv.pcapng" \
  -Y 'kestro.text == "KV090" && frame.packet_flags_direction == 2' -T fields -e frame.number | head -1)
[[ -n $frame ]] || { echo "no KV090 command in the capture"; exit 1; }

# A display of its own, and a Wireshark profile of its own (no personal settings).
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=$display XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME/wireshark" "$HOME"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
cat >"$XDG_CONFIG_HOME/wireshark/recent_common" <<'EOF'
gui.geometry_main_x: 0
gui.geometry_main_y: 0
gui.geometry_main_width: 1280
gui.geometry_main_height: 600
gui.geometry_main_maximized: FALSE
privs.warn_if_elevated: FALSE
EOF
cat >"$XDG_CONFIG_HOME/wireshark/recent" <<'EOF'
gui.toolbar_main_show: TRUE
gui.filter_toolbar_show: TRUE
gui.packet_list_show: TRUE
gui.tree_view_show: TRUE
gui.byte_view_show: FALSE
gui.statusbar_show: TRUE
gui.packet_list_colorize: TRUE
gui.geometry_main_upper_pane: 160
EOF
# The messages only (the dissector's filter field), the command selected.
wireshark -X "lua_script:tools/wireshark/kestro.lua" -r "$work/kv.pcapng" -Y kestro.item -g "$frame" \
  -o gui.update.enabled:FALSE -o gui.ask_unsaved:FALSE >"$work/wireshark.log" 2>&1 &
shark_pid=$!

# Wait for the main window, then expand the dissector's tree in the selected packet's
# details: a click on the empty lower part of the details pane focuses it, Home and End select
# its last item (the Kestro tree; the frame's stays closed), Shift+Right expands it with
# its subtrees.
window=
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name "kv.pcapng" 2>/dev/null | head -1) && [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || { echo "Wireshark's window did not appear"; cat "$work/wireshark.log"; exit 1; }
sleep 3
xdotool windowmove "$window" 0 0 windowsize "$window" 1280 600
sleep 1
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool mousemove --window "$window" 640 540 click 1
sleep 0.5
xdotool key --window "$window" Home End shift+Right
sleep 1
import -window root "$work/shot.png"
mkdir -p "$(dirname "$out")"
convert "$work/shot.png" -colors 64 -strip "PNG8:$out"
echo "wrote $out ($(stat -c %s "$out") bytes), packet $frame"
