#!/usr/bin/env bash
# Measures the running program under xvfb, each figure the CPU of the whole
# process beside that of its window's thread (the main thread), over an idle
# span after start-up settled:
# - over the fake MT5 bridge service: the time from start to the first painted
#   window, the idle CPU with every engine idle, and the resident memory with
#   the window open;
# - the same data with smart trading on in trader mode and then in martingale
#   mode, each engine waiting an hour for its next analysis, so that it only
#   supervises between cycles;
# - the window with an exchange engine on over the in-process fake venues
#   (window-exchange-probe), on Binance and on OKX: the trader with its entry
#   filled and protected, and the ladder laid with its first level filled and
#   protected, the next review an hour away. The probe's process figure holds
#   the fake venue and AI servers too; its window thread is the window alone.
# Targets: the window's thread at or below 0.3 % of a core in every mode, the
# whole program below 1 %.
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
# User plus system ticks of a stat file; the command name may hold spaces, so
# the fields are counted after its closing parenthesis.
stat_ticks() { sed 's/.*) //' "$1" | awk '{print $12 + $13}'; }
ticks() { stat_ticks "/proc/$program_pid/stat"; }
# The main thread's id is the process id: it runs the window.
window_ticks() { stat_ticks "/proc/$program_pid/task/$program_pid/stat"; }
percent() { awk -v d="$1" -v hz="$hz" -v s="$idle_seconds" 'BEGIN { printf "%.2f", d / hz / s * 100 }'; }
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

# Lets start-up settle (first passes, timers), then counts CPU ticks while
# idle: cpu for the process, window_cpu for its window's thread.
idle_cpu() {
  local t0 t1 w0 w1
  sleep 5
  t0=$(ticks)
  w0=$(window_ticks)
  sleep "$idle_seconds"
  t1=$(ticks)
  w1=$(window_ticks)
  cpu=$(percent "$((t1 - t0))")
  window_cpu=$(percent "$((w1 - w0))")
}
figures() { echo "process ${cpu} % of one core, window thread ${window_cpu} %"; }

stop_program() {
  kill "$program_pid" 2>/dev/null || true
  program_pid=""
  wait "$wrapper_pid" 2>/dev/null || true
}

start_program plain
idle_cpu
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$program_pid/status")
echo "start to first painted window: ${startup_ms} ms (from the program start)"
echo "every engine idle: idle CPU over ${idle_seconds} s: $(figures)"
echo "resident memory with the window open: $((rss_kb / 1024)) MB"
stop_program

# The engine rewrites its state when it binds the scope; the modes it wrote
# show what it was doing (a closed market gives SESSION_WAIT). Sets modes.
written_modes() {
  local file=$1 scopes=$2 scope
  modes=""
  while IFS= read -r scope; do
    [[ -n $scope ]] || continue
    grep -Eq '"(enabled|smart_enabled)": true' "$scope/$file" 2>/dev/null || continue
    modes+=$(grep -o '"mode": "[A-Z_]*"' "$scope/$file" | head -1 | cut -d'"' -f4)" "
  done <<< "$scopes"
  modes=${modes% }
}

# The scopes the first run bound: the folders holding its state file, else
# the innermost folders of the engine's scope tree.
bound_scopes() {
  local tree=$1 file=$2 found
  found=$(find "$tree" -name "$file" -printf '%h\n' 2>/dev/null || true)
  [[ -n $found ]] || found=$(find "$tree" -mindepth 1 -type d -links 2 2>/dev/null || true)
  echo "$found"
}

next=$(( $(date +%s) + 3600 ))

# Smart trading on in trader mode: the trader scope the first run bound (the
# fake service's account) enabled and waiting an hour.
printf '{"active_mode": "pure_ai"}' > "$QUORVANTIS_DATA_ROOT/data/active_mode.json"
trader_scopes=$(bound_scopes "$QUORVANTIS_DATA_ROOT/data/scopes/pure_mt5" runtime.json)
[[ -n $trader_scopes ]] || { echo "the first run bound no trader scope" >&2; exit 1; }
while IFS= read -r scope; do
  printf '{"enabled": true, "mode": "WAITING", "message": "等待下一次分析", "next_analysis_at": %s}\n' "$next" \
    > "$scope/runtime.json"
done <<< "$trader_scopes"
start_program smart
idle_cpu
written_modes runtime.json "$trader_scopes"
echo "MT5 trader, smart trading on (${modes}), engine idle between cycles: idle CPU over ${idle_seconds} s: $(figures)"
[[ -n $modes ]] || { echo "smart trading did not stay on: no trader scope's runtime.json is enabled" >&2; exit 1; }
stop_program

# Smart trading on in martingale mode: the ladder scope the runs bound, its
# automation on and its next analysis an hour away.
printf '{"active_mode": "martingale"}' > "$QUORVANTIS_DATA_ROOT/data/active_mode.json"
ladder_scopes=$(bound_scopes "$QUORVANTIS_DATA_ROOT/data/scopes/martingale_ai" runtime_state.json)
[[ -n $ladder_scopes ]] || { echo "the first runs bound no martingale scope" >&2; find "$QUORVANTIS_DATA_ROOT/data" -maxdepth 5 >&2; exit 1; }
while IFS= read -r scope; do
  printf '{"smart_enabled": true, "mode": "WAITING", "message": "等待下一次分析", "next_analysis_at": %s}\n' "$next" \
    > "$scope/runtime_state.json"
done <<< "$ladder_scopes"
start_program martingale
idle_cpu
written_modes runtime_state.json "$ladder_scopes"
echo "MT5 martingale, smart trading on (${modes}), engine idle between cycles: idle CPU over ${idle_seconds} s: $(figures)"
[[ -n $modes ]] || { echo "smart trading did not stay on: no martingale scope's runtime_state.json is enabled" >&2; exit 1; }
stop_program

# The exchange engines over the fake venues, each in a data root of its own:
# the trader's entry and the ladder's first level fill 3 s after they rest.
for venue in binance okx; do
  for mode in trader martingale; do
    run_root="$scratch/exchange-$venue-$mode"
    line=$(xvfb-run -a -s "-screen 0 1400x1000x24" \
      "$probe" --root "$run_root" --venue "$venue" --mode "$mode" --smart on \
      --next-analysis-seconds 3600 --fill-after 3 --idle-cpu "$idle_seconds" 2> "$scratch/probe-$venue-$mode.log" |
      grep "idle CPU") || { echo "the $venue $mode run gave no figure" >&2; cat "$scratch/probe-$venue-$mode.log" >&2; exit 1; }
    echo "$line"
  done
done
