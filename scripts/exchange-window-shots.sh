#!/usr/bin/env bash
# Pictures of the program's window over the fake exchange venues
# (window-exchange-probe), driven as a user would under a 1400x1000 virtual
# display with openbox, for each venue (Binance, OKX) and mode (trader,
# martingale ladder):
#   1 the window after the start,
#   2 "开启智能交易" clicked, the engine's orders at the venue,
#   3 the probe moves the market onto the first order (--fill-after): the
#     position and its protection at the venue,
#   4 "安全退出交易端" clicked: the panel a second later and
#   5 a few seconds later.
# Each run's program log and the probe's report are kept beside the pictures.
#   [QV_SHOT_VENUES="binance okx"] [QV_SHOT_MODES="trader martingale"] \
#   scripts/exchange-window-shots.sh <picture folder> [build folder]
# The build folder needs the window-exchange-probe target (default build/test).
# Needs Xvfb, openbox, xdotool and ImageMagick (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 1 ]] || { echo "usage: $0 <picture folder> [build folder]" >&2; exit 2; }
out=$(realpath -m "$1")
build=${2:-build/test}
probe="$build/tests/window-exchange-probe"
[[ -x $probe ]] || { echo "missing $probe: build the window-exchange-probe target" >&2; exit 1; }
for tool in Xvfb openbox xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$out"

# Button centres inside the window: the control panel is left-aligned, so they
# hold at any window width.
smart_button="104 162"
exit_button="412 162"

source scripts/x-session.sh

click() {  # click <x> <y> inside the main window, with the page scrolled to its top
  xdotool mousemove --window "$window" 600 300 click --repeat 40 --delay 10 4
  xdotool mousemove --window "$window" "$1" "$2" click 1
}

# Waits until the probe's report holds a line matching $1 (at most $2 seconds).
wait_for() {
  local i
  for i in $(seq 1 "$2"); do
    grep -q "$1" "$report" && return 0
    sleep 1
  done
  echo "  no \"$1\" within $2 s" >&2
  return 1
}

run() {  # run <venue> <mode>
  local venue=$1 mode=$2 name="exchange-$2-$1" display
  echo "$name"
  scratch=$(mktemp -d)
  display=$(free_display)
  export DISPLAY=":$display"
  export XDG_RUNTIME_DIR="$scratch/runtime"
  export XDG_CONFIG_HOME="$scratch/config"
  export TZ=${TZ:-UTC}
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  start "$scratch/xvfb.log" Xvfb "$DISPLAY" -screen 0 1400x1000x24 -nolisten tcp
  for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
  start "$scratch/openbox.log" openbox
  sleep 1
  report="$out/$name.report.txt"
  start "$report" "$probe" --root "$scratch/data" --venue "$venue" --mode "$mode" --fill-after 8
  window=""
  for _ in $(seq 1 300); do window=$(main_window) && [[ -n $window ]] && break; sleep 0.1; done
  [[ -n $window ]] || { echo "the window never showed" >&2; cat "$report" >&2; exit 1; }
  sleep 5
  shot "$name-1-start"
  read -r x y <<< "$smart_button"
  click "$x" "$y"
  local placed="engine mode: ENTRY_PENDING"
  [[ $mode == martingale ]] && placed="engine mode: AI_PENDING_ACTIVE"
  wait_for "$placed" 120 || true
  sleep 3
  shot "$name-2-orders"
  wait_for "at the venue:" 120 || true
  sleep 3
  shot "$name-3-protected"
  read -r x y <<< "$exit_button"
  click "$x" "$y"
  sleep 1
  shot "$name-4-safe-exit"
  sleep 6
  shot "$name-5-after"
  cp "$scratch/data/logs/pelloravine.log" "$out/$name.log" 2>/dev/null || true
  cleanup
}

for venue in ${QV_SHOT_VENUES:-binance okx}; do
  for mode in ${QV_SHOT_MODES:-trader martingale}; do run "$venue" "$mode"; done
done
