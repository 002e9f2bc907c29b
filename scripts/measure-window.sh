#!/usr/bin/env bash
# Measures the running program over the fake MT5 bridge service under xvfb:
# the time from start to the first painted window, the idle CPU of the program
# with every engine idle, and its resident memory with the window open. A
# second run starts the program again on the same data with smart trading on
# in trader mode (the engine waiting an hour for its next analysis, so it only
# supervises between cycles) and measures its idle CPU (target < 1 % of a core).
# A third run is the window with the exchange trader on over the in-process
# fake Binance venue (window-exchange-probe): its entry fills and is protected,
# the next review an hour away, and it prints the idle CPU of the process (the
# fake venue and AI servers included) and of the window's thread.
#   scripts/measure-window.sh [build folder] [idle seconds]
# The build folder needs the quorvantis, fake-mt5-service and
# window-exchange-probe targets
# (default build/rel: -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
idle_seconds=${2:-30}
program="$build/app/quorvantis"
service="$build/tests/fake-mt5-service"
probe="$build/tests/window-exchange-probe"
for file in "$program" "$service" "$probe"; do
  [[ -x $file ]] || { echo "missing $file: build the quorvantis, fake-mt5-service and window-exchange-probe targets" >&2; exit 1; }
done

scratch=$(mktemp -d)
service_pid=""
program_pid=""
wrapper_pid=""
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null || true
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export APPDATA="$scratch/appdata"
export QUORVANTIS_DATA_ROOT="$scratch/data"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mailbox="$APPDATA/MetaQuotes/Terminal/Common/Files/PelloravineBridge"
mkdir -p "$mailbox" "$QUORVANTIS_DATA_ROOT/private"
# A finished guide, so that the idle figure is the window alone.
printf '{"completed": true, "guide_version": 6}' > "$QUORVANTIS_DATA_ROOT/private/onboarding.json"
"$service" "$mailbox" > "$scratch/service.log" 2>&1 &
service_pid=$!
sleep 1

log="$QUORVANTIS_DATA_ROOT/logs/pelloravine.log"
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$program_pid/stat"; }
painted_count() {
  local n
  n=$(grep -c "first painted" "$log" 2>/dev/null) || true
  echo "${n:-0}"
}

# Starts the program and waits for its window; sets program_pid and startup_ms.
start_program() {
  local run=$1 painted_before start painted
  painted_before=$(painted_count)
  rm -f "$scratch/pid" "$scratch/start"
  xvfb-run -a -s "-screen 0 1400x1000x24" \
    sh -c "date +%s.%N > \"$scratch/start\"; \"$program\" & echo \$! > \"$scratch/pid\"; wait" \
    > "$scratch/program-$run.log" 2>&1 &
  wrapper_pid=$!
  for _ in $(seq 1 200); do
    [[ -s $scratch/pid ]] && (($(painted_count) > painted_before)) && break
    sleep 0.1
  done
  program_pid=$(cat "$scratch/pid")
  painted=$(grep -o 'first painted at epoch [0-9.]*' "$log" | sed -n "$((painted_before + 1))p" | awk '{print $5}')
  [[ -n $painted ]] || { echo "the window was never painted" >&2; cat "$scratch/program-$run.log" >&2; exit 1; }
  start=$(cat "$scratch/start")
  startup_ms=$(awk -v a="$start" -v b="$painted" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
}

# Lets start-up settle (first passes, timers), then counts CPU ticks while idle.
idle_cpu() {
  local t0 t1
  sleep 5
  t0=$(ticks)
  sleep "$idle_seconds"
  t1=$(ticks)
  cpu=$(awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$idle_seconds" 'BEGIN { printf "%.2f", d / hz / s * 100 }')
}

stop_program() {
  kill "$program_pid" 2>/dev/null || true
  program_pid=""
  wait "$wrapper_pid" 2>/dev/null || true
}

start_program plain
idle_cpu
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$program_pid/status")
echo "start to first painted window: ${startup_ms} ms (from the program start)"
echo "idle CPU over ${idle_seconds} s: ${cpu} % of one core"
echo "resident memory with the window open: $((rss_kb / 1024)) MB"
stop_program

# Smart trading on: trader mode active, and the trader scope the first run
# bound (the fake service's account) enabled and waiting an hour.
printf '{"active_mode": "pure_ai"}' > "$QUORVANTIS_DATA_ROOT/data/active_mode.json"
scopes=$(find "$QUORVANTIS_DATA_ROOT/data/scopes/pure_mt5" -name runtime.json -printf '%h\n' 2>/dev/null || true)
[[ -n $scopes ]] || scopes=$(find "$QUORVANTIS_DATA_ROOT/data/scopes/pure_mt5" -mindepth 1 -type d -links 2 2>/dev/null || true)
[[ -n $scopes ]] || { echo "the first run bound no trader scope" >&2; exit 1; }
next=$(( $(date +%s) + 3600 ))
while IFS= read -r scope; do
  printf '{"enabled": true, "mode": "WAITING", "message": "等待下一次分析", "next_analysis_at": %s}\n' "$next" \
    > "$scope/runtime.json"
done <<< "$scopes"

start_program smart
idle_cpu
# The engine rewrites its state when it binds the scope; the mode it wrote
# shows what it was doing (a closed market gives SESSION_WAIT).
modes=""
while IFS= read -r scope; do
  grep -q '"enabled": true' "$scope/runtime.json" 2>/dev/null || continue
  modes+=$(grep -o '"mode": "[A-Z_]*"' "$scope/runtime.json" | head -1 | cut -d'"' -f4)" "
done <<< "$scopes"
echo "smart trading on (${modes% }), engine idle between cycles: idle CPU over ${idle_seconds} s: ${cpu} % of one core (target < 1 %)"
[[ -n $modes ]] || { echo "smart trading did not stay on: no scope's runtime.json is enabled" >&2; exit 1; }
stop_program

# The exchange trader on over the fake venue, in a data root of its own.
exchange_line=$(xvfb-run -a -s "-screen 0 1400x1000x24" \
  "$probe" --root "$scratch/exchange" --venue binance --mode trader --smart on \
  --next-analysis-seconds 3600 --fill-after 3 --idle-cpu "$idle_seconds" 2> "$scratch/probe.log" |
  grep "idle CPU") || { echo "the exchange trader run gave no figure" >&2; cat "$scratch/probe.log" >&2; exit 1; }
echo "${exchange_line} (target < 1 % for the window)"
