#!/usr/bin/env bash
# Builds the threaded test programs (the engines and the shell) with
# ThreadSanitizer in their own build folder and runs them; any data race report
# fails the run. The window's tests run by name (scripts/tsan.sh gui_tests): Qt's
# own uninstrumented threads (its Gui thread pool) report races there that are
# none of ours, so they are not part of the default set, and gui_tests runs on
# past a report: the run fails only on a report whose racing accesses have a
# frame of ours (qv::), and it says how many of Qt's own it saw.
# Usage: scripts/tsan.sh [test program names...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QV_TSAN_BUILD:-build/tsan}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(pure_ai_tests martingale_tests exchange_tests hybrid_tests shell_tests)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g -O1" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DQV_BUILD_TESTS=ON -DQV_WERROR=OFF >/dev/null  # warnings are the main builds' job
mem_jobs=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${QV_JOBS:-$(( mem_jobs < $(nproc) ? mem_jobs : $(nproc) ))}
[ "$jobs" -ge 1 ] || jobs=1

# Only the programs that exist in this tree (a folder without tests has none).
targets=()
for program in "${programs[@]}"; do
  if cmake --build "$build" --target help | grep -q "^$program:"; then targets+=("$program"); fi
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
failed=0
for program in "${targets[@]}"; do
  log="$build/$program.tsan.log"
  if [ "$program" = gui_tests ]; then
    status=0
    timeout 1800 env QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="${TSAN_OPTIONS/halt_on_error=1/halt_on_error=0}" \
      "$build/tests/$program" >"$log" 2>&1 || status=$?
    ours=$(python3 scripts/tsan_reports.py ours "$log")
    qt=$(python3 scripts/tsan_reports.py qt "$log")
    # A run with reports exits 66 when every test passed.
    if { [ "$status" -eq 0 ] || [ "$status" -eq 66 ]; } && grep -qE '^\[  PASSED' "$log" && ! grep -qE '^\[  FAILED' "$log" &&
       [ "$ours" -eq 0 ]; then
      echo "tsan $program: $(grep -E '^\[  PASSED' "$log"); $qt report(s) inside Qt's own threads, none of ours"
    else
      echo "tsan $program: FAILED (log: $log; $ours report(s) with a frame of ours, exit $status)"
      python3 scripts/tsan_reports.py first "$log" || tail -20 "$log"
      failed=1
    fi
    continue
  fi
  if timeout 900 "$build/tests/$program" >"$log" 2>&1; then
    echo "tsan $program: $(grep -E '^\[  PASSED' "$log")"
  else
    echo "tsan $program: FAILED (log: $log)"
    grep -m1 -A20 'WARNING: ThreadSanitizer' "$log" || tail -20 "$log"
    failed=1
  fi
done
# The end-to-end suites once more one test a process, as ctest runs them: a
# fresh process per test starts and stops the fakes' servers in other orders.
if [ $# -eq 0 ]; then
  if ctest --test-dir "$build" -L e2e -j "$jobs" --output-on-failure >"$build/e2e.tsan.log" 2>&1; then
    echo "tsan e2e label: $(grep -E 'tests passed' "$build/e2e.tsan.log")"
  else
    echo "tsan e2e label: FAILED (log: $build/e2e.tsan.log)"
    grep -m1 -A20 'WARNING: ThreadSanitizer' "$build/e2e.tsan.log" ||
      grep -m4 -B4 -A12 -E 'Failure$|what\(\)|C\+\+ exception' "$build/e2e.tsan.log" || tail -20 "$build/e2e.tsan.log"
    failed=1
  fi
fi
exit $failed
