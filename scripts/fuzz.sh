#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang in their own build folder and
# runs each for a short while (all at once), seeded from fuzz/seeds, the tests'
# fixtures and seeds the program makes itself. The corpus grows in
# <build>/corpus between local runs. A crash fails the run; its reproducer is
# left in <build>/crashes and rerun with: <build>/fuzz/<name>_fuzz <file>
# Usage: scripts/fuzz.sh [seconds per harness, default 3] [harness names...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
shift || true
build=${QV_FUZZ_BUILD:-build/fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_WERROR=OFF >/dev/null
mem_jobs=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${QV_JOBS:-$(( mem_jobs < $(nproc) ? mem_jobs : $(nproc) ))}
[ "$jobs" -ge 1 ] || jobs=1
cmake --build "$build" -j "$jobs"

made="$build/seeds"
rm -rf "$made"
"$build/fuzz/fuzz_seeds" "$made"

# Seed folders per harness beyond fuzz/seeds/<name>.
extra_seeds() {
  case $1 in
    json | mailbox) echo tests/venues/fixtures ;;
    experience) echo "$made/experience" ;;
    config) echo "$made/config" ;;
  esac
}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=${source##*/}
    names+=("${name%_fuzz.cpp}")
  done
fi

mkdir -p "$build/crashes" "$build/logs"
pids=()
for name in "${names[@]}"; do
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  for dir in $(extra_seeds "$name"); do seeds+=("$dir"); done
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$name-" \
    "$corpus" "${seeds[@]}" >"$build/logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.log")
    echo "fuzz $name: ${runs:-?} runs, no crash"
  else
    failed+=("$name")
    echo "fuzz $name: FAILED"
    grep -E '^==[0-9]+==|^SUMMARY|^artifact_prefix|Test unit written|^property broken|terminate called|what\(\)' \
      "$build/logs/$name.log" | head -20 || true
    echo "  full log: $build/logs/$name.log"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found crashes in: ${failed[*]} (reproducers in $build/crashes)"
  exit 1
fi
