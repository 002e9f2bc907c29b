#!/usr/bin/env bash
# The kill test: for each combination of engine and venue, kill-harness runs
# the engine in kill-child over the fake venue (or the fake MT5 bridge service)
# and the fake AI provider, acts as the user beside it, kills it
# with SIGKILL at random moments, restarts it on the same data root and checks
# after every restart that nothing of ours was doubled, lost or left
# unprotected and nothing of the user's was touched. All combinations run at
# once; each prints its seed, every failure with the venue's evidence, and a
# summary line. A failure fails the run; rerun one with its seed:
#   <build>/tests/kill-harness --engine E --venue V --child <build>/tests/kill-child --seed S --kills N
# Usage: scripts/kill.sh [kills per combination, default 200] [combinations...]
#   combinations: exchange-trader/binance exchange-trader/okx exchange-ladder/binance exchange-ladder/okx
#                 mt5-trader/mt5 mt5-ladder/mt5
# Environment: QV_KILL_BUILD (build folder, default build/test: the ASan test
# build), QV_KILL_SEED (one seed for every combination), QV_KILL_ARGS (more
# harness options, e.g. "--user-order off --manual-chance 0"), QV_KILL_HAND=1
# (off by default): beside the exchange engines the user also trades the
# symbol by hand at random moments (a partial close of ours, a close of all of
# ours and a position of their own seconds later, a position against our
# resting entries, a cancel of our stop or target, a limit near the market)
# while the venue's position list and fill history lag a few reads, and the
# checks gain that no fill of ours changes the user's quantity and that every
# order of ours at the venue is known to the engine after a restart.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
shift || true
build=${QV_KILL_BUILD:-build/test}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON >/dev/null
fi
mem_jobs=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${QV_JOBS:-$(( mem_jobs < $(nproc) ? mem_jobs : $(nproc) ))}
[ "$jobs" -ge 1 ] || jobs=1
cmake --build "$build" -j "$jobs" --target kill-harness kill-child

combos=("$@")
if [ ${#combos[@]} -eq 0 ]; then
  combos=(exchange-trader/binance exchange-trader/okx exchange-ladder/binance exchange-ladder/okx
          mt5-trader/mt5 mt5-ladder/mt5)
fi

work="$build/kill"
mkdir -p "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
logs=()
for combo in "${combos[@]}"; do
  engine=${combo%/*}
  venue=${combo#*/}
  log="$work/${engine}-${venue}.log"
  extra_args=()
  [ -n "${QV_KILL_SEED:-}" ] && extra_args=(--seed "$QV_KILL_SEED")
  [ "${QV_KILL_HAND:-0}" = 1 ] && [ "$venue" != mt5 ] && extra_args+=(--hand on)
  # shellcheck disable=SC2086
  "$build/tests/kill-harness" --engine "$engine" --venue "$venue" --child "$build/tests/kill-child" \
    --kills "$kills" --work "$work" "${extra_args[@]}" ${QV_KILL_ARGS:-} >"$log" 2>&1 &
  pids+=($!)
  logs+=("$log")
done

failed=()
for i in "${!combos[@]}"; do
  if wait "${pids[$i]}"; then
    tail -n 1 "${logs[$i]}"
  else
    failed+=("${combos[$i]}")
    grep -v '^kill .*: seed' "${logs[$i]}" | head -200
    echo "  full log: ${logs[$i]}"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "the kill test failed in: ${failed[*]}"
  exit 1
fi
