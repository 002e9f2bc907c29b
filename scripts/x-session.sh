# Shared by the picture scripts (sourced): background processes that go with
# the script, a free X display, the program's main window and a picture of the
# screen. The caller sets $out (the picture folder) and may define
# cleanup_extra to tidy up what it started besides.
pids=()
scratch=""
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [[ -n $scratch ]]; then
    if declare -F cleanup_extra >/dev/null; then cleanup_extra; fi
    rm -rf "$scratch"
  fi
  scratch=""
}
trap cleanup EXIT

start() {  # start <log> <command...>: runs in the background, remembers the pid
  local log=$1
  shift
  "$@" > "$log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}

free_display() {
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] || { echo "$n"; return; }
  done
  echo "no free X display" >&2
  exit 1
}

# The program's main window (the largest one named Quorvantis).
main_window() {
  local id best="" area best_area=0 w h
  for id in $(xdotool search --name '^Quorvantis$' 2>/dev/null); do
    read -r w h < <(xdotool getwindowgeometry "$id" | awk '/Geometry/ {split($2, s, "x"); print s[1], s[2]}')
    area=$((w * h))
    ((area > best_area)) && { best=$id; best_area=$area; }
  done
  ((best_area > 100000)) && echo "$best"
}

shot() {
  import -window root "$out/$1.png"
  echo "  $out/$1.png"
}
