#!/usr/bin/env bash
# Pictures of the real program over the fakes, driven as a user would: for each
# MT5 mode (trader, martingale, hybrid), under a 1400x1000 virtual display without
# a window manager and with openbox maximising the window, it
#   - clicks the mode, then "开启智能交易" while the MT5 terminal is not running
#     (an error on the message line),
#   - lets wine start a stand-in terminal, clicks "开启智能交易" again (unless the
#     mode already retried on its own) and waits for the fake bridge service to
#     hold a position, taking pictures along the way,
#   - stops the fake bridge service and takes the window's report of it.
#   [QV_SHOT_MODES="trader martingale hybrid"] [QV_SHOT_WMS="none openbox"] \
#   scripts/window-shots.sh <picture folder> [build folder] [seconds to wait for a position]
# The build folder needs the quorvantis, fake-mt5-service and fake-ai-provider
# targets (default build/test). Needs Xvfb, openbox, xdotool and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 1 ]] || { echo "usage: $0 <picture folder> [build folder] [seconds]" >&2; exit 2; }
out=$(realpath -m "$1")
build=${2:-build/test}
position_wait=${3:-180}
program="$build/app/quorvantis"
service="$build/tests/fake-mt5-service"
provider="$build/tests/fake-ai-provider"
for file in "$program" "$service" "$provider"; do
  [[ -x $file ]] || { echo "missing $file: build quorvantis, fake-mt5-service and fake-ai-provider" >&2; exit 1; }
done
for tool in Xvfb openbox xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install xvfb openbox xdotool imagemagick)" >&2; exit 1; }
done
mkdir -p "$out"

# Button centres inside the window (the header and the control panel are
# left-aligned, so they hold at any window width).
declare -A mode_button=([trader]="362 37" [martingale]="250 37" [hybrid]="475 37")
smart_button="104 162"

cleanup_extra() {  # the stand-in terminal wine started
  [[ -s $scratch/terminal.pid ]] && kill "$(cat "$scratch/terminal.pid")" 2>/dev/null || true
}
source scripts/x-session.sh

click() {  # click <x> <y> inside the main window
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 1
}

# Open positions and pending orders the fake service reports.
book() {
  python3 - "$mailbox/status.json" <<'EOF' 2>/dev/null || echo "0 0"
import json, sys
s = json.load(open(sys.argv[1]))
print(int(s.get("positions") or 0), int(s.get("orders") or 0))
EOF
}

# Whether the smart trading button is red ("关闭智能交易": smart trading on).
smart_on() {
  local x y bx by colour
  read -r x y < <(xdotool getwindowgeometry "$window" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
  read -r bx by <<< "$smart_button"
  colour=$(import -window root -crop "1x1+$((x + bx - 60))+$((y + by - 10))" txt:- | grep -o '#[0-9A-Fa-f]\{6\}' | head -1)
  (( 16#${colour:1:2} > 16#${colour:5:2} ))
}

run() {  # run <wm: none|openbox> <mode>
  local wm=$1 mode=$2 name="$2-$1" display terminal positions orders
  echo "$name"
  scratch=$(mktemp -d)
  display=$(free_display)
  export DISPLAY=":$display"
  export APPDATA="$scratch/appdata"
  export QUORVANTIS_DATA_ROOT="$scratch/data"
  export XDG_RUNTIME_DIR="$scratch/runtime"
  export XDG_CONFIG_HOME="$scratch/config"
  export TZ=${TZ:-UTC}
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  mailbox="$APPDATA/MetaQuotes/Terminal/Common/Files/PelloravineBridge"
  terminal="$scratch/mt5/terminal64.exe"
  mkdir -p "$mailbox" "$QUORVANTIS_DATA_ROOT/private" "$scratch/mt5" "$scratch/mt5data/MQL5" "$scratch/mt5data/config"
  # The stand-in terminal: a process whose command line names the terminal's
  # path, as under wine. Wine itself is missing until the second start.
  printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > "$terminal"
  mkdir -p "$scratch/bin"
  printf '{"completed": true, "guide_version": 6}' > "$QUORVANTIS_DATA_ROOT/private/onboarding.json"
  cat > "$QUORVANTIS_DATA_ROOT/config.json" <<EOF
{"trading_symbol": "XAUUSD", "account_currency": "USD",
 "mt5_executable": "$terminal", "mt5_data_dir": "$scratch/mt5data",
 "time_constraints_enabled": false, "weekend_filter_enabled": false,
 "martingale_execution_mode": "ai_pending", "dry_run": false}
EOF

  start "$scratch/xvfb.log" Xvfb "$DISPLAY" -screen 0 1400x1000x24 -nolisten tcp
  for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
  if [[ $wm == openbox ]]; then
    start "$scratch/openbox.log" openbox
    sleep 1
  fi
  start "$scratch/service.log" "$service" "$mailbox"
  service_pid=$last_pid
  start "$scratch/provider.log" "$provider" --mailbox "$mailbox" \
    --provider-file "$QUORVANTIS_DATA_ROOT/private/provider.json"
  for _ in $(seq 1 50); do [[ -s $QUORVANTIS_DATA_ROOT/private/provider.json && -s $mailbox/market.json ]] && break; sleep 0.1; done
  start "$scratch/program.log" env PATH="$scratch/bin:$PATH" "$program"
  window=""
  for _ in $(seq 1 300); do window=$(main_window) && [[ -n $window ]] && break; sleep 0.1; done
  [[ -n $window ]] || { echo "the window never showed" >&2; cat "$scratch/program.log" >&2; exit 1; }
  sleep 4
  xdotool getwindowgeometry "$window" | sed 's/^/  /'

  read -r x y <<< "${mode_button[$mode]}"
  click "$x" "$y"
  sleep 2
  shot "$name-1-mode"
  # Wine is not installed yet: starting smart trading cannot start the terminal
  # and fails on the message line.
  read -r x y <<< "$smart_button"
  click "$x" "$y"
  sleep 4
  shot "$name-2-error"

  # Wine appears: the program starts the stand-in terminal itself.
  printf '#!/bin/sh\necho $$ > "%s"\nexec /bin/sh "$1"\n' "$scratch/terminal.pid" > "$scratch/bin/wine"
  chmod +x "$scratch/bin/wine"
  sleep 31  # the martingale starts the terminal at most once in 30 s
  # Back to the top, where the button is, after the window scrolled to the message.
  xdotool mousemove --window "$window" 600 300 click --repeat 40 --delay 20 4
  sleep 1
  shot "$name-3-before-second-start"
  read -r positions orders < <(book)
  if smart_on; then
    # A mode that retries the start on its own is already on: a click would stop it.
    echo "  smart trading already on before the second click: $positions position(s), $orders pending order(s)"
  else
    click "$x" "$y"
    sleep 4
  fi
  shot "$name-4-smart-on"
  positions=0
  for _ in $(seq 1 "$position_wait"); do
    read -r positions orders < <(book)
    ((positions > 0)) && break
    sleep 1
  done
  echo "  fake service: $positions position(s), $orders pending order(s)"
  sleep 5  # a refresh pass after the fill
  shot "$name-5-position"
  xdotool mousemove --window "$window" 600 500 click --repeat 40 --delay 20 5
  sleep 1
  shot "$name-6-lower"
  # The bridge service stops: the window reports the lost bridge.
  kill "$service_pid" 2>/dev/null || true
  sleep 20
  shot "$name-7-service-stopped-lower"
  xdotool mousemove --window "$window" 600 300 click --repeat 40 --delay 20 4
  sleep 1
  shot "$name-8-service-stopped"
  cp "$QUORVANTIS_DATA_ROOT/logs/pelloravine.log" "$out/$name.log" 2>/dev/null || true
  cleanup
}

modes=${QV_SHOT_MODES:-"trader martingale hybrid"}
for wm in ${QV_SHOT_WMS:-none openbox}; do
  for mode in $modes; do run "$wm" "$mode"; done
done
